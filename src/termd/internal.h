#pragma once
// Inside the terminal daemon: connections, the line reader, sessions and the server's state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "jsonx/jsonx.h"
#include "pty/pty.h"
#include "syncx/mutex.h"
#include "termd/termd.h"
#include "vt/screen.h"

namespace brannox::termd {

inline constexpr std::size_t kMaxLine = 1048576;  // a request line, its line feed included
// Before the cookie a peer is nobody: its line is small, and only so many wait at once (more are
// closed at once), so a local flood costs neither memory nor threads.
inline constexpr std::size_t kHelloLine = 4096;
inline constexpr int kMaxWaiting = 32;
inline constexpr auto kHelloWait = std::chrono::seconds(10);
// A "send" that cannot type its text in this long gives up and says so (the client waits 5 s).
inline constexpr auto kSendLimit = std::chrono::seconds(4);
// Cursor answers waiting for a program that does not read its input; more are dropped.
inline constexpr std::size_t kMaxAnswers = 16;
// How long output may wait for an attached client before the client is dropped.
inline constexpr auto kClientStall = std::chrono::seconds(1);
inline constexpr std::size_t kReadBuffer = 4096;
inline constexpr std::size_t kOutputRead = 8192;
inline constexpr std::size_t kRingSize = 262144;
inline constexpr std::uint16_t kDefaultColumns = 200;
inline constexpr std::uint16_t kDefaultRows = 50;

// One accepted connection (non-blocking). The descriptor is closed when the last holder lets
// go, never while another thread may still use its number; everybody else ends it with
// Shut, which wakes its blocked reads and writes.
class Conn {
 public:
  Conn(int fd, ctx::Ctx c) : fd_(fd), ctx_(std::move(c)) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Up to n bytes; 0 at the end of the stream. Waits until the deadline at most (a timeout
  // error), and ends with the serving context.
  [[nodiscard]] Result<std::size_t> Read(char* buf, std::size_t n, std::optional<ctx::TimePoint> deadline);
  // All of bytes, in one piece with respect to other writers, before the deadline.
  [[nodiscard]] Status Write(std::string_view bytes, std::optional<ctx::TimePoint> deadline);
  // Shuts both directions: the peer sees the end, and our blocked calls return.
  void Shut();
  int fd() const { return fd_; }

 private:
  const int fd_;
  ctx::Ctx ctx_;
  syncx::Mutex write_mu_;  // keeps each Write whole against the others
};
using ConnPtr = std::shared_ptr<Conn>;

// A 4096-byte buffered reader over a source of bytes.
class LineReader {
 public:
  // Fills buf with up to n bytes; 0 at the end of the stream.
  using Source = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
  explicit LineReader(Source src) : src_(std::move(src)) {}

  // `readLine`: the next line without its trailing carriage returns and line feeds. Fails with
  // "termd: line too long" past the limit (kMaxLine bytes unless set), with fault::EndOfInput at
  // the end of the stream when nothing was gathered, or with the source's error.
  [[nodiscard]] Result<std::string> readLine();
  void setLimit(std::size_t n) { limit_ = n; }

 private:
  Source src_;
  std::size_t limit_ = kMaxLine;
  char buf_[kReadBuffer];
  std::size_t pos_ = 0, len_ = 0;
};

// `number`: a request size; missing, null, not above 0 or above 65536 gives the default.
int number(const jsonx::Object& o, std::string_view key, int def);
// `stringsOf`: the string elements of a list value, in order.
std::vector<std::string> stringsOf(const jsonx::Object& o, std::string_view key);
// `decodeBase64`: standard Base64 with "=" completion; nullopt when it does not decode.
std::optional<std::string> decodeBase64(std::string_view text);
// Whether the first line of a connection carries the cookie (compared in constant time).
bool authenticates(std::string_view line, std::string_view cookie);
// Counts ESC [ 6 n in tail + chunk, and keeps the last 3 bytes of both in tail.
int cursorQueries(std::string& tail, std::string_view chunk);

struct ServerState;
struct Session;

// An attached connection and the session it belongs to now (a respawn moves it).
struct Client {
  explicit Client(ConnPtr c) : conn(std::move(c)) {}
  const ConnPtr conn;
  syncx::Mutex mu;  // after every session's mu
  std::weak_ptr<Session> owner GUARDED_BY(mu);

