#pragma once
// The rules of mcpclient as pure functions of what was sent and what came back, so they are
// tested without a network; the Client only moves bytes between them and netx.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "fault/result.h"
#include "fsx/fsx.h"
#include "jsonx/jsonx.h"
#include "jsonx/keep.h"
#include "mcpclient/mcpclient.h"
#include "syncx/threads.h"

namespace brannox::mcpclient {

// The bytes of an answer as text: a leading byte-order mark dropped, each run of bytes that is
// not UTF-8 one U+FFFD.
std::string bodyText(std::string bytes);

// The texts of an isError result's text items, joined with spaces; "the platform refused the
// call" when there are none.
std::string resultText(const jsonx::Object& result);

// A Retry-After value as a delay from now: whole seconds, or an HTTP date; 0 otherwise.
Duration retryAfter(std::string_view value, clock::Time now);

// An HTTP date in the fixed form, the RFC 850 form or the asctime form, as seconds since the
// epoch (any four-digit year).
std::optional<std::int64_t> httpDateUnix(std::string_view value);

// {"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":tool,"arguments":args or {}}}.
jsonx::Object toolRequest(std::string_view tool, const jsonx::Object& args);
// Encode(toolRequest(tool, args), ""), written without building the frame.
Result<std::string> toolRequestBody(std::string_view tool, const jsonx::Object& args);
// The same frame around arguments that are already compact JSON text.
std::string toolRequestText(std::string_view tool, std::string_view args);

// What an answer of the MCP server means to CallTool: its result, or the error for it.
// retry_after_header is the answer's first Retry-After value; now is when it came.
Result<jsonx::Object> toolAnswer(std::string_view tool, std::string_view url, int status,
                                 std::string_view retry_after_header, std::string_view text, clock::Time now);

// Whether the tool call in frame may run twice on the platform without harm.
bool safeToRepeat(const jsonx::Object& frame);
// False when no call of this tool may run twice, whatever its arguments.
bool mayRepeat(std::string_view tool);

// Whether a failed send is sent once more: no answer and no answer byte, a repeatable call, and
// a plain connection reset (a reset at the proxy carries the proxy note and is not one).
bool shouldRetry(bool got_response, bool first_byte, bool safe, const fault::Error& classified);

// A frame with a non-null id is a request; anything else is a notification.
bool isRequest(const jsonx::Object& frame);

// The deadline of a forwarded frame: 30 s, or for await_messages its wait_seconds (at most 25)
// plus 15 s, 40 s when that is not a number of 0 or more.
Duration forwardTimeout(const jsonx::Object& frame);

// The stamp of an await_messages call, for a host id and the session's ordered fields.
jsonx::Object stampFrame(const jsonx::Object& frame, const std::string& host_id, const session::Session& s);

// The platform's own words in an error answer: its message, else error.message, else (not JSON)
// the start of the text.
std::string errorDetail(std::string_view text);

// What Forward makes of an answer: the platform's reply, or the failure text for the tool.
// Only for requests; a notification gets nothing whatever comes back.
struct Reply {
  std::optional<jsonx::Object> frame;
  std::string failure;
  std::string text;  // the reply as one line, for a caller that relays it as text
};

// What a message of the platform is read for when it is relayed as text.
inline constexpr jsonx::Keep kMessageShell[] = {{"jsonrpc"}, {"id"}, {"method"}};

// A JSON text as one line: white space around it dropped, and its line breaks, which stand only
// between tokens, made spaces.
std::string asLine(std::string text);
// For the whole answer to the request whose id is request_id. The platform's own messages go to
// pass: those of an event stream that come before the reply, and a plain body that is one, whose
// request then gets the failure a stream of messages alone gets. A reply to another id is
// dropped with a line to log and the failure naming the id that came.
Reply forwardAnswer(int status, std::string_view content_type, std::string_view text, const Identity& id,
                    const jsonx::Value& request_id,
                    const std::function<void(const jsonx::Object&)>& pass = {},
                    const std::function<void(const std::string&)>& log = {});

// forwardAnswer for a caller that relays the reply: the reply is read for its shell only and
// comes back in Reply::text; the platform's own messages go to line as text.
Reply relayedAnswer(int status, std::string_view content_type, std::string text, const Identity& id,
                    const jsonx::Value& request_id, const std::function<void(std::string)>& line,
                    const std::function<void(const std::string&)>& log);

// "reply from <url> is not JSON-RPC (HTTP <status>)": no reply to the request came, only other
// text or the platform's own messages.
std::string notJSONRPC(const Identity& id, int status);
// The failure for a reply that answers another id, and the line logged when it is dropped.
std::string strayFailure(const Identity& id, const jsonx::Value& came, int status);
std::string strayLine(const Identity& id, const jsonx::Value& came, const jsonx::Value& want);

// The events of an event stream as its bytes arrive. Each event's data lines, trimmed of
// ECMAScript white space and joined without a separator, are one message's text; an event
// without data is skipped.
class eventStream {
 public:
  // Takes a message's text; false when no more are wanted.
  using DataFunc = std::function<bool(std::string data)>;
  // False once f wanted no more.
  bool feed(std::string_view bytes, const DataFunc& f);
  // The end of the bytes: a last line or event without its end still counts.
  bool finish(const DataFunc& f);
  // The bytes held for the line and the event not complete yet.
  std::size_t holding() const { return partial_.size() + data_.size(); }

