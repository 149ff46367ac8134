/*
 * Checks that the lock wrappers agree with the real state of the mutex: held again after a
 * timed-out wait, released during a wait so a notifier can get in, and free between Unlock and
 * Relock.
 */
#include "syncx/mutex.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace brannox::syncx {
namespace {

using namespace std::chrono_literals;

struct Flag {
  Mutex mu;
  CondVar cv;
  bool set GUARDED_BY(mu) = false;
};

TEST(CondVar, WaitUntilTimesOutWithTheLockHeld) {
  Flag f;
  Lock l(f.mu);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.cv.WaitUntil(l, start + 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // Still held: another thread cannot take it.
  bool taken = true;
  // Probed from a second thread because try_lock by a std::mutex's owner is undefined.
  std::thread t([&] {
    taken = false;
    if (f.mu.try_lock()) {
      taken = true;
      f.mu.unlock();
    }
  });
  t.join();
  EXPECT_FALSE(taken);
  f.set = true;  // the analysis sees the lock held after the wait
}

TEST(CondVar, WaitUntilWakesOnNotify) {
  Flag f;
  std::thread t([&] {
    Lock l(f.mu);
    f.set = true;
    f.cv.NotifyAll();
  });
  {
    Lock l(f.mu);
    // Fixed once, so repeated wakes cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!f.set) ASSERT_TRUE(f.cv.WaitUntil(l, deadline)) << "no wake before the deadline";
    EXPECT_TRUE(f.set);
  }
  t.join();
}

TEST(Lock, UnlockAndRelockAroundACallOut) {
  Flag f;
  Lock l(f.mu);
  // The thread needs f.mu to finish; joining it while holding the lock would hang.
  l.Unlock();
  std::thread t([&] {
    Lock other(f.mu);
    f.set = true;
  });
  t.join();
  l.Relock();
  EXPECT_TRUE(f.set);
}

}  // namespace
}  // namespace brannox::syncx
