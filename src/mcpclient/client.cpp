// The Client: tool calls and forwarded frames over the netx client, with the single repeat of a
// request whose connection was reset before any answer came.

#include <atomic>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "jsrt/jsrt.h"
#include "mcpclient/internal.h"
#include "strx/strx.h"

namespace brannox::mcpclient {

namespace {

using fault::Kind;

// Releases a derived context on every way out.
struct Release {
  ctx::CancelFunc cancel;
  ~Release() {
    if (cancel) cancel();
  }
};

// "reply from <url> is larger than 16777216 bytes (HTTP <status>)"
std::string larger(const Identity& id, int status) {
  return fmt::format("reply from {} is larger than {} bytes (HTTP {})", id.MCPURL, kAnswerLimit, status);
}

// How reading an event-stream answer went.
struct streamed {
  Err err;                 // the read failed
  bool too_large = false;  // more than the limit came before the reply
  bool blank = true;       // nothing but white space came
};

// Hands an event-stream body to its reader as it arrives, at most limit bytes, until the reader
// wants no more (its reply came) or the body ends.
streamed read_stream(netx::Response& r, streamAnswer& answer, std::int64_t limit,
                     const std::function<bool(std::size_t)>& room) {
  streamed out;
  char buf[16384];
  std::int64_t total = 0;
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    total += static_cast<std::int64_t>(*n);
    if (total > limit) {
      out.too_large = true;
      return out;
    }
    // The events not yet complete are held: each chunk needs room before it is kept.
    if (!room(*n)) return out;
    std::string_view chunk(buf, *n);
    if (out.blank) out.blank = chunk.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!answer.feed(chunk)) return out;
  }
}

std::string joined(const netx::Headers& h, std::string_view name) {
  std::string out;
  for (const std::string& v : h.Values(name)) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

}  // namespace

Client::Client(netx::Client net, session::Session session, Seams seams)
    : net_(std::move(net)),
      session_(std::move(session)),
      timeout_for_(seams.TimeoutFor ? std::move(seams.TimeoutFor) : forwardTimeout),
      retry_clock_(&clock::Or(seams.RetryClock)) {}

std::shared_ptr<Client> New(netx::Client net, session::Session session, Seams seams) {
  return std::make_shared<Client>(std::move(net), std::move(session), std::move(seams));
}

std::string Client::SessionID() const {
  syncx::Lock lock(mu_);
  return mcp_sess_id_;
}

jsonx::Object Client::stamp(const jsonx::Object& frame, const Identity& id) const {
  return stampFrame(frame, id.HostID, session_);
}

Result<netx::Response> Client::doToolRequest(const ctx::Ctx& c, netx::Request& req, bool may_repeat,
                                             const std::function<bool()>& safe) const {
  if (!may_repeat) return net_.HTTP.Do(c, req);
  // Set by the transport's thread when the first byte of an answer arrives. Do never changes
  // the request, so the one request is sent again if need be, without the flag.
  std::atomic<bool> first_byte{false};
  req.FirstByte = &first_byte;
  auto resp = net_.HTTP.Do(c, req);
  req.FirstByte = nullptr;
  if (resp.ok()) return resp;
  if (!shouldRetry(false, first_byte.load(), safe(), net_.Classify(resp.error()))) return resp;
  // A wait cut short by the context gives the context's error.
  if (Status slept = retry_clock_->Sleep(c, kRetryPause); !slept.ok()) return slept.error();
  if (c->Done()) return c->Error();
  // The body is in memory, so it goes again as it was; never a third send.
  return net_.HTTP.Do(c, req);
}

Result<jsonx::Object> Client::CallTool(const ctx::Ctx& c, const Identity& id, std::string_view tool,
                                       const jsonx::Object& args, Duration timeout) const {
  // The frame itself is built only when a failed send asks whether it may go again.
  auto body = toolRequestBody(tool, args);
  if (!body.ok())
    return fault::Make({.Kind = fault::KindInternal, .Op = fmt::format("encode {}", tool), .Target = id.MCPURL, .Err = body.error()});
  return callTool(
      c, id, tool, std::move(*body), [&] { return safeToRepeat(toolRequest(tool, args)); }, timeout);
}

