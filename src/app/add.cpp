// add and register-endpoint: a new agent through the device-code flow, and an agent's switch to
// webhook wakes (or back).

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "agentcfg/agentcfg.h"
#include "app/internal.h"
#include "authorize/authorize.h"
#include "jsrt/jsrt.h"
#include "mcpclient/mcpclient.h"
#include "netx/url.h"
#include "pool/endpoint.h"
#include "procenv/command.h"
#include "strx/strx.h"
#include "wiring/wiring.h"

namespace brannox::app {

namespace {

std::optional<agentcfg::Entry> entryNamed(const std::vector<agentcfg::Entry>& pool, const std::string& name) {
  auto it =
      std::find_if(pool.begin(), pool.end(), [&](const agentcfg::Entry& e) { return e.Username == name; });
  if (it == pool.end()) return std::nullopt;
  return *it;
}

// An IPv4 or IPv6 address literal, as the wake receiver binds it.
bool ipAddress(const std::string& text) {
  unsigned char addr[sizeof(struct in6_addr)];
  if (text.find('\0') != std::string::npos) return false;
  return ::inet_pton(AF_INET, text.c_str(), addr) == 1 || ::inet_pton(AF_INET6, text.c_str(), addr) == 1;
}

// The endpoint block as the pool reads it: url, secret, port, bind.
jsonx::Object endpointBlock(const jsonx::Object& answer, std::string_view url, int port, std::string bind) {
  jsonx::Object block = jsonx::NewObject();
  jsonx::Object platform = answer.ObjectAt("endpoint");
  auto [given, present] = platform ? platform.Get("url") : std::pair<jsonx::Value, bool>{};
  block.Set("url", present && !given.IsNone() ? given : jsonx::Value(url));
  block.Set("secret", answer.Get("secret").first);
  block.Set("port", port);
  block.Set("bind", std::move(bind));
  return block;
}

}  // namespace

authorize::Options authorizeOptions(context& c, const std::string& project, const std::string& origin,
                                    const netx::Client& net) {
  authorize::Options o;
  o.Host = origin;
  o.Project = project;
  o.AgentsDir = agentsDir(project);
  o.Label = deviceLabel(c);
  o.HostID = c.hostID;
  o.Locator = c.env.Locator;
  o.Net = net;
  o.MCP = mcpclient::New(net, c.session);
  o.Keyboard = keyboardOf(c.env);
  o.Signals = [&c] { return catchInterrupts(c); };
  std::shared_ptr<Writer> stdout_writer = c.env.Stdout;
  o.Stdout = [stdout_writer](std::string_view text) { return stdout_writer->Write(text); };
  o.Bridge = [] { return wiring::BridgeCommand(); };
  const bool plain_http = strx::EqualFoldASCII(std::string_view(origin).substr(0, 5), "http:");
  o.Open = [system = c.env.GOOS, snapshot = c.env.Snapshot, plain_http](const std::string& url) {
    authorize::OpenBrowser(system, snapshot.Environ(), url, plain_http);
  };
  o.Snapshot = c.env.Snapshot;
  o.LookPath = [](std::string_view name) { return procenv::LookPath(name); };
  return o;
}

int runAdd(context& c) {
  auto [project, code] = projectDir(c);
  if (code != 0) return code;
  auto [origin, host_code] = hostFor(c);
  if (host_code != 0) return host_code;
  auto [net, net_code] = newNetClient(c);
  if (net_code != 0) return net_code;

  // Only the cancel keys and signals end the wait for approval.
  auto names = authorize::RunAll(ctx::Background(), authorizeOptions(c, project, origin, net));
  if (!names.ok()) {
    c.logf("{}", names.error().Text());
    return 1;
  }
  return names->empty() ? 1 : 0;
}

int runRegisterEndpoint(context& c) {
  auto [project, code] = projectDir(c);
  if (code != 0) return code;
  const std::string& name = c.args.Agent;
  if (name.empty()) {
    c.logf("pass --agent <username>");
    return 1;
  }
  // Usage errors before any file or network use; a missing --url never removes anything.
  if (!c.args.Flags.URLGiven) {
    c.logf(
        "register-endpoint needs --url: --url <https://...> registers a webhook endpoint for {}, --url \"\" "
        "removes it",
        name);
    return 64;
  }
  const std::string url(jsrt::Trim(c.args.Flags.URL));
  if (!url.empty() && !usableURL(url)) {
    c.logf("--url must be an http:// or https:// URL without user information, got \"{}\"",
           netx::RedactUnparsed(url));
    return 64;
  }
  if (!c.args.Flags.Bind.empty() && !ipAddress(c.args.Flags.Bind)) {
    c.logf("--bind must be an IP address such as 127.0.0.1 or ::1, got \"{}\"", c.args.Flags.Bind);
    return 64;
  }
  auto entry = entryNamed(agentcfg::Pool(agentsDir(project)), name);
  if (!entry) {
    c.logf("no agent named {} in this project — run `brannox add` first", name);
    return 1;
  }
  bool tightened = false;
  auto cfg = agentcfg::Load(entry->Path, c.hostID, &tightened);
  if (tightened) c.logLine("brannox-courier: " + agentcfg::TightenedMessage(entry->Path));
  if (!cfg.ok()) {
    c.logf("{}: {}", name, agentcfg::CourierMessage(cfg.error()));
    return 1;
  }

  const jsonx::Object old = cfg->Block("endpoint");
  auto port = pool::EndpointPort(c.args.Flags.Port, old, entry->Path);
  if (!port.ok()) {
    // A bad --port is a usage error; a bad stored port only matters to a registration.
    if (!c.args.Flags.Port.empty()) {
      c.logf("{}: {}", name, port.error().Text());
      return 64;
    }
    if (!url.empty()) {
      c.logf("{}: {}", name, port.error().Text());
      return 1;
    }
  }

  auto [net, net_code] = newNetClient(c);
  if (net_code != 0) return net_code;
  auto mcp = mcpclient::New(net, c.session);
  mcpclient::Identity id{cfg->MCPURL(), cfg->Token(), entry->Path, cfg->HostID, ""};
  jsonx::Object args = jsonx::NewObject();
  args.Set("url", url);
  auto answer = mcp->CallTool(ctx::Background(), id, "register_endpoint", args, mcpclient::Duration(0));
  if (!answer.ok()) {
    c.logf("{}: {}", name, answer.error().Text());
    return 1;
  }

  jsonx::Object file = cfg->Persistable();
  if (!url.empty()) {
    jsonx::Object block = endpointBlock(*answer, url, *port, pool::EndpointBind(c.args.Flags.Bind, old));
    // The secret is what the pool verifies wakes with: without one the block would be useless.
    if (!block.Truthy("secret")) {
      c.logf("{}: the platform accepted the endpoint but returned no secret — not saved", name);
      return 1;
    }
    file.Set("endpoint", block);
    const std::string shown = jsonx::ToString(block.Get("url").first);
    if (Status st = agentcfg::Save(entry->Path, file); !st.ok()) {
      c.logf(
          "{}: registered {} on the platform, but its secret could not be saved to {} ({}) — the platform "
          "shows a "
          "secret once: run register-endpoint again once the file can be written (each registration issues a "
          "new "
          "one)",
          name, shown, entry->Path, reason(st.error()));
      return 1;
    }
    c.logf("{}: registered {} — it now holds nothing between messages", name, shown);
    return 0;
  }

  file.Delete("endpoint");
  if (Status st = agentcfg::Save(entry->Path, file); !st.ok()) {
    c.logf(
        "{}: the endpoint was removed on the platform, but {} could not be written ({}) — run "
        "register-endpoint again once the file can be written",
        name, entry->Path, reason(st.error()));
    return 1;
  }
  c.logf("{}: endpoint removed — it will hold a connection again", name);
  return 0;
}

}  // namespace brannox::app