 private:
  bool line(std::string_view l, const DataFunc& f);
  bool dispatch(const DataFunc& f);

  std::string partial_;  // the line not ended yet
  std::string data_;     // the event's data so far
  bool first_ = true;    // a byte-order mark may open the stream
};

// An event-stream answer to a request, read as it arrives: the platform's notifications and
// requests go to pass in order, and the message with the request's id is the reply; an answer
// to another id is logged and dropped.
class streamAnswer {
 public:
  // room, when given, is asked under c before a message is decoded, and what the decoding held
  // is given back once the message went on.
  streamAnswer(jsonx::Value id, std::function<void(const jsonx::Object&)> pass,
               std::function<void(const std::string&)> log = {}, AnswerRoom* room = nullptr,
               ctx::Ctx c = nullptr);
  // False once the reply came or the stream cannot give one: no more bytes are wanted.
  bool feed(std::string_view bytes);
  // The reply, or the failure text for it.
  Reply finish(int status, const Identity& id);
  // The bytes of text held for events not complete yet.
  std::size_t holding() const { return events_.holding() + text_.size(); }
  // A wait for room ended with the context.
  bool waitedOut() const { return failure_ == failure::no_room; }
  // Keeps the reply as its text and hands the messages before it to line as text: none of them
  // is decoded.
  void asText(std::function<void(std::string)> line) { line_ = std::move(line); }

 private:
  enum class failure { none, unreadable, not_jsonrpc, no_room };
  bool message(std::string data);
  // A message of a stream relayed as text.
  bool relayed(std::string text);

  jsonx::Value id_;
  std::function<void(const jsonx::Object&)> pass_;
  std::function<void(const std::string&)> log_;
  AnswerRoom* room_;
  ctx::Ctx c_;
  eventStream events_;
  std::function<void(std::string)> line_;
  jsonx::Object answer_;
  std::string text_;  // the reply, kept as text
  bool answered_ = false;
  std::vector<jsonx::Value> strays_;  // the ids of answers to other ids, in order
  failure failure_ = failure::none;
  bool done_ = false;
};

// A private file in folder (made, mode 0700, when missing) that no other process can open and
// that is gone once closed, however the program ends: unnamed, or unlinked as soon as made.
Result<fsx::File> spillFile(const std::string& folder);

// An answer's text as it is read: in memory while the room holds it at once, else in a spill
// file while the disk has room, else in memory once the room's wait gives it.
class spooledText {
 public:
  explicit spooledText(AnswerRoom& room) : room_(room) {}
  ~spooledText();
  spooledText(const spooledText&) = delete;
  spooledText& operator=(const spooledText&) = delete;

  // False when the room's wait ended with c, or the disk failed (diskFailure).
  bool add(const ctx::Ctx& c, std::string_view bytes);
  // The whole text in memory, once the room holds what waited on disk, which is given back.
  // False as for add.
  bool whole(const ctx::Ctx& c, std::string& out);
  // Why the text could not wait on disk: "<op> <folder>: <cause>".
  const Err& diskFailure() const { return disk_failure_; }

