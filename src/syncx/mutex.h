#pragma once
// A mutex the compiler can check: fields name it with GUARDED_BY, functions with REQUIRES, and a
// lock order is declared with ACQUIRED_BEFORE. Use it for every mutex that guards data.
//
//   syncx::Mutex mu_;                       // before peek_mu_
//   syncx::Mutex peek_mu_ ACQUIRED_AFTER(mu_);
//   int count_ GUARDED_BY(mu_) = 0;
//   void bump() { syncx::Lock l(mu_); ++count_; }

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "syncx/annotations.h"

namespace brannox::syncx {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For code that must already hold it (a callback run under the lock).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; Unlock/Relock let a loop drop it around a call-out.
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~Lock() RELEASE() {
    if (held_) mu_.unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Relock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  // The mutex it holds, for a wait that must take it from another thread.
  Mutex& mutex() const { return mu_; }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over a held Lock. Waits release and retake the mutex inside, which the
// analysis sees as the lock held throughout.
class CondVar {
 public:
  void Wait(Lock& l) {
    std::unique_lock<std::mutex> u(l.mu_.mu_, std::adopt_lock);
    cv_.wait(u);
    u.release();
  }
  template <class Pred>
  void Wait(Lock& l, Pred p) {
    while (!p()) Wait(l);
  }
  // False when the time point passed first.
  template <class C, class D>
  bool WaitUntil(Lock& l, std::chrono::time_point<C, D> t) {
    std::unique_lock<std::mutex> u(l.mu_.mu_, std::adopt_lock);
    bool woke = cv_.wait_until(u, t) == std::cv_status::no_timeout;
    u.release();
    return woke;
  }
  template <class C, class D, class Pred>
  bool WaitUntil(Lock& l, std::chrono::time_point<C, D> t, Pred p) {
    while (!p()) {
      if (!WaitUntil(l, t)) return p();
    }
    return true;
  }
  template <class R, class P, class Pred>
  bool WaitFor(Lock& l, std::chrono::duration<R, P> d, Pred p) {
    return WaitUntil(l, std::chrono::steady_clock::now() + d, std::move(p));
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace brannox::syncx
