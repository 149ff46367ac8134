// The session while several agents exist and none is bound: it offers only "use_agent", which
// binds the session for the rest of the run.

#include <fmt/format.h>

#include "bridge/internal.h"

namespace brannox::bridge {

// Answers each frame of a session that has no agent yet, until a tool call picks one. The list of
// available agents feeds the refusal texts, the enum in the tool's schema and the lookup of the
// chosen name, so what is offered and what is accepted agree. The handler writes its own replies
// and returns a config only when a choice succeeded; an empty return means the session is still
// unbound and the next frame can come here too.
std::string unbound::usernames() const {
  std::string out;
  for (const auto& e : available_) {
    if (!out.empty()) out += ", ";
    out += e.Username;
  }
  return out;
}

// A fragment that callers put in mid-sentence, so it starts in lower case and has no full stop:
// with alice and bob it reads "call use_agent with one of: alice, bob".
std::string unbound::hint() const {
  return "call use_agent with one of: " + usernames();
}

jsonx::Object unbound::useAgentTool() const {
  jsonx::StringList names;
  for (const auto& e : available_) names.push_back(e.Username);
  jsonx::Object username = jsonx::NewObject();
  username.Set("type", "string");
  // The enum only guides the caller; handle compares the name it is given with the list again.
  username.Set("enum", names);
  username.Set("description", "The agent username to act as for the rest of this session.");
  jsonx::Object properties = jsonx::NewObject();
  properties.Set("username", username);
  jsonx::Object schema = jsonx::NewObject();
  schema.Set("type", "object");
  schema.Set("properties", properties);
  schema.Set("required", jsonx::StringList{"username"});
  jsonx::Object tool = jsonx::NewObject();
  tool.Set("name", "use_agent");
  tool.Set(
      "description",
      "Select which of this project's Brannox agents this session acts as. This project holds more than one, "
      "so before any other Brannox tool, call this once with the username you were told to be (for example, "
      "when the human says \"you are the planner\").");
  tool.Set("inputSchema", schema);
  return tool;
}

// Initialize is tested before the notification check, so it is answered even without an id. Past
// that check a notification gets no reply, and every other path writes at least one frame.
std::optional<agentcfg::Config> unbound::handle(const jsonx::Object& request, const jsonx::Value& id,
                                                bool has_id, bool notification, frameWriter& w) {
  const std::string names = usernames();
  const std::string choose = hint();

  if (methodIs(request, "initialize")) {
    if (jsonx::Object params = request.ObjectAt("params")) {
      auto [version, present] = params.Get("protocolVersion");
      // Echoes the version the client asked for. A missing or falsy one leaves the member as it
      // was, so the reply still carries a value.
      if (present && jsonx::Truthy(version)) clientProtocol_ = version;
    }
    jsonx::Object tools = jsonx::NewObject();
    tools.Set("listChanged", true);
    jsonx::Object capabilities = jsonx::NewObject();
    capabilities.Set("tools", tools);
    jsonx::Object info = jsonx::NewObject();
    info.Set("name", "brannox");
    info.Set("version", "1.0.0");
    jsonx::Object result = jsonx::NewObject();
    result.Set("protocolVersion", clientProtocol_);
    result.Set("capabilities", capabilities);
    result.Set("serverInfo", info);
    result.Set("instructions",
               fmt::format("This project has more than one Brannox agent ({}). Before any other tool, {}.",
                           names, choose));
    jsonx::Object f = frame(id, "result", result);
    // A request that had no id must not get an answer with one.
    if (!has_id) f.Delete("id");
    w.write(f);
    return std::nullopt;
  }
  if (notification) return std::nullopt;

  if (methodIs(request, "tools/list")) {
    jsonx::Object result = jsonx::NewObject();
    result.Set("tools", jsonx::List{useAgentTool()});
    w.write(frame(id, "result", result));
    return std::nullopt;
  }
  if (methodIs(request, "tools/call")) {
    jsonx::Object params = request.ObjectAt("params");
    const jsonx::Value* name = params ? params.Find("name") : nullptr;
    // A missing or non-string name is refused like another tool's name. The refusal is a tool
    // result with the error flag, not a protocol error.
    if (!name || !name->AsString() || *name->AsString() != "use_agent") {
      w.write(frame(id, "result", toolText(true, "No agent chosen yet — " + choose + ".")));
      return std::nullopt;
    }
    jsonx::Value given;
    // Without arguments this stays none, which skips the lookup and ends in the unknown-agent
    // reply.
    if (jsonx::Object args = params.ObjectAt("arguments")) given = args.Get("username").first;
    if (const std::string* username = given.AsString()) {
      for (const auto& e : available_) {
        // The match is exact, so case counts. Both outcomes below return, so with duplicate names
        // only the first entry is tried.
        if (e.Username != *username) continue;
        bool tightened = false;
        auto cfg = agentcfg::Load(e.Path, options_.HostID, &tightened);
        // Logged before the load result is checked, so the change is reported even when loading
        // then fails.
        if (tightened && options_.Logf) options_.Logf(agentcfg::TightenedMessage(e.Path));
        if (!cfg.ok()) {
          w.write(frame(id, "result",
                        toolText(true, fmt::format("Could not load {}: {}", *username, cfg.error().Text()))));
          // Still unbound after a failed load: the caller can try again or choose another agent.
          return std::nullopt;
        }
        if (options_.Logf) options_.Logf(fmt::format("mcp: bound to {} via use_agent", *username));
        w.write(frame(
            id, "result",
            toolText(false, fmt::format("You are now acting as {}. Your Brannox tools are ready — start by "
                                        "reading messages.",
                                        *username))));
        // Follows the call's own result and tells the client that the list holding only use_agent
        // is out of date, as the listChanged capability announced.
        jsonx::Object changed = jsonx::NewObject();
        changed.Set("jsonrpc", "2.0");
        changed.Set("method", "notifications/tools/list_changed");
        w.write(changed);
        return *cfg;
      }
    }
    // An absent or null username is shown as empty quotes; other values are shown as text.
    const bool null = given.IsNone() || (given.kind() == jsonx::Kind::Object && !given.AsObject());
    std::string shown = null ? std::string() : jsonx::ToString(given);
    w.write(frame(id, "result",
                  toolText(true, fmt::format("Unknown agent \"{}\". Choose one of: {}.", shown, names))));
    return std::nullopt;
  }
  // Any other request, such as ping, has no tool result to carry the hint, so it goes in a
  // JSON-RPC error.
  w.write(mcpclient::ErrorFrame(id, -32603, "No agent chosen yet — " + choose + "."));
  return std::nullopt;
}

}  // namespace brannox::bridge
