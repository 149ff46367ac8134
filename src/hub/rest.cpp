// The platform's REST calls of push wake, and the pure helpers around their answers.

#include <cmath>

#include <fmt/format.h>

#include "hub/hub.h"
#include "hub/internal.h"
#include "strx/strx.h"
#include "uni/uni.h"
#include "uni/utf8.h"
#include "version/version.h"

namespace brannox::hub {

namespace {

using namespace std::chrono_literals;

// 1 MiB, passed to ReadBody with each answer that the calls below read.
constexpr std::int64_t kBodyLimit = 1048576;

// Stands in for the error of NewRequest, so a mistyped base address shows up in quotes in the
// message.
Err not_a_url(const std::string& url) {
  return fault::Errorf("{} is not a URL", strx::Quote(url));
}

// The realtime object of a decoded answer: data.reverb when host and app_key are truthy.
jsonx::Object reverb_in(const jsonx::Object& answer) {
  // ObjectAt's result is tested before it is used: a data or reverb that is no object gives an
  // empty Object, which callers read as no push wake settings. Port and scheme may be missing
  // here, since socketURL has defaults for them.
  jsonx::Object data = answer.ObjectAt("data");
  if (!data) return {};
  jsonx::Object reverb = data.ObjectAt("reverb");
  if (!reverb || !reverb.Truthy("host") || !reverb.Truthy("app_key")) return {};
  return reverb;
}

// The clone keeps the result independent of the object it came from, so a Reverb can outlive the
// decoded answer. An absent key becomes a none value, which portText and socketURL treat as not
// given.
jsonx::Value value_of(const jsonx::Object& o, std::string_view key) {
  auto [v, present] = o.Get(key);
  return present ? jsonx::Clone(v) : jsonx::Value();
}

}  // namespace

// Text carries the status and code only, as in "broadcasting/auth HTTP 403 some_code"; the
// server's message stays out of it.
std::string RefusedError::Text() const {
  return fmt::format("broadcasting/auth HTTP {} {}", Status, Code);
}

// --- pure helpers ---

std::string socketURL(const Reverb& r) {
  // Only a scheme that is exactly the string "https" selects wss; a missing scheme or any other
  // value selects ws. The default port follows that choice, 443 or 80, while a given port is used
  // with either.
  const std::string* scheme = r.Scheme.AsString();
  bool tls = scheme && *scheme == "https";
  std::string port = r.Port.IsNone() ? (tls ? "443" : "80") : jsonx::ToString(r.Port);
  return fmt::format("{}://{}:{}/app/{}?protocol=7&client=brannox-kit&version=1.0", tls ? "wss" : "ws",
                     jsonx::ToString(r.Host), port, jsonx::ToString(r.AppKey));
}

bool sameValue(const jsonx::Value& a, const jsonx::Value& b) {
  // Number texts are tested before the kinds, so 8080 and 8080.0 are equal though their texts
  // differ. A number text against anything else is unequal.
  if (a.AsNumberText()) {
    return b.AsNumberText() && jsonx::ToNumber(a, true) == jsonx::ToNumber(b, true);
  }
  if (a.kind() != b.kind()) return false;
  if (a.IsNone()) return true;
  // The other kinds are compared by their encoded JSON. A value that can't be encoded counts as
  // different, even from itself.
  auto ea = jsonx::Encode(a, ""), eb = jsonx::Encode(b, "");
  return ea.ok() && eb.ok() && *ea == *eb;
}

// Used for comparing ports as well as for logging them: a port sent once as 443 and once as "443"
// gives the same text, so refresh_transport sees no move.
std::string portText(const jsonx::Value& port) {
  return port.IsNone() ? "undefined" : jsonx::ToString(port);
}

Reverb reverbOf(const jsonx::Object& o) {
  return {value_of(o, "host"), value_of(o, "port"), value_of(o, "scheme"), value_of(o, "app_key")};
}

// Works in characters, not bytes, so a cut never splits a UTF-8 sequence. White space only sets a
// flag, and the blank is written when the next visible character arrives; leading and trailing
// white space therefore leave nothing.
std::string collapseMessage(std::string_view s) {
  std::string out;
  bool gap = false;
  // With 300 characters the text stays whole. With 301 or more it is cut back to the first 299 and
  // "…" becomes the 300th.
  std::size_t chars = 0, cut = std::string::npos;  // cut: byte length at 299 characters
  for (std::size_t i = 0; i < s.size();) {
    auto [r, w] = uni::DecodeRune(s, i);
    if (uni::IsSpace(r)) {
      gap = !out.empty();
    } else {
      if (gap) {
        // The blank counts as a character too. It isn't in the string yet at this point, hence the
        // one byte added to the length.
        if (++chars == 299) cut = out.size() + 1;
        out.push_back(' ');
        gap = false;
      }
      uni::AppendRune(out, r);
      if (++chars == 299) cut = out.size();
    }
    i += w;
  }
  if (chars > 300) {
    // More than 300 characters means the count has passed 299, so cut has been set by now.
    out.resize(cut);
    out += "\u2026";
  }
  return out;
}

// The status is only carried along in the result and decides nothing; authorize calls this for
// answers outside 200 to 299. The code is measured in bytes, and the message is collapsed so that
// it fits on one log line.
std::optional<RefusedError> refusedBy(int status, std::string_view body) {
  auto o = jsonx::DecodeObject(body);
  if (!o.ok()) return std::nullopt;
  std::string code = o->String("code");
  if (o->String("transport") != "poll" || code.empty() || code.size() > 64) return std::nullopt;
  return RefusedError(status, code, collapseMessage(o->String("message")));
}

std::string durationText(clock::Duration d) {
  // Rounds to the nearest second before splitting, so 59.6 seconds is 60 and reads 1m0s rather
  // than 60s. Larger units keep their zeros: 3600 seconds gives 1h0m0s.
  auto s = static_cast<std::int64_t>(std::llround(std::chrono::duration<double>(d).count()));
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
}

// --- package calls ---

Result<Realtime> FetchRealtime(const ctx::Ctx& c, const netx::Client& net, std::string_view api_base,
                               std::string_view token) {
  // A failed request, an unreadable body or broken JSON is an error. An HTTP status outside 200 to
  // 299, or an answer without data, is an empty Realtime instead, so callers must test Settings as
  // well as the result.
  ASSIGN_OR_RETURN(netx::Request req,
                   netx::NewRequest("GET", std::string(api_base) + "/api/v1/kit/realtime"));
  req.Header.Set("Accept", "application/json");
  if (!token.empty()) req.Header.Set("Authorization", "Bearer " + std::string(token));
  auto resp = net.HTTP.Do(c, req);
  if (!resp.ok()) return Err(std::make_shared<fault::Error>(net.Classify(resp.error())));
  auto body = net.ReadBody(*resp, kBodyLimit);
  resp->Close();
  if (!body.ok()) return body.error();
  if (resp->Status < 200 || resp->Status > 299) return Realtime{};
  std::string_view text = *body;
  // These three bytes are the UTF-8 byte order mark; it is stripped before the text goes to the
  // JSON decoder.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  ASSIGN_OR_RETURN(jsonx::Object answer, jsonx::DecodeObject(text));
  jsonx::Object data = answer.ObjectAt("data");
  if (!data) return Realtime{};
  Realtime out;
  if (auto [reason, ok] = data.Get("reason"); ok && reason.AsString()) {
    const std::string& r = *reason.AsString();
    // A reason longer than 64 bytes or holding control characters is dropped without an error, and
    // the settings are still read.
    if (r.size() <= 64 && !strx::HasControls(r)) out.Reason = r;
  }
  out.Settings = reverb_in(answer);
  return out;
}

// Copies just these four keys, so other members of the server's object never reach the config. A
// key the server left out stays absent instead of becoming null. Only the field in memory changes
// here.
void SetRealtime(agentcfg::Config& cfg, const jsonx::Object& realtime) {
  jsonx::Object kept = jsonx::NewObject();
  for (const char* key : {"host", "port", "scheme", "app_key"}) {
    if (auto [v, present] = realtime.Get(key); present) kept.Set(key, jsonx::Clone(v));
  }
  cfg.Realtime = kept;
}

// Host and app_key must both be truthy, the same test reverb_in makes on a server's answer.
// Settings that FetchRealtime returned and SetRealtime stored therefore always give a transport.
std::optional<Transport> TransportFor(const agentcfg::Config& cfg) {
  if (!cfg.Realtime || !cfg.Realtime.Truthy("host") || !cfg.Realtime.Truthy("app_key")) return std::nullopt;
  return Transport{reverbOf(cfg.Realtime), cfg.Host(), cfg.HostID};
}

bool LearnRealtime(const ctx::Ctx& c, const netx::Client& net, agentcfg::Config& cfg,
                   const std::function<void(const std::string&)>& log) {
  // A config that already yields a transport is left alone and costs no request, so after one
  // success a further call returns false here.
  if (!cfg.File || TransportFor(cfg)) return false;
  // Ten seconds bound the question, or less if the caller's context ends sooner. A failure is not
  // logged; it just returns false, and a later call can ask again.
  auto [asking, cancel] = ctx::WithTimeout(c, std::chrono::seconds(10));
  auto realtime = FetchRealtime(asking, net, cfg.Host(), cfg.Token());
  cancel();
  if (!realtime.ok() || !realtime->Settings) return false;
  SetRealtime(cfg, realtime->Settings);
  if (log) log("push wake is in this agent's plan now \u2014 joining the machine's socket");
  return true;
}

// Gives up the session's hold on the host without needing a Hub; release_lease sends the same two
// fields to the same path for a running one.
Status Leave(const ctx::Ctx& c, const netx::Client& net, std::string_view api_base, std::string_view token,
             std::string_view host_id, std::string_view session_id) {
  jsonx::Object body = jsonx::NewObject();
  body.Set("host_id", host_id);
  body.Set("session_id", session_id);
  ASSIGN_OR_RETURN(std::string text, jsonx::Encode(body, ""));
  auto req = netx::NewRequest("POST", std::string(api_base) + "/api/v1/broadcasting/agent-release", text);
  if (!req.ok()) return not_a_url(std::string(api_base));
  req->Header.Set("Authorization", "Bearer " + std::string(token));
  req->Header.Set("Accept", "application/json");
  req->Header.Set("Content-Type", "application/json");
  ASSIGN_OR_RETURN(netx::Response resp, net.HTTP.Do(c, *req));
  // An HTTP error status is not turned into an error: once the body has been read, the result is
  // success.
  auto read = net.ReadBody(resp, kBodyLimit);
  resp.Close();
  return read.ok() ? Status() : Status(read.error());
}

Result<std::string> Origin(std::string_view api_base) {
  return agentcfg::Origin(api_base);
}

// --- hub calls ---

Result<Hub::Answer> Hub::request(const std::string& method, const std::string& path, const std::string& token,
                                 const jsonx::Object* body, clock::Duration timeout) {
  // Derived from stop_ctx_, so cancelling that context also ends a request that is under way,
  // whatever its own time limit.
  auto [c, cancel] = ctx::WithTimeout(stop_ctx_, timeout);
  auto r = request_on(c, method, path, token, body);
  cancel();
  return r;
}

// Returns an Answer for any HTTP status, leaving its meaning to the caller; only a request that
// got no complete answer is an error. It takes its context from the caller because release_lease
// must not run under stop_ctx_.
Result<Hub::Answer> Hub::request_on(const ctx::Ctx& c, const std::string& method, const std::string& path,
                                    const std::string& token, const jsonx::Object* body) {
  double remaining = 0;
  // Measured before the request starts, because afterwards nothing would be left of it. The
  // message below can then name the whole limit: 14.9998 seconds times 10 rounds to 150, which
  // prints as 15s.
  if (auto d = c->Deadline()) remaining = std::chrono::duration<double>(*d - ctx::Steady::now()).count();
  std::string text;
  if (body) {
    ASSIGN_OR_RETURN(text, jsonx::Encode(*body, ""));
  }
  std::string url = o_.Transport.APIBase + path;
  auto req = netx::NewRequest(method, url, text);
  if (!req.ok()) return not_a_url(url);
  req->Header.Set("Authorization", "Bearer " + token);
  req->Header.Set("Accept", "application/json");
  if (body) req->Header.Set("Content-Type", "application/json");
  auto resp = o_.Net.HTTP.Do(c, *req);
  if (!resp.ok()) {
    fault::Error cl = o_.Net.Classify(resp.error());
    // Only a time-out with this context finished is reported with the limit. A time-out from
    // elsewhere, such as the network, falls through to its classified token.
    if (cl.Kind == fault::KindTimeout && c->Done()) {
      return fault::Errorf("timed out after {}s", jsonx::FormatNumber(std::round(remaining * 10) / 10));
    }
    return fault::Plain(cl.Token);
  }
  auto answer = o_.Net.ReadBody(*resp, kBodyLimit);
  resp->Close();
  if (!answer.ok()) return answer.error();
  return Answer{resp->Status, std::move(*answer)};
}

// Runs at the start of each session, before the URL is built, so a changed host or key takes
// effect with the next connection. Any failure on the way returns early and leaves reverb_ as it
// was.
void Hub::refresh_transport() {
  std::string token;
  {
    // The token is copied so that mu_ is free during the request, which can take five seconds.
    syncx::Lock l(mu_);
    if (identities_.empty()) return;
    token = identities_.front()->token;
  }
  auto a = request("GET", "/api/v1/kit/realtime", token, nullptr, 5s);
  if (!a.ok() || a->status < 200 || a->status > 299) return;
  auto answer = jsonx::DecodeObject(a->body);
  if (!answer.ok()) return;
  jsonx::Object reverb = reverb_in(*answer);
  if (!reverb) return;
  Reverb now = reverbOf(reverb), old;
  {
    syncx::Lock l(mu_);
    old = reverb_;
    reverb_ = now;
  }
  // The app key is left out of the comparison: a new key is stored and used, but no move is logged
  // for it.
  bool moved = !(sameValue(now.Host, old.Host) && portText(now.Port) == portText(old.Port) &&
                 sameValue(now.Scheme, old.Scheme));
  if (moved) {
    log(fmt::format("socket host moved: {}:{} -> {}:{}", jsonx::ToString(old.Host), portText(old.Port),
                    jsonx::ToString(now.Host), portText(now.Port)));
  }
}

// Asks agent/me first and turns to auth/me only when the first answers 404 or 405. Any other
// status, or a request that fails, ends the search at once.
Result<std::string> Hub::user_channel(const std::string& token) {
  static const char* paths[] = {"/api/v1/agent/me", "/api/v1/auth/me"};
  Answer a;
  std::string name;
  for (std::size_t i = 0; i < 2; ++i) {
    ASSIGN_OR_RETURN(a, request("GET", paths[i], token, nullptr, 15s));
    // The path without its prefix names the call in errors: "agent/me HTTP 500", or "auth/me HTTP
    // 404" when neither path exists.
    name = std::string(paths[i]).substr(std::string_view("/api/v1/").size());
    if ((a.status == 404 || a.status == 405) && i + 1 < 2) continue;
    break;
  }
  if (a.status < 200 || a.status > 299) return fault::Errorf("{} HTTP {}", name, a.status);
  auto answer = jsonx::DecodeObject(a.body);
  if (answer.ok()) {
    if (jsonx::Object data = answer->ObjectAt("data")) {
      std::string ch = data.String("user_channel");
      if (!ch.empty()) return ch;
    }
  }
  return fault::Errorf("{} returned no user_channel", name);
}

// Asks the platform to sign one channel for one socket. The signature belongs to this socket_id,
// so a new connection needs a new one.
Result<std::string> Hub::authorize(const std::string& token, const std::string& socket_id,
                                   const std::string& channel) {
  jsonx::Object body = jsonx::NewObject();
  body.Set("socket_id", socket_id);
  body.Set("channel_name", channel);
  body.Set("host_id", o_.Transport.HostID);
  if (o_.Session) {
    for (auto& [k, v] : o_.Session->OrderedFields()) body.Set(k, v);
  }
  if (!o_.Supersedes.empty()) body.Set("supersedes", o_.Supersedes);
  ASSIGN_OR_RETURN(Answer a, request("POST", "/api/v1/broadcasting/agent-auth", token, &body, 15s));
  if (a.status >= 200 && a.status <= 299) {
    auto answer = jsonx::DecodeObject(a.body);
    if (answer.ok() && answer->Truthy("auth")) {
      return jsonx::ToString(answer->Find("auth") ? *answer->Find("auth") : jsonx::Value());
    }
    return fault::Plain("broadcasting/auth returned no auth signature");
  }
  // A refusal keeps its own error type, so a caller can tell it from a plain HTTP failure by type
  // instead of by text.
  if (auto r = refusedBy(a.status, a.body)) return Err(std::make_shared<RefusedError>(*r));
  return fault::Errorf("broadcasting/auth HTTP {}", a.status);
}

void Hub::release_lease() {
  std::string token;
  {
    syncx::Lock l(mu_);
    if (!identities_.empty()) token = identities_.front()->token;
    // With no identity left, or one without a token, the token set aside for the goodbye is used.
    if (token.empty()) token = goodbye_token_;
  }
  if (token.empty() || !o_.Session || o_.Transport.HostID.empty()) return;
  jsonx::Object body = jsonx::NewObject();
  body.Set("host_id", o_.Transport.HostID);
  body.Set("session_id", o_.Session->ID());
  // Built on the background context, so the release can still go out after stop_ctx_ is cancelled.
  // Two seconds bound how long it can delay the caller, and its outcome is ignored.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 2s);
  (void)request_on(c, "POST", "/api/v1/broadcasting/agent-release", token, &body);
  cancel();
}

}  // namespace brannox::hub
