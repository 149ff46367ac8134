// The memory that a bound session's requests and answers share.

#include <chrono>

#include "bridge/internal.h"

namespace brannox::bridge {

bool budget::admit(const ctx::Ctx& c, std::size_t n) {
  syncx::Lock lk(mu_);
  while (requests_ + n > kRequestShare && requests_ + answers_ > kAloneUpTo) {
    if (c->Done()) return false;
    // A release wakes this at once; the context's end is seen within the timeout.
    cv_.WaitUntil(lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  }
  requests_ += n;
  return true;
}

bool budget::grow(std::size_t n, std::size_t held) {
  syncx::Lock lk(mu_);
  if (held + n > kAnswerFloor && requests_ + answers_ + n > kBudget) return false;
  answers_ += n;
  return true;
}

void budget::release(std::size_t request, std::size_t answer) {
  syncx::Lock lk(mu_);
  requests_ -= request;
  answers_ -= answer;
  cv_.NotifyAll();
}

bool hold::grow(std::size_t n) {
  if (!b_.grow(n, answer_)) return false;
  answer_ += n;
  return true;
}

}  // namespace brannox::bridge
