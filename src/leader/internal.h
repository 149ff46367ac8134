#pragma once
// Inside the leader: the leader file's record, random texts, control connections with their line
// framing, the seam over the push hub, and the leader role.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "hub/hub.h"
#include "jsonx/jsonx.h"
#include "leader/leader.h"
#include "lockfile/lockfile.h"
#include "run/run.h"
#include "syncx/mutex.h"

namespace brannox::leader {

inline constexpr std::size_t kMaxLine = 1048576;  // a control line, without its line feed
// Before the cookie a peer is nobody: a small line, and only so many waiting at once.
inline constexpr std::size_t kHelloLine = 4096;
inline constexpr int kMaxWaiting = 32;
inline constexpr int kMaxUnreachable = 5;
inline constexpr auto kAuthWindow = std::chrono::seconds(10);
inline constexpr auto kWriteWindow = std::chrono::seconds(3);

// What a follower needs to reach the leader.
struct leaderRecord {
  int pid = 0;
  int port = 0;
  std::string cookie;
  std::string start;  // the leader's start token; empty when the record has none
};

// The fields a leader file is read for; none when it is not a JSON object.
struct leaderFile {
  leaderRecord record;
  std::string startedAt;
};
std::optional<leaderFile> parseLeaderFile(std::string_view data);
// The key's value when it is a JSON number whose literal is a base-10 integer from 1 to 2^31-1.
int positive(const jsonx::Object& o, std::string_view key);
// The compact record the leader publishes; "start" (pid's start token) only when not empty.
Result<std::string> encodeRecord(int pid, int port, std::string_view cookie, std::string_view origin,
                                 std::string_view started_at, std::string_view start = {});
// Whether the leader a record names still runs, by the records' one rule.
bool leaderLives(const leaderRecord& r);

// 48 lower-case hex digits from the system's random source.
Result<std::string> newCookie();
// n random bytes as hex; the time in nanoseconds as hex when the random source fails.
std::string randomHex(std::size_t n);
// Equal length and bytes, compared in constant time.
bool sameSecret(std::string_view a, std::string_view b);

// Bytes a connection may have waiting to be sent; past them the peer is too far behind and is shut.
inline constexpr std::size_t kMaxQueued = 4 * kMaxLine;

// One control connection (non-blocking, close-on-exec). The descriptor lives as long as the
// object; Shut ends blocked reads and writes of every holder.
//
// Lines go out whole and in order: one thread at a time sends, and a line given while another is
// being sent waits behind it. Each line must be sent within the write window from its turn; a
// line not done in time (perhaps half sent), a failed send or more than kMaxQueued bytes waiting
// shuts the connection, as a cut line would glue itself to the next one.
class conn {
 public:
  conn(int fd, ctx::Ctx c, clock::Duration window = kWriteWindow)
      : fd_(fd), ctx_(std::move(c)), window_(window) {}
  ~conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // Up to n bytes; 0 at the end of the stream; a timeout error past the deadline.
  [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t n, std::optional<ctx::TimePoint> deadline);
  // `writeLine`: the object compactly and one line feed in one piece; waits for room in a full
  // socket. Done once the line is sent, or queued behind another thread's sending.
  [[nodiscard]] Status writeLine(const jsonx::Object& o);
  // The same for a line already encoded, its line feed included.
  [[nodiscard]] Status writeRaw(std::string_view line);
  // Sends the line as far as the socket takes it now, never waiting. True when the socket filled
  // and the caller now owns the rest: it must call flush (which waits, so on a task of its own).
  // False when the line went out, was queued behind another thread's sending, or the connection
  // is shut.
  [[nodiscard]] bool offer(std::shared_ptr<const std::string> line);
  // Sends what offer left, waiting for room within each line's window; shuts on failure.
  Status flush();
  void shut();
  int fd() const { return fd_; }

 private:
  // Queues the line and sends it as far as the socket takes it now. True when the rest is the
  // caller's to flush; an error when the connection is shut or a send fails (which shuts it).
  [[nodiscard]] Result<bool> send(std::shared_ptr<const std::string> line);
  // Queues the line; true when this thread became the sender.
  [[nodiscard]] Result<bool> enqueue(std::shared_ptr<const std::string> line);
  // As the sender: sends queued lines without waiting. True once the queue is empty (the thread
  // is no longer the sender), false when the socket is full.
  [[nodiscard]] Result<bool> sendQueued();

