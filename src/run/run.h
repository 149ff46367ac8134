#pragma once
// Named tasks under one cancellable context; the first failure cancels the group.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ctx/ctx.h"
#include "fault/fault.h"
#include "fault/result.h"
#include "syncx/mutex.h"
#include "syncx/threads.h"

namespace brannox::run {

// A task that ended by an unexpected fault (an escaped exception).
class PanicError : public fault::ErrorBase {
 public:
  PanicError(std::string name, std::string value, std::string stack)
      : Name(std::move(name)), Value(std::move(value)), Stack(std::move(stack)) {}
  std::string Name;
  std::string Value;
  std::string Stack;
  std::string Text() const override { return "unexpected error in " + Name + ": " + Value; }
  bool HasKind(fault::Kind k) const override { return k == fault::KindInternal; }
};

// The current thread's stack as text, one frame a line.
std::string StackTrace();
// The text of the exception being handled (for use inside a catch block).
std::string CurrentExceptionText();

using Task = std::function<Err(const ctx::Ctx&)>;

class Group : public std::enable_shared_from_this<Group> {
 public:
  // A group whose context derives from parent.
  static std::pair<std::shared_ptr<Group>, ctx::Ctx> New(const ctx::Ctx& parent);
  ~Group();

  // Starts task on its own named thread. When the system makes no thread the task never runs
  // and Go returns why ("could not start <name>: ..."); the caller counts that as the task's
  // failure. The group itself goes on.
  [[nodiscard]] Status Go(std::string name, Task task);
  // Cancels the group's context with the plain canceled cause.
  void Stop();
  // A bound Stop, for stop callbacks.
  std::function<void()> StopFunc();
  // Waits for every task, cancels the context, returns the first recorded failure.
  Err Wait();
  const ctx::Ctx& Context() const { return ctx_; }

 private:
  Group() = default;
  void fail(Err err);

  ctx::Ctx ctx_;
  ctx::CancelCauseFunc cancel_;
  syncx::Mutex mu_;
  syncx::CondVar cv_;
  Err first_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  syncx::Threads threads_;
};

}  // namespace brannox::run
