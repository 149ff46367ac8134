/*
 * Sends terminal operations as JSON lines to the project's daemon, each over its own loopback
 * connection after a cookie exchange. An operation builds its request and hands it to ask, which
 * gets a connection through connect and dial, waits for the answer in timedRequest and sorts
 * failures by kind. Setting up a connection, a daemon start included, runs under one mutex that
 * copies of a Native share; the request itself runs outside it. Operations that change a terminal
 * let connect start a daemon, while those that only look, and the shutdown, do not. The lower half
 * holds the buffered reads, the complete writes and the JSON helpers the rest builds on.
 */
#include "term/native.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "ctx/wait.h"
#include "fsx/fsx.h"
#include "term/internal.h"
#include "term/shell.h"
#include "termd/termd.h"

namespace brannox::term {

using namespace std::chrono_literals;

namespace {

constexpr auto kSetupLimit = 10s;  // TCP connect, and the authentication answer
constexpr auto kStartLimit = 5s;   // a started daemon's first answer
constexpr auto kAnswerLimit = 5s;  // any answer after the cookie
constexpr auto kRetry = 50ms;
// Text bytes per "send" request; escaped, even six times as long, it stays far inside a request line.
constexpr std::size_t kNativeTypePiece = 65536;

using ConnPtr = std::unique_ptr<nativeConn>;

// An empty context becomes the background one, because connect and timedRequest call through c
// without testing it.
ctx::Ctx orBackground(const ctx::Ctx& c) {
  return c ? c : ctx::Background();
}

// conn owns the descriptor from the moment it exists, so each early return after that closes the
// socket.
Result<ConnPtr> tcpConnect(const ctx::Ctx& c, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fault::FromErrno(errno);
  auto conn = std::make_unique<nativeConn>(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return conn;
  // A non-blocking connect normally reports EINPROGRESS and finishes later; any other errno is
  // already the final failure.
  if (errno != EINPROGRESS) return fault::Errorf("dial tcp 127.0.0.1:{}: {}", port, fault::FromErrno(errno));
  ASSIGN_OR_RETURN(bool ready, ctx::WaitWritable(c, fd, ctx::Steady::now() + kSetupLimit));
  if (!ready) return fault::Errorf("dial tcp 127.0.0.1:{}: i/o timeout", port);
  int err = 0;
  socklen_t len = sizeof err;
  // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
  // ECONNREFUSED for instance when nothing listens on the port.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return fault::Errorf("dial tcp 127.0.0.1:{}: {}", port, fault::FromErrno(err));
  return conn;
}

// Reads the state file, connects and proves the cookie.
Result<ConnPtr> dial(const ctx::Ctx& c, const NativeOptions& o) {
  // The program's own state file: never read through a link somebody planted there.
  ASSIGN_OR_RETURN(std::string text, fsx::ReadOwnFile(termd::StatePath(o.Project), fsx::kRecord));
  ASSIGN_OR_RETURN(jsonx::Object rec, jsonx::DecodeObject(text));
  std::int64_t port = value(rec, "port");
  std::string cookie = rec.String("cookie");
  // A port past 65535 would wrap to another listener's.
  if (port <= 0 || port > 65535 || cookie.empty()) {
    return fault::Plain("term: the daemon's state file names no port");
  }
  ASSIGN_OR_RETURN(ConnPtr conn, tcpConnect(c, static_cast<int>(port)));
  // The cookie exchange gets 10 seconds of its own, counted from here and not from the start of
  // the TCP connect.
  conn->setDeadline(ctx::Steady::now() + kSetupLimit);
  auto answer = conn->request(c, object({{"auth", cookie}}));
  // A broken connection, a timeout and a real refusal all end in this one error; connect treats
  // them alike anyway.
  if (!answer.ok() || !answer->Truthy("ok")) return fault::Plain("term: the daemon refused the cookie");
  // The limit belongs to the setup alone. Left in place, it would cut off whatever the caller
  // reads or writes next.
  conn->setDeadline(std::nullopt);
  return conn;
}

// Returns once the process is started, not once it listens; connect finds that out by dialing
// again.
Status startDaemon(const NativeOptions& o) {
  std::string program = o.Executable;
  if (program.empty()) {
    auto self = procenv::Executable();
    if (!self.ok()) {
      return fault::New(
          fault::KindMissing, "term daemon", o.Project,
          "could not find this program to start the terminal daemon (" + self.error().Text() + ")",
          self.error());
    }
    program = *self;
  }
  procenv::Cmd cmd;
  cmd.Program = program;
  cmd.Args = {"__term", "--dir", o.Project};
  cmd.Env = o.Snapshot.Environ();
  Detach(cmd);
  // Never tied to the caller's context: the daemon outlives this process.
  auto started = cmd.StartDetached();
  if (!started.ok()) {
    return fault::New(fault::KindMissing, "term daemon", o.Project,
                      "could not start the terminal daemon (" + started.error().Text() + ")",
                      started.error());
  }
  return {};
}

// Wraps the command line for the shell that GOOS decides: on linux "top" becomes the list sh, -c,
// top.
jsonx::Value argvOf(const NativeOptions& o, const std::string& line) {
  return jsonx::Value(jsonx::StringList(NativeArgv(o.GOOS, line)));
}

}  // namespace

Native NewNative(NativeOptions options) {
  if (options.GOOS.empty()) options.GOOS = "linux";
  return Native(std::move(options));
}

// Dials without the mutex and starts nothing; the connection closes again when conn goes out of
// scope.
bool LiveDaemon(const ctx::Ctx& c, const std::string& project) {
  NativeOptions o;
  o.Project = project;
  auto conn = dial(orBackground(c), o);
  return conn.ok();
}

Result<std::unique_ptr<nativeConn>> connect(const ctx::Ctx& c, const NativeOptions& o, syncx::Mutex& mu,
                                            bool start) {
  // Covers the first dial as well as the start. A second caller that waited here then finds the
  // daemon the first one started, where two unlocked callers could each start one.
  syncx::Lock l(mu);
  // Every dial failure counts as no daemon, be it a missing state file, a refused connection or a
  // wrong cookie. Without start the cause is dropped for one fixed message.
  auto first = dial(c, o);
  if (first.ok()) return std::move(first).value();
  if (!start) {
    return fault::Make({.Kind = fault::KindMissing,
                        .Op = "term connect",
                        .Target = o.Project,
                        .Message = "native terminal daemon is not running for this project"});
  }
  RETURN_IF_ERROR(startDaemon(o));
  auto deadline = ctx::Steady::now() + kStartLimit;
  for (;;) {
    // The time limit is tested only after a failed dial, so at least one dial is made after the
    // start, and one that succeeds late still counts.
    auto conn = dial(c, o);
    if (conn.ok()) return std::move(conn).value();
    if (ctx::Steady::now() > deadline) {
      return fault::Make(
          {.Kind = fault::KindTimeout,
           .Op = "term connect",
           .Target = o.Project,
           .Message = fmt::format("the terminal daemon did not answer within {}s",
                                  std::chrono::duration_cast<std::chrono::seconds>(kStartLimit).count())});
    }
    // True means that the context ended during the pause, which is reported as canceled and not as
    // a timeout.
    if (c->WaitFor(kRetry)) {
      return fault::Make(
          {.Kind = fault::KindCanceled, .Op = "term connect", .Target = o.Project, .Err = c->Error()});
    }
  }
}

Result<jsonx::Object> timedRequest(const ctx::Ctx& c, nativeConn& conn, const jsonx::Object& req,
                                   const std::string& project) {
  // A daemon that took the cookie and then went silent must not hold the caller for good.
  conn.setDeadline(ctx::Steady::now() + kAnswerLimit);
  auto answer = conn.request(c, req);
  // Cleared before the answer is looked at, so a failed request leaves no limit behind on conn
  // either.
  conn.setDeadline(std::nullopt);
  // Only the daemon's silence is reworded. When c has ended as well, the error goes back as it
  // came, so the caller's own cancellation is not blamed on the daemon.
  if (!answer.ok() && fault::Is(answer.error(), fault::KindTimeout) && !c->Done()) {
    return fault::Make(
        {.Kind = fault::KindTimeout,
         .Op = "term " + req.String("cmd"),
         .Target = project,
         .Message = fmt::format("the terminal daemon did not answer within {}s",
                                std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count()),
         .Err = answer.error()});
  }
  return answer;
}

namespace {

// Errors of connect and timeouts pass through unchanged. Any other failure to get an answer
// becomes KindProtocolError, and an answer whose "ok" is not truthy becomes KindCrashed with the
// daemon's own "error" text as message.
Result<jsonx::Object> ask(const ctx::Ctx& c, const NativeOptions& o, syncx::Mutex& mu,
                          const jsonx::Object& req, bool start) {
  // The mutex is free again once connect returns, so a slow answer does not hold up other
  // operations.
  ASSIGN_OR_RETURN(ConnPtr conn, connect(c, o, mu, start));
  std::string op = "term " + req.String("cmd");
  auto answer = timedRequest(c, *conn, req, o.Project);
  if (!answer.ok()) {
    if (fault::Is(answer.error(), fault::KindTimeout)) return answer.error();
    return fault::New(fault::KindProtocolError, op, o.Project, "the terminal daemon gave no answer",
                      answer.error());
  }
  if (!answer->Truthy("ok")) {
    return fault::Make(
        {.Kind = fault::KindCrashed, .Op = op, .Target = o.Project, .Message = answer->String("error")});
  }
  return std::move(answer).value();
}

}  // namespace

Status Native::Launch(const ctx::Ctx& c, const std::string& name, const std::string& dir,
                      const std::string& command) {
  auto r = ask(orBackground(c), *options_, shared_->mu,
               object({{"cmd", "new"},
                       {"name", name},
                       {"command", argvOf(*options_, command)},
                       {"cwd", dir},
                       {"cols", 200},
                       {"rows", 50}}),
               true);
  return r.ok() ? Status() : Status(r.error());
}

Status Native::Respawn(const ctx::Ctx& c, const std::string& name, const std::string& dir,
                       const std::string& command) {
  auto r =
      ask(orBackground(c), *options_, shared_->mu,
          object({{"cmd", "respawn"}, {"name", name}, {"command", argvOf(*options_, command)}, {"cwd", dir}}),
          true);
  return r.ok() ? Status() : Status(r.error());
}

Status Native::Type(const ctx::Ctx& c, const std::string& name, const std::string& text,
                    clock::Duration pause) {
  // A request line is bounded: a longer text goes in pieces without Enter, and the last one
  // brings the pause and the Enter.
  std::vector<std::string_view> pieces = typingPieces(text, kNativeTypePiece);
  // An empty text gives no pieces, yet one request must still go out, or the pause and the Enter
  // would be lost.
  if (pieces.empty()) pieces.emplace_back();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    jsonx::Object req = object({{"cmd", "send"}, {"name", name}, {"text", std::string(pieces[i])}});
    if (i + 1 < pieces.size()) {
      req.Set("enter", false);
    } else {
      // The daemon gets whole milliseconds: 1s goes out as 1000, and a fraction of a millisecond
      // is dropped.
      req.Set("pause_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
    }
    // Waiting for each answer before the next piece keeps the pieces in order. A failure part way
    // returns at once, with the earlier pieces already sent and no Enter after them.
    auto r = ask(orBackground(c), *options_, shared_->mu, req, true);
    if (!r.ok()) return r.error();
  }
  return {};
}

Status Native::Kill(const ctx::Ctx& c, const std::string& name) {
  auto r = ask(orBackground(c), *options_, shared_->mu, object({{"cmd", "kill"}, {"name", name}}), true);
  return r.ok() ? Status() : Status(r.error());
}

// No daemon, a timeout and a refusal all read as false, just like an unknown session. State keeps
// them apart by returning the error.
bool Native::Exists(const ctx::Ctx& c, const std::string& name) {
  auto r = ask(orBackground(c), *options_, shared_->mu, object({{"cmd", "state"}, {"name", name}}), false);
  return r.ok() && r->Truthy("exists");
}

Result<PaneState> Native::State(const ctx::Ctx& c, const std::string& name) {
  ASSIGN_OR_RETURN(jsonx::Object a, ask(orBackground(c), *options_, shared_->mu,
                                        object({{"cmd", "state"}, {"name", name}}), false));
  PaneState st;
  // A session the daemon does not know counts as dead, so an answer with "exists" false gives Dead
  // true and, with no activity in it, Activity 0.
  st.Dead = !a.Truthy("exists") || a.Truthy("dead");
  st.Activity = value(a, "activity");
  return st;
}

Result<int> Native::RootPID(const ctx::Ctx& c, const std::string& name) {
  ASSIGN_OR_RETURN(jsonx::Object a, ask(orBackground(c), *options_, shared_->mu,
                                        object({{"cmd", "state"}, {"name", name}}), false));
  std::int64_t pid = value(a, "pid");
  // A missing or null pid arrives as 0 and is refused here; the upper bound keeps the cast to int
  // from changing the number.
  if (pid <= 0 || pid > std::numeric_limits<int>::max()) {
    return fault::Make({.Kind = fault::KindProtocolError,
                        .Op = "term state",
                        .Target = name,
                        .Message = "the terminal daemon gave no process id for " + name});
  }
  return static_cast<int>(pid);
}

std::int64_t Native::HumanActivity(const ctx::Ctx& c, const std::string& name) {
  auto r = ask(orBackground(c), *options_, shared_->mu, object({{"cmd", "state"}, {"name", name}}), false);
  // 0 stands both for a failed request and for an answer without the field.
  return r.ok() ? value(*r, "client_input") : 0;
}

Result<std::string> Native::Capture(const ctx::Ctx& c, const std::string& name, bool history) {
  auto r = ask(orBackground(c), *options_, shared_->mu,
               object({{"cmd", "capture"}, {"name", name}, {"history", history}}), false);
  if (!r.ok()) {
    // ask reports every refusal as KindCrashed, so only the daemon's text tells a command it does
    // not know from, say, an unknown session. This one becomes KindMissing.
    if (r.error().Text().find("unknown cmd \"capture\"") != std::string::npos) {
      return fault::New(fault::KindMissing, "term capture", options_->Project,
                        "this project's terminal daemon was started by an older CLI (0.2.x) and "
                        "keeps no screen to read",
                        r.error());
    }
    return r.error();
  }
  return r->String("text");
}

bool Native::Shutdown(const ctx::Ctx& c) {
  ctx::Ctx cc = orBackground(c);
  auto conn = connect(cc, *options_, shared_->mu, false);
  if (!conn.ok()) return false;
  // Goes around ask, since the kind of a failure is of no use where only a bool is returned.
  auto answer = timedRequest(cc, **conn, object({{"cmd", "shutdown"}}), options_->Project);
  return answer.ok() && answer->Truthy("ok");
}

// ---- the connection

Result<std::size_t> nativeConn::fill(const ctx::Ctx& c) {
  // Overwrites the whole buffer, so callers come here only when pos_ equals len_; unread bytes
  // would be lost otherwise. A result of 0 is the end of the stream.
  for (;;) {
    ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
    if (n >= 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return len_;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fault::FromErrno(errno);
    ASSIGN_OR_RETURN(bool ready, ctx::WaitReadable(c, fd_, deadline_));
    if (!ready) return fault::Make({.Kind = fault::KindTimeout, .Message = "read: i/o timeout"});
  }
}

Result<std::size_t> nativeConn::read(const ctx::Ctx& c, char* buf, std::size_t n) {
  if (pos_ == len_) {
    ASSIGN_OR_RETURN(std::size_t got, fill(c));
    if (got == 0) return std::size_t{0};
  }
  // One call never joins buffered and fresh bytes: with 10 bytes buffered and n of 4096 it returns
  // 10.
  std::size_t k = std::min(n, len_ - pos_);
  std::memcpy(buf, buf_ + pos_, k);
  pos_ += k;
  return k;
}

Result<std::string> nativeConn::readLine(const ctx::Ctx& c) {
  std::string line;
  for (;;) {
    if (pos_ == len_) {
      ASSIGN_OR_RETURN(std::size_t got, fill(c));
      // A line cut short by the end of the stream is dropped, never returned as if it were whole.
      if (got == 0) return fault::EndOfInput();
    }
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    // With "ab\ncd" buffered, the line feed is at 2 and take is 3: the call returns "ab" and "cd"
    // stays for the next read.
    std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
    line.append(start, take);
    pos_ += take;
    if (nl) {
      line.pop_back();
      return line;
    }
    // Tested after a chunk without a line feed, so at most one buffer of 4096 bytes is gathered
    // beyond the limit.
    if (line.size() > kNativeMaxAnswer) {
      return fault::Make({.Kind = fault::KindProtocolError,
                          .Message = fmt::format("answer larger than {} bytes", kNativeMaxAnswer)});
    }
  }
}

Status nativeConn::write(const ctx::Ctx& c, const jsonx::Object& o) {
  ASSIGN_OR_RETURN(std::string text, jsonx::Encode(jsonx::Value(o), ""));
  text.push_back('\n');
  return writeFull(c, fd_, text, deadline_, true);
}

// Answers are matched to requests by order alone. An answer that came after its request had timed
// out would be taken for the next one's, so a connection should not be reused after a timeout.
Result<jsonx::Object> nativeConn::request(const ctx::Ctx& c, const jsonx::Object& o) {
  RETURN_IF_ERROR(write(c, o));
  ASSIGN_OR_RETURN(std::string line, readLine(c));
  return jsonx::DecodeObject(line);
}

Status writeFull(const ctx::Ctx& c, int fd, std::string_view bytes, std::optional<ctx::TimePoint> deadline,
                 bool socket) {
  while (!bytes.empty()) {
    // send works on sockets only, so other descriptors take the plain write.
    ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                       : ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fault::FromErrno(errno);
    // The deadline is a fixed point in time, so many partial writes together wait no longer than
    // one.
    ASSIGN_OR_RETURN(bool ready, ctx::WaitWritable(c, fd, deadline));
    if (!ready) return fault::Make({.Kind = fault::KindTimeout, .Message = "write: i/o timeout"});
  }
  return {};
}

// The descriptor stays open, so its number cannot be reused while another thread is still reading
// or writing on it.
void nativeConn::shutRead() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

void nativeConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close do nothing, which the destructor relies on after an explicit one.
  fd_ = -1;
}

jsonx::Object object(std::initializer_list<std::pair<std::string, jsonx::Value>> pairs) {
  jsonx::Object o = jsonx::NewObject();
  for (const auto& [k, v] : pairs) o.Set(k, v);
  return o;
}

std::int64_t value(const jsonx::Object& o, std::string_view key) {
  auto [v, present] = o.Get(key);
  // Turns 12.9 into 12 and the text "42" into 42. NaN and huge values are sorted out before the
  // cast, because converting a double that does not fit an int64 is undefined.
  double d = jsonx::ToNumber(v, present);
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // Beyond what an int64 holds nothing meaningful is left.
  if (d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<std::int64_t>(d);
}

}  // namespace brannox::term
