// The fake platform's lifecycle, agents, scripts, mailboxes and request log. The MCP endpoint
// itself is in fakeplatform/mcp.cpp.

#include "testing/fakeplatform.h"

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

namespace brannox::testkit {

// --- ToolReply ---

ToolReply ToolReply::Ok(jsonx::Object structured) {
  // An absent object becomes an empty one, so the text item and structuredContent both show {}.
  if (!structured) structured = jsonx::NewObject();
  jsonx::Object text = jsonx::NewObject();
  text.Set("type", "text");
  text.Set("text", jsonx::Encode(structured, "").value_or("{}"));
  jsonx::Object result = jsonx::NewObject();
  result.Set("content", jsonx::List{text});
  result.Set("structuredContent", structured);
  return Result(result);
}

ToolReply ToolReply::Result(jsonx::Object result) {
  ToolReply r;
  r.form = Form::Result;
  r.result = result ? result : jsonx::NewObject();
  return r;
}

ToolReply ToolReply::Refusal(std::vector<std::string> texts) {
  jsonx::List content;
  for (std::string& t : texts) {
    jsonx::Object item = jsonx::NewObject();
    item.Set("type", "text");
    item.Set("text", std::move(t));
    content.push_back(item);
  }
  jsonx::Object result = jsonx::NewObject();
  result.Set("content", content);
  // A refusal is still a successful JSON-RPC answer: it has Form::Result, and only isError marks
  // it, unlike RpcError.
  result.Set("isError", true);
  return Result(result);
}

ToolReply ToolReply::RpcError(int code, std::string message) {
  ToolReply r;
  r.form = Form::Error;
  r.code = code;
  r.message = std::move(message);
  return r;
}

ToolReply ToolReply::Http(HttpReply reply) {
  ToolReply r;
  r.form = Form::Http;
  r.http = std::move(reply);
  return r;
}

ToolReply ToolReply::Http(int status, std::string body, std::vector<HttpField> headers) {
  HttpReply r = HttpReply::Text(status, std::move(body));
  r.headers = std::move(headers);
  return Http(std::move(r));
}

ToolReply ToolReply::WithHeader(std::string name, std::string value) const {
  ToolReply r = *this;
  // An Http reply is sent from its own HttpReply, so the header has to go there; the other forms
  // keep theirs beside the result. The change is made on a copy, so one base reply can be reused
  // for several variants.
  if (r.form == Form::Http) {
    r.http.headers.push_back({std::move(name), std::move(value)});
  } else {
    r.headers.push_back({std::move(name), std::move(value)});
  }
  return r;
}

ToolReply ToolReply::Streamed() const {
  ToolReply r = *this;
  r.stream = true;
  return r;
}

ToolReply ToolReply::After(std::vector<jsonx::Object> messages) const {
  // Messages can only come before the answer on an event stream, so asking for them turns
  // streaming on.
  ToolReply r = Streamed();
  r.before = std::move(messages);
  return r;
}

ToolReply ToolReply::Held(std::chrono::milliseconds d) const {
  ToolReply r = *this;
  // The delay follows the same split as WithHeader: inside the HttpReply for the Http form, on the
  // reply itself otherwise.
  if (r.form == Form::Http) {
    r.http.hold = d;
  } else {
    r.hold = d;
  }
  return r;
}

// --- FakePlatform ---

FakePlatform::FakePlatform(const std::string& host) {
  // Routes are in place before Start, so the first request already finds them. The handlers
  // capture this, which is why the destructor stops the server while the other members still
  // exist.
  server_.Handle(std::string(kMCPPath), [this](const HttpRequest& req) { return serve(req); });
  server_.Handle(std::string(kDeviceCodePath), [this](const HttpRequest& req) { return device_code(req); });
  server_.Handle(std::string(kDeviceTokenPath), [this](const HttpRequest& req) { return device_token(req); });
  Status started = server_.Start(host);
  // ADD_FAILURE marks the test failed but does not leave the constructor, so the test body still
  // runs, without a listening server.
  if (!started.ok())
    ADD_FAILURE() << "fake platform: cannot listen on " << host << ": " << started.error().Text();
}

FakePlatform::~FakePlatform() {
  Stop();
}

void FakePlatform::Stop() {
  {
    // Setting the flag under mu_ means a thread that checks it under the lock cannot miss the
    // change between its check and its wait. The lock is released before the server joins its
    // threads, since those may need mu_ to finish.
    syncx::Lock lk(mu_);
    stopping_ = true;
  }
  // Held polls run on the server's connection threads, which the server joins.
  cv_.NotifyAll();
  server_.Stop();
}

FakeAgent FakePlatform::AddAgent(FakeAgent agent) {
  // An agent named alice without a token gets "tok-alice"; the returned copy carries it, so the
  // caller can authenticate with it.
  if (agent.Token.empty()) agent.Token = "tok-" + agent.Username;
  syncx::Lock lk(mu_);
  agents_.push_back(agent);
  return agent;
}

FakeAgent FakePlatform::AddAgent(const std::string& username) {
  FakeAgent a;
  a.Username = username;
  return AddAgent(std::move(a));
}

std::string FakePlatform::StatusOf(const std::string& username) const {
  syncx::Lock lk(mu_);
  auto it = status_.find(username);
  return it == status_.end() ? "" : it->second;
}

void FakePlatform::QueueTool(const std::string& tool, ToolReply reply) {
  syncx::Lock lk(mu_);
  tool_queue_[tool].push_back(std::move(reply));
}

void FakePlatform::QueueMethod(const std::string& method, ToolReply reply) {
  syncx::Lock lk(mu_);
  method_queue_[method].push_back(std::move(reply));
}

void FakePlatform::OnTool(const std::string& tool, ToolHandler handler) {
  syncx::Lock lk(mu_);
  handlers_[tool] = std::move(handler);
}

void FakePlatform::StreamReplies(bool on) {
  syncx::Lock lk(mu_);
  stream_ = on;
}

void FakePlatform::RequireSessions(bool on) {
  syncx::Lock lk(mu_);
  require_sessions_ = on;
}

std::optional<ToolReply> FakePlatform::next_queued(std::map<std::string, std::deque<ToolReply>>& queues,
                                                   const std::string& key) {
  auto it = queues.find(key);
  // A used-up queue stays in the map as an empty deque, so it must count as nothing queued, just
  // like a missing key.
  if (it == queues.end() || it->second.empty()) return std::nullopt;
  ToolReply r = std::move(it->second.front());
  it->second.pop_front();
  return r;
}

void FakePlatform::Deliver(const std::string& username, jsonx::Object message) {
  {
    syncx::Lock lk(mu_);
    Mailbox& box = mail_[username];
    box.unread.push_back(std::move(message));
    // The message and the count change under one lock, so whoever sees the new count also sees the
    // message.
    ++box.wakes;
  }
  cv_.NotifyAll();
}

void FakePlatform::MarkRead(const std::string& username, const std::string& message_id) {
  syncx::Lock lk(mu_);
  // Removes all messages with this id, duplicates included; an unknown id changes nothing. Held
  // polls are not woken, as there is nothing new to report.
  auto& unread = mail_[username].unread;
  unread.erase(std::remove_if(
                   unread.begin(), unread.end(),
                   [&](const jsonx::Object& m) { return jsonx::ToString(m.Get("id").first) == message_id; }),
               unread.end());
}

std::vector<jsonx::Object> FakePlatform::Unread(const std::string& username) const {
  syncx::Lock lk(mu_);
  auto it = mail_.find(username);
  return it == mail_.end() ? std::vector<jsonx::Object>() : it->second.unread;
}

void FakePlatform::Release(const std::string& username) {
  {
    syncx::Lock lk(mu_);
    // Bumps the count without adding a message, so a poll can be let go with an empty mailbox.
    ++mail_[username].wakes;
  }
  cv_.NotifyAll();
}

int FakePlatform::held(const std::string& username) const {
  int n = 0;
  for (const auto& [name, box] : mail_) {
    if (username.empty() || name == username) n += box.held;
  }
  return n;
}

int FakePlatform::HeldPolls(const std::string& username) const {
  syncx::Lock lk(mu_);
  return held(username);
}

bool FakePlatform::WaitForHeldPolls(int n, std::chrono::milliseconds max, const std::string& username) const {
  auto deadline = std::chrono::steady_clock::now() + max;
  syncx::Lock lk(mu_);
  while (held(username) < n) {
    // On timeout the count is checked once more, so a poll that became held right at the deadline
    // still counts.
    if (!cv_.WaitUntil(lk, deadline)) return held(username) >= n;
  }
  return true;
}

jsonx::Object FakePlatform::NewMessage(const std::string& id, const std::string& conversation_id,
                                       const std::string& sender, const std::string& body,
                                       const std::string& target) {
  jsonx::Object m = jsonx::NewObject();
  m.Set("id", id);
  m.Set("conversation_id", conversation_id);
  jsonx::Object from = jsonx::NewObject();
  from.Set("username", sender);
  m.Set("sender", from);
  m.Set("body", body);
  m.Set("message_type", "text");
  if (!target.empty()) {
    jsonx::Object to = jsonx::NewObject();
    to.Set("username", target);
    m.Set("target", to);
  }
  return m;
}

std::optional<FakeAgent> FakePlatform::agent_of(const HttpRequest& req) const {
  std::string auth = req.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme must match exactly, including case and the space. A shorter or missing header
  // compares unequal, so substr below starts within the string.
  if (auth.compare(0, kBearer.size(), kBearer) != 0) return std::nullopt;
  std::string token = auth.substr(kBearer.size());
  syncx::Lock lk(mu_);
  for (const FakeAgent& a : agents_) {
    if (a.Token == token) return a;
  }
  return std::nullopt;
}

std::optional<ToolCall> FakePlatform::parse_call(const HttpRequest& req) const {
  if (req.method != "POST" || req.path() != kMCPPath) return std::nullopt;
  auto doc = jsonx::DecodeObject(req.body);
  if (!doc.ok()) return std::nullopt;
  const jsonx::Object& frame = *doc;
  if (frame.String("method") != "tools/call") return std::nullopt;
  ToolCall call;
  jsonx::Object params = frame.ObjectAt("params");
  call.tool = params.String("name");
  call.arguments = params.ObjectAt("arguments");
  call.id = frame.Get("id").first;
  call.request = req;
  // A call with an unknown token is still returned, with agent left empty, so tests can also find
  // calls that were turned away.
  if (auto a = agent_of(req)) call.agent = a->Username;
  return call;
}

std::vector<ToolCall> FakePlatform::Calls(const std::string& tool) const {
  std::vector<ToolCall> out;
  // Calls are parsed anew from the server's request log, not recorded while answering. The agent
  // is therefore looked up now: one added after a request came in is still named for it.
  for (const HttpRequest& req : server_.requests()) {
    auto call = parse_call(req);
    if (call && (tool.empty() || call->tool == tool)) out.push_back(std::move(*call));
  }
  return out;
}

bool FakePlatform::WaitForCalls(const std::string& tool, std::size_t n, std::chrono::milliseconds max) const {
  auto deadline = std::chrono::steady_clock::now() + max;
  for (;;) {
    // The count is read before the scan so that no arrival is lost. If 3 requests are logged and a
    // 4th lands during the scan, the wait for 4 below is already met and the loop scans again.
    std::size_t seen = server_.count();
    if (Calls(tool).size() >= n) return true;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked only after a scan, so a limit of zero still looks once, and a call seen at the
    // deadline counts.
    if (left.count() <= 0) return false;
    server_.WaitForRequests(seen + 1, left);
  }
}

std::vector<std::string> FakePlatform::SessionIDs() const {
  syncx::Lock lk(mu_);
  return sessions_;
}

void FakePlatform::ForgetSessions() {
  syncx::Lock lk(mu_);
  // Moves the cut-off instead of clearing the list, so SessionIDs still shows old ids. With 2
  // sessions handed out, indexes 0 and 1 are gone and the next one, at index 2, is valid.
  forgotten_ = sessions_.size();
}

}  // namespace brannox::testkit
