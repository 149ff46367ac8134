// The bridge's frames and the values it derives from an agent config.

#include "bridge/internal.h"
#include "pathx/pathx.h"

namespace brannox::bridge {

// Builds JSON-RPC frames and tool results and derives plain values from an agent config or the
// options; nothing here keeps state except this one error, built on first use and then shared by
// reference.
const Err& ErrStdoutClosed() {
  static const Err e = fault::Plain("stdout closed — the tool went away");
  return e;
}

// A missing method or one that is not a string matches nothing, so callers need not check the
// request first.
bool methodIs(const jsonx::Object& request, std::string_view want) {
  const jsonx::Value* m = request.Find("method");
  return m && m->AsString() && *m->AsString() == want;
}

jsonx::Object frame(const jsonx::Value& id, const std::string& key, const jsonx::Value& value) {
  jsonx::Object f = jsonx::NewObject();
  f.Set("jsonrpc", "2.0");
  f.Set("id", id);
  f.Set(key, value);
  return f;
}

jsonx::Object toolText(bool is_error, const std::string& text) {
  jsonx::Object item = jsonx::NewObject();
  item.Set("type", "text");
  item.Set("text", text);
  jsonx::Object r = jsonx::NewObject();
  if (is_error) r.Set("isError", true);
  r.Set("content", jsonx::List{item});
  return r;
}

// Only one suffix goes: "alpha.json" (10 characters) is cut to 5, "alpha", while ".json" alone
// gives an empty name.
std::string usernameOf(const agentcfg::Config& cfg) {
  std::string base = pathx::Base(cfg.Path);
  if (base.size() > 4 && base.ends_with(".json")) base.resize(base.size() - 5);
  return base;
}

// The values are passed by position, so their order must match Identity's.
mcpclient::Identity identityOf(const agentcfg::Config& cfg) {
  return mcpclient::Identity{cfg.MCPURL(), cfg.Token(), cfg.Path, cfg.HostID, cfg.Host()};
}

// For example, "/p/x/agents" gives "/p".
std::string projectFolder(const Options& o) {
  if (o.AgentsDir.empty()) return "";
  return pathx::Dir(pathx::Dir(o.AgentsDir));
}

}  // namespace brannox::bridge
