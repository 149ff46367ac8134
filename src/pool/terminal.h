#pragma once
// An agent's terminal as the pool and the commands reach it: the backend for its settings, the
// settings read from a config that may be broken, and joining the person's console to it.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "clock/clock.h"
#include "courier/settings.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "procenv/procenv.h"
#include "run/run.h"
#include "term/backend.h"
#include "term/tmux.h"

namespace brannox::pool {

// What a backend is built with besides the terminal settings; also the options of a native attach.
struct AttachOptions {
  std::string Project = {};  // the native daemon's project; empty: the terminal's Cwd
  std::string GOOS = {};     // empty: this system
  procenv::Snapshot Snapshot = {};
  clock::Clock* Clock = nullptr;              // Type's pause in tmux; null: the system clock
  std::shared_ptr<run::Group> Group = {};     // the native backend's tasks (a native attach needs it)
  std::string Executable = {};                // started as the native daemon; empty: this program
  std::shared_ptr<term::Census> Census = {};  // shared by the tmux backends' watches; null: none
};

// The native backend when t.Backend is exactly "native", else tmux from t.Tmux (which fails when it
// names no program). t.Session is not used.
[[nodiscard]] Result<std::shared_ptr<term::Backend>> Backend(const courier::Terminal& t,
                                                             const AttachOptions& o);

// Ends the session. One that is gone by then, closed by another stop in between, counts as closed.
[[nodiscard]] Status CloseSession(const ctx::Ctx& c, term::Backend& b, const std::string& session);

// Where to find an agent's terminal settings.
struct TerminalQuery {
  std::string Username = {};
  std::string ConfigPath = {};
  std::string HostID = {};
  std::string Backend = {};                          // the --backend override; empty: none
  std::string Fallback = {};                         // the backend of a config that does not load or resolve
  std::function<void(const std::string&)> Log = {};  // gets the permission-tightening notice
  std::string GOOS = {};
  std::string Cwd = {};  // relative paths resolve against it
  std::string MachineTmux = {};
};

// The agent's terminal settings; a config that does not load or resolve gives the fallback
// terminal. Never fails.
courier::Terminal TerminalOf(const TerminalQuery& q);

// Runs the tmux client attached to the session by its exact name, with the snapshot as its whole
// environment and the given descriptors as its standard streams. The child's exit code once it
// ran (whatever it reported), or 0 and the error when it did not start. Cancelling c ends it: a
// SIGTERM, and a SIGKILL when it is still there a second later. Inside a tmux pane (TMUX set) the
// client starts as term::Unnested gives it.
std::pair<int, Err> Attach(const ctx::Ctx& c, const term::Tmux& tmux, const std::string& session,
                           const procenv::Snapshot& snapshot, int input, int output, int error_output);

// Joins the console (input and output descriptors) to the terminal's native session, raw input
// while it lasts when the input is a terminal.
[[nodiscard]] Status AttachNative(const ctx::Ctx& c, const courier::Terminal& t, int input, int output,
                                  const AttachOptions& o);

// The line that tells how to detach from a session of that backend.
std::string AttachHint(const std::string& backend);

// A failed program start in a few words: the cause of a lookup or file failure, else the text.
std::string StartReason(const Err& err);

}  // namespace brannox::pool