 private:
  bool to_disk(std::string_view bytes);

  struct segment {
    bool disk;
    std::size_t n;
  };
  AnswerRoom& room_;
  std::string memory_;
  fsx::File file_;
  std::size_t disk_ = 0;  // bytes in file_
  std::vector<segment> segments_;
  Err disk_failure_;
};

// An event stream read ahead of the messages made of it, on a thread of its own, so the platform
// is read at its own pace while the messages wait for the tool. What was read waits in memory
// while the room has it at once, else on disk once anything is there or memory is short, within
// the disk's bound; past that bound reading waits until the taker has taken everything read ahead
// and waits for more, and then for room. Without a thread of its own, the taker reads when
// nothing waits.
class streamAhead {
 public:
  enum class end { more, body, failed, too_large, no_room, disk };
  // r is read under reading, the context it was asked under, which stop ends (a read waiting for
  // the platform ends with it); the reader's waits for room end with it too. room may be null:
  // then nothing is counted, and with nothing to bound a read-ahead the taker reads itself.
  streamAhead(syncx::Threads& threads, netx::Response& r, AnswerRoom* room, ctx::Ctx reading,
              ctx::CancelFunc stop);
  ~streamAhead();  // stop, and what was not taken gives its room back
  streamAhead(const streamAhead&) = delete;
  streamAhead& operator=(const streamAhead&) = delete;

  // The next bytes in the order read, into out (replacing what it held): more, or why nothing
  // more comes. What waited on disk takes its room under c again first (no_room when c ended
  // first), as does a read-ahead piece. A wait for the reading that c ends is failed.
  end next(const ctx::Ctx& c, std::string& out) EXCLUDES(mu_);
  // Why the reading failed, or "<op> <folder>: <cause>" of the disk.
  Err failure() const EXCLUDES(mu_);
  // Ends the reading and waits until it is over; r is the caller's again.
  void stop() EXCLUDES(mu_);

 private:
  struct piece {
    bool disk;
    std::string bytes;  // in memory
    std::size_t n = 0;  // on disk
  };
  // One read of r into the pieces; false once the reading is over.
  bool pump() EXCLUDES(mu_);
  bool add(std::string_view bytes) EXCLUDES(mu_);
  Err to_disk(std::string_view bytes) REQUIRES(mu_);
  // The reading is over: the first why is kept.
  bool over(end why, Err failure = nullptr) REQUIRES(mu_);
  // The taker's own wait or disk failed.
  end gave_up(end why, Err failure = nullptr) REQUIRES(mu_);

  netx::Response& r_;
  AnswerRoom* const room_;
  const ctx::Ctx reading_ctx_;
  const ctx::CancelFunc stop_;
  std::int64_t total_ = 0;  // the reader's alone
  mutable syncx::Mutex mu_;
  syncx::CondVar cv_;
  std::deque<piece> pieces_ GUARDED_BY(mu_);
  std::size_t disk_ GUARDED_BY(mu_) = 0;  // bytes waiting on disk
  fsx::File file_ GUARDED_BY(mu_);
  off_t read_at_ GUARDED_BY(mu_) = 0;
  end ended_ GUARDED_BY(mu_) = end::more;  // more while the reading goes on
  Err failure_ GUARDED_BY(mu_);
  end gave_up_ GUARDED_BY(mu_) = end::more;
  Err gave_up_failure_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool own_thread_ GUARDED_BY(mu_) = false;
  bool reading_ GUARDED_BY(mu_) = false;  // the thread is in its job
  bool taking_ GUARDED_BY(mu_) = false;   // the task waits for the next bytes
};

// Releases a derived context on every way out.
struct Release {
  ctx::CancelFunc cancel;
  ~Release() {
    if (cancel) cancel();
  }
};

// The config name of the messages: the path, or "the agent config".
std::string configName(const Identity& id);

// "could not reach <url> (<reason>) — is the platform running, and is the host in <config> right?"
std::string unreachableText(const Identity& id, std::string_view reason);

}  // namespace brannox::mcpclient
