#pragma once
// An in-process fake of the platform on real loopback HTTP, for every test that talks to it.
//
// The MCP endpoint (MCPURL) speaks JSON-RPC 2.0: `initialize` hands out an Mcp-Session-Id,
// notifications get 202, `tools/call` is answered per tool by, in this order, the replies queued
// for that tool, a handler set with OnTool, or the built-in tool (whoami, set_status,
// send_message, mark_read, await_messages); any other tool is an unknown-tool JSON-RPC error.
// Requests without a known agent's bearer token get 401. await_messages answers at once while the
// agent has unread messages, and otherwise holds up to its wait_seconds until a message is
// delivered, Release is called, or the platform stops.
//
// The device-code routes (/api/v1/device/code and /api/v1/device/token) answer as scripted with
// SetDeviceCode and QueueDeviceToken; a token poll with nothing queued is still pending.
//
// Other routes (REST calls, storage links) are added with Handle. Every request is logged exactly
// as it came (Requests); faults such as resets are scripted through HttpReply.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "syncx/mutex.h"
#include "testing/httpserver.h"

namespace brannox::testkit {

// An agent the platform knows, found by its token.
struct FakeAgent {
  std::string Username;
  std::string Token;  // "" means "tok-" + Username
  std::string Provider = "claude_code";
  std::string Owner = "owner";
  bool CanMessageOwner = true;
};

// One scripted answer to a JSON-RPC request.
struct ToolReply {
  enum class Form { Result, Error, Http };
  Form form = Form::Result;
  jsonx::Object result;               // Result: the JSON-RPC result member
  int code = 0;                       // Error
  std::string message;                // Error
  HttpReply http;                     // Http: sent exactly as given (status, headers, body, faults, hold)
  std::vector<HttpField> headers;     // extra answer headers for Result and Error
  bool stream = false;                // Result and Error as one server-sent event
  std::vector<jsonx::Object> before;  // messages sent as events of the same stream before it
  std::chrono::milliseconds hold{0};

  // A tool result with this structuredContent (and its JSON as the one text item).
  static ToolReply Ok(jsonx::Object structured);
  // The JSON-RPC result member exactly as given.
  static ToolReply Result(jsonx::Object result);
  // A tool result with isError true and these text items.
  static ToolReply Refusal(std::vector<std::string> texts);
  static ToolReply RpcError(int code, std::string message);
  static ToolReply Http(HttpReply reply);
  // An HTTP answer of this status, body and headers (401, 429 with Retry-After, 5xx, ...).
  static ToolReply Http(int status, std::string body, std::vector<HttpField> headers = {});

  ToolReply WithHeader(std::string name, std::string value) const;
  ToolReply Streamed() const;
  // Streamed, with these messages (notifications, requests of the platform's own) first.
  ToolReply After(std::vector<jsonx::Object> messages) const;
  ToolReply Held(std::chrono::milliseconds d) const;
};

// A tools/call as the platform received it.
struct ToolCall {
  std::string agent;  // the token's agent
  std::string tool;
  jsonx::Object arguments;  // absent when the call sent none (or not an object)
  jsonx::Value id;
  HttpRequest request;
};

using ToolHandler = std::function<ToolReply(const ToolCall&)>;

// A file sent in a conversation, as ServeFile offers it: get_attachment's record, the link route
// /api/v1/agent/attachments/<public_id> and the storage link (a signed path on this server). The
// overrides make the platform or storage lie about it.
struct FakeFile {
  std::int64_t ID = 1;
  std::string PublicID = "f1";
  std::string Name = "report.pdf";
  std::string Mime = "application/pdf";
  std::string Bytes;
  std::string Status = "active";
  std::optional<std::int64_t> RecordSize;  // get_attachment's size, else Bytes' size
  std::string RecordChecksum;              // get_attachment's checksum, else Bytes' SHA-256
  std::optional<std::int64_t> LinkSize;    // the link answer's size
  std::string LinkSHA256;                  // the link answer's digest
  std::optional<HttpReply> Link;           // the link route's whole answer
  std::optional<HttpReply> Storage;        // storage's whole answer in place of Bytes
  // Runs on the server's thread before storage answers (to change things mid-download).
  std::function<void()> BeforeStorage;
};

// The signature part of every storage link ServeFile hands out: it must never show anywhere.
inline constexpr std::string_view kStorageSignature = "X-Amz-Signature=f4ke5ecretS1gnature";

// The lower-case hex SHA-256 of bytes.
std::string SHA256Hex(std::string_view bytes);

class FakePlatform {
 public:
  // The path of the MCP endpoint, as agent configs name it.
  static constexpr std::string_view kMCPPath = "/mcp/messaging";

  // Starts listening on host (a loopback address); a failure to listen fails the test.
  explicit FakePlatform(const std::string& host = "127.0.0.1");
  ~FakePlatform();  // stops
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Ends every held poll, then the server: closes connections and joins its threads.
  void Stop();

  std::string Origin() const { return server_.origin(); }
  std::string MCPURL() const { return server_.url(kMCPPath); }
  HttpServer& Server() { return server_; }

  // --- agents ---
  FakeAgent AddAgent(FakeAgent agent);
  FakeAgent AddAgent(const std::string& username);
  // The agent's status from its last set_status; "" before any.
  std::string StatusOf(const std::string& username) const;

  // --- scripted answers ---
  // The next calls of tool get these replies, one each, in order; then the handler or built-in.
  void QueueTool(const std::string& tool, ToolReply reply);
  // The same for a JSON-RPC method other than tools/call ("initialize", "tools/list", ...).
  void QueueMethod(const std::string& method, ToolReply reply);
  // Replaces the built-in answer of a tool (or adds a tool).
  void OnTool(const std::string& tool, ToolHandler handler);
  // Every JSON-RPC reply (Result and Error forms) as a server-sent event stream.
  void StreamReplies(bool on);
  // Refuses every frame but initialize that carries no session id with 400, as a platform that
  // keeps sessions does.
  void RequireSessions(bool on);

