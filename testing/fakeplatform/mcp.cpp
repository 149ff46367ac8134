// The fake platform's MCP endpoint: JSON-RPC over POST, the session id, and the built-in tools.

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "testing/fakeplatform.h"

namespace brannox::testkit {

namespace {

// The longest hold of await_messages, as the platform caps it.
constexpr double kMaxWaitSeconds = 45;

HttpReply json_reply(int status, const jsonx::Object& body) {
  HttpReply r = HttpReply::Text(status, jsonx::Encode(body, "").value_or("{}"));
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

jsonx::Object object_of(std::initializer_list<std::pair<const char*, jsonx::Value>> entries) {
  jsonx::Object o = jsonx::NewObject();
  for (const auto& [k, v] : entries) o.Set(k, v);
  return o;
}

// Collects the single id first and then the list, keeping duplicates: message_id 7 with
// message_ids [8, 7] gives three entries.
std::vector<std::string> ids_in(const jsonx::Object& args) {
  std::vector<std::string> ids;
  if (const jsonx::Value* one = args.Find("message_id")) ids.push_back(jsonx::ToString(*one));
  if (const jsonx::Value* many = args.Find("message_ids"); many && many->AsList()) {
    for (const jsonx::Value& v : *many->AsList()) ids.push_back(jsonx::ToString(v));
  }
  return ids;
}

}  // namespace

// The checks run in a fixed order: HTTP method, token, JSON, session, scripted reply,
// notification, then the RPC method. An earlier failure hides a later one, so a bad token with a
// broken body gets 401, not 400.
HttpReply FakePlatform::serve(const HttpRequest& req) {
  if (req.method != "POST") {
    HttpReply r = HttpReply::Text(405, "");
    r.headers.push_back({"Allow", "POST"});
    return r;
  }
  auto agent = agent_of(req);
  if (!agent) return json_reply(401, object_of({{"message", "Unauthenticated."}}));

  auto doc = jsonx::DecodeObject(req.body);
  if (!doc.ok()) {
    return json_reply(400, object_of({{"jsonrpc", "2.0"},
                                      {"id", nullptr},
                                      {"error", object_of({{"code", -32700}, {"message", "Parse error"}})}}));
  }
  const jsonx::Object& frame = *doc;
  const std::string method = frame.String("method");
  const jsonx::Value id = frame.Get("id").first;
  const bool notification = id.IsNone();

  // A missing session id is refused only while require_sessions_ is set. One that is present is
  // refused only if it is among the forgotten, so an id that was never issued passes. The
  // initialize method skips both checks.
  if (std::string sid = req.header("Mcp-Session-Id"); sid.empty() && method != "initialize") {
    syncx::Lock lk(mu_);
    if (require_sessions_) {
      return json_reply(
          400, object_of({{"jsonrpc", "2.0"},
                          {"id", nullptr},
                          {"error", object_of({{"code", -32000},
                                               {"message", "Bad Request: No valid session ID provided"}})}}));
    }
  } else if (method != "initialize") {
    syncx::Lock lk(mu_);
    // The first forgotten_ entries count as dropped: with three sessions and forgotten_ at 2, the
    // first two get 404 and the third goes on. The count must not exceed the size of sessions_.
    auto end = sessions_.begin() + static_cast<std::ptrdiff_t>(forgotten_);
    if (std::find(sessions_.begin(), end, sid) != end) {
      return json_reply(
          404, object_of({{"jsonrpc", "2.0"},
                          {"id", nullptr},
                          {"error", object_of({{"code", -32001}, {"message", "Session not found"}})}}));
    }
  }
  // Tool calls are left out because call_tool has its own queue, keyed by tool name. This comes
  // before the notification check, so a notification can get a scripted reply as well.
  if (method != "tools/call") {
    std::optional<ToolReply> queued;
    {
      syncx::Lock lk(mu_);
      queued = next_queued(method_queue_, method);
    }
    if (queued) return render(*queued, id);
  }
  // A tools/call without an id also stops here, so its tool doesn't run.
  if (notification) return HttpReply::Text(202, "");

  if (method == "tools/call") {
    auto call = parse_call(req);
    return render(call_tool(*call), id);
  }
  if (method == "initialize") {
    std::string sid;
    {
      syncx::Lock lk(mu_);
      // The id is made and stored under one lock, so two initialize calls at once can't get the
      // same number. The first is "fake-session-1".
      sid = fmt::format("fake-session-{}", sessions_.size() + 1);
      sessions_.push_back(sid);
    }
    jsonx::Object params = frame.ObjectAt("params");
    std::string version = params.String("protocolVersion");
    ToolReply r = ToolReply::Result(object_of({
        {"protocolVersion", version.empty() ? std::string("2025-06-18") : version},
        {"capabilities", object_of({{"tools", jsonx::NewObject()}})},
        {"serverInfo", object_of({{"name", "fake platform"}, {"version", "1"}})},
    }));
    return render(r.WithHeader("Mcp-Session-Id", sid), id);
  }
  if (method == "tools/list") {
    std::vector<std::string> names = {"whoami", "set_status", "send_message", "mark_read", "await_messages"};
    {
      syncx::Lock lk(mu_);
      for (const auto& [name, h] : handlers_) {
        // A handler may replace a built-in tool, and the search keeps that name from being listed
        // twice.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      }
    }
    jsonx::List tools;
    for (const std::string& name : names) {
      tools.push_back(object_of({{"name", name},
                                 {"description", "fake " + name},
                                 {"inputSchema", object_of({{"type", "object"}})}}));
    }
    return render(ToolReply::Result(object_of({{"tools", tools}})), id);
  }
  if (method == "ping") return render(ToolReply::Result(jsonx::NewObject()), id);
  return render(ToolReply::RpcError(-32601, "Method not found: " + method), id);
}

HttpReply FakePlatform::render(const ToolReply& reply, const jsonx::Value& id) const {
  // A raw HTTP reply goes out as it is: the id, the extra headers and the hold set on the
  // ToolReply are not applied to it.
  if (reply.form == ToolReply::Form::Http) return reply.http;
  jsonx::Object frame = jsonx::NewObject();
  frame.Set("jsonrpc", "2.0");
  frame.Set("id", id);
  if (reply.form == ToolReply::Form::Error) {
    // RPC errors travel in the body, so the HTTP status below is 200 for them too.
    frame.Set("error", object_of({{"code", reply.code}, {"message", reply.message}}));
  } else {
    frame.Set("result", reply.result);
  }
  std::string json = jsonx::Encode(frame, "").value_or("{}");
  bool stream;
  {
    syncx::Lock lk(mu_);
    // Either the platform-wide switch or the reply's own one turns the answer into an event
    // stream. The messages in reply.before go out only in a stream, ahead of the answer; the plain
    // JSON form leaves them out.
    stream = stream_ || reply.stream;
  }
  HttpReply r;
  if (stream) {
    std::string events;
    for (const jsonx::Object& m : reply.before)
      events += "event: message\ndata: " + jsonx::Encode(m, "").value_or("{}") + "\n\n";
    r = HttpReply::Text(200, events + "event: message\ndata: " + json + "\n\n");
    r.headers.push_back({"Content-Type", "text/event-stream"});
  } else {
    r = HttpReply::Text(200, json);
    r.headers.push_back({"Content-Type", "application/json"});
  }
  r.headers.insert(r.headers.end(), reply.headers.begin(), reply.headers.end());
  r.hold = reply.hold;
  return r;
}

ToolReply FakePlatform::call_tool(const ToolCall& call) {
  ToolHandler handler;
  {
    syncx::Lock lk(mu_);
    // A queued reply wins over a handler, and a handler wins over the built-in tool of the same
    // name.
    if (auto queued = next_queued(tool_queue_, call.tool)) return *queued;
    auto it = handlers_.find(call.tool);
    if (it != handlers_.end()) handler = it->second;
  }
  // The handler was copied under the lock and runs without it, because handlers may take mu_
  // themselves, as the one for get_attachment does.
  if (handler) return handler(call);
  return builtin(call);
}

ToolReply FakePlatform::builtin(const ToolCall& call) {
  const jsonx::Object args = call.arguments ? call.arguments : jsonx::NewObject();
  if (call.tool == "whoami") {
    std::optional<FakeAgent> a;
    {
      syncx::Lock lk(mu_);
      for (const FakeAgent& known : agents_) {
        // The search doesn't stop at a match, so the last agent with this name is the one
        // reported. It is copied for use after the lock is gone.
        if (known.Username == call.agent) a = known;
      }
    }
    if (!a) return ToolReply::Refusal({"unknown agent"});
    return ToolReply::Ok(object_of({
        {"user", object_of({{"username", a->Username},
                            {"agent_provider", a->Provider},
                            {"owner", object_of({{"username", a->Owner}})}})},
        {"can_message_owner", a->CanMessageOwner},
    }));
  }
  if (call.tool == "set_status") {
    std::string status = args.String("status");
    {
      syncx::Lock lk(mu_);
      status_[call.agent] = status;
    }
    return ToolReply::Ok(object_of({{"status", status}}));
  }
  if (call.tool == "send_message") {
    std::string id;
    {
      syncx::Lock lk(mu_);
      id = fmt::format("sent-{}", next_message_id_++);
    }
    return ToolReply::Ok(object_of({{"message", object_of({{"id", id}})}}));
  }
  if (call.tool == "mark_read") {
    std::vector<std::string> ids = ids_in(args);
    for (const std::string& id : ids) MarkRead(call.agent, id);
    // Reports how many ids were passed in, duplicates included, not how many messages changed
    // state.
    return ToolReply::Ok(object_of({{"marked", static_cast<int>(ids.size())}}));
  }
  if (call.tool == "await_messages") return await_messages(call);
  return ToolReply::RpcError(-32602, "Unknown tool: " + call.tool);
}

ToolReply FakePlatform::await_messages(const ToolCall& call) {
  const jsonx::Object args = call.arguments ? call.arguments : jsonx::NewObject();
  auto [w, has_w] = args.Get("wait_seconds");
  double wait = jsonx::ToNumber(w, has_w);
  // Written as a negation so that NaN also becomes 0, which "wait <= 0" would let through. With
  // the cap below, -3 gives 0 and 90 gives 45.
  if (!(wait > 0)) wait = 0;
  wait = std::min(wait, kMaxWaitSeconds);
  auto [l, has_l] = args.Get("limit");
  double limit = jsonx::ToNumber(l, has_l);
  // Fractions are cut off, so 2.9 gives 2. Anything below 1, infinite or not a number falls back
  // to 25.
  std::size_t max = std::isfinite(limit) && limit >= 1 ? static_cast<std::size_t>(limit) : 25;
  const jsonx::Value* oldest = args.Find("oldest_first");
  bool oldest_first = !oldest || jsonx::Truthy(*oldest);

  syncx::Lock lk(mu_);
  Mailbox& box = mail_[call.agent];  // map nodes stay put, so the reference outlives other inserts
  if (box.unread.empty()) {
    // The wait ends when wakes moves away from this value, when the platform stops or when the
    // time is up. Comparing the counter lets unrelated notifications on cv_ pass without ending
    // the hold.
    const std::uint64_t seen = box.wakes;
    auto until =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait));
    // Counts the calls now being held for this agent. Both changes are announced, so another
    // thread waiting on cv_ can see a hold begin and end.
    ++box.held;
    cv_.NotifyAll();
    while (!stopping_ && box.wakes == seen && cv_.WaitUntil(lk, until)) {
    }
    --box.held;
    cv_.NotifyAll();
  }
  // Checked after the wait, so a call held during shutdown ends in a closed connection and not in
  // an empty message list.
  if (stopping_) return ToolReply::Http(HttpReply::Fault(HttpFault::Close));
  // Works on a copy of the list: nothing is taken out of unread here, so a later call can return
  // the same messages.
  std::vector<jsonx::Object> picked = box.unread;
  // Reversing comes before the cut, so the limit keeps the right end: of m1, m2, m3 with limit 2,
  // oldest first gives m1, m2 and the other order gives m3, m2.
  if (!oldest_first) std::reverse(picked.begin(), picked.end());
  if (picked.size() > max) picked.resize(max);
  lk.Unlock();

  jsonx::List messages;
  for (const jsonx::Object& m : picked) messages.push_back(m.Clone());
  return ToolReply::Ok(object_of({{"messages", messages}}));
}

}  // namespace brannox::testkit
