// The daemon's server: start, the accept loop, connections, authentication, requests, stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "ctx/wait.h"
#include "fsx/fsx.h"
#include "lockfile/lockfile.h"
#include "pathx/pathx.h"
#include "registry/processes.h"
#include "termd/internal.h"

namespace brannox::termd {

using namespace std::chrono_literals;

std::string AlreadyRunningError::Text() const {
  return "a terminal daemon is already running for this project (pid " + std::to_string(PID) + ")";
}

// Trailing slashes are dropped before one is added: "/work/p//" and "/work/p" share one file. The
// root stays "/" and gets no second slash, and an empty project gives the relative path
// ".brannox/term.json".
std::string StatePath(std::string_view project) {
  std::string p(project);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (!p.empty() && p.back() != '/') p.push_back('/');
  return p + ".brannox/term.json";
}

// Now and Log get defaults here, so later code calls them without a check. Group gets none and
// must be set before Start, which runs the daemon's tasks on it.
Server Server::New(Options options) {
  auto s = std::make_shared<ServerState>();
  if (!options.Now) {
    auto real = std::make_shared<clock::Real>();
    options.Now = [real] { return real->Now(); };
  }
  if (!options.Log) options.Log = [](std::string_view) {};
  s->options = std::move(options);
  // done hangs on the background context, not on the group's: cancelling the group does not by
  // itself report the daemon as finished, only stopAll does.
  std::tie(s->done, s->set_done) = ctx::WithCancel(ctx::Background());
  return Server(std::move(s));
}

Result<int> Server::Start() const {
  return s_->start();
}
void Server::Stop() const {
  s_->stopAll();
}
ctx::Ctx Server::Done() const {
  return s_->done;
}

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Conditions that pass: out of descriptors or memory, or a peer that left before accept.
bool temporary(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EPROTO ||
         e == EPERM || e == ETIMEDOUT || e == EHOSTUNREACH || e == ENETUNREACH;
}

}  // namespace

