#pragma once
// The machine's session registry: one record per process that acts for an agent, in
// <machine folder>/sessions/<pid>.json. A tool started for an agent finds its agent by walking up
// its ancestors to a registered process whose start token still matches.

#include <optional>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "fault/result.h"
#include "machine/machine.h"
#include "registry/processes.h"

namespace brannox::registry {

// One record; written with these keys in this order: pid, start, agent, config_path, session,
// backend, created_at.
struct Entry {
  int PID = 0;             // the terminal pane's root process, or the `as` process itself
  std::string Start;       // that process's start token
  std::string Agent;       // the agent's username
  std::string ConfigPath;  // the agent's config file
  std::string Session;     // the terminal session's name, or a label for a tool run directly
  std::string Backend;     // "tmux", "native" or "direct"
  std::string CreatedAt;   // UTC ISO 8601 with milliseconds

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The registry folder: the machine folder's "sessions".
std::string Dir(const machine::Locator& loc);

// Stores entry as <PID>.json through a private write. An empty CreatedAt is first set from now,
// in the caller's entry too.
[[nodiscard]] Status Write(const machine::Locator& loc, clock::Time now, Entry& entry);

// The record of pid; none when there is no file, when it does not decode, or when it names
// another pid. Only a failed read of an existing file is an error.
[[nodiscard]] Result<std::optional<Entry>> Read(const machine::Locator& loc, int pid);

// Deletes pid's record only while it carries this start token, so a newer process that reused
// the pid keeps its own. A missing record is no error.
[[nodiscard]] Status Remove(const machine::Locator& loc, int pid, const std::string& start);

// The record of the nearest of pid's ancestors (at most 8, parent first, never pid itself, none
// at pid 1 or below) whose start token matches the running process.
std::optional<Entry> Resolve(const machine::Locator& loc, Processes& procs, int pid);

// The records whose processes still run with their recorded start token, by pid ascending.
std::vector<Entry> Live(const machine::Locator& loc, Processes& procs);

// Whether a live record says pid acts for an agent: a session started by hand (`as`) or a
// terminal's root process, never a courier.
bool Recorded(const machine::Locator& loc, Processes& procs, int pid);

// Deletes leftover temporary files and the records of processes that ended or whose pid now
// belongs to another process; returns how many files went. Records it cannot read or that name
// another pid stay.
int Sweep(const machine::Locator& loc, Processes& procs);

}  // namespace brannox::registry
