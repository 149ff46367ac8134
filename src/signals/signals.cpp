#include "signals/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "ctx/wait.h"

namespace brannox::signals {

bool Queue::Offer(Signal s) {
  {
    syncx::Lock lk(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(s);
  }
  cv_.NotifyAll();
  return true;
}

std::optional<Signal> Queue::TryReceive() {
  syncx::Lock lk(mu_);
  if (items_.empty()) return std::nullopt;
  auto s = items_.front();
  items_.pop_front();
  return s;
}

std::optional<Signal> Queue::Receive(const ctx::Ctx& c) {
  syncx::Lock lk(mu_);
  if (!ctx::WaitUntil(c, lk, cv_, [&]() REQUIRES(mu_) { return !items_.empty(); })) return std::nullopt;
  auto s = items_.front();
  items_.pop_front();
  return s;
}

std::size_t Queue::Size() {
  syncx::Lock lk(mu_);
  return items_.size();
}

namespace {

// The handler only writes the signal number to a pipe; a relay thread hands it to the queues.
int g_pipe[2] = {-1, -1};

void on_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

class Hub {
 public:
  static Hub& Shared() {
    static Hub* h = new Hub();  // never destroyed: a handler may still fire at exit
    return *h;
  }

  void Add(Queue* q) {
    syncx::Lock lk(mu_);
    queues_.push_back(q);
    if (queues_.size() > 1) return;
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Each relay owns its context: a Remove that is still tearing the last relay down (outside
    // the lock) must not stop the one started here.
    auto [running, stop] = ctx::WithCancel(ctx::Background());
    stop_ = stop;
    relay_ = std::thread([this, running = running] { relay(running); });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  }

  void Remove(Queue* q) {
    std::thread relay;
    ctx::CancelFunc stop;
    {
      syncx::Lock lk(mu_);
      queues_.erase(std::remove(queues_.begin(), queues_.end(), q), queues_.end());
      if (!queues_.empty()) return;
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      sigemptyset(&sa.sa_mask);
      for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
      relay.swap(relay_);
      std::swap(stop, stop_);
    }
    if (stop) stop();
    if (relay.joinable()) relay.join();
  }

 private:
  void relay(const ctx::Ctx& running) {
    pthread_setname_np(pthread_self(), "signals");
    for (;;) {
      if (!ctx::WaitReadable(running, g_pipe[0]).ok()) return;
      unsigned char b;
      while (::read(g_pipe[0], &b, 1) == 1) {
        Signal s = b == SIGINT ? Signal::Interrupt : b == SIGHUP ? Signal::Hangup : Signal::Terminate;
        syncx::Lock lk(mu_);
        for (auto* q : queues_) q->Offer(s);
      }
    }
  }

  syncx::Mutex mu_;  // before each queue's own lock: the relay offers under it
  std::vector<Queue*> queues_ GUARDED_BY(mu_);
  std::thread relay_ GUARDED_BY(mu_);
  ctx::CancelFunc stop_ GUARDED_BY(mu_);  // ends relay_
};

}  // namespace

Subscription::Subscription(Queue& q) : q_(&q) {
  Hub::Shared().Add(q_);
}
Subscription::~Subscription() {
  Hub::Shared().Remove(q_);
}

}  // namespace brannox::signals
