#pragma once
// Within bridge only: framing, frames, forwarding and the binding's pieces, reached by the
// package's own files, tests and fuzz targets.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "syncx/mutex.h"

namespace brannox::bridge {

// The read buffer, and the longest line that is still a line.
inline constexpr std::size_t kReadBuffer = 65536;
inline constexpr std::size_t kMaxLine = 16777216;
// Bound requests in flight at once; at the cap the input is not read until one ends.
inline constexpr int kMaxInFlight = 64;
// Pages of one list merge, page 1 included.
inline constexpr int kMaxPages = 20;
// Bytes that a run's bound requests and their answers may hold at once, beyond what each answer
// holds of its floor. Requests take at most half, so answers always find room of their own.
inline constexpr std::size_t kBudget = Bounds{}.Memory;
inline constexpr std::size_t kRequestShare = kBudget / 2;
// What an answer may hold without asking, so that a small answer is never refused.
inline constexpr std::size_t kAnswerFloor = Bounds{}.Floor;
// A line whose decoding would hold more than this is read as its shell when nothing more of it
// is needed.
inline constexpr std::size_t kDecodeWholeUpTo = std::size_t{4} << 20;
// The protocol version the unbound session answers until the tool names its own.
inline constexpr std::string_view kClientProtocol = "2025-06-18";

// "line too long": next's answer for a line past kMaxLine; never shown to anyone.
const Err& errLineTooLong();

// Lines of standard input ending in LF, CR or CRLF.
class lineReader {
 public:
  explicit lineReader(Reader& r) : r_(r), buf_(kReadBuffer) {}
  // The next line without its end; errLineTooLong for an over-long one (its rest skipped); at
  // the end of input or a failed read, what was gathered, else the end or the failure.
  Result<std::string> next(const ctx::Ctx& c);

 private:
  Reader& r_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool after_cr_ = false;  // a CR ended the last line: a LF right after it is skipped
};

// Lines at most this long are short: they go ahead of long lines waiting to be written.
inline constexpr std::size_t kShortLine = kReadBuffer;
// Times a long line waiting may be passed over by short ones before it goes next.
inline constexpr int kPassOver = 64;

// Bytes of short lines' copies the writer may hold at once, waiting to be written.
inline constexpr std::size_t kQueuedCopies = std::size_t{1} << 20;

// Frames to standard output, one whole line per write and one line at a time. A line waits while
// another is written; of the lines waiting, a short one goes first, but a long one passed over
// kPassOver times goes before any later line, so none waits for good. A short line that finds the
// writer busy leaves a copy in its place, while the copies fit in kQueuedCopies and the room, and
// its thread goes on; whoever writes writes the copies too. The first failed write breaks it for
// good and stops the request group.
class frameWriter {
 public:
  // What the copies of waiting lines hold, counted with the run's memory: take says whether n
  // more bytes fit now (no wait), give frees them.
  struct Room {
    std::function<bool(std::size_t)> take;
    std::function<void(std::size_t)> give;
  };
  using Dropped = std::shared_ptr<const std::atomic<bool>>;
  frameWriter(WriteFunc writer, std::function<void()> cancel, Room room = {})
      : writer_(std::move(writer)), cancel_(std::move(cancel)), room_(std::move(room)) {}
  ~frameWriter();
  frameWriter(const frameWriter&) = delete;
  frameWriter& operator=(const frameWriter&) = delete;
  // A frame that cannot be encoded is not written (its request stays unanswered).
  bool write(const jsonx::Object& frame, const ctx::Ctx& c = nullptr, Dropped dropped = nullptr)
      EXCLUDES(mu_);
  // One line of JSON text without its end, as it came (the platform's reply relayed): every
  // frame leaves through here. c is the line's call: when it ends before the line's turn (the
  // tool cancelled it), nothing is written; nor once dropped, when given, is set (the tool
  // cancelled the call). True when the line was written, or left as a copy to be written in its
  // turn. A copy outlives its call's task, whose end is no cancel: only dropped keeps it unwritten.
  bool writeLine(std::string line, const ctx::Ctx& c = nullptr, Dropped dropped = nullptr) EXCLUDES(mu_);
  bool failed() const EXCLUDES(mu_);
  // Lines waiting for their turn right now, copies too, for tests that show a wait.
  int waiting() const EXCLUDES(mu_);

