#pragma once
// Interrupt, terminate and hang-up, delivered without blocking to each subscriber's bounded queue.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include <sys/types.h>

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

// While a Forwarding lives, SIGTERM, SIGHUP and SIGQUIT that another process sent this one do not
// end it: they are passed on to the target given with To (held back until then). Signals the
// kernel raised, such as a terminal's hang-up or Ctrl-\, are not passed on: they reached the
// whole foreground process group already. Neither are the ones this process sent, such as the
// echo of a signal passed on to its own group. One at a time, and never beside a Subscription.
class Forwarding {
 public:
  Forwarding();
  // The default dispositions come back.
  ~Forwarding();
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;

  // From now on signals go to the process pid, or to its process group when group is true; the
  // one that came before is passed on now.
  void To(pid_t pid, bool group);
  // Nothing is passed on any more (call it once the target has ended, before its pid can be
  // reused); the signals are still held off until the Forwarding goes.
  void Stop();
};

}  // namespace brannox::signals
