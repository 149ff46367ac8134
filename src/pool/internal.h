#pragma once
// Within pool only: the steps of starting an agent that ask the platform who it is, repair its
// config's origin, resolve its settings and set its status, and the lock holder's identity check.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agentcfg/agentcfg.h"
#include "courier/courier.h"
#include "courier/settings.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "machine/machine.h"
#include "mcpclient/mcpclient.h"
#include "pool/flags.h"
#include "pool/processes.h"
#include "procenv/procenv.h"

namespace brannox::pool {

// What the platform's whoami says of an agent.
struct agentIdentity {
  courier::Identity Identity;
  std::string Provider;  // the courier's provider name; empty when the platform names no known tool
};

// The parts of the pool that these steps read.
struct agentSetup {
  mcpclient::Client* MCP = nullptr;
  pool::Flags Flags = {};
  std::string GOOS = {};
  std::string Project = {};
  machine::Locator Locator = {};
  procenv::Snapshot Snapshot = {};
  std::function<void(const std::string&)> Log = {};  // one diagnostic line, no line end

  // Writes "brannox: " and text to Log.
  void line(const std::string& text) const;
};

// A repaired config with what its whoami said.
struct healedConfig {
  agentcfg::Config Config;
  agentIdentity Who;
};

agentIdentity identityFrom(const jsonx::Object& answer);

// One whoami call with the config's addressing and a 30 s deadline.
[[nodiscard]] Result<agentIdentity> identityOf(mcpclient::Client& mcp, const ctx::Ctx& c,
                                               const agentcfg::Config& cfg);

// After whoami failed with err: repoints the config at the --host origin, proves it with a
// second whoami and saves it. Otherwise (and when saving fails) none, after one pool line that
// says why (no line while c is cancelled).
std::optional<healedConfig> heal(const agentSetup& p, const ctx::Ctx& c, const std::string& username,
                                 const std::string& config_path, const agentcfg::Config& cfg, const Err& err);

// The agent's courier settings under the pool's flags; a codex agent also gets its tool approvals.
[[nodiscard]] Result<courier::Settings> settingsFor(const agentSetup& p, const ctx::Ctx& c,
                                                    const agentcfg::Config& cfg,
                                                    const std::string& config_path, const std::string& agent,
                                                    const std::string& provider,
                                                    const std::string& permissions);

// set_status "idle"; the answer and any error are ignored.
void setStatusIdle(mcpclient::Client& mcp, const ctx::Ctx& c, const agentcfg::Config& cfg);

// Whether the config's courier block names the tool (a truthy provider or command).
bool namesTool(const agentcfg::Config& cfg);

// The URL's path in escaped form; none when it does not parse.
std::optional<std::string> escapedPath(std::string_view url);

}  // namespace brannox::pool