  const int fd_;
  ctx::Ctx ctx_;
  const clock::Duration window_;
  // Never held across a send or a wait: the sender sends unlocked, others only queue.
  syncx::Mutex outMu_;
  std::deque<std::shared_ptr<const std::string>> out_ GUARDED_BY(outMu_);
  std::size_t done_ GUARDED_BY(outMu_) = 0;    // bytes of out_.front() already sent
  std::size_t queued_ GUARDED_BY(outMu_) = 0;  // bytes in out_
  ctx::TimePoint due_ GUARDED_BY(outMu_);      // out_.front() must be sent by then
  bool sending_ GUARDED_BY(outMu_) = false;    // a thread is the sender
  bool shut_ GUARDED_BY(outMu_) = false;
};
using connPtr = std::shared_ptr<conn>;
// Sends each control line at once: a wake must not wait for the peer's delayed ACK.
void noDelay(int fd);

// Dials 127.0.0.1:port within the time limit under dial_ctx; the connection's waits end with conn_ctx.
[[nodiscard]] Result<connPtr> dialLoopback(const ctx::Ctx& dial_ctx, const ctx::Ctx& conn_ctx, int port,
                                           clock::Duration limit);

// Splits a byte stream into lines: at line feeds, one carriage return before a line feed dropped,
// a last line without line feed kept, longer than the limit (kMaxLine unless set) an error.
class lineReader {
 public:
  using Source = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
  explicit lineReader(Source src) : src_(std::move(src)) {}
  // The next line; fault::EndOfInput at the end of the stream.
  [[nodiscard]] Result<std::string> next();
  void setLimit(std::size_t n) { limit_ = n; }

 private:
  Source src_;
  std::size_t limit_ = kMaxLine;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// The lines a leader and a follower exchange.
jsonx::Object stateLine(std::string_view event, bool connected, bool asleep,
                        const std::vector<std::string>& subscribed);
// A state report as a follower reads it: subscribed's strings, or none when it is not an array.
struct stateReport {
  bool connected = false;
  bool asleep = false;
  std::optional<std::vector<std::string>> subscribed;
};
stateReport readState(const jsonx::Object& line);

// A follower's line as the leader reads it.
struct controlCommand {
  enum Kind { None, Add, Idle, Wake, Remove } kind = None;
  std::string username;
  std::string configPath;  // add: empty when missing, null or not a string
  bool mayIdle = false;
};
controlCommand readCommand(const jsonx::Object& line);
// Whether the first object line of a connection carries the cookie as a string.
bool authenticates(const jsonx::Object& line, std::string_view cookie);

// The part of the push hub a leader role uses; the real one wraps hub::Hub.
class pushHub {
 public:
  virtual ~pushHub() = default;
  virtual Err Start() = 0;
  virtual void Stop() = 0;
  // on_wake runs on the thread reading the socket and must never block; the wake it hands back
  // then runs once the reading has moved on to another task (hub::Hub::AddSplit).
  virtual void Add(const std::string& username, const std::string& token, hub::SplitWakeFunc on_wake) = 0;
  virtual void Remove(const std::string& username) = 0;
  virtual void SetIdleVote(const std::string& username, bool may_idle) = 0;
  virtual void Wake() = 0;
  virtual bool IsConnected() = 0;
  virtual bool IsAsleep() = 0;
  virtual std::vector<std::string> Subscribed() = 0;
};
using pushHubFactory = std::function<std::unique_ptr<pushHub>(std::function<void(bool)> on_state)>;
std::unique_ptr<pushHub> realPushHub(hub::Options o);

// A registered agent of a leader Hub.
struct identity {
  std::string username;
  std::string token;
  std::string configPath;
  hub::WakeFunc onWake;
  bool vote = false;
};

// The seam between the leader Hub and its two roles.
class role {
 public:
  virtual ~role() = default;
  virtual void add(const identity& id) = 0;
  virtual void end() = 0;
  virtual void remove(const std::string& username) = 0;
  virtual void vote(const std::string& username, bool may_idle) = 0;
  virtual void wake() = 0;
};

// What a role takes from the leader Hub that runs it.
struct roleHost {
  int pid = 0;
  std::string origin;
  std::string path;  // the leader file
  clock::Clock* clock = nullptr;
  LoadTokenFunc loadToken;
  std::function<void(const std::string&)> rawLog;  // the options' Log
  std::function<void(const std::string&)> log;     // prefixed "brannox-leader: "
  std::function<void(bool, bool, std::optional<std::vector<std::string>>)> setState;
  std::shared_ptr<run::Group> group;
  lockfile::AliveFunc alive;
  pushHubFactory makeHub;
  std::function<void(const role*)> onEnd;  // drops the process-wide entry naming this role
  // For a follower.
  std::function<std::vector<identity>()> snapshot;
  std::function<hub::WakeFunc(const std::string& username)> wakeFor;
  std::function<void(int pid, bool failed, int* count)> countDial;
  ctx::Ctx stopCtx;
  clock::Duration authWindow = kAuthWindow;    // shorter in tests
  clock::Duration writeWindow = kWriteWindow;  // for each line to a follower; changed in tests
  // accept4 on the listener, errno set on failure; tests make it fail.
  std::function<int(int listener)> acceptConn;
};

class leaderRole : public role, public std::enable_shared_from_this<leaderRole> {
 public:
  // `newLeader`: draws the cookie, listens, publishes the leader file, builds the push hub and
  // starts accepting. "not the leader" when another process holds the file.
  static Result<std::shared_ptr<leaderRole>> make(roleHost host);
  ~leaderRole() override;