Result<jsonx::Object> Client::CallToolText(const ctx::Ctx& c, const Identity& id, std::string_view tool,
                                           std::string_view args, Duration timeout) const {
  auto safe = [&] {
    auto decoded = jsonx::DecodeObject(args);
    return decoded.ok() && safeToRepeat(toolRequest(tool, *decoded));
  };
  return callTool(c, id, tool, toolRequestText(tool, args), safe, timeout);
}

Result<jsonx::Object> Client::callTool(const ctx::Ctx& c, const Identity& id, std::string_view tool,
                                       std::string body, const std::function<bool()>& safe,
                                       Duration timeout) const {
  auto [cc, cancel] = ctx::WithTimeout(c, timeout.count() > 0 ? timeout : kDefaultTimeout);
  Release release{cancel};

  auto req = netx::NewRequest("POST", id.MCPURL, std::move(body));
  if (!req.ok()) {
    return fault::New(fault::KindInvalid, "POST", id.MCPURL,
                      fmt::format("mcp_url {} is not a usable URL", strx::Quote(id.MCPURL)), req.error());
  }
  // A new request has no fields yet.
  req->Header.Reserve(3);
  req->Header.Add("Authorization", "Bearer " + id.Token);
  req->Header.Add("Content-Type", "application/json");
  req->Header.Add("Accept", "application/json");

  auto resp = doToolRequest(cc, *req, mayRepeat(tool), safe);
  if (!resp.ok()) {
    fault::Error e = net_.Classify(resp.error());
    e.Op = fmt::format("POST {}", tool);
    e.Target = id.MCPURL;
    return e;
  }
  auto bytes = net_.ReadBody(*resp, kAnswerLimit);
  resp->Close();
  if (!bytes.ok()) return bytes.error();
  return toolAnswer(tool, id.MCPURL, resp->Status, resp->Header.Get("Retry-After"),
                    bodyText(std::move(*bytes)), retry_clock_->Now());
}

