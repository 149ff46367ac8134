#pragma once
// An in-memory terminal backend for courier tests: records what was typed and launched, and
// answers captures and states from a script.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "syncx/mutex.h"
#include "term/backend.h"

namespace brannox::testkit {

class FakeTerm : public term::Backend {
 public:
  explicit FakeTerm(std::string kind = "tmux") : kind_(std::move(kind)) {}

  // One call as recorded: op is the operation's name ("Launch", "Type", ...); a and b are its
  // texts after the name (folder and command line, or the typed text and its pause before Enter
  // such as "250ms"); error is the scripted failure the call returned.
  struct Call {
    std::string op, name, a, b;
    Err error;
  };

  // --- script ---
  // Screens that Capture returns in turn; the last one repeats. None scripted: empty text.
  void SetScreens(const std::string& name, std::vector<std::string> screens);
  // Screens that Capture with history returns in turn; none scripted: the plain screens.
  void SetHistoryScreens(const std::string& name, std::vector<std::string> screens);
  void SetState(const std::string& name, term::PaneState st);
  // The root pid the session reports until its next Launch or Respawn (say, a real process).
  void SetRootPID(const std::string& name, int pid);
  void SetExists(const std::string& name, bool exists);
  void SetHumanActivity(const std::string& name, std::int64_t unix_seconds);
  // The next call of op (any session) fails with err.
  void FailNext(const std::string& op, Err err);
  // Runs after each successful Type, outside the fake's lock (say, to change the screen).
  void OnType(std::function<void(const std::string& name, const std::string& text)> f);

  // --- record ---
  std::vector<Call> Calls() const;
  // The texts typed into the session, failed ones left out.
  std::vector<std::string> Typed(const std::string& name) const;
  // Waits in real time until at least n texts were typed into any session.
  bool WaitTyped(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // --- Backend ---
  // Launch and Respawn make the session exist with a live pane and a new root pid; Kill removes it.
  Result<std::string> Capture(const ctx::Ctx& c, const std::string& name, bool history) override;
  void EnsureDetachKey(const ctx::Ctx& c) override;
  bool Exists(const ctx::Ctx& c, const std::string& name) override;
  std::int64_t HumanActivity(const ctx::Ctx& c, const std::string& name) override;
  Status Kill(const ctx::Ctx& c, const std::string& name) override;
  std::string Kind() const override { return kind_; }
  Status Launch(const ctx::Ctx& c, const std::string& name, const std::string& dir,
                const std::string& command) override;
  Status Respawn(const ctx::Ctx& c, const std::string& name, const std::string& dir,
                 const std::string& command) override;
  Result<int> RootPID(const ctx::Ctx& c, const std::string& name) override;
  Result<term::PaneState> State(const ctx::Ctx& c, const std::string& name) override;
  Status Type(const ctx::Ctx& c, const std::string& name, const std::string& text,
              clock::Duration pause) override;

 private:
  struct Session {
    bool exists = false;
    term::PaneState state;
    int pid = 0;
    std::int64_t human = 0;
    std::deque<std::string> screens;
    std::deque<std::string> history;
  };
  // Records the call and takes a scripted failure; the caller holds mu_.
  Err record(const std::string& op, const std::string& name, std::string a = {}, std::string b = {})
      REQUIRES(mu_);
  Status start(const std::string& op, const std::string& name, const std::string& dir,
               const std::string& command);

  const std::string kind_;
  mutable syncx::Mutex mu_;
  mutable syncx::CondVar typed_cv_;
  std::map<std::string, Session> sessions_ GUARDED_BY(mu_);
  std::map<std::string, Err> fail_next_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::size_t typed_ GUARDED_BY(mu_) = 0;
  int next_pid_ GUARDED_BY(mu_) = 1000;
  std::function<void(const std::string&, const std::string&)> on_type_ GUARDED_BY(mu_);
};

}  // namespace brannox::testkit
