// Forward: one frame of the tool bridge posted to the platform, and the tool's reply made of the
// answer, read only as far as the caller's room allows.

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "jsrt/jsrt.h"
#include "mcpclient/internal.h"

namespace brannox::mcpclient {

namespace {

std::string joined(const netx::Headers& h, std::string_view name) {
  std::string out;
  for (const std::string& v : h.Values(name)) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// A frame's text as the request's body, read by the transport where it lies: a line of 16 MiB
// is sent without a copy of it per send.
class textBody : public netx::BodySource {
 public:
  explicit textBody(std::string text) : text_(std::move(text)) {}
  std::int64_t Size() const override { return static_cast<std::int64_t>(text_.size()); }
  Result<std::size_t> ReadAt(std::int64_t offset, char* buf, std::size_t n) const override {
    return text_.copy(buf, n, static_cast<std::size_t>(offset));
  }

 private:
  std::string text_;
};

// The caller's room, asked with the frame's deadline paused: a wait for the bridge's own room is
// not the platform's time.
class pausedRoom : public AnswerRoom {
 public:
  pausedRoom(AnswerRoom& room, ctx::PausingDeadline& d) : room_(room), d_(d) {}
  bool Text(const ctx::Ctx& c, std::size_t n) override {
    ctx::Paused p(&d_);
    return room_.Text(c, n);
  }
  void TextFreed(std::size_t n) override { room_.TextFreed(n); }
  bool Decode(const ctx::Ctx& c, std::string_view text) override {
    ctx::Paused p(&d_);
    return room_.Decode(c, text);
  }
  void DecodedFreed(std::string_view text) override { room_.DecodedFreed(text); }
  bool TextNow(std::size_t n) override { return room_.TextNow(n); }
  bool Spill(std::size_t n) override { return room_.Spill(n); }
  void SpillFreed(std::size_t n) override { room_.SpillFreed(n); }
  std::string SpillFolder() const override { return room_.SpillFolder(); }

 private:
  AnswerRoom& room_;
  ctx::PausingDeadline& d_;
};

}  // namespace

// One forwarded frame, step by step: address it, send it (once more after the platform forgot
// its session), read the answer whole or as an event stream, and judge it.
class forwarding {
 public:
  forwarding(Client& client, const ctx::Ctx& c, const Identity& id, const jsonx::Object& given,
             const Relay& relay, ForwardOptions options)
      : cl_(client),
        id_(id),
        relay_(relay),
        options_(std::move(options)),
        frame_(client.stamp(given, id)),
        // The tool's answer to a request of the platform has an id too, and wants no reply either.
        request_(isRequest(frame_) && frame_.Has("method")),
        limit_(client.timeout_for_(frame_)),
        deadline_(c, limit_),
        fc_(deadline_.Get()) {
    std::tie(reading_, stop_reading_) = ctx::WithCancel(fc_);
    release_reading_.cancel = stop_reading_;
    if (options_.Room) {
      paused_room_.emplace(*options_.Room, deadline_);
      options_.Room = &*paused_room_;
    }
    // Time spent handing the platform's messages to the tool is the tool's, not the platform's.
    if (relay_.Message) {
      message_ = [this](const jsonx::Object& m) {
        ctx::Paused p(&deadline_);
        relay_.Message(m);
      };
    }
    if (relay_.Line) {
      line_ = [this](std::string l) {
        ctx::Paused p(&deadline_);
        relay_.Line(std::move(l));
      };
    }
  }

  std::optional<jsonx::Object> run() {
    Result<std::string> body = std::move(options_.Body);
    if (body->empty()) body = jsonx::Encode(frame_, "");
    if (!body.ok()) return fail(fmt::format("could not encode the request ({})", body.error().Text()));
    auto req = netx::NewRequest("POST", id_.MCPURL);
    if (!req.ok()) return fail(unreachableText(id_, "invalid URL"));
    req->Stream = std::make_shared<textBody>(std::move(*body));
    address(*req);

    auto resp = send(*req);
    if (!resp.ok()) return unreachable(resp.error());
    if (resp->Status != 404 || sent_.empty() || !relay_.Forgotten) return answer(*resp, std::nullopt);

    // The platform forgot the session this frame carried. Once a new one is open the frame goes
    // once more; a second 404 is the tool's answer.
    auto first = read_whole(*resp);
    if (!relay_.Forgotten(fc_, sent_)) return answer(*resp, std::move(first));
    if (std::string sid = cl_.SessionID(); sid.empty()) {
      req->Header.Del("Mcp-Session-Id");
    } else {
      req->Header.Set("Mcp-Session-Id", sid);
    }
    auto again = send(*req);
    if (!again.ok()) return unreachable(again.error());
    return answer(*again, std::nullopt);
  }

