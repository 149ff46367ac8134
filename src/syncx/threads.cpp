#include "syncx/threads.h"

#include <pthread.h>

#include <utility>

namespace brannox::syncx {

void Threads::Start(std::string name, std::function<void()> f) {
  std::vector<Entry> finished;
  {
    Lock l(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread t([done, name = std::move(name), f = std::move(f)]() mutable {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        f();
        // Drop what f holds before the thread counts as finished, so nothing outlives a Join.
        f = nullptr;
        done->store(true);
      });
      threads_.push_back({std::move(t), std::move(done)});
    } catch (...) {
      // The finished threads are still joined: a joinable thread dropped here would end the
      // process.
      l.Unlock();
      for (auto& e : finished) e.thread.join();
      throw;
    }
  }
  // Finished threads join at once; outside the lock so a Start never waits on another.
  for (auto& e : finished) e.thread.join();
}

void Threads::Join() {
  std::vector<Entry> all;
  {
    Lock l(mu_);
    all.swap(threads_);
  }
  for (auto& e : all) e.thread.join();
}

std::size_t Threads::Unjoined() {
  Lock l(mu_);
  return threads_.size();
}

}  // namespace brannox::syncx
