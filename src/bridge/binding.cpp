// Which agent a session acts for: the terminal's registered session, --config, --agent, or the
// pool's only agent; and the guard that refuses calls made from another agent's terminal.

#include <fmt/format.h>

#include "bridge/internal.h"
#include "pathx/pathx.h"
#include "registry/registry.h"

namespace brannox::bridge {

namespace {

void log(const Options& o, const std::string& text) {
  if (o.Logf) o.Logf(text);
}

// Without Processes the terminal cannot be looked up, and no session counts as registered.
std::optional<registry::Entry> registered(const Options& o) {
  if (!o.Processes) return std::nullopt;
  return registry::Resolve(o.Locator, *o.Processes, o.Self);
}

// The result points into pool and is valid only as long as that vector is alive and unchanged.
const agentcfg::Entry* find(const std::vector<agentcfg::Entry>& pool, const std::string& username) {
  for (const auto& e : pool) {
    if (e.Username == username) return &e;
  }
  return nullptr;
}

Resolution load(const Options& o, const std::string& path) {
  bool tightened = false;
  auto cfg = agentcfg::Load(path, o.HostID, &tightened);
  // Logged before the result is checked, so the message is not lost when the load fails.
  if (tightened) log(o, agentcfg::TightenedMessage(path));
  if (!cfg.ok()) return Resolution{std::nullopt, {}, cfg.error().Text()};
  return Resolution{*cfg, {}, ""};
}

}  // namespace

// The first source that applies decides, and if its file fails to load, that error is the result;
// no later source is tried. A registered session comes first, then --config, --agent and the pool.
// Only a session whose agent is not in the pool is passed over.
Resolution Resolve(const Options& o) {
  std::vector<agentcfg::Entry> pool = agentcfg::Pool(o.AgentsDir);
  if (auto rec = registered(o)) {
    if (const agentcfg::Entry* e = find(pool, rec->Agent)) {
      if (!o.Agent.empty() && o.Agent != e->Username) {
        log(o,
            fmt::format("session {} is {}: that overrides --agent {}", rec->Session, e->Username, o.Agent));
      }
      return load(o, e->Path);
    }
    log(o, fmt::format("session {} names {}, which is not in {} — ignored", rec->Session, rec->Agent,
                       o.AgentsDir));
  }
  // A path given this way is loaded directly; it need not belong to the pool.
  if (!o.ConfigPath.empty()) return load(o, o.ConfigPath);
  if (!o.Agent.empty()) {
    if (const agentcfg::Entry* e = find(pool, o.Agent)) return load(o, e->Path);
    return Resolution{std::nullopt,
                      {},
                      fmt::format("no config for agent \"{}\" — expected {}", o.Agent,
                                  pathx::Join(o.AgentsDir, o.Agent + ".json"))};
  }
  if (pool.size() == 1) return load(o, pool.front().Path);
  // With two or more agents nothing is loaded: the result carries the pool and an empty error
  // text, which sets an open choice apart from a failure.
  if (pool.size() > 1) return Resolution{std::nullopt, pool, ""};
  return Resolution{
      std::nullopt, {}, fmt::format("no agent in this project's pool ({}) — run: brannox add", o.AgentsDir)};
}

// Returns the answer that refuses a tool call, or nothing when the call may pass. Methods other
// than tools/call are let through, and so is a notification, which has no reply to carry a
// refusal.
std::optional<jsonx::Object> contradicted(const std::string& bound, const jsonx::Object& request,
                                          const jsonx::Value& id, bool notification, bool& logged,
                                          const Options& o) {
  if (notification || !o.Processes) return std::nullopt;
  const jsonx::Value* method = request.Find("method");
  if (!method || !method->AsString() || *method->AsString() != "tools/call") return std::nullopt;
  // Read afresh at every call: a terminal reassigned while the tool runs is noticed at once.
  auto rec = registered(o);
  if (!rec || rec->Agent == bound) return std::nullopt;
  // Resolve ignores a session whose agent is not in the pool, so the guard does too; a restart
  // could not bind to that agent. The pool is a temporary, and the pointer into it is only tested
  // for null.
  if (!find(agentcfg::Pool(o.AgentsDir), rec->Agent)) return std::nullopt;
  std::string text = fmt::format(
      "this terminal is session {} of {}, but this bridge started as {} — restart the tool so it binds to {}",
      rec->Session, rec->Agent, bound, rec->Agent);
  // logged belongs to the caller and outlasts the call, so the log gets the line once while each
  // refused call still gets its answer.
  if (!logged) {
    log(o, "mcp: " + text);
    logged = true;
  }
  return frame(id, "result", toolText(true, text));
}

}  // namespace brannox::bridge
