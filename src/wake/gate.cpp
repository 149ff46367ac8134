// One drain at a time per agent; wakes during a drain fold into one more pass.

#include "wake/wake.h"

namespace brannox::wake {

bool Gate::Enter() {
  syncx::Lock l(mu_);
  if (draining_) {
    pending_ = true;
    return false;
  }
  draining_ = true;
  return true;
}

bool Gate::Done() {
  syncx::Lock l(mu_);
  if (pending_) {
    pending_ = false;
    return false;
  }
  draining_ = false;
  return true;
}

void Gate::Release() {
  syncx::Lock l(mu_);
  draining_ = false;
}

}  // namespace brannox::wake