  void add(const identity& id) override;
  void end() override;
  void remove(const std::string& username) override;
  void vote(const std::string& username, bool may_idle) override;
  void wake() override;

  void setVote(const std::string& username, const std::string& id, bool vote);
  // The task "leader socket": the push hub's Start.
  [[nodiscard]] Status startHub();
  int port() const { return port_; }
  const std::string& cookie() const { return cookie_; }

 private:
  using lineRef = std::shared_ptr<const std::string>;
  // deliver passes one wake on without waiting: the username, and the wake line for a follower
  // (encoded once per wake for all of them).
  using deliverFunc = std::function<void(const std::string& username, const lineRef& line)>;
  struct subscriber {
    deliverFunc deliver = nullptr;  // a follower's
    hub::WakeFunc local = nullptr;  // this process's own agent's wake, in place of deliver
    bool vote = false;
  };
  leaderRole() = default;
  void accept();
  void serve(const connPtr& c);
  void handle(const connPtr& c, const std::string& id, std::set<std::string>& mine,
              const jsonx::Object& line);
  void subscribe(const std::string& username, const std::string& id, const std::string& token, subscriber s);
  void unsubscribe(const std::string& username, const std::string& id);
  void recount(const std::string& username);
  void publish();
  // Passes a push wake on to the followers, and hands back the wake of this process's own agent
  // (none when it has no such agent).
  hub::WakeFunc fanOut(const std::string& username);
  // Sends a line to a follower without waiting; what its full socket does not take now is sent
  // by a task of its own, so a slow follower holds up neither the caller nor the others.
  void post(const connPtr& c, const lineRef& line);

  friend struct hubAccess;

  roleHost host_;
  std::unique_ptr<pushHub> hub_;
  int listener_ = -1;
  std::string cookie_;
  int port_ = 0;
  std::string record_;

  syncx::Mutex membership_ ACQUIRED_BEFORE(mu_);
  syncx::Mutex mu_;
  std::map<std::string, std::map<std::string, subscriber>> subscribers_ GUARDED_BY(mu_);
  std::vector<connPtr> conns_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;  // connections still to prove the cookie
};

class followerRole : public role, public std::enable_shared_from_this<followerRole> {
 public:
  followerRole(roleHost host, leaderRecord record) : host_(std::move(host)), record_(std::move(record)) {}

  // Dials the leader and serves the connection until it ends.
  void run();
  void add(const identity& id) override;
  void end() override;
  void remove(const std::string& username) override;
  void vote(const std::string& username, bool may_idle) override;
  void wake() override;

 private:
  struct reading;
  // Reads and dispatches lines until the connection ends. A wake line's function runs on this
  // task while a new task goes on reading.
  Err read(const std::shared_ptr<reading>& r);
  void send(const jsonx::Object& o);
  void dispatch(const jsonx::Object& line);
  // Counts a failed attempt at the leader toward the takeover, and logs it.
  void unanswered(const std::string& why);
  void sendAdd(const std::string& username, const std::string& config_path, bool vote);

  roleHost host_;
  const leaderRecord record_;
  syncx::Mutex mu_;
  connPtr conn_ GUARDED_BY(mu_);
  bool up_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool hello_ GUARDED_BY(mu_) = false;  // a hello came on this connection
};

// Runs a wake function here under the group's context, logging its error. An escaped exception
// fails the group as the wake's own task would have.
void runWake(const std::shared_ptr<run::Group>& group, const std::function<void(const std::string&)>& log,
             const hub::WakeFunc& fn, const std::string& username);

}  // namespace brannox::leader
