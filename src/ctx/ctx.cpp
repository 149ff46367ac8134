/*
 * Implements cancellation contexts that form a tree: a context ends once, with an error and a
 * cause, and its descendants end with it. The end comes from a cancel function, from the parent
 * through AfterCancel, or from a shared timer; it wakes waiters, makes the event descriptor
 * readable and runs callbacks. State is guarded by each context's mutex, and callbacks run after
 * that mutex is released. PausingDeadline adds a time limit that stands still while paused.
 */
#include "ctx/ctx.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include "ctx/timers.h"

namespace brannox::ctx {

namespace {

class CanceledError : public fault::ErrorBase {
 public:
  std::string Text() const override { return "context canceled"; }
  bool HasKind(fault::Kind k) const override { return k == fault::KindCanceled; }
};

class DeadlineError : public fault::ErrorBase {
 public:
  std::string Text() const override { return "context deadline exceeded"; }
  bool HasKind(fault::Kind k) const override { return k == fault::KindTimeout; }
};

}  // namespace

// One shared instance, built on first use.
const Err& Canceled() {
  static const Err e(std::make_shared<CanceledError>());
  return e;
}

const Err& DeadlineExceeded() {
  static const Err e(std::make_shared<DeadlineError>());
  return e;
}

struct Access {
  static Ctx make() { return std::make_shared<Context>(Context::Key()); }
  static void cancel(Context& c, Err err, Err cause) { c.cancel(std::move(err), std::move(cause)); }

  // Links a child to its parent: the child ends when the parent does.
  static void link(const Ctx& child, const Ctx& parent) {
    // The child refers to its parent, but the parent's callback holds the child weakly, so a
    // long-lived parent does not keep finished children alive.
    child->parent_ = parent;
    if (auto d = parent->Deadline()) child->deadline_ = d;
    if (parent.get() == Background().get()) return;  // never ends: nothing to follow
    std::weak_ptr<Context> weak = child;
    // If the parent has already ended, this runs the callback at once and cancels the child before
    // returning. That takes the child's mutex, so the mutex is locked only afterwards, to store
    // the stop function.
    auto stop = parent->AfterCancel([weak, parent_raw = parent.get()] {
      if (auto c = weak.lock()) c->cancel(parent_raw->Error(), parent_raw->Cause());
    });
    syncx::Lock lk(child->mu_);
    child->parent_stop_ = std::move(stop);
  }

