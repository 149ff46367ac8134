#pragma once
// The one seam between message delivery and an agent's terminal. A terminal is addressed by its
// session name; every operation but Kind takes a cancellation context first.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"

namespace brannox::term {

// What a session's pane is doing.
struct PaneState {
  // The session's program has exited (the pane is kept so it can be respawned in place). The
  // native backend also reports a session it does not know as dead.
  bool Dead = false;
  // Unix seconds of the terminal's last output; 0 when unknown.
  std::int64_t Activity = 0;
  // The program in the pane's foreground; tmux only, empty otherwise.
  std::string CurrentCommand;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The visible screen, trimmed; with history, up to 200 lines of scrollback before it.
  [[nodiscard]] virtual Result<std::string> Capture(const ctx::Ctx& c, const std::string& name,
                                                    bool history) = 0;
  // Makes Ctrl-] detach an attached client from the program's sessions. Never fails.
  virtual void EnsureDetachKey(const ctx::Ctx& c) = 0;
  // Whether the session exists; false on any error.
  virtual bool Exists(const ctx::Ctx& c, const std::string& name) = 0;
  // Unix seconds of the latest input a person typed through an attached client; 0 when no client
  // is attached or it cannot be read.
  virtual std::int64_t HumanActivity(const ctx::Ctx& c, const std::string& name) = 0;
  // HumanActivity, and the visible screen (Capture without history) for when it is needed. A
  // backend may read both in one step, so a look before typing costs one run, not two.
  struct Look {
    std::int64_t HumanActivity = 0;
    std::function<Result<std::string>()> Screen;
  };
  virtual Look LookAt(const ctx::Ctx& c, const std::string& name) {
    return Look{HumanActivity(c, name), [this, c, name] { return Capture(c, name, false); }};
  }
  // Ends the session.
  [[nodiscard]] virtual Status Kill(const ctx::Ctx& c, const std::string& name) = 0;
  // "tmux" or "native": what the session registry records as the backend.
  virtual std::string Kind() const = 0;
  // Creates the session running command (one line for the system's shell) in folder dir.
  [[nodiscard]] virtual Status Launch(const ctx::Ctx& c, const std::string& name, const std::string& dir,
                                      const std::string& command) = 0;
  // Restarts the existing session's program with command.
  [[nodiscard]] virtual Status Respawn(const ctx::Ctx& c, const std::string& name, const std::string& dir,
                                       const std::string& command) = 0;
  // The process id of the session's first process.
  [[nodiscard]] virtual Result<int> RootPID(const ctx::Ctx& c, const std::string& name) = 0;
  [[nodiscard]] virtual Result<PaneState> State(const ctx::Ctx& c, const std::string& name) = 0;
  // The session's state, or none when it does not exist: Exists, then State when it does (its
  // error returned). A backend may answer a live pane from a look a few seconds old; an absent or
  // dead session is always read afresh.
  [[nodiscard]] virtual Result<std::optional<PaneState>> Watch(const ctx::Ctx& c, const std::string& name) {
    if (!Exists(c, name)) return std::optional<PaneState>();
    ASSIGN_OR_RETURN(PaneState st, State(c, name));
    return std::optional<PaneState>(std::move(st));
  }
  // Types text of any length literally, waits pause, then presses Enter (a tool may take an Enter
  // that follows its text too soon as part of a paste). Once started it is not cut short by c.
  [[nodiscard]] virtual Status Type(const ctx::Ctx& c, const std::string& name, const std::string& text,
                                    clock::Duration pause) = 0;
};

}  // namespace brannox::term
