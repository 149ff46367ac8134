#pragma once
// Threads that end by themselves, joined without anyone waiting on each one, and kept for the
// next piece of work instead of a new thread each time.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "syncx/mutex.h"

namespace brannox::syncx {

// A thread whose function has returned parks (up to kParked of them) and runs the next Start's
// function, so a run of many short pieces of work costs a hand-over each, not a thread start;
// Start makes a new thread only when none is parked. Each Start first joins the threads that
// have ended, so a long run's many threads never pile up; Join waits for the rest. Destroying
// the set joins every thread, so whatever a thread uses must outlive the set (or be joined before
// it goes).
class Threads {
 public:
  // Threads kept waiting for work; a thread that finds this many parked ends instead.
  static constexpr std::size_t kParked = 16;

  Threads() = default;
  ~Threads() { Join(); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  // Runs f on a parked thread, else on a new one, named name (cut to the 15 bytes the kernel
  // keeps). Throws std::system_error when no thread is parked and the system makes none; f is
  // then never run. What f holds is dropped before the thread counts as free again.
  void Start(std::string name, std::function<void()> f) EXCLUDES(mu_);
  // Waits for every function started so far, then ends and joins every thread, parked ones
  // included. Start may be called again afterwards. A thread must not Join its own set.
  void Join() EXCLUDES(mu_);
  // Threads started and not yet joined, parked ones included.
  std::size_t Unjoined() EXCLUDES(mu_);
  // Threads parked now.
  std::size_t Parked() EXCLUDES(mu_);

 private:
  // Its fields are guarded by the set's mu_ (the thread itself only while running f).
  struct Worker {
    std::thread thread;
    CondVar cv;
    std::string name;
    std::function<void()> job;
    bool retire = false;  // Join took it: end instead of parking
    bool ended = false;   // its thread function returned (or is about to)
  };
  void serve(const std::shared_ptr<Worker>& w) EXCLUDES(mu_);
  // Takes the workers whose threads have ended, for joining outside the lock.
  std::vector<std::shared_ptr<Worker>> reap() REQUIRES(mu_);

  Mutex mu_;
  std::vector<std::shared_ptr<Worker>> workers_ GUARDED_BY(mu_);  // every thread not yet joined
  std::vector<std::shared_ptr<Worker>> parked_ GUARDED_BY(mu_);
};

}  // namespace brannox::syncx