 private:
  // The headers: the agent's token, what the bridge accepts, and the platform session.
  void address(netx::Request& req) {
    req.Header.Set("Authorization", "Bearer " + id_.Token);
    req.Header.Set("Content-Type", "application/json");
    req.Header.Set("Accept", "application/json, text/event-stream");
    // An initialize starts a new platform session: the stored id may be one the platform forgot,
    // and sending it would get the fresh start refused too.
    const jsonx::Value* method = frame_.Find("method");
    starts_session_ = request_ && method && method->AsString() && *method->AsString() == "initialize";
    sent_ = starts_session_ ? std::string() : cl_.SessionID();
    if (!sent_.empty()) req.Header.Set("Mcp-Session-Id", sent_);
  }

  Result<netx::Response> send(netx::Request& req) {
    const bool safe = safeToRepeat(frame_);
    return cl_.doToolRequest(reading_, req, safe, [safe] { return safe; });
  }

  // The answer read whole (or the body read already) or as an event stream, made the tool's reply.
  std::optional<jsonx::Object> answer(netx::Response& r, std::optional<Result<std::string>> read) {
    const std::string type = joined(r.Header, "Content-Type");
    if (!read && request_ && r.Status >= 200 && r.Status <= 299 &&
        type.find("text/event-stream") != std::string::npos) {
      return stream(r);
    }
    Result<std::string> bytes = read ? std::move(*read) : read_whole(r);
    if (disk_failure_) return fail(on_disk_failed(disk_failure_));
    if (waited_out_) return no_room(r.Status);
    if (!bytes.ok()) {
      if (fault::KindOf(bytes.error()) == fault::KindProtocolError) return fail(larger(r.Status));
      return unreachable(bytes.error());
    }
    if (!request_) return std::nullopt;
    std::string text = bodyText(std::move(*bytes));
    if (options_.Text)
      return judged(
          relayedAnswer(r.Status, type, std::move(text), id_, *frame_.Find("id"), line(), relay_.Log));
    if (options_.Room && !options_.Room->Decode(fc_, text)) return no_room(r.Status);
    return judged(forwardAnswer(r.Status, type, text, id_, *frame_.Find("id"), message_, relay_.Log));
  }

  // Where the messages before a reply relayed as text go.
  std::function<void(std::string)> line() const {
    if (line_) return line_;
    return [](std::string) {};
  }

  // The body within the answer limit and the caller's room; whatever the status, an answer read
  // whole hands on its session id.
  Result<std::string> read_whole(netx::Response& r) {
    if (!options_.Room || options_.Room->SpillFolder().empty()) {
      auto bytes = cl_.net_.ReadBody(r, kAnswerLimit, [this](std::size_t n) { return take(n); });
      r.Close();  // the connection serves the next frames
      if (bytes.ok()) keep_session(r.Header);
      return bytes;
    }
    // What memory cannot hold now waits on disk: the platform is read at its own pace.
    spooledText text(*options_.Room);
    auto size = cl_.net_.ReadBodyTo(r, kAnswerLimit, [&](std::string_view b) { return text.add(fc_, b); });
    r.Close();
    // The text gave up: the disk failed, or the wait for room ended.
    auto gave_up = [&] {
      if (text.diskFailure()) {
        disk_failure_ = text.diskFailure();
      } else {
        waited_out_ = true;
      }
    };
    if (!size.ok() && fault::KindOf(size.error()) == fault::KindBusy) gave_up();
    if (!size.ok()) return size.error();
    keep_session(r.Header);
    std::string out;
    if (!text.whole(fc_, out)) {
      gave_up();
      return fault::Plain("no room to hold the answer");
    }
    return out;
  }