  std::shared_ptr<Session> session() {
    syncx::Lock l(mu);
    return owner.lock();
  }
};
using ClientPtr = std::shared_ptr<Client>;
void closeAll(const std::vector<ClientPtr>& clients);

struct Session : std::enable_shared_from_this<Session> {
  std::vector<std::string> command;
  std::string cwd;
  pty::Terminal tty;
  pty::Child child;

  syncx::Mutex mu;  // after the server's mu
  vt::Screen screen GUARDED_BY(mu);
  std::string ring GUARDED_BY(mu);
  std::vector<ClientPtr> clients GUARDED_BY(mu);
  std::int64_t activity GUARDED_BY(mu) = 0;
  std::int64_t clientInput GUARDED_BY(mu) = 0;
  bool dead GUARDED_BY(mu) = false;
  int exit GUARDED_BY(mu) = 0;
  bool exited GUARDED_BY(mu) = false;

  // Serialises "send"; taken with neither mu held, and given up on at the send's deadline.
  class Turn {
   public:
    bool Take(ctx::TimePoint deadline);
    void Give();

   private:
    syncx::Mutex mu_;
    syncx::CondVar cv_;
    bool busy_ GUARDED_BY(mu_) = false;
  } typing;

  // Cursor answers on their way into the program's input, written by one "terminal answers"
  // task at a time so that the output pump never waits for the program to read.
  syncx::Mutex answer_mu;  // takes no other lock
  std::string answers GUARDED_BY(answer_mu);
  bool answering GUARDED_BY(answer_mu) = false;

  Session(std::vector<std::string> c, std::string dir, pty::Terminal t, pty::Child ch, vt::Screen s)
      : command(std::move(c)),
        cwd(std::move(dir)),
        tty(std::move(t)),
        child(std::move(ch)),
        screen(std::move(s)) {}

  void pump(const std::function<clock::Time()>& now, const std::shared_ptr<run::Group>& group);
  void queueAnswers(int count, const std::shared_ptr<run::Group>& group);
  void waitExit();
  void end();
  void ended(int code);
  bool isDead();
  pid_t pid() const { return child.Pid(); }
  std::vector<ClientPtr> takeClients();
  void adoptClients(const std::vector<ClientPtr>& list);
  void dropClients();
  void removeClient(const ClientPtr& c);
  bool sendBacklog(const ClientPtr& c) REQUIRES(mu);
};
using SessionPtr = std::shared_ptr<Session>;

struct ServerState : std::enable_shared_from_this<ServerState> {
  Options options;
  int listener = -1;  // closed by serve when it ends, or by start when serving never began
  std::string cookie;
  std::string record;

  syncx::Mutex mu;  // before every session's mu
  std::map<std::string, SessionPtr> sessions GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  bool listener_closed GUARDED_BY(mu) = false;
  std::vector<ConnPtr> accepted GUARDED_BY(mu);
  int waiting GUARDED_BY(mu) = 0;  // connections still to prove the cookie

  ctx::CancelFunc stop;
  ctx::Ctx serveCtx;
  ctx::Ctx done;
  ctx::CancelFunc set_done;

  Result<int> start();
  void stopAll();
  Err serve(const ctx::Ctx& c);
  void handle(const ConnPtr& conn);
  // Runs one request; true when the connection is to be closed afterwards.
  bool command(const jsonx::Object& req, const ConnPtr& conn, LineReader& reader);
  jsonx::Object newSession(const jsonx::Object& req);
  jsonx::Object send(const jsonx::Object& req);
  jsonx::Object capture(const jsonx::Object& req);
  jsonx::Object state(const std::string& name);
  jsonx::Object list();
  jsonx::Object kill(const std::string& name);
  jsonx::Object respawn(const jsonx::Object& req);
  void attach(const ConnPtr& conn, LineReader& reader, const std::string& name);
  Result<SessionPtr> spawn(const std::vector<std::string>& command, const std::string& cwd,
                           std::uint16_t columns, std::uint16_t rows);
  SessionPtr session(const std::string& name);
  void forget(const ConnPtr& conn);
  void proved();
  // Clears a state entry whose daemon is gone in all but name: one that holds no record, a process
  // that is not this program's, or a port that refuses connections.
  void clearImpostor(const std::string& path);
  void log(std::string_view text);
  std::int64_t unixNow() const { return options.Now().Unix(); }
};

// The answer objects.
jsonx::Object okAnswer();
jsonx::Object errorAnswer(std::string_view text);
// Encodes the object as one line and writes it; failures are ignored.
void answer(const ConnPtr& conn, const jsonx::Object& o);

}  // namespace brannox::termd
