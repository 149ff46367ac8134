/*
 * Runs tasks on threads under one shared context and keeps the first error. Go counts a task in
 * and hands it to threads_; the wrapper there runs it, turns an escaped exception into a
 * PanicError, passes a failure to fail and counts the task out. Wait blocks until the count is
 * zero, joins the threads and returns the recorded error. One mutex guards the count and that
 * error, and cancel_ is called without holding it.
 */
#include "run/run.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace brannox::run {

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  // backtrace_symbols returns one allocated block, so only the array is freed and not its strings;
  // on failure it is null, which free accepts.
  std::free(names);
  return out;
}

std::string CurrentExceptionText() {
  auto ex = std::current_exception();
  if (!ex) return "unknown fault";
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    auto* t = abi::__cxa_current_exception_type();
    if (!t) return "unknown fault";
    int status = 0;
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : t->name();
    std::free(name);
    return out;
  }
}

std::pair<std::shared_ptr<Group>, ctx::Ctx> Group::New(const ctx::Ctx& parent) {
  std::shared_ptr<Group> g(new Group());
  auto [c, cancel] = ctx::WithCancelCause(parent);
  g->ctx_ = c;
  g->cancel_ = cancel;
  return {g, c};
}

Group::~Group() {
  {
    syncx::Lock lk(mu_);
    while (running_ != 0) cv_.Wait(lk);
  }
  threads_.Join();
}

Status Group::Go(std::string name, Task task) {
  {
    syncx::Lock lk(mu_);
    // Counted before the thread starts, so a Wait running meanwhile cannot see zero and return
    // without this task.
    ++running_;
  }
  try {
    threads_.Start(name, [this, name, task = std::move(task)] {
      Err err;
      try {
        err = task(ctx_);
        if (err && fault::Is(err, ctx::Canceled()) && ctx_->Done()) err = nullptr;
      } catch (...) {
        err = Err(std::make_shared<PanicError>(name, CurrentExceptionText(), StackTrace()));
      }
      // fail locks mu_ itself, so it runs before the lock below; it also runs before the count
      // drops, or Wait could return without this error.
      if (err) fail(err);
      syncx::Lock lk(mu_);
      --running_;
      cv_.NotifyAll();
    });
  } catch (...) {
    // Without the undo, Wait would wait for ever for a task that never ran.
    std::string why = CurrentExceptionText();
    syncx::Lock lk(mu_);
    --running_;
    cv_.NotifyAll();
    return fault::Plain("could not start " + name + ": " + why);
  }
  return {};
}

void Group::Stop() {
  cancel_(ctx::Canceled());
}

std::function<void()> Group::StopFunc() {
  // Held weakly, so a stored callback does not keep the group alive and does nothing once the
  // group is gone.
  std::weak_ptr<Group> weak = weak_from_this();
  return [weak] {
    if (auto g = weak.lock()) g->Stop();
  };
}

Err Group::Wait() {
  {
    syncx::Lock lk(mu_);
    while (running_ != 0) cv_.Wait(lk);
  }
  threads_.Join();
  cancel_(ctx::Canceled());
  syncx::Lock lk(mu_);
  return first_;
}

void Group::fail(Err err) {
  Err cause;
  {
    syncx::Lock lk(mu_);
    if (!first_) first_ = err;
    cause = first_;
  }
  // Whichever failure cancels first, the context's cause is the recorded one.
  cancel_(cause);
}

}  // namespace brannox::run