  static void set_deadline(const Ctx& c, TimePoint t) {
    if (c->deadline_ && *c->deadline_ <= t) return;  // the parent's is sooner and already applies
    c->deadline_ = t;
    std::weak_ptr<Context> weak = c;
    auto id = Timers::Shared().Schedule(t, [weak] {
      if (auto s = weak.lock()) s->cancel(DeadlineExceeded(), DeadlineExceeded());
    });
    syncx::Lock lk(c->mu_);
    c->timer_id_ = id;
  }
};

// Unhooks from the parent and the timer so that neither keeps an entry for a context that is gone.
Context::~Context() {
  if (parent_stop_) parent_stop_();
  if (timer_id_) Timers::Shared().Cancel(timer_id_);
  if (fd_ >= 0) ::close(fd_);
}

bool Context::Done() const {
  syncx::Lock lk(mu_);
  return static_cast<bool>(err_);
}

Err Context::Error() const {
  syncx::Lock lk(mu_);
  return err_;
}

Err Context::Cause() const {
  syncx::Lock lk(mu_);
  return cause_ ? cause_ : err_;
}

void Context::Wait() const {
  syncx::Lock lk(mu_);
  while (!err_) cv_.Wait(lk);
}

// Clamps instead of overflowing: the test is rearranged to max - d, since now + d itself could
// wrap for a huge duration.
TimePoint DeadlineIn(Duration d) {
  const auto now = Steady::now().time_since_epoch();
  if (d.count() > 0 && now > TimePoint::max().time_since_epoch() - d) return TimePoint::max();
  if (d.count() < 0 && now < TimePoint::min().time_since_epoch() - d) return TimePoint::min();
  return TimePoint(now + d);
}

bool Context::WaitFor(Duration d) const {
  return WaitUntil(DeadlineIn(d));
}

bool Context::WaitUntil(TimePoint t) const {
  syncx::Lock lk(mu_);
  while (!err_) {
    // After a timeout the error is read again, so an end that arrives just at the limit still
    // returns true.
    if (!cv_.WaitUntil(lk, t)) return static_cast<bool>(err_);
  }
  return true;
}

std::function<bool()> Context::AfterCancel(std::function<void()> f) {
  syncx::Lock lk(mu_);
  // An ended context runs f right here on the caller's thread, unlocked, because f may call back
  // into this context.
  if (err_) {
    lk.Unlock();
    f();
    return [] { return false; };
  }
  auto id = next_id_++;
  callbacks_.emplace(id, std::move(f));
  std::weak_ptr<Context> weak = weak_from_this();
  return [weak, id] {
    auto self = weak.lock();
    if (!self) return false;
    // Declared before the lock, so it is destroyed after the unlock and the callback's captures
    // are not freed under the mutex.
    std::function<void()> dropped;
    syncx::Lock lk(self->mu_);
    auto it = self->callbacks_.find(id);
    if (it == self->callbacks_.end()) return false;
    dropped = std::move(it->second);
    self->callbacks_.erase(it);
    return true;
  };
}

int Context::Fd() {
  syncx::Lock lk(mu_);
  if (fd_ < 0) {
    // Starts at 1 if the context has already ended, so a late caller finds it readable at once.
    // The context closes it in its destructor.
    fd_ = ::eventfd(err_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return fd_;
}

void Context::cancel(Err err, Err cause) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::function<bool()> parent_stop;
  std::uint64_t timer_id = 0;
  {
    syncx::Lock lk(mu_);
    // The first end wins; later calls change neither error nor cause.
    if (err_) return;
    err_ = std::move(err);
    cause_ = cause ? std::move(cause) : err_;
    // Everything to be called is moved out under the lock and used after it, so a callback can
    // lock this context again.
    callbacks.swap(callbacks_);
    parent_stop.swap(parent_stop_);
    std::swap(timer_id, timer_id_);
    if (fd_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }
  }
  cv_.NotifyAll();
  if (parent_stop) parent_stop();
  if (timer_id) Timers::Shared().Cancel(timer_id);
  for (auto& [id, f] : callbacks) f();
}

Ctx Background() {
  static const Ctx bg = Access::make();
  return bg;
}

std::pair<Ctx, CancelCauseFunc> WithCancelCause(const Ctx& parent) {
  Ctx c = Access::make();
  Access::link(c, parent ? parent : Background());
  // The cancel function holds the context strongly, so the context lives at least as long as the
  // function.
  return {c, [c](Err cause) { Access::cancel(*c, Canceled(), cause ? cause : Canceled()); }};
}

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  Ctx c = Access::make();
  Access::link(c, parent ? parent : Background());
  return {c, [c] { Access::cancel(*c, Canceled(), Canceled()); }};
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, TimePoint deadline) {
  auto [c, cancel] = WithCancel(parent);
  Access::set_deadline(c, deadline);
  // A deadline already past ends the context before it is returned, without waiting for the timer.
  if (deadline <= Steady::now()) Access::cancel(*c, DeadlineExceeded(), DeadlineExceeded());
  return {std::move(c), std::move(cancel)};
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Duration d) {
  return WithDeadline(parent, DeadlineIn(d));
}

// Shared separately from the PausingDeadline, so a timer callback that comes late finds either a
// live state or none.
struct PausingDeadline::State {
  syncx::Mutex mu;
  std::weak_ptr<Context> c;
  TimePoint due GUARDED_BY(mu);  // where the limit ends, pauses so far added
  int paused GUARDED_BY(mu) = 0;
  TimePoint since GUARDED_BY(mu);
  bool late GUARDED_BY(mu) = false;  // the timer came during a pause
  bool passed GUARDED_BY(mu) = false;
  std::uint64_t timer GUARDED_BY(mu) = 0;
};

namespace {

// The timer of a PausingDeadline: it ends the context, or comes back when pauses moved the end.
void arm(const std::shared_ptr<PausingDeadline::State>& s) REQUIRES(s->mu) {
  std::weak_ptr<PausingDeadline::State> weak = s;
  s->timer = Timers::Shared().Schedule(s->due, [weak] {
    auto st = weak.lock();
    if (!st) return;
    Ctx c;
    {
      syncx::Lock lk(st->mu);
      // While paused the end is not yet known, so the callback only leaves a mark and Resume sets
      // the next timer.
      if (st->paused > 0) {
        st->late = true;
        return;
      }
      // With a limit of 10 s and a pause from 3 to 7, the timer fires at 10 but due is 14, so it
      // is set again.
      if (Steady::now() < st->due) {
        arm(st);
        return;
      }
      st->passed = true;
      c = st->c.lock();
    }
    if (c) Access::cancel(*c, DeadlineExceeded(), DeadlineExceeded());
  });
}

}  // namespace

PausingDeadline::PausingDeadline(const Ctx& parent, Duration limit) : s_(std::make_shared<State>()) {
  c_ = Access::make();
  // The limit is not stored as the context's deadline, because pauses move it; Deadline() shows
  // only what the parent gave.
  Access::link(c_, parent ? parent : Background());
  s_->c = c_;
  syncx::Lock lk(s_->mu);
  s_->due = DeadlineIn(limit);
  arm(s_);
}

PausingDeadline::~PausingDeadline() {
  std::uint64_t timer;
  {
    syncx::Lock lk(s_->mu);
    timer = s_->timer;
  }
  Timers::Shared().Cancel(timer);
  Access::cancel(*c_, Canceled(), Canceled());
}

void PausingDeadline::Pause() {
  syncx::Lock lk(s_->mu);
  // Pauses nest, and only the outermost one records its start.
  if (s_->paused++ == 0) s_->since = Steady::now();
}

void PausingDeadline::Resume() {
  syncx::Lock lk(s_->mu);
  if (--s_->paused > 0) return;
  const Duration held = Steady::now() - s_->since;
  // Adds the whole outer pause, clamped at the maximum. If the timer came at 10 during a pause
  // from 8 to 15, due becomes 17.
  s_->due = s_->due > TimePoint::max() - held ? TimePoint::max() : s_->due + held;
  if (s_->late) {
    s_->late = false;
    arm(s_);
  }
}

// Tells whether the limit ran out, which an end through the parent does not set.
bool PausingDeadline::Passed() const {
  syncx::Lock lk(s_->mu);
  return s_->passed;
}

Err Cause(const Ctx& c) {
  return c ? c->Cause() : Err();
}

}  // namespace brannox::ctx