 private:
  // A line waiting to be written: on its writer's stack, or a copy the writer owns.
  struct turn {
    std::string_view text;
    const ctx::Context* call = nullptr;  // alive while its writer waits; none for a copy
    bool is_short = false;
    int passed = 0;      // times a short line went ahead of it
    bool go = false;     // the turn is its thread's
    bool taken = false;  // another thread is writing it
    bool done = false;
    bool ok = false;
    syncx::CondVar cv;
    // A copy's own text; no thread waits on it.
    bool copy = false;
    std::string own;
    Dropped dropped;
    bool cancelled() const { return (dropped && dropped->load()) || (call && call->Done()); }
  };
  // The line whose turn is next, taken from the waiting; none when nothing waits.
  turn* next() REQUIRES(mu_);

  // Last in every lock order: a context's end takes it to wake the waits.
  mutable syncx::Mutex mu_;
  WriteFunc writer_;
  std::function<void()> cancel_;
  const Room room_;
  bool broken_ GUARDED_BY(mu_) = false;
  bool busy_ GUARDED_BY(mu_) = false;          // a line is being written
  std::deque<turn*> waiting_ GUARDED_BY(mu_);  // oldest first
  std::size_t copies_ GUARDED_BY(mu_) = 0;     // bytes of the copies waiting
};

// Whether the line's method is the string want.
bool methodIs(const jsonx::Object& request, std::string_view want);

// What each part of a bound request holds while it is in flight, decided here alone: the
// request's line, the answer's text as it is read, and what decoding a text holds.
struct costs {
  // The line and the copy sent of it, and the decoding of a line decoded whole (0 when not).
  static std::size_t request(std::string_view line, std::size_t decoding);
  // A text decoded whole: its decoding, and the encoding of it written to the tool.
  static std::size_t decoding(std::string_view text);
};

// The memory that the bound requests in flight and their answers share. A request waits for
// room before it starts; an answer that finds none waits too (its body read no further), except
// the oldest answer in flight, which always proceeds, so the answers never wait for each other
// in a circle.
class budget {
 public:
  explicit budget(Bounds bounds = {}, std::string folder = "")
      : bounds_(bounds), folder_(std::move(folder)) {}
  // Waits until a request that holds n bytes may start: while requests hold at most half the
  // memory with it, or nearly nothing is held at all. False when c ended first.
  bool admit(const ctx::Ctx& c, std::size_t n) EXCLUDES(mu_);
  // A request's place in the order of answers; its answer is older than those of later tickets.
  std::uint64_t ticket() EXCLUDES(mu_);
  // Waits until the answer of ticket t, which holds `held`, may hold n more: while everything
  // held fits in memory with them, the answer is within its floor, or it is the oldest answer
  // in flight. False when c ended first.
  bool grow(const ctx::Ctx& c, std::uint64_t t, std::size_t n, std::size_t held) EXCLUDES(mu_);
  // The same without a wait, and without the oldest answer's right to go past the memory.
  bool growNow(std::size_t n, std::size_t held) EXCLUDES(mu_);
  // n more bytes for an answer only while everything held fits in memory with them: no wait,
  // and no answer's floor or age counts.
  bool tryGrow(std::size_t n) EXCLUDES(mu_);
  // n bytes of an answer's are free again.
  void shrink(std::size_t n) EXCLUDES(mu_);
  // n bytes of an answer's text on disk, while the disk bound has room for them; no wait.
  bool spill(std::size_t n) EXCLUDES(mu_);
  // n bytes on disk are free again.
  void unspill(std::size_t n) EXCLUDES(mu_);
  // Ticket t's request is over: its bytes and its answer's go back.
  void release(std::uint64_t t, std::size_t request, std::size_t answer, std::size_t disk) EXCLUDES(mu_);
  // What the run keeps for good is n bytes now, in place of what it kept before: it counts with
  // the requests, but never stands in the way of a request admitted alone, which would otherwise
  // wait for good.
  void keep(std::size_t n) EXCLUDES(mu_);
  // Waits in admit and grow right now, for tests that show a wait.
  int waiting() const EXCLUDES(mu_);
  // Where answers wait on disk; empty for none.
  const std::string& folder() const { return folder_; }

