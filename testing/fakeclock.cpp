/*
 * Runs a manual clock whose timers and sleepers wait in one map, told apart by whether fire is
 * set. AfterFunc and Sleep add an entry and notify cv_, which BlockUntil watches, so a test can
 * wait for the code under test to be pending before it calls Advance. Advance takes due entries
 * out, earliest first, then runs the callback or wakes the sleeper.
 */
#include "testing/fakeclock.h"

#include "ctx/wait.h"

namespace brannox::testkit {

FakeClock::FakeClock() : FakeClock(clock::Time::FromUnix(1767225600)) {}

FakeClock::FakeClock(clock::Time start) : wall0_(start.UnixNanos()) {}

clock::Time FakeClock::Now() {
  syncx::Lock lk(mu_);
  return clock::Time::WithMono(clock::SaturatingAdd(wall0_, now_), now_);
}

std::function<bool()> FakeClock::AfterFunc(clock::Duration d, std::function<void()> f) {
  syncx::Lock lk(mu_);
  auto id = next_++;
  auto w = std::make_shared<Waiter>();
  w->when = clock::SaturatingAdd(now_, std::max<std::int64_t>(d.count(), 0));
  w->fire = std::move(f);
  waiters_.emplace(id, w);
  cv_.NotifyAll();
  return [this, id] {
    syncx::Lock lk(mu_);
    // Advance erases a timer before firing it, so this gives false once the callback has begun.
    return waiters_.erase(id) > 0;
  };
}

Status FakeClock::Sleep(const ctx::Ctx& c, clock::Duration d) {
  if (c && c->Done()) return c->Error();
  if (d.count() <= 0) return {};
  auto w = std::make_shared<Waiter>();
  syncx::Lock lk(mu_);
  const std::uint64_t id = next_++;
  w->when = clock::SaturatingAdd(now_, d.count());
  waiters_.emplace(id, w);
  cv_.NotifyAll();
  if (ctx::WaitUntil(c, lk, cv_, [&]() REQUIRES(mu_) { return w->woken; })) return {};
  waiters_.erase(id);
  return c->Error();
}

void FakeClock::Advance(clock::Duration d) {
  syncx::Lock lk(mu_);
  std::int64_t target = clock::SaturatingAdd(now_, d.count());
  for (;;) {
    std::uint64_t best = 0;
    std::shared_ptr<Waiter> bw;
    for (auto& [id, w] : waiters_) {
      // Ids ascend, so the strict comparison keeps registration order among equal times.
      if (w->when <= target && (!bw || w->when < bw->when)) {
        best = id;
        bw = w;
      }
    }
    if (!bw) break;
    waiters_.erase(best);
    now_ = std::max(now_, bw->when);
    if (bw->fire) {
      // Unlocked so the callback can use the clock; the rescan sees timers it adds. Advancing 10
      // with a timer at 3 that rearms by 3 fires at 3, 6 and 9.
      lk.Unlock();
      bw->fire();
      lk.Relock();
    } else {
      bw->woken = true;
      cv_.NotifyAll();
    }
  }
  now_ = target;
  cv_.NotifyAll();
}

int FakeClock::Pending() {
  syncx::Lock lk(mu_);
  return static_cast<int>(waiters_.size());
}

bool FakeClock::BlockUntil(int n, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  syncx::Lock lk(mu_);
  while (static_cast<int>(waiters_.size()) < n) {
    if (!cv_.WaitUntil(lk, deadline)) return static_cast<int>(waiters_.size()) >= n;
  }
  return true;
}

}  // namespace brannox::testkit
