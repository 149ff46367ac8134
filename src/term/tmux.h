#pragma once
// The tmux backend: each agent terminal is a tmux session, driven by one tmux run per operation
// (Watch may read a look at the whole server that other backends share instead).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "procenv/procenv.h"
#include "term/backend.h"
#include "term/census.h"

namespace brannox::term {

class Tmux final : public Backend {
 public:
  // The tmux command as words: the program to start, then words put before every operation's
  // arguments ("wsl tmux" gives "wsl" and "tmux").
  const std::vector<std::string>& Program() const { return program_; }
  // The trimmed answer of "-V", such as "tmux 3.3a".
  [[nodiscard]] Result<std::string> Version(const ctx::Ctx& c) const;
  // A copy whose runs end after d instead of 15 s (tests).
  Tmux WithTimeout(clock::Duration d) const;
  // A copy whose Watch reads live panes from the census's look at this server (one list-sessions
  // run), shared with every Tmux that runs the same command in the same environment; its Kill,
  // Launch and Respawn make the census forget that look.
  Tmux WithCensus(std::shared_ptr<Census> census) const;

  Result<std::string> Capture(const ctx::Ctx& c, const std::string& name, bool history) override;
  void EnsureDetachKey(const ctx::Ctx& c) override;
  bool Exists(const ctx::Ctx& c, const std::string& name) override;
  std::int64_t HumanActivity(const ctx::Ctx& c, const std::string& name) override;
  // list-clients, a marker line and capture-pane in one run.
  Look LookAt(const ctx::Ctx& c, const std::string& name) override;
  Status Kill(const ctx::Ctx& c, const std::string& name) override;
  std::string Kind() const override { return "tmux"; }
  Status Launch(const ctx::Ctx& c, const std::string& name, const std::string& dir,
                const std::string& command) override;
  Status Respawn(const ctx::Ctx& c, const std::string& name, const std::string& dir,
                 const std::string& command) override;
  Result<int> RootPID(const ctx::Ctx& c, const std::string& name) override;
  Result<PaneState> State(const ctx::Ctx& c, const std::string& name) override;
  Result<std::optional<PaneState>> Watch(const ctx::Ctx& c, const std::string& name) override;
  Status Type(const ctx::Ctx& c, const std::string& name, const std::string& text,
              clock::Duration pause) override;

 private:
  friend Result<Tmux> NewTmux(std::string_view setting, procenv::Snapshot snapshot, clock::Clock* clk);
  Tmux(std::vector<std::string> program, procenv::Snapshot snapshot, clock::Clock* clk)
      : program_(std::move(program)), snapshot_(std::move(snapshot)), clock_(clk) {}

  // One tmux run: the trimmed answer, or the classified failure. utf8 adds tmux's -u so that
  // display-message keeps tabs and non-ASCII text in a locale that is not UTF-8.
  Result<std::string> run(const ctx::Ctx& c, std::vector<std::string> args, bool utf8 = false) const;
  // The server-wide look: one list-sessions run.
  Result<Panes> panes(const ctx::Ctx& c) const;
  // Which server a run reaches: the program words and the environment.
  std::string serverKey() const;
  // After a run that may have changed the server's sessions.
  void changed() const;

  std::vector<std::string> program_;
  procenv::Snapshot snapshot_;
  clock::Clock* clock_;  // never null
  clock::Duration timeout_ = std::chrono::seconds(15);
  std::shared_ptr<Census> census_;  // may be null
};

// A Tmux from the machine setting `tmux` (split on whitespace), the start-up environment that
// every tmux run gets, and the clock of Type's pause (the system clock when null). A setting
// without a word fails with fault::KindInvalid.
[[nodiscard]] Result<Tmux> NewTmux(std::string_view setting, procenv::Snapshot snapshot,
                                   clock::Clock* clk = nullptr);

// A tmux client's words and environment for a start from inside a tmux pane. tmux refuses to
// attach a client whose environment holds TMUX ("sessions should be nested with care"), so TMUX is
// left out; and since tmux takes its server from TMUX when no -S or -L is given, that socket is
// then given with -S, so the client reaches the server every other run reaches. Without TMUX both
// come back as they were.
struct ClientStart {
  std::vector<std::string> Words;  // the program, then its leading arguments
  std::vector<std::string> Env;
};
ClientStart Unnested(std::vector<std::string> words, std::vector<std::string> env);

}  // namespace brannox::term
