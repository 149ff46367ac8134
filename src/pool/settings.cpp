// An agent config turned into courier settings: for the pool, under its flags and with the Codex
// tool approvals, and for a one-off launch of the agent's tool.

#include <fmt/format.h>

#include "pool/internal.h"
#include "pool/launch.h"
#include "wiring/wiring.h"

namespace brannox::pool {

// An empty value does not count as naming a tool: {"provider":""} gives false, which lets the
// provider from whoami in.
bool namesTool(const agentcfg::Config& cfg) {
  jsonx::Object block = cfg.Block("courier");
  return block && (block.Truthy("provider") || block.Truthy("command"));
}

Result<courier::Settings> settingsFor(const agentSetup& p, const ctx::Ctx& c, const agentcfg::Config& cfg,
                                      const std::string& config_path, const std::string& agent,
                                      const std::string& provider, const std::string& permissions) {
  courier::Overrides o;
  o.NoPage = p.Flags.NoPage;
  o.NoWS = p.Flags.NoWS;
  o.Fresh = p.Flags.Fresh;
  o.Backend = p.Flags.Backend;
  // The start's own argument wins, then the flag, of which only "full" counts. Argument "normal"
  // with flag "full" gives "normal"; an empty result leaves the level to ResolveSettings.
  o.Permissions = !permissions.empty() ? permissions : p.Flags.Permissions == "full" ? "full" : "";
  // The whoami provider is a fallback: with a configured command such as "mytool" it must stay out
  // of the overrides.
  if (!provider.empty() && !namesTool(cfg)) o.Provider = provider;
  // Holds p by reference, so p has to be alive whenever this is called.
  courier::LogFunc log = [&p](const std::string& notice) {
    if (p.Log) p.Log("brannox-courier: " + notice);
  };
  ASSIGN_OR_RETURN(courier::Settings s,
                   courier::ResolveSettings(cfg.File, config_path, agent, p.GOOS, p.Project,
                                            machine::ConfiguredTmux(p.Locator),
                                            courier::CodexNoDaemonProbe(c, p.Snapshot.Environ()), log, o));
  if (s.Provider == "codex") {
    // Missing approvals only mean more prompts in the tool: the agent starts either way.
    auto approved = wiring::EnsureCodexToolApprovals(s.Cwd);
    std::string notice =
        approved.ok() ? *approved
                      : fmt::format("codex: could not save Brannox tool approvals in .codex/config.toml ({})",
                                    approved.error());
    // A successful check can come back with an empty text, which means there is nothing to tell.
    if (!notice.empty()) log(notice);
  }
  return s;
}

// Asks the platform only when the config names no tool; whoami then gives the provider, and its
// username, unless empty, replaces o.Agent. A config that names a tool needs no MCP client and
// keeps o.Agent as given.
Result<courier::Settings> LaunchSettings(const ctx::Ctx& c, const LaunchOptions& o) {
  courier::Overrides ov;
  ov.Permissions = o.Permissions;
  std::string agent = o.Agent;
  if (!namesTool(o.Config)) {
    if (!o.MCP)
      return fault::Make({.Kind = fault::KindInternal, .Message = "no platform client to ask whoami"});
    ASSIGN_OR_RETURN(agentIdentity who, identityOf(*o.MCP, c, o.Config));
    ov.Provider = who.Provider;
    if (!who.Identity.Username.empty()) agent = who.Identity.Username;
  }
  return courier::ResolveSettings(o.Config.File, o.ConfigPath, agent, o.GOOS, o.Project, o.MachineTmux,
                                  o.Probe, o.Log, ov);
}

}  // namespace brannox::pool
