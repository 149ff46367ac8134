#pragma once
// The courier settings of a one-off launch of an agent's tool, outside a pool.

#include <functional>
#include <string>

#include "agentcfg/agentcfg.h"
#include "courier/settings.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "mcpclient/mcpclient.h"

namespace brannox::pool {

struct LaunchOptions {
  mcpclient::Client* MCP = nullptr;  // asks whoami when the config does not name the tool
  agentcfg::Config Config = {};
  std::string Agent = {};        // the display name; whoami's username replaces it when asked
  std::string ConfigPath = {};   // as the caller names it
  std::string Permissions = {};  // "full", "normal" or empty
  courier::LogFunc Log = {};
  std::string GOOS = {};
  std::string Project = {};
  std::string MachineTmux = {};
  courier::Probe Probe = {};
};

// The agent's settings with only the permissions override. A failed whoami is returned as it
// came.
[[nodiscard]] Result<courier::Settings> LaunchSettings(const ctx::Ctx& c, const LaunchOptions& o);

}  // namespace brannox::pool