namespace {

// Whether nothing listens on the loopback port: a connection attempt is refused at once.
bool refuses(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing is known about the port, so the answer is no and the caller keeps the
  // record.
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only a refusal counts; another connect error proves nothing about a listener. errno is read
  // before close, which may change it.
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace

// CRYPTO_memcmp takes one length for both sides, so the sizes are compared first. Bad JSON leaves
// auth empty, and the check for an empty cookie keeps that from matching a server that has none
// yet.
bool authenticates(std::string_view line, std::string_view cookie) {
  auto hello = jsonx::DecodeObject(line);
  std::string auth = hello.ok() ? hello->String("auth") : std::string();
  return !cookie.empty() && auth.size() == cookie.size() &&
         CRYPTO_memcmp(auth.data(), cookie.data(), cookie.size()) == 0;
}

// The socket listens before the record is written, so a client that reads the record finds its
// port open. Each failure goes through fail, which closes the socket; once the record is held, a
// failure must release that too.
Result<int> ServerState::start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fault::Wrap(fault::FromErrno(errno), "listen tcp 127.0.0.1:0");
  auto fail = [fd](Err e) -> Result<int> {
    ::close(fd);
    return e;
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one and getsockname reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(fault::Wrap(fault::FromErrno(errno), "listen tcp 127.0.0.1:0"));
  }
  int port = ntohs(addr.sin_port);

  unsigned char secret[32];
  if (RAND_bytes(secret, sizeof secret) != 1) {
    return fail(fault::Plain("termd: could not read random bytes for the cookie"));
  }
  std::string made_cookie = hex(secret, sizeof secret);
  OPENSSL_cleanse(secret, sizeof secret);

  auto rec = jsonx::NewObject();
  rec.Set("port", port);
  rec.Set("cookie", made_cookie);
  rec.Set("pid", static_cast<int>(::getpid()));
  registry::SystemProcesses procs;
  if (std::string start = registry::WriterToken(procs, static_cast<int>(::getpid())); !start.empty()) {
    rec.Set("start", start);
  }
  auto text = jsonx::Encode(rec, "");
  if (!text.ok()) return fail(text.error());

  std::string path = StatePath(options.Project);
  // Acquire needs the folder to exist. Folder and file are made for the owner alone, because the
  // record holds the cookie.
  if (auto st = fsx::MkdirAll(pathx::Dir(path), 0700); !st.ok()) return fail(st.error());
  // This has to come before Acquire, whose Alive callback asks only whether the writer lives. A
  // live process that is not the daemon, or whose port refuses, would otherwise be reported as a
  // running daemon.
  clearImpostor(path);
  auto got = lockfile::Acquire(path, *text,
                               {.Mode = 0600,
                                .Self = static_cast<int>(::getpid()),
                                .Attempts = 3,
                                .Alive =
                                    [&procs](int pid, std::string_view held) {
                                      return registry::Lives(procs, pid, lockfile::StartOf(held));
                                    },
                                .Now = options.Now});
  if (got.Outcome == lockfile::LockFailed && got.Err) return fail(got.Err);
  if (got.Outcome != lockfile::LockAcquired) return fail(AlreadyRunningError(got.PID));
  if (!got.Cleared.empty()) log(got.Cleared);

  // The fields are filled only once the lock is held. stopAll releases the file only when record
  // is set, so stopping a server that lost to another daemon leaves that daemon's file alone.
  listener = fd;
  cookie = std::move(made_cookie);
  record = std::move(*text);
  std::tie(serveCtx, stop) = ctx::WithCancel(options.Group->Context());
  auto self = shared_from_this();
  if (Status started =
          options.Group->Go("terminal daemon", [self](const ctx::Ctx& c) { return self->serve(c); });
      !started.ok()) {
    // No task will serve the port, so the record must go. Clearing the fields keeps a later
    // stopAll from releasing the file or shutting a closed descriptor again.
    lockfile::Release(path, record);
    record.clear();
    listener = -1;
    return fail(started.error());
  }
  log("listening on 127.0.0.1:" + std::to_string(port) + " — state in " + path);
  return port;
}

Err ServerState::serve(const ctx::Ctx&) {
  auto close_listener = [this] {
    // stopAll shuts the listener down under the same mutex after checking listener_closed. Without
    // the lock it could act on a descriptor number that has been reused since the close.
    syncx::Lock l(mu);
    ::close(listener);
    listener_closed = true;
  };
  auto delay = 20ms;
  for (;;) {
    auto ready = ctx::WaitReadable(serveCtx, listener);
    if (!ready.ok()) break;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (serveCtx->Done()) break;
      // A peer can leave between the wait and the accept; the non-blocking socket then gives
      // EAGAIN and the loop simply waits again.
      if (e == EAGAIN || e == EINTR) continue;
      if (!temporary(e)) {
        close_listener();
        return fault::Wrap(fault::FromErrno(e), "termd: accept");
      }
      options.Log("terminal daemon: cannot accept a connection, retrying: " + fault::ErrnoText(e));
      // The pauses run 20, 40, 80, 160, 320, 640 and then 1000 ms, and one accepted connection
      // resets them. A stop ends the pause early.
      if (serveCtx->WaitFor(delay)) break;
      delay = std::min<std::chrono::milliseconds>(2 * delay, 1000ms);
      continue;
    }
    delay = 20ms;
    auto conn = std::make_shared<Conn>(fd, serveCtx);
    {
      syncx::Lock l(mu);
      // Only peers whose first line is still awaited count against the limit. The stopping check
      // shares the lock with the entry into accepted, so no connection is added after stopAll has
      // set the flag, and its later swap gets all that remain.
      if (stopping || waiting >= kMaxWaiting) {
        conn->Shut();
        continue;
      }
      ++waiting;
      accepted.push_back(conn);
    }
    auto self = shared_from_this();
    Status started = options.Group->Go("terminal client", [self, conn](const ctx::Ctx&) {
      self->handle(conn);
      self->forget(conn);
      return Err();
    });
    // handle never ran, so its duties fall here: each ++waiting needs exactly one proved(), or the
    // slot stays taken.
    if (!started.ok()) {
      conn->Shut();
      proved();
      forget(conn);
    }
  }
  close_listener();
  return Err();
}

