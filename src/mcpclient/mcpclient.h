#pragma once
// The program's one client of the platform's MCP server: direct tool calls (CallTool) and the
// tool bridge's forwarded frames (Forward), both JSON-RPC 2.0 over HTTP POST with the agent's
// bearer token, through the shared netx client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "mcpclient/download.h"
#include "netx/client.h"
#include "session/session.h"
#include "syncx/mutex.h"
#include "syncx/threads.h"

namespace brannox::mcpclient {

using clock::Duration;

// The addressing and credentials of one agent for every platform call.
struct Identity {
  std::string MCPURL;      // the agent's MCP endpoint
  std::string Token;       // its bearer token
  std::string ConfigPath;  // its config file, named in messages
  std::string HostID;      // the machine's host id; may be empty
  std::string APIBase;     // the platform origin for REST calls; may be empty
};

// Answers of the MCP server are read up to this many bytes.
inline constexpr std::int64_t kAnswerLimit = 16777216;
// The time-out of a tool call given none.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
// The pause before the one repeat of a request whose connection was reset.
inline constexpr Duration kRetryPause = std::chrono::milliseconds(250);
// The code of every error frame that Forward makes.
inline constexpr int kForwardErrorCode = -32000;

// What tests replace; New fills in the program's own.
struct Seams {
  // The clock of the retry's pause; null means the system clock.
  clock::Clock* RetryClock = nullptr;
  // The deadline of a forwarded frame; empty means forwardTimeout.
  std::function<Duration(const jsonx::Object&)> TimeoutFor;
};

// What Forward hands its caller on the way, besides the reply; any may be empty.
struct Relay {
  // A notification or request of the platform that came in an event stream before the reply,
  // in order, as it arrives.
  std::function<void(const jsonx::Object& message)> Message;
  // The platform answered 404 to a frame that carried the session id sent: it forgot that
  // session. True when a new one is open now (by this call or by another meanwhile), and the
  // frame goes once more.
  std::function<bool(const ctx::Ctx& c, const std::string& sent)> Forgotten;
  // One diagnostic line: a reply to another id that was dropped.
  std::function<void(const std::string& text)> Log;
  // With ForwardOptions::Text, the messages before the reply as the lines of JSON text they came
  // as, in place of Message.
  std::function<void(std::string line)> Line;
};

// The memory a caller lets one answer hold, asked for as the answer is read and before any of it
// is decoded; what each ask costs is the caller's to decide. An ask waits until there is room
// and is false when the call's context ended first (or at once, for a room that never waits).
class AnswerRoom {
 public:
  virtual ~AnswerRoom() = default;
  // n more bytes of the answer's text are held.
  virtual bool Text(const ctx::Ctx& c, std::size_t n) = 0;
  // n bytes of its text are held no more: a message of an event stream went on to the tool.
  virtual void TextFreed(std::size_t n) = 0;
  // text, held already, is about to be decoded whole.
  virtual bool Decode(const ctx::Ctx& c, std::string_view text) = 0;
  // The decoding of text went on to the tool and is held no more.
  virtual void DecodedFreed(std::string_view text) = 0;
  // n more bytes of text held only when there is room at once: no wait.
  virtual bool TextNow(std::size_t) { return false; }
  // n more bytes of text that memory cannot hold now may wait on disk, in SpillFolder(): false
  // when the disk has no room either. No wait.
  virtual bool Spill(std::size_t) { return false; }
  // n bytes that waited on disk are gone from it.
  virtual void SpillFreed(std::size_t) {}
  // Where text waits on disk while the tool reads; empty: it waits in memory, or unread.
  virtual std::string SpillFolder() const { return {}; }
};

// What a caller of Forward adds for one frame.
struct ForwardOptions {
  // The frame's text as it came, sent in place of the frame's encoding: the frame passed along
  // then only says what it is (its id, method and params.name) and need not hold the rest.
  std::string Body;
  // What bounds the answer's memory besides the answer limit; none when null.
  AnswerRoom* Room = nullptr;
  // For a caller that only relays the reply: the platform's own reply is put here as one line of
  // JSON text, read for its id but never decoded, and Forward returns none for it (an error
  // frame is returned as ever).
  std::string* Text = nullptr;
};

class forwarding;

class Client {
 public:
  Client(netx::Client net, session::Session session, Seams seams = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls one platform tool and returns its result's structuredContent (an empty object when it
  // has none). args may be an absent Object (sent as {}); a timeout of 0 or less means 30 s.
  [[nodiscard]] Result<jsonx::Object> CallTool(const ctx::Ctx& c, const Identity& id, std::string_view tool,
                                               const jsonx::Object& args, Duration timeout) const;
  // The same with the arguments given as the compact JSON text of an object, for a caller that
  // writes them itself (the long-poll, every round).
  [[nodiscard]] Result<jsonx::Object> CallToolText(const ctx::Ctx& c, const Identity& id,
                                                   std::string_view tool, std::string_view args,
                                                   Duration timeout) const;

  // Posts one frame of the tool bridge and gives back the reply for the tool: the platform's own
  // JSON-RPC reply, else an error frame; nothing for a notification or for the tool's answer to
  // a request of the platform. Never fails otherwise.
  std::optional<jsonx::Object> Forward(const ctx::Ctx& c, const Identity& id, const jsonx::Object& frame,
                                       const Relay& relay = {}, ForwardOptions options = {});

  // Saves a file sent in one of the agent's conversations into writer, at most limit + 1 bytes,
  // from the storage link the platform gives; never follows a redirect. The Download holds what
  // was learnt also when an error comes with it.
  [[nodiscard]] std::pair<Download, Err> GetAttachment(const ctx::Ctx& c, const Identity& id,
                                                       std::string_view file_id, const Writer& writer,
                                                       std::int64_t limit) const;

  // Posts a media message (a multipart body of the caller's, read while it is sent) and gives
  // back the platform's status and answer unjudged; the status is 0 when no answer came.
  [[nodiscard]] std::tuple<int, std::string, Err> PostMedia(const ctx::Ctx& c, const Identity& id,
                                                            std::shared_ptr<const netx::BodySource> body,
                                                            std::string_view content_type) const;

  // The MCP session id learnt from the platform's answers; empty until one carried it.
  std::string SessionID() const;

  const netx::Client& net() const { return net_; }
  const session::Session& session() const { return session_; }

 private:
  friend class forwarding;

  // A copy of an await_messages call with the long-poll's session fields added where missing;
  // any other frame unchanged.
  jsonx::Object stamp(const jsonx::Object& frame, const Identity& id) const;
  // Sends req with the single repeat after a connection reset, when may_repeat and safe (asked
  // only then) say its frame may run twice. req is left as it was given.
  [[nodiscard]] Result<netx::Response> doToolRequest(const ctx::Ctx& c, netx::Request& req, bool may_repeat,
                                                     const std::function<bool()>& safe) const;
  // Posts a tools/call frame (body) and reads its answer; safe as for doToolRequest.
  [[nodiscard]] Result<jsonx::Object> callTool(const ctx::Ctx& c, const Identity& id, std::string_view tool,
                                               std::string body, const std::function<bool()>& safe,
                                               Duration timeout) const;

  netx::Client net_;
  session::Session session_;
  mutable syncx::Mutex mu_;  // never held across network I/O
  std::string mcp_sess_id_ GUARDED_BY(mu_);
  std::function<Duration(const jsonx::Object&)> timeout_for_;
  clock::Clock* retry_clock_;
  // The readers of event streams read ahead; last, so they are joined first.
  syncx::Threads readers_;
};

// A client over the netx client for this run's session, with the forwarding deadline rule and
// the system clock for its retry pause.
std::shared_ptr<Client> New(netx::Client net, session::Session session, Seams seams = {});

// Whether two JSON-RPC ids name the same request: strings by their text, numbers by their value
// (a peer writes 1.0 back as 1).
bool SameID(const jsonx::Value& a, const jsonx::Value& b);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}; a none id is null.
jsonx::Object ErrorFrame(const jsonx::Value& id, int code, std::string message);

// HTTP dates as answers carry them (Retry-After, Last-Modified): the first of the IMF-fixdate,
// RFC 850 and asctime forms that fits, as seconds since the epoch (any four-digit year).
std::optional<std::int64_t> ParseHTTPDate(std::string_view value);
// The IMF-fixdate form of a time in whole seconds, "Sun, 06 Nov 1994 08:49:37 GMT", whatever
// the locale.
std::string FormatHTTPDate(std::int64_t unix_seconds);

}  // namespace brannox::mcpclient
