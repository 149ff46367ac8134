#pragma once
// While a NoThreads lives, the process makes no new thread: every default thread asks for a stack
// larger than the address space, so thread creation fails as it does when a process limit is hit.

#include <pthread.h>

#include <cstddef>

namespace brannox::testing {

class NoThreads {
 public:
  NoThreads() {
    pthread_attr_t a;
    ok_ = pthread_getattr_default_np(&a) == 0 && pthread_attr_getstacksize(&a, &saved_) == 0;
    pthread_attr_destroy(&a);
    if (ok_) set(std::size_t{1} << 50);
  }
  ~NoThreads() {
    if (ok_) set(saved_);
  }
  NoThreads(const NoThreads&) = delete;
  NoThreads& operator=(const NoThreads&) = delete;
  bool ok() const { return ok_; }

 private:
  static void set(std::size_t size) {
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, size);
    pthread_setattr_default_np(&a);
    pthread_attr_destroy(&a);
  }
  bool ok_ = false;
  std::size_t saved_ = 0;
};

}  // namespace brannox::testing