std::optional<jsonx::Object> Client::Forward(const ctx::Ctx& c, const Identity& id, const jsonx::Object& given,
                                             const Relay& relay, ForwardOptions options) {
  jsonx::Object frame = stamp(given, id);
  // The tool's answer to a request of the platform has an id too, and wants no reply either.
  const bool request = isRequest(frame) && frame.Has("method");
  auto fail = [&](const std::string& text) -> std::optional<jsonx::Object> {
    if (!request) return std::nullopt;
    return ErrorFrame(*frame.Find("id"), kForwardErrorCode, "brannox mcp: " + text);
  };

  Result<std::string> body = std::move(options.Body);
  if (body->empty()) body = jsonx::Encode(frame, "");
  if (!body.ok()) return fail(fmt::format("could not encode the request ({})", body.error().Text()));

  const Duration limit = timeout_for_(frame);
  const ctx::TimePoint deadline = ctx::Steady::now() + limit;
  auto [fc, cancel] = ctx::WithDeadline(c, deadline);
  Release release{cancel};

  auto req = netx::NewRequest("POST", id.MCPURL, std::move(*body));
  if (!req.ok()) return fail(unreachableText(id, "invalid URL"));
  req->Header.Set("Authorization", "Bearer " + id.Token);
  req->Header.Set("Content-Type", "application/json");
  req->Header.Set("Accept", "application/json, text/event-stream");
  // An initialize starts a new platform session: the stored id may be one the platform forgot,
  // and sending it would get the fresh start refused too.
  const jsonx::Value* method = frame.Find("method");
  const bool starts_session = request && method && method->AsString() && *method->AsString() == "initialize";
  std::string sent = starts_session ? std::string() : SessionID();
  if (!sent.empty()) req->Header.Set("Mcp-Session-Id", sent);

  auto unreachable = [&](const Err& err) {
    fault::Error e = net_.Classify(err);
    std::string reason = e.Token;
    // Our own deadline is named as such: the person learns how long the platform was given.
    if (e.Kind == fault::KindTimeout && ctx::Steady::now() >= deadline) {
      double secs = std::chrono::duration<double>(limit).count();
      reason = fmt::format("no answer within {:.0f}s", jsrt::Round(secs));
    }
    return fail(unreachableText(id, reason));
  };
  // Whatever the status, an answer that was read whole hands on its session id.
  auto keep_session = [&](const netx::Headers& h) {
    if (std::string sid = joined(h, "Mcp-Session-Id"); !sid.empty() || starts_session) {
      syncx::Lock lock(mu_);
      mcp_sess_id_ = std::move(sid);
    }
  };
  // The answer's bytes and their decoding are held only while the caller's room allows.
  bool no_room = false;
  auto room = [&](std::size_t n) {
    if (!options.Room || options.Room(n)) return true;
    no_room = true;
    return false;
  };
  auto no_room_text = [&](int status) {
    return fmt::format("reply from {} is larger than the memory left for answers (HTTP {})", id.MCPURL, status);
  };
  auto read_body = [&](netx::Response& r) { return net_.ReadBody(r, kAnswerLimit, room); };
  // Reads the answer (or takes the body read already) and makes the tool's reply of it.
  auto finish = [&](netx::Response& r, std::optional<Result<std::string>> read) -> std::optional<jsonx::Object> {
    const std::string type = joined(r.Header, "Content-Type");
    if (!read && request && r.Status >= 200 && r.Status <= 299 &&
        type.find("text/event-stream") != std::string::npos) {
      streamAnswer answer(*frame.Find("id"), relay.Message, room);
      streamed got = read_stream(r, answer, kAnswerLimit, room);
      r.Close();
      if (no_room) return fail(no_room_text(r.Status));
      if (got.too_large) return fail(larger(id, r.Status));
      if (got.err) return unreachable(got.err);
      keep_session(r.Header);
      if (got.blank) return fail(fmt::format("empty reply from {} (HTTP {})", id.MCPURL, r.Status));
      Reply reply = answer.finish(r.Status, id);
      if (reply.frame) return reply.frame;
      return fail(reply.failure);
    }
    Result<std::string> bytes = read ? std::move(*read) : read_body(r);
    r.Close();
    if (no_room) return fail(no_room_text(r.Status));
    if (!bytes.ok()) {
      if (fault::KindOf(bytes.error()) == fault::KindProtocolError) return fail(larger(id, r.Status));
      return unreachable(bytes.error());
    }
    keep_session(r.Header);
    if (!request) return std::nullopt;
    const std::string text = bodyText(std::move(*bytes));
    // Its decoding, and the copy written to the tool later, must have room before it is decoded.
    if (!room(jsonx::DecodedSize(text) + text.size())) return fail(no_room_text(r.Status));
    Reply reply = forwardAnswer(r.Status, type, text, id, *frame.Find("id"));
    if (reply.frame) return reply.frame;
    return fail(reply.failure);
  };

  const bool safe = safeToRepeat(frame);
  auto resp = doToolRequest(fc, *req, safe, [safe] { return safe; });
  if (!resp.ok()) return unreachable(resp.error());
  if (resp->Status != 404 || sent.empty() || !relay.Forgotten) return finish(*resp, std::nullopt);

  // The platform forgot the session this frame carried. Once a new one is open the frame goes
  // once more; a second 404 is the tool's answer.
  auto first = read_body(*resp);
  resp->Close();  // the connection serves the new session's frames
  if (first.ok()) keep_session(resp->Header);
  if (!relay.Forgotten(fc, sent)) return finish(*resp, std::move(first));
  if (std::string sid = SessionID(); sid.empty()) {
    req->Header.Del("Mcp-Session-Id");
  } else {
    req->Header.Set("Mcp-Session-Id", sid);
  }
  auto again = doToolRequest(fc, *req, safe, [safe] { return safe; });
  if (!again.ok()) return unreachable(again.error());
  return finish(*again, std::nullopt);
}

}  // namespace brannox::mcpclient
