/*
 * Lets a test steer a fake messaging platform over HTTP: calls under /_standin/ add agents,
 * messages, faults and release files, and the client under test meets the results on the
 * platform's ordinary routes. Start installs the handlers; filter looks at a request before its
 * route does and may answer with a queued fault. A posted message is delivered to the platform,
 * then wake tries push and webhook and records what happened. Handlers share their state under
 * mu_, which is not held across calls to the platform, the pusher or the network. Stop releases
 * requests that a fault is holding.
 */
#include "testing/standin/standin.h"

#include <dirent.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "manual/manual.h"
#include "netx/client.h"
#include "testing/rawhttp.h"
#include "update/update.h"
#include "wake/test_sign.h"
#include "wake/wake.h"

namespace brannox::testkit::standin {

namespace {

constexpr std::string_view kControl = "/_standin/";
constexpr std::string_view kReleaseArea = "/website-assets/cli/";

// A value that cannot be encoded becomes "null", so callers get valid JSON in any case.
std::string encode(const jsonx::Value& v) {
  return jsonx::Encode(v, "").value_or("null");
}

HttpReply json(int status, const jsonx::Object& body) {
  HttpReply r = HttpReply::Text(status, encode(body));
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

HttpReply failure(int status, const std::string& message) {
  jsonx::Object o = jsonx::NewObject();
  o.Set("error", message);
  return json(status, o);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%20b+c" into "a b c". A broken escape such as "%zz" or a trailing "%4" is copied as it
// stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The first value of a query parameter of the target; "" when absent.
std::string query_param(const std::string& target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    // The name is decoded before it is compared. A pair without "=" counts as present with an
    // empty value, which callers cannot tell from an absent one. "/x?tool=a%20b&tool=c" gives "a
    // b" for tool.
    if (percent_decode(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

// Two digits for each byte, so 32 bytes give 64 characters; "" when the generator fails.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return "";
  std::string out;
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

// None means the file could not be opened, which callers report as an error; an empty file gives
// an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// host, port and path of an http URL on loopback; none for anything else.
struct LoopbackURL {
  std::string host;
  int port = 80;
  std::string path;
};
std::optional<LoopbackURL> loopback_url(const std::string& url) {
  constexpr std::string_view kHTTP = "http://";
  if (url.rfind(kHTTP, 0) != 0) return std::nullopt;
  std::string rest = url.substr(kHTTP.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  LoopbackURL u;
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = authority.rfind(':');
  u.host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    std::string port = authority.substr(colon + 1);
    // Limiting the port to one to five digits keeps std::stoi from throwing.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    u.port = std::stoi(port);
  }
  // Exact names only, so a webhook registered for another host is never sent by wake.
  if (u.host != "127.0.0.1" && u.host != "localhost") return std::nullopt;
  return u;
}

}  // namespace

Standin::Standin(Options o) : opt_(std::move(o)) {}

// Harmless after an explicit Stop, which returns early on its second call.
Standin::~Standin() {
  Stop();
}

void Standin::log(const std::string& line) const {
  if (opt_.log) opt_.log(line);
}

Status Standin::Start() {
  if (platform_.Origin().empty() || platform_.Server().port() == 0)
    return fault::Plain("the platform is not listening");
  RETURN_IF_ERROR(pusher_.Start());
  // Has to exist before the agents are added, since add_agent registers each new one with it.
  routes_ = std::make_unique<PusherRoutes>(platform_, pusher_);
  {
    syncx::Lock l(mu_);
    push_ = opt_.push;
  }
  routes_->SetOffered(opt_.push);
  for (const std::string& a : opt_.agents) add_agent(a);

  platform_.Server().Filter([this](const HttpRequest& req) { return filter(req); });
  // All control paths share one handler, which tells them apart again by path and method. A new
  // call needs both an entry here and a branch in control.
  for (const char* path :
       {"info", "agents", "device", "device/approve", "messages", "calls", "unread", "uploads", "wakes",
        "endpoints", "held", "push", "files", "release", "fault", "fault/clear"}) {
    platform_.Handle(std::string(kControl) + path, [this](const HttpRequest& req) { return control(req); });
  }
  platform_.Handle("/up", [](const HttpRequest&) { return HttpReply::Text(200, "OK"); });
  platform_.Handle(std::string(manual::kPlatformPath), [](const HttpRequest&) {
    return HttpReply::Text(
        200,
        "# Brannox messaging (stand-in platform)\n\nMessages arrive as one pointer line each; "
        "read them with the platform's tools and mark them read.\n");
  });
  {
    // A slower poll than the fake's default, so a person watching sees a few dots, not hundreds.
    jsonx::Object code = jsonx::NewObject();
    // The same code appears in the address below and in control's device answer; change them
    // together.
    code.Set("user_code", "WDJB-MJHT");
    code.Set("device_code", "dev-1");
    code.Set("verification_uri_complete", platform_.Server().url("/device?code=WDJB-MJHT"));
    code.Set("interval", 0.1);
    platform_.SetDeviceCode(FakePlatform::DeviceCodeAnswer(code));
  }
  // Records the sender, type and size of an upload but not its bytes. The sender comes from the
  // bearer token, so a request without a known token gets 401 and leaves no record.
  platform_.Handle("/api/v1/agent/messages/media", [this](const HttpRequest& req) {
    if (req.method != "POST") return HttpReply::Text(405, "");
    auto agent = agent_of(req);
    if (!agent) return failure(401, "Unauthenticated.");
    std::string id;
    {
      syncx::Lock l(mu_);
      uploads_.push_back(Upload{*agent, req.header("Content-Type"), req.body.size()});
      // Messages without an id draw on the same counter, so an upload between two messages leaves
      // a gap in the "m-" numbers.
      id = fmt::format("media-{}", next_id_++);
    }
    log(fmt::format("{} uploaded {} bytes ({})", *agent, req.body.size(), req.header("Content-Type")));
    jsonx::Object message = jsonx::NewObject();
    message.Set("id", id);
    message.Set("message_type", "file");
    jsonx::Object data = jsonx::NewObject();
    data.Set("message", message);
    jsonx::Object body = jsonx::NewObject();
    body.Set("data", data);
    return json(201, body);
  });
  platform_.OnTool("register_endpoint", [this](const ToolCall& call) {
    const jsonx::Object args = call.arguments ? call.arguments : jsonx::NewObject();
    const std::string url = args.String("url");
    jsonx::Object answer = jsonx::NewObject();
    // Held through both branches, so the address and its secret change together and wake cannot
    // pair a new address with an old secret.
    syncx::Lock l(mu_);
    // An empty url withdraws the agent's endpoint; wake then has no webhook to call.
    if (url.empty()) {
      endpoints_.erase(call.agent);
      secrets_.erase(call.agent);
      answer.Set("endpoint", nullptr);
      return ToolReply::Ok(answer);
    }
    // Each registration makes a new secret, even for an unchanged url. It is handed out in this
    // answer, and wake signs with it from then on.
    const std::string secret = random_hex(32);
    endpoints_[call.agent] = url;
    secrets_[call.agent] = secret;
    jsonx::Object endpoint = jsonx::NewObject();
    endpoint.Set("url", url);
    answer.Set("endpoint", endpoint);
    answer.Set("secret", secret);
    return ToolReply::Ok(answer);
  });
  if (!opt_.release_dir.empty()) serve_release_dir(opt_.release_dir);
  return Status();
}

// The flag is set under mu_ and the waiters are notified before the platform is stopped, so
// requests held in apply end at once instead of waiting out their hang.
void Standin::Stop() {
  {
    syncx::Lock l(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.NotifyAll();
  platform_.Stop();
  pusher_.Stop();
}

// Asking again for a known name returns the stored agent with its token unchanged, so control
// calls can name an agent freely. The lock is released while the platform and the push routes
// register a new one.
FakeAgent Standin::add_agent(const std::string& username) {
  {
    syncx::Lock l(mu_);
    auto it = agents_.find(username);
    if (it != agents_.end()) return it->second;
  }
  FakeAgent a = platform_.AddAgent(username);
  routes_->AddIdentity(a.Username, a.Token);
  syncx::Lock l(mu_);
  agents_[username] = a;
  return a;
}

// Finds the agent whose token follows "Bearer " (seven characters, matched exactly). None covers a
// missing header, another scheme and an unknown token.
std::optional<std::string> Standin::agent_of(const HttpRequest& req) const {
  const std::string auth = req.header("Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
  const std::string token = auth.substr(7);
  syncx::Lock l(mu_);
  for (const auto& [name, a] : agents_) {
    if (a.Token == token) return name;
  }
  return std::nullopt;
}

// --- faults ---

std::optional<HttpReply> Standin::filter(const HttpRequest& req) {
  const std::string path = req.path();
  // Control calls pass without a log line or a fault, so a test can still clear faults whatever it
  // has queued.
  if (path.rfind(kControl, 0) == 0) return std::nullopt;
  // Collects the names by which a fault may refer to this request. A tools/call for "send" answers
  // to the path, to "method:tools/call" and to "tool:send", so a fault can hit all traffic, one
  // method or a single tool.
  std::vector<std::string> keys{path};
  std::string what = req.method + " " + path;
  if (path == FakePlatform::kDeviceTokenPath) keys.push_back("device/token");
  if (path == FakePlatform::kDeviceCodePath) keys.push_back("device/code");
  if (path == FakePlatform::kMCPPath) {
    // A body that is not a JSON object adds no keys; such a request can still be matched by its
    // path.
    if (auto frame = jsonx::DecodeObject(req.body); frame.ok()) {
      const std::string method = frame->String("method");
      keys.push_back("method:" + method);
      what += " " + method;
      if (method == "tools/call") {
        const std::string tool = frame->ObjectAt("params").String("name");
        keys.push_back("tool:" + tool);
        what += " " + tool;
      }
    }
    if (auto agent = agent_of(req)) what += " (" + *agent + ")";
  }
  std::optional<Fault> hit;
  {
    syncx::Lock l(mu_);
    // Counted before the faults are searched, so a device code request that gets a fault still
    // shows up as pending.
    if (path == FakePlatform::kDeviceCodePath) {
      ++device_requests_;
      device_pending_ = true;
    }
    for (auto it = faults_.begin(); it != faults_.end() && !hit; ++it) {
      if (std::find(keys.begin(), keys.end(), it->route) == keys.end()) continue;
      hit = *it;
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
    }
  }
  log(what + (hit ? " — fault" : ""));
  if (!hit) return std::nullopt;
  // Called after the lock above is released, because apply takes mu_ itself and may wait for a
  // long time.
  return apply(*hit);
}

std::optional<HttpReply> Standin::apply(const Fault& f) {
  // The effects come in order: delay, reset, then an answer. A fault with hang_ms 500 and reset
  // waits half a second and then resets the connection.
  if (f.hang.count() > 0) {
    auto until = std::chrono::steady_clock::now() + f.hang;
    syncx::Lock l(mu_);
    // stopping_ is checked again after each wake-up, so the wait ends at the deadline or when Stop
    // is called, whichever comes first.
    while (!stopping_ && cv_.WaitUntil(l, until)) {
    }
    if (stopping_) return HttpReply::Fault(HttpFault::Close);
  }
  if (f.reset) return HttpReply::Fault(HttpFault::Reset);
  if (!f.close_mid && f.status == 0) return std::nullopt;  // a delay only: the route answers
  // Status 0 gets here only together with close_mid, and then counts as 200.
  HttpReply r = HttpReply::Text(f.status == 0 ? 200 : f.status, f.body);
  bool typed = false;
  // Header names ignore case, so a fault that sets "content-type" itself does not get the default
  // as well.
  for (const HttpField& h : f.headers) typed = typed || strcasecmp(h.name.c_str(), "Content-Type") == 0;
  if (!typed) r.headers.push_back({"Content-Type", "application/json"});
  r.headers.insert(r.headers.end(), f.headers.begin(), f.headers.end());
  if (f.close_mid) {
    // The default text stops inside a JSON string, so the client cannot parse what it received.
    if (r.body.empty()) r.body = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","te)";
    // Promises 64 bytes more than are sent: a body of 100 bytes is declared as 164, and the client
    // is still waiting for the rest when the connection closes.
    r.declared_length = r.body.size() + 64;
    r.fault = HttpFault::CloseAfterBody;
  }
  return r;
}

HttpReply Standin::add_fault(const jsonx::Object& body) {
  Fault f;
  f.route = body.String("route");
  if (f.route.empty()) return failure(400, "a fault needs a route");
  // Uses the fallback for a missing field and for text that is not a number. NaN is the one value
  // unequal to itself, and converting it to an integer would be undefined.
  auto number = [&](std::string_view key, double fallback) {
    auto [v, has] = body.Get(key);
    double n = jsonx::ToNumber(v, has);
    return has && n == n ? n : fallback;
  };
  f.status = static_cast<int>(number("status", 0));
  f.body = body.String("body");
  f.hang = std::chrono::milliseconds(static_cast<std::int64_t>(number("hang_ms", 0)));
  f.close_mid = body.Truthy("close_mid");
  f.reset = body.Truthy("reset");
  // A fault serves one request unless told otherwise. With 0 it is not counted down and stays
  // until fault/clear.
  f.times = static_cast<int>(number("times", 1));
  if (f.times < 0) return failure(400, "times must be 0 or more");
  for (const auto& [k, v] : body.ObjectAt("headers")) f.headers.push_back({k, jsonx::ToString(v)});
  log(fmt::format("fault on {}: status {}, hang {} ms{}{}, {} time(s)", f.route, f.status, f.hang.count(),
                  f.close_mid ? ", closed mid-answer" : "", f.reset ? ", reset" : "", f.times));
  syncx::Lock l(mu_);
  faults_.push_back(std::move(f));
  return json(200, jsonx::NewObject());
}

// --- control ---

HttpReply Standin::control(const HttpRequest& req) {
  // The routes are registered with this prefix in front, so what remains is a name such as
  // "device/approve".
  const std::string route = req.path().substr(kControl.size());
  jsonx::Object body = jsonx::NewObject();
  // An empty POST body counts as an empty object, so fault/clear can be sent without one. Bodies
  // of other methods are ignored.
  if (req.method == "POST" && !req.body.empty()) {
    auto doc = jsonx::DecodeObject(req.body);
    if (!doc.ok()) return failure(400, "the body is not a JSON object");
    body = *doc;
  }
  // Calls that read state accept any method but POST; calls that change it insist on POST.
  const bool post = req.method == "POST";
  if (route == "info" && !post) {
    jsonx::Object o = jsonx::NewObject();
    o.Set("origin", Origin());
    o.Set("mcp_url", MCPURL());
    o.Set("pusher_port", PusherPort());
    return json(200, o);
  }
  if (route == "agents" && post) {
    const std::string name = body.String("username");
    if (name.empty()) return failure(400, "an agent needs a username");
    FakeAgent a = add_agent(name);
    log("agent " + name + " registered");
    return json(200, platform_.GrantOf(a));
  }
  // pending goes on with a device code request and off with approve; requests keeps growing. A
  // test can poll this to learn when the client has asked.
  if (route == "device" && !post) {
    jsonx::Object o = jsonx::NewObject();
    syncx::Lock l(mu_);
    o.Set("pending", device_pending_);
    o.Set("user_code", device_pending_ ? "WDJB-MJHT" : "");
    o.Set("requests", device_requests_);
    return json(200, o);
  }
  if (route == "device/approve" && post) return approve(body);
  if (route == "messages" && post) return post_message(body);
  if (route == "calls" && !post) {
    jsonx::List calls;
    for (const ToolCall& c : platform_.Calls(query_param(req.target, "tool"))) {
      jsonx::Object o = jsonx::NewObject();
      o.Set("tool", c.tool);
      o.Set("agent", c.agent);
      o.Set("arguments", c.arguments);
      calls.push_back(o);
    }
    jsonx::Object o = jsonx::NewObject();
    o.Set("calls", calls);
    return json(200, o);
  }
  if (route == "unread" && !post) {
    jsonx::List messages;
    for (const jsonx::Object& m : platform_.Unread(query_param(req.target, "agent"))) messages.push_back(m);
    jsonx::Object o = jsonx::NewObject();
    o.Set("messages", messages);
    return json(200, o);
  }
  if (route == "uploads" && !post) {
    jsonx::List list;
    syncx::Lock l(mu_);
    for (const Upload& u : uploads_) {
      jsonx::Object o = jsonx::NewObject();
      o.Set("agent", u.agent);
      o.Set("content_type", u.content_type);
      o.Set("bytes", static_cast<std::int64_t>(u.bytes));
      list.push_back(o);
    }
    jsonx::Object o = jsonx::NewObject();
    o.Set("uploads", list);
    return json(200, o);
  }
  if (route == "wakes" && !post) {
    jsonx::List list;
    syncx::Lock l(mu_);
    for (const Wake& w : wakes_) {
      jsonx::Object o = jsonx::NewObject();
      o.Set("agent", w.agent);
      o.Set("kind", w.kind);
      o.Set("status", w.status);
      o.Set("detail", w.detail);
      list.push_back(o);
    }
    jsonx::Object o = jsonx::NewObject();
    o.Set("wakes", list);
    return json(200, o);
  }
  if (route == "endpoints" && !post) {
    jsonx::Object eps = jsonx::NewObject();
    syncx::Lock l(mu_);
    for (const auto& [agent, url] : endpoints_) eps.Set(agent, url);
    jsonx::Object o = jsonx::NewObject();
    o.Set("endpoints", eps);
    return json(200, o);
  }
  if (route == "held" && !post) {
    jsonx::Object o = jsonx::NewObject();
    o.Set("held", platform_.HeldPolls(query_param(req.target, "agent")));
    return json(200, o);
  }
  if (route == "push" && post) {
    // push_ decides whether wake tries push, and SetOffered tells the routes; both have to change
    // together, as in Start.
    const bool on = body.Truthy("enabled");
    {
      syncx::Lock l(mu_);
      push_ = on;
    }
    routes_->SetOffered(on);
    log(on ? "push wake offered" : "push wake withdrawn");
    return json(200, jsonx::NewObject());
  }
  if (route == "files" && post) return serve_file(body);
  if (route == "release" && post) return set_release(body);
  if (route == "fault" && post) return add_fault(body);
  if (route == "fault/clear" && post) {
    // Removes queued faults only. A request already waiting in apply works on its own copy and
    // runs to its end.
    syncx::Lock l(mu_);
    faults_.clear();
    return json(200, jsonx::NewObject());
  }
  // Also reached by a known name with the wrong method, for example GET on "fault".
  return failure(405, "no such control call: " + req.method + " " + req.path());
}

HttpReply Standin::approve(const jsonx::Object& body) {
  const jsonx::Value* names = body.Find("usernames");
  // Covers a missing field, a value that is not a list and an empty list.
  if (!names || !names->AsList() || names->AsList()->empty()) return failure(400, "approve needs usernames");
  jsonx::List grants;
  for (const jsonx::Value& v : *names->AsList()) {
    const std::string name = jsonx::ToString(v);
    if (name.empty()) return failure(400, "an empty username");
    // Names not seen before are registered on the way, so a test can approve agents it never
    // added.
    grants.push_back(platform_.GrantOf(add_agent(name)));
  }
  jsonx::Object data = jsonx::NewObject();
  data.Set("grants", grants);
  jsonx::Object answer = jsonx::NewObject();
  answer.Set("data", data);
  // The token is queued before pending is cleared, so a test that sees pending turn false knows
  // the token is ready to be fetched.
  platform_.QueueDeviceToken(json(200, answer));
  {
    syncx::Lock l(mu_);
    device_pending_ = false;
  }
  log(fmt::format("device code approved for {} agent(s)", grants.size()));
  jsonx::Object o = jsonx::NewObject();
  o.Set("grants", static_cast<std::int64_t>(grants.size()));
  return json(200, o);
}

HttpReply Standin::post_message(const jsonx::Object& body) {
  const std::string to = body.String("to");
  std::string from = body.String("from");
  if (from.empty()) from = "someone";
  {
    syncx::Lock l(mu_);
    // Checked first, so a message to an unknown agent uses up no id and wakes nobody.
    if (!agents_.count(to)) return failure(404, "no agent named " + to);
  }
  std::string id = body.String("id");
  std::string conversation = body.String("conversation_id");
  // Messages from one sender share a conversation by default: "c-someone" when no sender is given
  // either.
  if (conversation.empty()) conversation = "c-" + from;
  if (id.empty()) {
    syncx::Lock l(mu_);
    id = fmt::format("m-{}", next_id_++);
  }
  jsonx::Object m = FakePlatform::NewMessage(id, conversation, from, body.String("text"));
  // Other fields of the call are copied onto the message, so a test can send attributes this code
  // does not know. The five names left out have been used above.
  for (const auto& [k, v] : body) {
    if (k != "to" && k != "from" && k != "text" && k != "conversation_id" && k != "id") m.Set(k, v);
  }
  // Delivered before the wake, so an agent that reacts at once finds the message already there.
  platform_.Deliver(to, m);
  log(fmt::format("message {} from {} to {}", id, from, to));
  jsonx::Object o = jsonx::NewObject();
  o.Set("id", id);
  // wake runs inside this call, so the answer can be delayed by a slow webhook, and the test then
  // knows which ways were tried with success.
  o.Set("woke", jsonx::StringList(wake(to, id)));
  return json(200, o);
}

// Tries both ways independently and returns those that worked. Failures are not errors to the
// caller: they are kept in wakes_ for the wakes call.
std::vector<std::string> Standin::wake(const std::string& agent, const std::string& message_id) {
  std::vector<std::string> woke;
  bool push;
  std::string url, secret;
  {
    // Copies the settings under the lock and works from the copies, so slow sends do not block
    // other handlers.
    syncx::Lock l(mu_);
    push = push_;
    if (auto it = endpoints_.find(agent); it != endpoints_.end()) {
      url = it->second;
      secret = secrets_[agent];
    }
  }
  if (push) {
    const std::string channel = PusherRoutes::ChannelFor(agent);
    // The quotes make the match exact: channel "a" is not found inside "ab".
    const std::string quoted = "\"" + channel + "\"";
    // Connections are numbered from 1. The zero wait below merely asks whether one has ended, and
    // those are skipped.
    for (int n = 1; n <= pusher_.Connections(); n++) {
      if (pusher_.WaitForEnd(n, std::chrono::milliseconds(0))) continue;
      // Replays the client's frames in order, so the last one for this channel decides: subscribe
      // then unsubscribe leaves it off. "pusher:subscribe" does not occur within
      // "pusher:unsubscribe", so the two tests do not overlap.
      bool subscribed = false;
      for (const std::string& m : pusher_.Received(n)) {
        if (m.find(quoted) == std::string::npos) continue;
        if (m.find("pusher:subscribe") != std::string::npos) subscribed = true;
        if (m.find("pusher:unsubscribe") != std::string::npos) subscribed = false;
      }
      if (!subscribed) continue;
      Status sent = pusher_.MessageSent(n, channel);
      syncx::Lock l(mu_);
      wakes_.push_back(Wake{agent, "push",
                            sent.ok() ? "sent on connection " + std::to_string(n) : sent.error().Text(), 0});
      // Added once for each subscribed connection, so two of them give "push" twice.
      if (sent.ok()) woke.push_back("push");
    }
  }
  if (!url.empty()) {
    Wake w{agent, "webhook", "", 0};
    if (auto u = loopback_url(url)) {
      jsonx::Object event = jsonx::NewObject();
      event.Set("event", "message.created");
      event.Set("agent", agent);
      event.Set("message_id", message_id);
      // Encoded once, because the signature must cover exactly the bytes that are sent. The
      // timestamp is likewise one string, used for both header and signature.
      const std::string payload = encode(event);
      const std::string ts = std::to_string(std::time(nullptr));
      // "Connection: close" matters: RawExchange reads until the server closes, and a connection
      // kept open would run into the time limit.
      const std::string request = fmt::format(
          "POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\n{}: {}\r\n{}: {}\r\n"
          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
          u->path, u->host, u->port, wake::kTimestampHeader, ts, wake::kSignatureHeader,
          wake::testsign::Signature(secret, ts, payload), payload.size(), payload);
      RawOptions ro;
      ro.max = std::chrono::seconds(5);
      auto answer = RawExchange("127.0.0.1", u->port, request, ro);
      if (answer.ok()) {
        // A status of 0 means no readable answer, whether the exchange failed or the reply had no
        // status line; detail then helps tell these apart.
        w.status = RawStatus(*answer);
        w.detail = url;
      } else {
        w.detail = url + ": " + answer.error().Text();
      }
    } else {
      w.detail = url + ": not an http URL on loopback — not sent";
    }
    log(fmt::format("webhook wake of {}: {} {}", agent, w.status, w.detail));
    // Only a 2xx answer counts as a wake. A 401 or 500 is still recorded below with its status.
    if (w.status >= 200 && w.status <= 299) woke.push_back("webhook");
    syncx::Lock l(mu_);
    wakes_.push_back(std::move(w));
  }
  return woke;
}

// --- files and the release area ---

HttpReply Standin::serve_file(const jsonx::Object& body) {
  FakeFile f;
  f.PublicID = body.String("public_id");
  if (f.PublicID.empty()) return failure(400, "a file needs a public_id");
  auto [idv, has_id] = body.Get("id");
  // An absent id, name or type leaves the field at FakeFile's own default.
  if (has_id) f.ID = static_cast<std::int64_t>(jsonx::ToNumber(idv, true));
  if (!body.String("name").empty()) f.Name = body.String("name");
  if (!body.String("mime").empty()) f.Mime = body.String("mime");
  f.Bytes = body.String("text");
  platform_.ServeFile(std::move(f));
  return json(200, jsonx::NewObject());
}

HttpReply Standin::set_release(const jsonx::Object& body) {
  const std::string version = body.String("cli_version");
  if (version.empty()) return failure(400, "a release needs a cli_version");
  std::string bytes = body.String("text");
  // A named file takes precedence over text given in the same call, and binary content can be
  // published this way.
  if (const std::string file = body.String("file"); !file.empty()) {
    auto read = read_file(file);
    if (!read) return failure(400, "cannot read " + file);
    bytes = *read;
  }
  std::string name = body.String("name");
  // Without a name, the release is published under the one for Linux on the architecture the test
  // runs on.
  if (name.empty()) name = update::ReleaseName("linux", netx::Arch());
  // Computed once and used in the manifest, the sums file and the answer, so all three agree.
  const std::string sha = SHA256Hex(bytes);
  jsonx::Object entry = jsonx::NewObject();
  entry.Set("bytes", static_cast<std::int64_t>(bytes.size()));
  entry.Set("sha256", sha);
  jsonx::Object binaries = jsonx::NewObject();
  binaries.Set(name, entry);
  jsonx::Object manifest = jsonx::NewObject();
  manifest.Set("cli_version", version);
  manifest.Set("binaries", binaries);
  // The sums line follows the sha256sum layout, digest, two spaces, name, so ordinary tools can
  // check it.
  std::map<std::string, std::string> files = {
      {"build-manifest.json", encode(manifest)}, {"SHA256SUMS", sha + "  " + name + "\n"}, {name, bytes}};
  std::vector<std::string> fresh;
  {
    syncx::Lock l(mu_);
    for (auto& [n, b] : files) {
      release_[n] = std::move(b);
      // insert reports whether the name is new, so each name gets one route. Publishing again
      // replaces the bytes behind it, and files of an earlier release under other names stay
      // available.
      if (release_routed_.insert(n).second) fresh.push_back(n);
    }
  }
  for (const std::string& n : fresh) {
    platform_.Handle(std::string(kReleaseArea) + n, [this, n](const HttpRequest&) {
      // Looks the bytes up on each request, which is how a later release shows through a route
      // registered earlier.
      syncx::Lock l(mu_);
      auto it = release_.find(n);
      return it == release_.end() ? HttpReply::Text(404, "not found") : HttpReply::Text(200, it->second);
    });
  }
  log(fmt::format("release {} published as {} ({} bytes)", version, name, bytes.size()));
  jsonx::Object o = jsonx::NewObject();
  o.Set("name", name);
  o.Set("sha256", sha);
  // The closing slash is dropped, so the base ends in "/website-assets/cli" and a client adds "/"
  // and a file name.
  o.Set("base", Origin() + std::string(kReleaseArea.substr(0, kReleaseArea.size() - 1)));
  return json(200, o);
}

void Standin::serve_release_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // A missing folder is logged and not fatal: Start still succeeds, with no release files to
  // serve.
  if (!d) {
    log("cannot read the release folder " + dir);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st {};
    // Skips ".", ".." and hidden files. stat follows links, so a link to a regular file is served
    // while folders are not.
    if (name[0] == '.' || ::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  // Names are fixed at this point: a file added later has no route, and one removed later answers
  // 404.
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    // Read on each request, so a test may change the folder after the start.
    platform_.Handle(std::string(kReleaseArea) + name, [path](const HttpRequest&) {
      auto bytes = read_file(path);
      return bytes ? HttpReply::Text(200, *bytes) : HttpReply::Text(404, "not found");
    });
  }
  log(fmt::format("release area: {} file(s) from {}", names.size(), dir));
}

}  // namespace brannox::testkit::standin
