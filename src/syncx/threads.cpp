#include "syncx/threads.h"

#include <pthread.h>

#include <utility>

namespace brannox::syncx {

std::vector<std::shared_ptr<Threads::Worker>> Threads::reap() {
  std::vector<std::shared_ptr<Worker>> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->ended) {
      ended.push_back(std::move(*it));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

void Threads::serve(const std::shared_ptr<Worker>& w) {
  Lock l(mu_);
  for (;;) {
    std::function<void()> job = std::move(w->job);
    w->job = nullptr;
    std::string name = std::move(w->name);
    l.Unlock();
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    job();
    // Drop what the job holds before the thread counts as free, so nothing outlives a Join.
    job = nullptr;
    // A parked thread no longer shows the task it ran, to ps, a debugger or a thread census.
    pthread_setname_np(pthread_self(), "parked");
    l.Relock();
    if (w->retire || parked_.size() >= kParked) break;
    parked_.push_back(w);
    while (!w->job && !w->retire) w->cv.Wait(l);
    // Join takes a parked worker out of parked_ before it retires it.
    if (!w->job) break;
  }
  w->ended = true;
}

void Threads::Start(std::string name, std::function<void()> f) {
  std::vector<std::shared_ptr<Worker>> ended;
  {
    Lock l(mu_);
    ended = reap();
    if (!parked_.empty()) {
      std::shared_ptr<Worker> w = std::move(parked_.back());
      parked_.pop_back();
      w->name = std::move(name);
      w->job = std::move(f);
      // Under the lock on purpose: the woken thread first waits for it, so the caller carries on
      // ahead of it. A follower hands its reading on and then runs a wake itself; woken after the
      // unlock, the new reader competed with that wake and the wakes came later.
      w->cv.NotifyOne();
    } else {
      auto w = std::make_shared<Worker>();
      w->name = std::move(name);
      w->job = std::move(f);
      try {
        // The new thread first waits for this lock, so it sees its job only once it is set.
        w->thread = std::thread([this, w] { serve(w); });
      } catch (...) {
        // The ended threads are still joined: a joinable thread dropped here would end the
        // process.
        l.Unlock();
        for (auto& e : ended) e->thread.join();
        throw;
      }
      workers_.push_back(std::move(w));
    }
  }
  // Ended threads join at once; outside the lock so a Start never waits on another.
  for (auto& e : ended) e->thread.join();
}

void Threads::Join() {
  std::vector<std::shared_ptr<Worker>> all;
  {
    Lock l(mu_);
    all.swap(workers_);
    parked_.clear();
    for (auto& w : all) {
      w->retire = true;
      w->cv.NotifyOne();
    }
  }
  for (auto& w : all) w->thread.join();
}

std::size_t Threads::Unjoined() {
  Lock l(mu_);
  return workers_.size();
}

std::size_t Threads::Parked() {
  Lock l(mu_);
  return parked_.size();
}

}  // namespace brannox::syncx