 private:
  bool starts(std::size_t n) const REQUIRES(mu_);
  bool fits(std::uint64_t t, std::size_t n, std::size_t held) const REQUIRES(mu_);
  // The one wait of admit and grow, under lk: true once room() holds, false when c ended first.
  // room only reads; the caller takes its room under lk once this says yes.
  bool wait(const ctx::Ctx& c, syncx::Lock& lk, const std::function<bool()>& room) REQUIRES(mu_);

  const Bounds bounds_;
  const std::string folder_;
  // Last in every lock order: a context's end takes it to wake the waits, whatever the
  // cancelling thread holds.
  mutable syncx::Mutex mu_;
  syncx::CondVar cv_;
  std::size_t requests_ GUARDED_BY(mu_) = 0;
  std::size_t answers_ GUARDED_BY(mu_) = 0;
  std::size_t kept_ GUARDED_BY(mu_) = 0;
  std::size_t disk_ GUARDED_BY(mu_) = 0;
  std::uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
  std::set<std::uint64_t> answering_ GUARDED_BY(mu_);  // tickets whose answer asked for room
  int waiting_ GUARDED_BY(mu_) = 0;
};

// One bound request's part of the budget: its own bytes, admitted before it starts, and its
// answer's, taken as they come (by its task, and by the reader of an event stream read ahead of
// it). All go back when it ends.
class hold : public mcpclient::AnswerRoom {
 public:
  hold(budget& b, std::size_t request) : b_(b), request_(request), ticket_(b.ticket()) {}
  ~hold() override;
  hold(const hold&) = delete;
  hold& operator=(const hold&) = delete;

  bool Text(const ctx::Ctx& c, std::size_t n) override { return take(c, n); }
  bool TextNow(std::size_t n) override EXCLUDES(mu_);
  void TextFreed(std::size_t n) override { give(n); }
  bool Decode(const ctx::Ctx& c, std::string_view text) override { return take(c, costs::decoding(text)); }
  void DecodedFreed(std::string_view text) override { give(costs::decoding(text)); }
  bool Spill(std::size_t n) override EXCLUDES(mu_);
  void SpillFreed(std::size_t n) override EXCLUDES(mu_);
  std::string SpillFolder() const override { return b_.folder(); }
  // Room that the budget has at once, or none (budget::tryGrow).
  bool tryTake(std::size_t n) EXCLUDES(mu_);

 private:
  bool take(const ctx::Ctx& c, std::size_t n) EXCLUDES(mu_);
  void give(std::size_t n) EXCLUDES(mu_);
  std::size_t answer() const EXCLUDES(mu_);

  budget& b_;
  std::size_t request_;
  std::uint64_t ticket_;
  // Never held across a call of the budget's, whose lock is last in every order.
  mutable syncx::Mutex mu_;
  std::size_t answer_ GUARDED_BY(mu_) = 0;
  std::size_t disk_ GUARDED_BY(mu_) = 0;
};

// A line checked as Decode does, keeping only what it says it is: its jsonrpc, id and method,
// and of an object params its name, cursor and arguments.client_message_id. decoded gets what
// decoding it whole would hold.
Result<jsonx::Value> scanLine(std::string_view text, std::size_t& decoded);
// The same of a valid JSON object text; an absent object otherwise.
jsonx::Object shellOf(std::string_view text);
// Whether a bound request read as its shell must be decoded whole before it is answered: a local
// tool reads its arguments, the long-poll's are stamped, a list's further pages are asked for
// with copies of it.
bool needsWhole(const jsonx::Object& shell, const Options& o);

// {"jsonrpc":"2.0","id":id,key:value}, the id exactly as decoded.
jsonx::Object frame(const jsonx::Value& id, const std::string& key, const jsonx::Value& value);
// {"isError":true (only when set),"content":[{"type":"text","text":text}]}
jsonx::Object toolText(bool is_error, const std::string& text);

// The config file's base name without a final ".json".
std::string usernameOf(const agentcfg::Config& cfg);
mcpclient::Identity identityOf(const agentcfg::Config& cfg);
// The folder two levels above AgentsDir; empty when AgentsDir is.
std::string projectFolder(const Options& o);

// The platform session the bridge opens by itself where the tool will not: with the params of
// the tool's own initialize, before the first frame after use_agent binds, and again when the
// platform forgot the session a frame carried.
class platformSession {
 public:
  // What is kept of the tool's initialize counts in room.
  explicit platformSession(budget& room) : room_(room) {}
  // The params of an initialize of the tool's, as their text; forwarded says the platform gets
  // that one itself. Only the last is kept.
  void remember(std::string params, bool forwarded) EXCLUDES(mu_);
  // use_agent bound the session: the next frame opens a platform session first.
  void openFirst() EXCLUDES(mu_);
  // Before a frame goes to the platform: opens the session asked for by openFirst.
  void ready(const ctx::Ctx& c, const Options& o, const mcpclient::Identity& id) EXCLUDES(mu_);
  // The platform forgot the session sent: true once a new one is open (by this call or another
  // meanwhile), so the frame may go once more.
  bool reopen(const ctx::Ctx& c, const Options& o, const mcpclient::Identity& id, const std::string& sent)
      EXCLUDES(mu_);

