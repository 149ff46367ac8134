#pragma once
// Threads that end by themselves, joined without anyone waiting on each one.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "syncx/mutex.h"

namespace brannox::syncx {

// Each Start first joins the threads that have finished, so a long run's many short threads never
// pile up; Join waits for the rest. Destroying the set joins every thread, so whatever a thread
// uses must outlive the set (or be joined before it goes).
class Threads {
 public:
  Threads() = default;
  ~Threads() { Join(); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  // Runs f on a new thread named name (cut to the 15 bytes the kernel keeps). Throws
  // std::system_error when the system makes no thread; f is then never run.
  void Start(std::string name, std::function<void()> f) EXCLUDES(mu_);
  // Joins every thread started so far. A thread must not Join its own set.
  void Join() EXCLUDES(mu_);
  // Threads started and not yet joined.
  std::size_t Unjoined() EXCLUDES(mu_);

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Mutex mu_;
  std::vector<Entry> threads_ GUARDED_BY(mu_);
};

}  // namespace brannox::syncx