void ServerState::handle(const ConnPtr& conn) {
  // One point in time covers the whole first line, so sending it byte by byte wins no extra time.
  // The reader holds the deadline by reference, and resetting it below lifts the limit from later
  // reads.
  std::optional<ctx::TimePoint> deadline = ctx::Steady::now() + kHelloWait;
  LineReader reader([&conn, &deadline](char* buf, std::size_t n) { return conn->Read(buf, n, deadline); });
  reader.setLimit(kHelloLine);
  auto first = reader.readLine();
  // The slot goes back however the first read ended, on a timeout or an overlong line as well. In
  // those two cases the connection closes without an answer.
  proved();
  reader.setLimit(kMaxLine);
  if (first.ok()) {
    if (!authenticates(*first, cookie)) {
      answer(conn, errorAnswer("bad cookie"));
    } else {
      deadline.reset();
      auto ok = okAnswer();
      ok.Set("hello", "brannox-term");
      answer(conn, ok);
      for (;;) {
        auto line = reader.readLine();
        if (!line.ok()) break;
        auto req = jsonx::DecodeObject(*line);
        if (!req.ok()) {
          answer(conn, errorAnswer("bad json"));
          continue;
        }
        if (command(*req, conn, reader)) break;
      }
    }
  }
  conn->Shut();
}

// Returns true when the connection is finished and handle must stop reading from it.
bool ServerState::command(const jsonx::Object& req, const ConnPtr& conn, LineReader& reader) {
  std::string cmd = req.String("cmd");
  if (cmd == "new") {
    answer(conn, newSession(req));
  } else if (cmd == "send") {
    answer(conn, send(req));
  } else if (cmd == "capture") {
    answer(conn, capture(req));
  } else if (cmd == "respawn") {
    answer(conn, respawn(req));
  } else if (cmd == "kill") {
    answer(conn, kill(req.String("name")));
  } else if (cmd == "state") {
    answer(conn, state(req.String("name")));
  } else if (cmd == "list") {
    answer(conn, list());
  } else if (cmd == "attach") {
    // The reader goes along because it may already hold bytes that arrived behind the attach line.
    attach(conn, reader, req.String("name"));
    return true;
  } else if (cmd == "shutdown") {
    // The answer goes out first, since stopAll shuts this connection together with the others.
    answer(conn, okAnswer());
    stopAll();
    return true;
  } else {
    answer(conn, errorAnswer("unknown cmd \"" + cmd + "\""));
  }
  return false;
}

// The returned pointer shares ownership, so a session stays usable for the caller even if kill
// removes it from the table meanwhile.
SessionPtr ServerState::session(const std::string& name) {
  syncx::Lock l(mu);
  auto it = sessions.find(name);
  return it == sessions.end() ? nullptr : it->second;
}

jsonx::Object ServerState::newSession(const jsonx::Object& req) {
  std::string name = req.String("name");
  std::vector<std::string> command = stringsOf(req, "command");
  // stringsOf drops what is not a string, so a command of [1,true] counts as empty.
  if (name.empty() || command.empty()) return errorAnswer("new needs name + command");
  {
    syncx::Lock l(mu);
    auto it = sessions.find(name);
    if (it != sessions.end() && !it->second->isDead()) {
      return errorAnswer("session exists and is alive");
    }
  }
  int columns = number(req, "cols", kDefaultColumns);
  int rows = number(req, "rows", kDefaultRows);
  auto fresh = spawn(command, req.String("cwd"), static_cast<std::uint16_t>(columns),
                     static_cast<std::uint16_t>(rows));
  if (!fresh.ok()) return errorAnswer(fresh.error().Text());
  SessionPtr replaced;
  {
    syncx::Lock l(mu);
    if (stopping) {
      // Stop already ended the table's sessions: this one must not outlive the daemon.
      l.Unlock();
      (*fresh)->end();
      return errorAnswer("the terminal daemon is stopping");
    }
    SessionPtr& slot = sessions[name];
    // mu was free during spawn, so another "new" may have taken the name. The last one in keeps
    // it, and the session it displaces, dead or alive, is ended after the lock is released.
    replaced = std::exchange(slot, *fresh);
  }
  if (replaced) replaced->end();
  return okAnswer();
}

