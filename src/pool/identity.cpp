// Who an agent is on the platform, and the repair of a config that points at another origin than
// the --host the user gave.

#include <chrono>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "netx/url.h"
#include "pool/internal.h"
#include "wiring/wiring.h"

namespace brannox::pool {

namespace {

constexpr auto kWhoamiTimeout = std::chrono::seconds(30);

mcpclient::Identity addressing(const agentcfg::Config& cfg) {
  return {cfg.MCPURL(), cfg.Token(), cfg.Path, cfg.HostID, ""};
}

// A network failure says its short cause ("ECONNREFUSED"); anything else its whole text.
std::string reasonOf(const Err& err) {
  bool network = fault::Is(err, fault::KindTimeout) || fault::Is(err, fault::KindUnreachable) ||
                 fault::Is(err, fault::KindCanceled);
  std::string token = fault::TokenOf(err);
  return network && !token.empty() ? token : err.Text();
}

bool hexDigit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Bytes that stand for themselves in an escaped path.
bool pathByte(unsigned char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@[]/").find(static_cast<char>(ch)) != std::string_view::npos;
}

bool cancelled(const ctx::Ctx& c) {
  return c && c->Done();
}

// Sets key on the config as it is now, not as it was loaded: another process may have written it
// meanwhile (an endpoint block, say). A link is followed and the file it names is replaced. The
// object saved comes back.
Result<jsonx::Object> saveRepaired(const std::string& path, const std::string& key,
                                   const std::string& value) {
  ASSIGN_OR_RETURN(std::string target, fsx::FollowLinks(path));
  ASSIGN_OR_RETURN(std::string text, fsx::ReadFile(target, fsx::kConfig));
  ASSIGN_OR_RETURN(jsonx::Object now, jsonx::DecodeObject(text));
  now.Set(key, value);
  RETURN_IF_ERROR(agentcfg::Save(target, now));
  return now;
}

}  // namespace

void agentSetup::line(const std::string& text) const {
  if (Log) Log("brannox: " + text);
}

agentIdentity identityFrom(const jsonx::Object& answer) {
  agentIdentity out;
  if (jsonx::Object user = answer.ObjectAt("user")) {
    out.Identity.Username = user.String("username");
    out.Identity.Owner = user.ObjectAt("owner").String("username");
    out.Provider = wiring::ToolFor(user.String("agent_provider"));
  }
  if (std::string owner = answer.ObjectAt("owner").String("username"); !owner.empty()) {
    out.Identity.Owner = owner;
  }
  const jsonx::Value* can = answer.Find("can_message_owner");
  out.Identity.CanMessageOwner = can && can->AsBool() && *can->AsBool();
  return out;
}

Result<agentIdentity> identityOf(mcpclient::Client& mcp, const ctx::Ctx& c, const agentcfg::Config& cfg) {
  ASSIGN_OR_RETURN(jsonx::Object answer, mcp.CallTool(c, addressing(cfg), "whoami", {}, kWhoamiTimeout));
  return identityFrom(answer);
}

void setStatusIdle(mcpclient::Client& mcp, const ctx::Ctx& c, const agentcfg::Config& cfg) {
  jsonx::Object args = jsonx::NewObject();
  args.Set("status", "idle");
  (void)mcp.CallTool(c, addressing(cfg), "set_status", args, clock::Duration{0});
}

std::optional<std::string> escapedPath(std::string_view url) {
  if (!netx::ParseURL(url).ok()) return std::nullopt;
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  std::size_t start = rest.find_first_of("/?#");
  if (start == std::string_view::npos || rest[start] != '/') return std::string();
  std::string_view raw = rest.substr(start, rest.find_first_of("?#", start) - start);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto ch = static_cast<unsigned char>(raw[i]);
    if (ch == '%') {
      // A broken escape makes the URL unusable, as a strict parser would say.
      if (i + 2 >= raw.size() || !hexDigit(raw[i + 1]) || !hexDigit(raw[i + 2])) return std::nullopt;
      out.append(raw.substr(i, 3));
      i += 2;
    } else if (pathByte(ch)) {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

std::optional<healedConfig> heal(const agentSetup& p, const ctx::Ctx& c, const std::string& username,
                                 const std::string& config_path, const agentcfg::Config& cfg,
                                 const Err& err) {
  if (cancelled(c)) return std::nullopt;
  const std::string reason = reasonOf(err);
  if (fault::Is(err, fault::KindRefused)) {
    p.line(fmt::format("{}: token rejected ({}) — skipped", username, reason));
    return std::nullopt;
  }
  const std::string mcp_url = cfg.MCPURL();
  std::optional<std::string> repaired;
  if (!p.Flags.Host.empty()) {
    auto host_origin = agentcfg::Origin(p.Flags.Host);
    auto cfg_origin = agentcfg::Origin(mcp_url);
    if (host_origin.ok() && cfg_origin.ok() && *host_origin != *cfg_origin) {
      if (auto path = escapedPath(mcp_url)) repaired = *host_origin + *path;
    }
  }
  if (repaired && p.MCP) {
    agentcfg::Config copy{
        cfg.File ? cfg.File.Clone() : jsonx::NewObject(), cfg.Path, cfg.HostID, cfg.Transport, {}};
    std::string key, value, old;
    if (cfg.File.Has("host") || !cfg.File.Has("mcp_url")) {
      key = "host";
      value = agentcfg::Origin(*repaired).value_or(*repaired);
      old = cfg.Host();
    } else {
      key = "mcp_url";
      value = *repaired;
      old = mcp_url;
    }
    copy.File.Set(key, value);
    if (auto who = identityOf(*p.MCP, c, copy); who.ok()) {
      auto saved = saveRepaired(config_path, key, value);
      if (!saved.ok()) {
        p.line(fmt::format("{}: could not save the repaired {} to {} ({}) — skipped", username, key,
                           config_path, fault::PathCauseText(saved.error())));
        return std::nullopt;
      }
      p.line(fmt::format("{}: {} updated to {} (was {}) — the token verified against your --host", username,
                         key, value, old));
      copy.File = std::move(saved).value();
      return healedConfig{std::move(copy), std::move(*who)};
    }
  }
  // A whoami cut short by the run's end is no finding about the platform.
  if (cancelled(c)) return std::nullopt;
  p.line(fmt::format("{}: cannot reach {} ({}) — is the platform reachable from this machine? — skipped",
                     username, mcp_url, reason));
  return std::nullopt;
}

}  // namespace brannox::pool