  // An event stream, read as it arrives: the messages before the reply go on to the tool and
  // give their room back. The stream is read ahead of them, so a message that waits for the tool
  // does not hold the platform's connection.
  std::optional<jsonx::Object> stream(netx::Response& r) {
    streamAnswer answer(*frame_.Find("id"), message_, relay_.Log, options_.Room, fc_);
    if (options_.Text) answer.asText(line());
    std::size_t held = 0;  // of the text taken, by the caller's count
    bool blank = true;     // nothing but white space came
    streamAhead ahead(cl_.readers_, r, options_.Room, reading_, stop_reading_);
    std::string chunk;
    streamAhead::end why;
    while ((why = ahead.next(fc_, chunk)) == streamAhead::end::more) {
      held += chunk.size();
      if (blank) blank = chunk.find_first_not_of(" \t\r\n") == std::string::npos;
      const bool more = answer.feed(chunk);
      if (options_.Room && held > answer.holding()) {
        options_.Room->TextFreed(held - answer.holding());
        held = answer.holding();
      }
      if (!more) break;
    }
    ahead.stop();
    r.Close();
    switch (why) {
      case streamAhead::end::too_large:
        return fail(larger(r.Status));
      case streamAhead::end::disk:
        return fail(on_disk_failed(ahead.failure()));
      case streamAhead::end::no_room:
        return no_room(r.Status);
      default:
        break;
    }
    if (answer.waitedOut()) return no_room(r.Status);
    if (why == streamAhead::end::failed) return unreachable(ahead.failure());
    keep_session(r.Header);
    if (blank) return fail(fmt::format("empty reply from {} (HTTP {})", id_.MCPURL, r.Status));
    return judged(answer.finish(r.Status, id_));
  }

  // "reply from <url> could not wait on disk while the tool reads (<op> <folder>: <cause>)"
  std::string on_disk_failed(const Err& why) const {
    return fmt::format("reply from {} could not wait on disk while the tool reads ({})", id_.MCPURL,
                       why.Text());
  }

  bool take(std::size_t n) {
    if (!options_.Room || options_.Room->Text(fc_, n)) return true;
    waited_out_ = true;
    return false;
  }

  void keep_session(const netx::Headers& h) {
    if (std::string sid = joined(h, "Mcp-Session-Id"); !sid.empty() || starts_session_) {
      syncx::Lock lock(cl_.mu_);
      cl_.mcp_sess_id_ = std::move(sid);
    }
  }

  std::optional<jsonx::Object> judged(Reply reply) {
    if (reply.frame) return reply.frame;
    if (!reply.text.empty() && options_.Text) {
      *options_.Text = std::move(reply.text);
      return std::nullopt;
    }
    return fail(reply.failure);
  }

  std::optional<jsonx::Object> fail(const std::string& text) {
    if (!request_) return std::nullopt;
    return ErrorFrame(*frame_.Find("id"), kForwardErrorCode, "brannox mcp: " + text);
  }

  // A failed send or read, or a wait for room that the caller's end cut short (the deadline is
  // paused while the bridge waits for its own room).
  std::optional<jsonx::Object> unreachable(const Err& err) {
    fault::Error e = cl_.net_.Classify(err);
    std::string reason = e.Token;
    // Our own deadline is named as such: the person learns how long the platform was given.
    if (deadline_.Passed()) {
      double secs = std::chrono::duration<double>(limit_).count();
      reason = fmt::format("no answer within {:.0f}s", jsrt::Round(secs));
    }
    return fail(unreachableText(id_, reason));
  }

  // The caller's room was not given: a wait for it that the caller's end cut short, or a room that
  // never waits (a list's further pages) and had none.
  std::optional<jsonx::Object> no_room(int status) {
    if (fc_->Done()) return unreachable(fc_->Error());
    return fail(fmt::format("reply from {} is larger than the memory left for answers (HTTP {})", id_.MCPURL,
                            status));
  }

  // "reply from <url> is larger than 16777216 bytes (HTTP <status>)"
  std::string larger(int status) const {
    return fmt::format("reply from {} is larger than {} bytes (HTTP {})", id_.MCPURL, kAnswerLimit, status);
  }

  Client& cl_;
  const Identity& id_;
  const Relay& relay_;
  ForwardOptions options_;
  jsonx::Object frame_;
  const bool request_;
  const Duration limit_;
  // Counts the platform's time only: sending, the retry and reading the answer.
  ctx::PausingDeadline deadline_;
  ctx::Ctx fc_;
  // What the answer is read under: an event stream read ahead is stopped by ending it.
  ctx::Ctx reading_;
  ctx::CancelFunc stop_reading_;
  Release release_reading_;
  std::optional<pausedRoom> paused_room_;
  std::function<void(const jsonx::Object&)> message_;
  std::function<void(std::string)> line_;
  bool starts_session_ = false;
  std::string sent_;         // the session id the frame carried
  bool waited_out_ = false;  // the caller's room was not given
  Err disk_failure_;         // what memory could not hold could not wait on disk either
};

std::optional<jsonx::Object> Client::Forward(const ctx::Ctx& c, const Identity& id,
                                             const jsonx::Object& frame, const Relay& relay,
                                             ForwardOptions options) {
  return forwarding(*this, c, id, frame, relay, std::move(options)).run();
}

}  // namespace brannox::mcpclient