jsonx::Object ServerState::send(const jsonx::Object& req) {
  SessionPtr s = session(req.String("name"));
  if (!s) return errorAnswer("no such session");
  // A program that does not read its input would otherwise hold every later send for good.
  const auto deadline = ctx::Steady::now() + kSendLimit;
  // The deadline covers the wait for the turn, both writes and the pause between them together,
  // not each on its own.
  if (!s->typing.Take(deadline)) return errorAnswer("the session is busy typing");
  struct give {
    Session::Turn& t;
    ~give() { t.Give(); }
  } release{s->typing};
  auto wrote = s->tty.Control.Write(req.String("text"), deadline);
  if (!wrote.ok())
    return errorAnswer(fault::Is(wrote.error(), fault::KindTimeout) ? "the program does not take its input"
                                                                    : "write failed");
  // "enter": false is a piece of a longer text; the piece that ends it brings the Enter.
  const jsonx::Value* enter = req.Find("enter");
  // Only an explicit false stops here; without the key the Enter follows.
  if (enter && enter->AsBool() && !*enter->AsBool()) return okAnswer();
  // The pause lets a tool take the text as typed before the Enter arrives on its own.
  if (serveCtx) {
    // The turn is held through the pause, so another send cannot put its text between this text
    // and its Enter. A stopping daemon cuts the pause short.
    serveCtx->WaitFor(std::chrono::milliseconds(number(req, "pause_ms", 250)));
  }
  wrote = s->tty.Control.Write("\r", deadline);
  if (!wrote.ok())
    return errorAnswer(fault::Is(wrote.error(), fault::KindTimeout) ? "the program does not take its input"
                                                                    : "write failed");
  return okAnswer();
}

jsonx::Object ServerState::capture(const jsonx::Object& req) {
  SessionPtr s = session(req.String("name"));
  if (!s) return errorAnswer("no such session");
  bool history = req.Truthy("history");
  auto o = okAnswer();
  syncx::Lock l(s->mu);
  o.Set("text", history ? s->screen.TextWithHistory() : s->screen.Text());
  return o;
}

jsonx::Object ServerState::state(const std::string& name) {
  SessionPtr s = session(name);
  auto o = okAnswer();
  if (!s) {
    // A missing name is a normal answer here, not an error as in send, capture and kill.
    o.Set("exists", false);
    return o;
  }
  o.Set("exists", true);
  syncx::Lock l(s->mu);
  o.Set("dead", s->dead);
  o.Set("exit", s->exited ? jsonx::Value(s->exit) : jsonx::Value(nullptr));
  o.Set("activity", s->activity);
  o.Set("client_input", s->clientInput);
  o.Set("clients", static_cast<std::int64_t>(s->clients.size()));
  o.Set("command", jsonx::StringList(s->command));
  o.Set("pid", static_cast<std::int64_t>(s->pid()));
  return o;
}

jsonx::Object ServerState::list() {
  std::vector<std::string> names;
  {
    // Only the names are copied under mu, because state() takes that mutex itself. A session
    // killed in between is still listed, with "exists" false.
    syncx::Lock l(mu);
    for (const auto& [name, s] : sessions) names.push_back(name);
  }
  // The table's order is already ascending by bytes.
  jsonx::List out;
  for (const auto& name : names) {
    auto entry = jsonx::NewObject();
    entry.Set("name", name);
    entry.Set("state", state(name));
    out.push_back(entry);
  }
  auto o = okAnswer();
  o.Set("sessions", out);
  return o;
}

