/*
 * Keeps a scripted terminal in memory, so that callers can prepare its answers and later read back
 * what was asked of it. Setters fill a table of sessions keyed by name, and backend operations
 * first log themselves through record(), which may hand back a queued failure, then read or change
 * that table. One mutex guards the table, the log and the queued failures. Scripting a session
 * does not make it exist: that takes SetExists, Launch or Respawn.
 */
#include "testing/faketerm.h"

namespace brannox::testkit {

void FakeTerm::SetScreens(const std::string& name, std::vector<std::string> screens) {
  syncx::Lock l(mu_);
  // Indexing adds a missing session with exists false. An existing queue is replaced whole,
  // including screens not yet captured.
  sessions_[name].screens.assign(screens.begin(), screens.end());
}

void FakeTerm::SetHistoryScreens(const std::string& name, std::vector<std::string> screens) {
  syncx::Lock l(mu_);
  sessions_[name].history.assign(screens.begin(), screens.end());
}

void FakeTerm::SetRootPID(const std::string& name, int pid) {
  syncx::Lock l(mu_);
  sessions_[name].pid = pid;
}

void FakeTerm::SetState(const std::string& name, term::PaneState st) {
  syncx::Lock l(mu_);
  sessions_[name].state = std::move(st);
}

void FakeTerm::SetExists(const std::string& name, bool exists) {
  syncx::Lock l(mu_);
  sessions_[name].exists = exists;
}

void FakeTerm::SetHumanActivity(const std::string& name, std::int64_t unix_seconds) {
  syncx::Lock l(mu_);
  sessions_[name].human = unix_seconds;
}

void FakeTerm::FailNext(const std::string& op, Err err) {
  syncx::Lock l(mu_);
  // Holds one pending failure per operation, so a second FailNext for the same op before it is
  // used replaces the first.
  fail_next_[op] = std::move(err);
}

void FakeTerm::OnType(std::function<void(const std::string&, const std::string&)> f) {
  syncx::Lock l(mu_);
  on_type_ = std::move(f);
}

std::vector<FakeTerm::Call> FakeTerm::Calls() const {
  syncx::Lock l(mu_);
  return calls_;
}

std::vector<std::string> FakeTerm::Typed(const std::string& name) const {
  syncx::Lock l(mu_);
  std::vector<std::string> out;
  for (const Call& call : calls_) {
    if (call.op == "Type" && call.name == name && !call.error) out.push_back(call.a);
  }
  return out;
}

bool FakeTerm::WaitTyped(std::size_t n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  syncx::Lock l(mu_);
  while (typed_ < n) {
    // The count is checked again after a timeout, since the last text may arrive right at the
    // deadline.
    if (!typed_cv_.WaitUntil(l, deadline) && typed_ < n) return false;
  }
  return true;
}

// Takes the failure out of fail_next_ before logging, so it hits exactly one call. The failed call
// is logged too, with its error.
Err FakeTerm::record(const std::string& op, const std::string& name, std::string a, std::string b) {
  Err err;
  if (auto it = fail_next_.find(op); it != fail_next_.end()) {
    err = std::move(it->second);
    fail_next_.erase(it);
  }
  calls_.push_back({op, name, std::move(a), std::move(b), err});
  return err;
}

Result<std::string> FakeTerm::Capture(const ctx::Ctx&, const std::string& name, bool history) {
  syncx::Lock l(mu_);
  if (Err err = record("Capture", name, history ? "history" : "")) return err;
  Session& s = sessions_[name];
  // A reference, so the pop below advances the chosen queue itself. With screens "a", "b", three
  // captures return "a", "b", "b". The session need not exist.
  auto& screens = history && !s.history.empty() ? s.history : s.screens;
  if (screens.empty()) return std::string();
  std::string screen = screens.front();
  if (screens.size() > 1) screens.pop_front();
  return screen;
}

void FakeTerm::EnsureDetachKey(const ctx::Ctx&) {
  syncx::Lock l(mu_);
  (void)record("EnsureDetachKey", "");
}

bool FakeTerm::Exists(const ctx::Ctx&, const std::string& name) {
  syncx::Lock l(mu_);
  // There is no error to return here, so a scripted failure reads as a missing session.
  if (record("Exists", name)) return false;
  auto it = sessions_.find(name);
  return it != sessions_.end() && it->second.exists;
}

std::int64_t FakeTerm::HumanActivity(const ctx::Ctx&, const std::string& name) {
  syncx::Lock l(mu_);
  if (record("HumanActivity", name)) return 0;
  auto it = sessions_.find(name);
  return it == sessions_.end() ? 0 : it->second.human;
}

Status FakeTerm::Kill(const ctx::Ctx&, const std::string& name) {
  syncx::Lock l(mu_);
  RETURN_IF_ERROR(record("Kill", name));
  auto it = sessions_.find(name);
  if (it == sessions_.end() || !it->second.exists) {
    return fault::New(fault::KindNotFound, "fake kill", name, "no such session");
  }
  // The entry stays in the table, so its screens and state outlive the kill, while a second Kill
  // reports not found.
  it->second.exists = false;
  return {};
}

Status FakeTerm::start(const std::string& op, const std::string& name, const std::string& dir,
                       const std::string& command) {
  syncx::Lock l(mu_);
  // A scripted failure returns before the session is touched, leaving its old pid and state.
  RETURN_IF_ERROR(record(op, name, dir, command));
  Session& s = sessions_[name];
  s.exists = true;
  s.state.Dead = false;
  // Counts up across all sessions from 1000, so the first start gets 1001. This overwrites a pid
  // set by SetRootPID.
  s.pid = ++next_pid_;
  return {};
}

Status FakeTerm::Launch(const ctx::Ctx&, const std::string& name, const std::string& dir,
                        const std::string& command) {
  return start("Launch", name, dir, command);
}

Status FakeTerm::Respawn(const ctx::Ctx&, const std::string& name, const std::string& dir,
                         const std::string& command) {
  return start("Respawn", name, dir, command);
}

Result<int> FakeTerm::RootPID(const ctx::Ctx&, const std::string& name) {
  syncx::Lock l(mu_);
  if (Err err = record("RootPID", name)) return err;
  auto it = sessions_.find(name);
  if (it == sessions_.end() || !it->second.exists) {
    return fault::New(fault::KindNotFound, "fake root pid", name, "no such session");
  }
  return it->second.pid;
}

Result<term::PaneState> FakeTerm::State(const ctx::Ctx&, const std::string& name) {
  syncx::Lock l(mu_);
  if (Err err = record("State", name)) return err;
  auto it = sessions_.find(name);
  if (it == sessions_.end() || !it->second.exists) {
    return fault::New(fault::KindNotFound, "fake state", name, "no such session");
  }
  return it->second.state;
}

Status FakeTerm::Type(const ctx::Ctx&, const std::string& name, const std::string& text,
                      clock::Duration pause) {
  std::function<void(const std::string&, const std::string&)> hook;
  {
    syncx::Lock l(mu_);
    RETURN_IF_ERROR(
        record("Type", name, text,
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()) + "ms"));
    ++typed_;
    // Copied under the lock and run after its release, so the hook can call back into the fake,
    // for example SetScreens.
    hook = on_type_;
  }
  typed_cv_.NotifyAll();
  // A thread in WaitTyped may wake before the hook has finished, as the count and the notification
  // come first.
  if (hook) hook(name, text);
  return {};
}

}  // namespace brannox::testkit