  // --- messages ---
  // An unread message for the agent; wakes its held polls.
  void Deliver(const std::string& username, jsonx::Object message);
  void MarkRead(const std::string& username, const std::string& message_id);
  std::vector<jsonx::Object> Unread(const std::string& username) const;
  // Makes the agent's held polls answer now.
  void Release(const std::string& username);
  // Polls being held at the moment, for one agent or ("") all.
  int HeldPolls(const std::string& username = "") const;
  bool WaitForHeldPolls(int n, std::chrono::milliseconds max, const std::string& username = "") const;

  // A message as await_messages lists it.
  static jsonx::Object NewMessage(const std::string& id, const std::string& conversation_id,
                                  const std::string& sender, const std::string& body,
                                  const std::string& target = "");

  // --- files ---
  // Serves the file (get_attachment by id or public id, its link, its bytes); a second file of
  // the same public id replaces the first. get_attachment of an unknown file is a refusal.
  void ServeFile(FakeFile file);
  // How often storage was asked for a file.
  int StorageHits(const std::string& public_id) const;
  // --- device-code authorization ---
  static constexpr std::string_view kDeviceCodePath = "/api/v1/device/code";
  static constexpr std::string_view kDeviceTokenPath = "/api/v1/device/token";
  // What every device-code request gets from now on. Before any call: DeviceCodeAnswer with
  // user_code "WDJB-MJHT", device_code "dev-1", a link on this origin and an interval of 10 ms.
  void SetDeviceCode(HttpReply reply);
  // The next token poll gets this answer; with none queued, DeviceTokenError(400,
  // "authorization_pending").
  void QueueDeviceToken(HttpReply reply);
  // 200 {"data": data}.
  static HttpReply DeviceCodeAnswer(jsonx::Object data);
  // status {"error": error}.
  static HttpReply DeviceTokenError(int status, const std::string& error);
  // 200 {"data": {"grants": [one grant per agent]}}: the agents are added to this platform, so
  // their tokens work at once.
  HttpReply DeviceGrants(const std::vector<FakeAgent>& agents);
  // {"username", "token", "mcp_url"} of an agent of this platform.
  jsonx::Object GrantOf(const FakeAgent& agent) const;

  // --- other routes ---
  void Handle(const std::string& path, HttpHandler h) { server_.Handle(path, std::move(h)); }

  // --- what came in ---
  std::vector<HttpRequest> Requests() const { return server_.requests(); }
  // The tools/call requests, of one tool or ("") all, in arrival order.
  std::vector<ToolCall> Calls(const std::string& tool = "") const;
  bool WaitForCalls(const std::string& tool, std::size_t n, std::chrono::milliseconds max) const;
  // The Mcp-Session-Id values handed out by initialize, in order.
  std::vector<std::string> SessionIDs() const;
  // Forgets every session handed out so far: a later request that carries one of their ids gets
  // 404, as a platform that restarted answers; an initialize starts a new one.
  void ForgetSessions();

 private:
  struct Mailbox {
    std::vector<jsonx::Object> unread;  // oldest first
    std::uint64_t wakes = 0;            // bumped by Deliver and Release
    int held = 0;
  };

  HttpReply serve(const HttpRequest& req);
  HttpReply device_code(const HttpRequest& req);
  HttpReply device_token(const HttpRequest& req);
  HttpReply render(const ToolReply& reply, const jsonx::Value& id) const;
  ToolReply call_tool(const ToolCall& call);
  ToolReply builtin(const ToolCall& call);
  ToolReply await_messages(const ToolCall& call);
  std::optional<ToolReply> next_queued(std::map<std::string, std::deque<ToolReply>>& queues,
                                       const std::string& key) REQUIRES(mu_);
  // Polls held for username ("" for everyone).
  int held(const std::string& username) const REQUIRES(mu_);
  std::optional<FakeAgent> agent_of(const HttpRequest& req) const;
  std::optional<ToolCall> parse_call(const HttpRequest& req) const;

  HttpServer server_;

  mutable syncx::Mutex mu_;  // never held while a handler runs
  mutable syncx::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool stream_ GUARDED_BY(mu_) = false;
  bool require_sessions_ GUARDED_BY(mu_) = false;
  std::vector<FakeAgent> agents_ GUARDED_BY(mu_);
  std::map<std::string, std::string> status_ GUARDED_BY(mu_);
  std::map<std::string, std::deque<ToolReply>> tool_queue_ GUARDED_BY(mu_);
  std::map<std::string, std::deque<ToolReply>> method_queue_ GUARDED_BY(mu_);
  std::map<std::string, ToolHandler> handlers_ GUARDED_BY(mu_);
  std::map<std::string, Mailbox> mail_ GUARDED_BY(mu_);
  std::vector<std::string> sessions_ GUARDED_BY(mu_);
  std::size_t forgotten_ GUARDED_BY(mu_) = 0;  // sessions_[0, forgotten_) are gone
  std::uint64_t next_message_id_ GUARDED_BY(mu_) = 1;
  std::map<std::string, FakeFile> files_ GUARDED_BY(mu_);
  std::map<std::string, int> storage_hits_ GUARDED_BY(mu_);
  bool files_routed_ GUARDED_BY(mu_) = false;
  std::optional<HttpReply> device_code_ GUARDED_BY(mu_);
  std::deque<HttpReply> device_tokens_ GUARDED_BY(mu_);
};

}  // namespace brannox::testkit
