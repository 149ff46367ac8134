#pragma once
// An agent's courier settings: the provider table of the known tools, the resolution of the
// agent config's "courier" block into one Settings record, the terminal settings alone, and the
// path rules of the target system (POSIX, or Windows when the system's name is "windows").

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"

namespace brannox::courier {

// One known tool. An empty flag means the tool has none.
struct ProviderProfile {
  std::string Name;
  std::string Command;        // the program word that starts the tool
  std::string ResumeCommand;  // resumes the tool's most recent conversation
  std::string ModelFlag;
  std::string QuitCommand;  // typed into the terminal to make the tool quit
  std::string FullPermissionsFlag;
  std::string NoDaemonFlag;
  bool FlagAfterProgram = false;  // added flags go right after the program word, not at the end
  // Between a typed line and its Enter. Codex takes an Enter that follows its text sooner as part
  // of a paste and leaves the line unsent.
  clock::Duration EnterPause = std::chrono::milliseconds(250);
};

// The row of the lower-case name ("codex", "claude", "cursor", "opencode"); none for any other.
std::optional<ProviderProfile> ProviderNamed(std::string_view name);
// The pause before Enter for the provider: its row's, or 250 ms for a tool without a row.
clock::Duration EnterPauseOf(std::string_view provider);

// What a terminal backend is built from.
struct Terminal {
  std::string Cwd;
  std::string Session;
  std::string Backend;  // "tmux" or "native"
  std::string Tmux;     // the tmux program, maybe with arguments
};

// One agent's resolved courier settings.
struct Settings {
  std::string Agent;
  std::string Provider;  // lower-cased; "other" when none is named
  std::optional<std::string> Model;
  std::string Command;  // never empty
  std::string ResumeCommand;
  std::string Permissions;  // "full" or "normal"
  std::string Cwd;
  std::string Session;
  std::string Backend;
  std::string Tmux;
  double ReceiptTimeout = 240;  // seconds
  double PageAfter = 720;
  double RelaunchAfter = 0;  // 0: never relaunch a silent agent
  double Wait = 20;
  bool WaitSet = false;
  bool NoWS = false;
  bool NoPage = false;
  bool Fresh = false;
  bool Idle = true;

  struct Terminal Terminal() const {
    return {Cwd, Session, Backend, Tmux};
  }
};

// The caller's overrides; an empty text means not given.
struct Overrides {
  std::string Provider = {};
  std::string Backend = {};
  std::string Permissions = {};
  bool NoWS = false;
  bool NoPage = false;
  bool Fresh = false;
};

// Asks whether a program offers the no-daemon flag. Empty: no probe.
using Probe = std::function<bool(const std::string& program)>;
// Takes one notice line, without a prefix.
using LogFunc = std::function<void(const std::string& line)>;

// The settings of one agent from its config object (an absent Object for none). config_path is
// the path as the caller knows it (messages name it; resolved against project for the project
// root); goos "windows" selects the Windows path rules; machine_tmux is the machine's tmux
// setting (may be empty). Errors are fault records of kind invalid, op "resolve settings".
[[nodiscard]] Result<Settings> ResolveSettings(const jsonx::Object& config, const std::string& config_path,
                                               const std::string& agent, const std::string& goos,
                                               const std::string& project, const std::string& machine_tmux,
                                               const Probe& probe, const LogFunc& log,
                                               const Overrides& overrides);

// The terminal settings alone, with only the backend override (empty: none).
[[nodiscard]] Result<Terminal> TerminalOf(const jsonx::Object& config, const std::string& config_path,
                                          const std::string& agent, const std::string& backend,
                                          const std::string& goos, const std::string& project,
                                          const std::string& machine_tmux);

// The terminal of an agent whose config cannot be read or resolved; never fails.
Terminal FallbackTerminal(const std::string& config_path, const std::string& agent,
                          const std::string& backend, const std::string& goos, const std::string& project,
                          const std::string& machine_tmux);

// line with the row's full-permission flag added (after the program word, or at the end).
std::string WithFullPermissions(const std::string& line, const ProviderProfile& row);

// The project folder of an agent config (two folders above the config's own folder).
std::string ProjectRoot(const std::string& config_path, const std::string& goos);

// "brannox-<agent>-" and six hex digits of the SHA-1 of the project root.
std::string DefaultSession(const std::string& agent, const std::string& config_path, const std::string& goos);

// A probe that runs the program it is first asked about with "--help" once (environment snapshot,
// 4.9 s, 64 KiB per stream) and answers every later call with that first answer. Concurrent first
// calls wait for the one run.
Probe CodexNoDaemonProbe(const ctx::Ctx& c, std::vector<std::string> snapshot);

}  // namespace brannox::courier
