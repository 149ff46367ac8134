#pragma once
// Interrupt, terminate and hang-up, delivered without blocking to each subscriber's bounded queue.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "ctx/ctx.h"
#include "syncx/mutex.h"

namespace brannox::signals {

enum class Signal { Interrupt, Terminate, Hangup };

// A bounded queue of signals. Offer never blocks: a full queue drops the signal.
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  bool Offer(Signal s);
  std::optional<Signal> TryReceive();
  // Waits for a signal or the context's end (then nothing).
  std::optional<Signal> Receive(const ctx::Ctx& c);
  std::size_t Size();

 private:
  syncx::Mutex mu_;  // after the signal hub's lock, which offers under it
  syncx::CondVar cv_;
  std::deque<Signal> items_ GUARDED_BY(mu_);
  std::size_t capacity_;
};

// While a Subscription lives, SIGINT, SIGTERM and SIGHUP are caught and offered to its queue.
// When the last one ends, the default dispositions come back.
class Subscription {
 public:
  explicit Subscription(Queue& q);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  Queue* q_;
};

}  // namespace brannox::signals