 private:
  // Waits out another task's opening; false when the context ended first.
  bool idle(const ctx::Ctx& c, syncx::Lock& lk) REQUIRES(mu_);
  // Opens a session for a caller that set opening_; first says openFirst asked for it.
  bool start(const ctx::Ctx& c, const Options& o, const mcpclient::Identity& id, bool first) EXCLUDES(mu_);
  // initialize with the remembered params and an id of ours, then notifications/initialized.
  bool open(const ctx::Ctx& c, const Options& o, const mcpclient::Identity& id, const std::string& params,
            int n);

  budget& room_;
  mutable syncx::Mutex mu_;  // never held across network I/O
  syncx::CondVar cv_;
  // Shared with an opening under way, so that it needs no copy of them.
  std::shared_ptr<const std::string> params_ GUARDED_BY(mu_);
  bool pending_ GUARDED_BY(mu_) = false;
  bool opening_ GUARDED_BY(mu_) = false;  // one task at a time opens a session
  int opened_ GUARDED_BY(mu_) = 0;        // sessions the bridge opened, for its initialize ids
};

// A bound session's road to the platform for one request: where the platform's messages before
// its reply go, and the session the bridge opens by itself. Either may be absent.
struct upstream {
  platformSession* session = nullptr;
  // The request's part of the budget, which a list's further pages take only as they find it.
  hold* room = nullptr;
  std::function<void(const jsonx::Object&)> pass;
  // The platform's messages as the lines of text they came as, for a request whose answer is
  // relayed as text.
  std::function<void(std::string line)> line;
};

// A page of a list answer: its items, its next cursor ("" when none), whether it is usable.
struct Page {
  jsonx::List items;
  std::string next;
  bool usable = false;
};
Page listPage(const jsonx::Object& answer, const std::string& key);

// The platform's answer to a request, with the pages of a list gathered when the tool did not
// page by itself; nothing for a notification.
// With fo, the request's own text and its answer's room (the room also for further pages), and
// where an answer only relayed is put as its text (never for a list).
std::optional<jsonx::Object> forward(const ctx::Ctx& c, const Options& o, const mcpclient::Identity& id,
                                     const jsonx::Object& request, const upstream& up = {},
                                     mcpclient::ForwardOptions fo = {});

// The frame for one line of a bound session (a local tool's answer or the platform's), or nothing.
std::optional<jsonx::Object> answerBound(const ctx::Ctx& c, const mcpclient::Identity& id,
                                         const jsonx::Object& request, const jsonx::Value& id_value,
                                         bool notification, const Options& o, const upstream& up = {},
                                         mcpclient::ForwardOptions fo = {});

// The refusal of a tools/call when the registry says this terminal belongs to another agent of
// the pool, or nothing. Logs the line the first time (logged).
std::optional<jsonx::Object> contradicted(const std::string& bound, const jsonx::Object& request,
                                          const jsonx::Value& id, bool notification, bool& logged,
                                          const Options& o);

// The session while no agent is bound: only "use_agent".
class unbound {
 public:
  unbound(const Options& o, std::vector<agentcfg::Entry> available)
      : options_(o), available_(std::move(available)), clientProtocol_(std::string(kClientProtocol)) {}
  // Answers one line through w; the config that use_agent bound, or nothing.
  std::optional<agentcfg::Config> handle(const jsonx::Object& request, const jsonx::Value& id, bool has_id,
                                         bool notification, frameWriter& w);
  jsonx::Object useAgentTool() const;

 private:
  std::string usernames() const;
  std::string hint() const;

  const Options& options_;
  std::vector<agentcfg::Entry> available_;
  jsonx::Value clientProtocol_;
};

}  // namespace brannox::bridge
