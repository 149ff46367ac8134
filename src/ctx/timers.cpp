#include "ctx/timers.h"

#include <pthread.h>

#include <map>
#include <thread>

#include "syncx/mutex.h"

namespace brannox::ctx {

struct Timers::State {
  syncx::Mutex mu;
  syncx::CondVar cv;
  std::multimap<TimePoint, std::uint64_t> by_time GUARDED_BY(mu);
  std::map<std::uint64_t, std::pair<TimePoint, std::function<void()>>> by_id GUARDED_BY(mu);
  std::uint64_t next GUARDED_BY(mu) = 1;
  // When the thread wakes by itself next: the earliest timer as it was when the thread went to
  // sleep, max while it waits for the first one, min while it is awake (it looks again anyway).
  TimePoint waking GUARDED_BY(mu) = TimePoint::min();
  std::thread thread;
};

Timers& Timers::Shared() {
  // Never destroyed: contexts and timers may outlive static destruction at exit.
  static Timers* t = new Timers();
  return *t;
}

Timers::Timers() : s_(new State) {
  s_->thread = std::thread([s = s_] {
    pthread_setname_np(pthread_self(), "timers");
    syncx::Lock lk(s->mu);
    for (;;) {
      s->waking = TimePoint::min();
      if (s->by_time.empty()) {
        s->waking = TimePoint::max();
        s->cv.Wait(lk);
        continue;
      }
      auto it = s->by_time.begin();
      TimePoint when = it->first;  // the node may be erased while we wait
      if (when > std::chrono::steady_clock::now()) {
        s->waking = when;
        s->cv.WaitUntil(lk, when);
        continue;
      }
      auto id = it->second;
      s->by_time.erase(it);
      auto node = s->by_id.extract(id);
      lk.Unlock();
      if (!node.empty()) node.mapped().second();
      lk.Relock();
    }
  });
}

std::uint64_t Timers::Schedule(TimePoint t, std::function<void()> f) {
  syncx::Lock lk(s_->mu);
  auto id = s_->next++;
  s_->by_id.emplace(id, std::make_pair(t, std::move(f)));
  s_->by_time.emplace(t, id);
  // Only a timer due before the thread wakes by itself needs it woken. Waking it for every timer
  // would add a thread switch to each deadline a request sets and to each re-armed timer (a
  // cancelled earliest one leaves the thread to wake at its time, find nothing and sleep again).
  if (t < s_->waking) s_->cv.NotifyOne();
  return id;
}

bool Timers::Cancel(std::uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock
  syncx::Lock lk(s_->mu);
  auto it = s_->by_id.find(id);
  if (it == s_->by_id.end()) return false;
  auto [lo, hi] = s_->by_time.equal_range(it->second.first);
  for (auto i = lo; i != hi; ++i) {
    if (i->second == id) {
      s_->by_time.erase(i);
      break;
    }
  }
  dropped = std::move(it->second.second);
  s_->by_id.erase(it);
  return true;
}

}  // namespace brannox::ctx
