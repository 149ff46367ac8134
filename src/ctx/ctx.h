#pragma once
// Cancellation and deadlines passed to everything that waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "fault/result.h"
#include "syncx/mutex.h"

namespace brannox::ctx {

// The monotonic clock of deadlines; not to be confused with the clock::Clock seam.
using Steady = std::chrono::steady_clock;
using TimePoint = Steady::time_point;
using Duration = std::chrono::nanoseconds;

// The steady time d from now; a delay past the clock's range (a peer's huge Retry-After) holds
// at its end instead of overflowing.
TimePoint DeadlineIn(Duration d);

// "context canceled" and "context deadline exceeded". DeadlineExceeded also matches fault::KindTimeout,
// Canceled matches fault::KindCanceled.
const Err& Canceled();
const Err& DeadlineExceeded();

class Context;
using Ctx = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // Canceled or DeadlineExceeded once ended, else none.
  Err Error() const;
  // The cause given when the context was cancelled (Error() when none was given).
  Err Cause() const;
  std::optional<TimePoint> Deadline() const { return deadline_; }

  void Wait() const;
  // Waits at most d; true when the context ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;

  // Runs f once when the context ends: at once on this thread when it already has, else on the
  // cancelling thread. The returned function unregisters f and reports whether it did so before f ran.
  std::function<bool()> AfterCancel(std::function<void()> f);

  // A descriptor that polls readable once the context has ended, for poll loops.
  int Fd();

  // Only the functions below make contexts; the key lets them do it in one allocation.
  class Key {
    friend struct Access;
    Key() = default;
  };
  explicit Context(Key) {}

 private:
  friend struct Access;
  void cancel(Err err, Err cause);

  mutable syncx::Mutex mu_;
  mutable syncx::CondVar cv_;
  Err err_ GUARDED_BY(mu_);
  Err cause_ GUARDED_BY(mu_);
  std::map<std::uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  int fd_ GUARDED_BY(mu_) = -1;
  // Set while the context is made, before anyone else sees it; read without the lock.
  Ctx parent_;
  std::optional<TimePoint> deadline_;
  std::function<bool()> parent_stop_ GUARDED_BY(mu_);
  std::uint64_t timer_id_ GUARDED_BY(mu_) = 0;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Err cause)>;

// A context that never ends.
Ctx Background();

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
// The cause passed to the cancel function is what Cause() reports (Canceled when none).
std::pair<Ctx, CancelCauseFunc> WithCancelCause(const Ctx& parent);
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, TimePoint deadline);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Duration d);

// A context that ends with DeadlineExceeded once it has run for its limit outside its pauses: the
// holder's own waits (for room of its own, for its reader) are not the time its peer was given.
// Pause and Resume nest.
class PausingDeadline {
 public:
  PausingDeadline(const Ctx& parent, Duration limit);
  ~PausingDeadline();  // ends the context
  PausingDeadline(const PausingDeadline&) = delete;
  PausingDeadline& operator=(const PausingDeadline&) = delete;

  const Ctx& Get() const { return c_; }
  void Pause();
  void Resume();
  // The limit ran out, rather than the parent ending.
  bool Passed() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  Ctx c_;
};

// Pauses a PausingDeadline for its scope; nothing for a null one.
class Paused {
 public:
  explicit Paused(PausingDeadline* d) : d_(d) {
    if (d_) d_->Pause();
  }
  ~Paused() {
    if (d_) d_->Resume();
  }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;

 private:
  PausingDeadline* d_;
};

// The context's cause, or none while it runs.
Err Cause(const Ctx& c);

}  // namespace brannox::ctx
