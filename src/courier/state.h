#pragma once
// The courier's files beside the agent config (its state file and its lock), the read-only view
// of a held pointer for other processes, and the session record of a terminal's root process.

#include <cstdint>
#include <optional>
#include <string>

#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "machine/machine.h"
#include "registry/processes.h"
#include "registry/registry.h"
#include "term/backend.h"

namespace brannox::courier {

// ".<name>.courier.state.json" beside the config (<name>: its base name without ".json").
std::string StatePath(const std::string& config_path);
// ".<name>.courier.lock" beside the config.
std::string LockPath(const std::string& config_path);

// A pointer held back, as the courier's state file shows it.
struct Held {
  jsonx::Value ID;         // the held message's id as the platform gave it (none when absent)
  std::int64_t Since = 0;  // Unix milliseconds
  bool Question = false;
  bool Person = false;  // a person is typing in the terminal
};

// The held pointer of the agent's courier, or none (no file, unreadable, nothing held).
std::optional<Held> ReadHeld(const std::string& config_path);

// Records in the machine's registry that the session's root process acts for the agent, so a
// tool started in the terminal can find its agent.
[[nodiscard]] Result<registry::Entry> RecordSession(const ctx::Ctx& c, term::Backend& backend,
                                                    const machine::Locator& loc, registry::Processes& procs,
                                                    const std::string& agent, const std::string& config_path,
                                                    const std::string& session, clock::Time now);

}  // namespace brannox::courier
