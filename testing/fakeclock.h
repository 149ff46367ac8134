#pragma once
// A Clock whose time moves only when the test advances it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "clock/clock.h"
#include "syncx/mutex.h"

namespace brannox::testkit {

class FakeClock : public clock::Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z unless told otherwise.
  FakeClock();
  explicit FakeClock(clock::Time start);

  clock::Time Now() override;
  std::function<bool()> AfterFunc(clock::Duration d, std::function<void()> f) override;
  Status Sleep(const ctx::Ctx& c, clock::Duration d) override;

  // Moves time forward, firing due timers (on this thread, in time order) and waking sleepers.
  void Advance(clock::Duration d);
  // Sleepers plus timers not yet fired.
  int Pending();
  // Waits in real time (at most limit) until at least n sleepers and timers are pending.
  bool BlockUntil(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Waiter {
    std::int64_t when;
    std::function<void()> fire;  // timers
    bool woken = false;          // sleepers
  };
  syncx::Mutex mu_;  // also guards each Waiter's fields
  syncx::CondVar cv_;
  const std::int64_t wall0_;
  std::int64_t now_ GUARDED_BY(mu_) = 0;  // nanoseconds since start
  std::uint64_t next_ GUARDED_BY(mu_) = 1;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
};

}  // namespace brannox::testkit