jsonx::Object ServerState::kill(const std::string& name) {
  SessionPtr s;
  {
    syncx::Lock l(mu);
    auto it = sessions.find(name);
    if (it != sessions.end()) {
      s = it->second;
      // Look-up and removal share one lock, so of two kills for a name only one finds the session
      // and ends it.
      sessions.erase(it);
    }
  }
  if (!s) return errorAnswer("no such session");
  s->end();
  return okAnswer();
}

void ServerState::proved() {
  syncx::Lock l(mu);
  --waiting;
}

void ServerState::clearImpostor(const std::string& path) {
  lockfile::Holder h = lockfile::Read(path);
  if (!h.Exists) return;
  // Nothing serves from an entry that cannot hold a record, or from a record naming nobody: they
  // go at once, not after the second given to a record still being written (which is empty).
  if (!h.Unfit.empty()) {
    if (lockfile::RemoveUnfit(path)) log("cleared the stale state file " + path + ": " + h.Unfit);
    return;
  }
  if (h.PID == 0 && !h.Record.empty()) {
    // The file is removed only while it still holds the record that was read, so one written by
    // another daemon in the meantime stays.
    if (lockfile::RemoveIfUnchanged(path, h.Record))
      log("cleared the stale state file " + path + ": it names no daemon");
    return;
  }
  // An empty record may still be in the making, and a dead writer's record is left to Acquire.
  // This process's own pid means a daemon already runs in here.
  if (h.PID == 0 || h.PID == ::getpid() || !lockfile::ProcessAlive(h.PID)) return;
  std::string why;
  registry::SystemProcesses procs;
  if (!registry::Lives(procs, h.PID, lockfile::StartOf(h.Record)) || !registry::Ours(h.PID)) {
    why = "its process " + std::to_string(h.PID) + " is not this program's daemon";
  } else {
    auto rec = jsonx::DecodeObject(h.Record);
    // A port that cannot be read becomes 0 and fails the range check, which also keeps the casts
    // in range. The record then stays and its live holder counts as running.
    double port = rec.ok() ? jsonx::ToNumber(rec->Get("port").first, true) : 0;
    if (port >= 1 && port <= 65535 && refuses(static_cast<int>(port))) {
      why = "its port " + std::to_string(static_cast<int>(port)) + " refuses connections";
    }
  }
  if (why.empty()) return;
  if (lockfile::RemoveIfUnchanged(path, h.Record)) log("cleared the stale state file " + path + ": " + why);
}

void ServerState::forget(const ConnPtr& conn) {
  syncx::Lock l(mu);
  // Finding nothing is normal during a stop: stopAll has then taken the whole list.
  auto it = std::find(accepted.begin(), accepted.end(), conn);
  if (it != accepted.end()) accepted.erase(it);
}

void ServerState::log(std::string_view text) {
  options.Log(std::string("brannox-term: ") + std::string(text));
}

void ServerState::stopAll() {
  std::map<std::string, SessionPtr> taken;
  {
    syncx::Lock l(mu);
    if (stopping) {
      // The lock is dropped before waiting, because the first caller needs it to finish and mark
      // done.
      l.Unlock();
      done->Wait();
      return;
    }
    stopping = true;
    // The flag and the table change under one lock. A racing newSession either has its session in
    // taken or sees stopping and ends it itself.
    taken.swap(sessions);
  }
  for (auto& [name, s] : taken) s->end();
  std::vector<ConnPtr> conns;
  {
    // Ending serveCtx wakes the accept loop and any send in its pause. stop is empty if start
    // never got that far.
    if (stop) stop();
    syncx::Lock l(mu);
    // serve closes the listener as it leaves; until then a shut listener refuses new peers.
    if (listener >= 0 && !listener_closed) ::shutdown(listener, SHUT_RDWR);
    conns.swap(accepted);
  }
  for (const auto& c : conns) c->Shut();
  if (!record.empty()) lockfile::Release(StatePath(options.Project), record);
  // This comes last, so whoever waits on done finds the sessions ended and the state file
  // released.
  set_done();
}

}  // namespace brannox::termd
