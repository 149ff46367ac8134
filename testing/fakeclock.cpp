#include "testing/fakeclock.h"

namespace brannox::testkit {

FakeClock::FakeClock() : FakeClock(clock::Time::FromUnix(1767225600)) {}

FakeClock::FakeClock(clock::Time start) : wall0_(start.UnixNanos()) {}

clock::Time FakeClock::Now() {
  std::lock_guard lk(mu_);
  return clock::Time::WithMono(clock::SaturatingAdd(wall0_, now_), now_);
}

std::function<bool()> FakeClock::AfterFunc(clock::Duration d, std::function<void()> f) {
  std::lock_guard lk(mu_);
  auto id = next_++;
  auto w = std::make_shared<Waiter>();
  w->when = clock::SaturatingAdd(now_, std::max<std::int64_t>(d.count(), 0));
  w->fire = std::move(f);
  waiters_.emplace(id, w);
  cv_.notify_all();
  return [this, id] {
    std::lock_guard lk(mu_);
    return waiters_.erase(id) > 0;
  };
}

Status FakeClock::Sleep(const ctx::Ctx& c, clock::Duration d) {
  if (c && c->Done()) return c->Error();
  if (d.count() <= 0) return {};
  auto w = std::make_shared<Waiter>();
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_++;
    w->when = clock::SaturatingAdd(now_, d.count());
    waiters_.emplace(id, w);
    cv_.notify_all();
  }
  std::function<bool()> stop;
  if (c) {
    stop = c->AfterCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }
  Status out;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return w->woken || (c && c->Done()); });
    if (!w->woken) {
      waiters_.erase(id);
      out = c->Error();
    }
  }
  if (stop) stop();
  return out;
}

void FakeClock::Advance(clock::Duration d) {
  std::unique_lock lk(mu_);
  std::int64_t target = clock::SaturatingAdd(now_, d.count());
  for (;;) {
    std::uint64_t best = 0;
    std::shared_ptr<Waiter> bw;
    for (auto& [id, w] : waiters_) {
      if (w->when <= target && (!bw || w->when < bw->when)) {
        best = id;
        bw = w;
      }
    }
    if (!bw) break;
    waiters_.erase(best);
    now_ = std::max(now_, bw->when);
    if (bw->fire) {
      lk.unlock();
      bw->fire();
      lk.lock();
    } else {
      bw->woken = true;
      cv_.notify_all();
    }
  }
  now_ = target;
  cv_.notify_all();
}

int FakeClock::Pending() {
  std::lock_guard lk(mu_);
  return static_cast<int>(waiters_.size());
}

bool FakeClock::BlockUntil(int n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return static_cast<int>(waiters_.size()) >= n; });
}

}  // namespace brannox::testkit
