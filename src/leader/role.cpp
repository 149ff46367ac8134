// The leader role: the loopback control listener, its followers' subscriptions and the push hub
// that serves them all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "ctx/wait.h"
#include "fsx/fsx.h"
#include "leader/internal.h"
#include "pathx/pathx.h"
#include "registry/processes.h"

namespace brannox::leader {
namespace {

// Runs the leading side of an origin. make opens a loopback listener, claims the leader file with
// a record of its port and cookie, and starts the accept task; startHub then starts the push hub.
// Each connection gets a serve task, which checks the cookie and turns command lines into
// subscriptions, idle votes and wakes. Wakes come back from the hub through fanOut, state changes
// through publish, and both reach followers through post. mu_ guards the maps and counters and is
// released before calls into the hub; membership_ keeps subscription changes in step with it. end
// undoes it all, once.
bool temporaryAccept(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EPROTO ||
         e == EPERM || e == ETIMEDOUT;
}

Result<std::pair<int, int>> listenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fault::FromErrno(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is still zero, so bind picks a free one and getsockname writes it back
  // into a.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fault::FromErrno(e);
  }
  return std::pair{fd, static_cast<int>(ntohs(a.sin_port))};
}

}  // namespace

// The listener comes before the leader file because the record carries its port. A follower that
// reads the file early waits in the listen backlog until accept runs. On an early return the
// role's destructor closes the listener.
Result<std::shared_ptr<leaderRole>> leaderRole::make(roleHost host) {
  ASSIGN_OR_RETURN(std::string cookie, newCookie());
  ASSIGN_OR_RETURN(auto listening, listenLoopback());
  std::shared_ptr<leaderRole> r(new leaderRole());
  r->host_ = std::move(host);
  r->cookie_ = std::move(cookie);
  r->listener_ = listening.first;
  r->port_ = listening.second;
  RETURN_IF_ERROR(fsx::MkdirAll(pathx::Dir(r->host_.path), 0700));
  registry::SystemProcesses procs;
  ASSIGN_OR_RETURN(r->record_, encodeRecord(r->host_.pid, r->port_, r->cookie_, r->host_.origin,
                                            clock::Or(r->host_.clock).Now().ISOMillis(),
                                            registry::WriterToken(procs, r->host_.pid)));
  auto got = lockfile::Acquire(
      r->host_.path, r->record_,
      {.Mode = 0600, .Self = r->host_.pid, .ReclaimOwn = true, .Attempts = 2, .Alive = r->host_.alive});
  if (got.Outcome == lockfile::LockFailed && got.Err) return got.Err;
  if (got.Outcome != lockfile::LockAcquired) return fault::Plain("not the leader");
  // The role owns the hub, so a strong reference in the hub's callback would form a cycle and
  // neither would be freed.
  std::weak_ptr<leaderRole> weak = r;
  r->hub_ = r->host_.makeHub([weak](bool) {
    if (auto self = weak.lock()) self->publish();
  });
  Status started = r->host_.group->Go("leader accept", [r](const ctx::Ctx&) -> Err {
    r->accept();
    return nullptr;
  });
  if (!started.ok()) {
    // The leader file is already claimed here, and the destructor only closes the listener, so end
    // must release the file.
    r->end();
    return started.error();
  }
  return r;
}

// The descriptor is closed only here, while end merely shuts it down: the accept task holds the
// role, so the number cannot be reused for another socket while that task still accepts on it.
leaderRole::~leaderRole() {
  if (listener_ >= 0) ::close(listener_);
}

Status leaderRole::startHub() {
  auto self = shared_from_this();
  return host_.group->Go("leader socket", [self](const ctx::Ctx&) { return self->hub_->Start(); });
}

void leaderRole::accept() {
  auto delay = std::chrono::milliseconds(20);
  const ctx::Ctx& c = host_.group->Context();
  for (;;) {
    int fd = host_.acceptConn ? host_.acceptConn(listener_)
                              : ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      delay = std::chrono::milliseconds(20);
      auto cn = std::make_shared<conn>(fd, c, host_.writeWindow);
      {
        syncx::Lock l(mu_);
        // waiting_ counts only connections that have not proved the cookie, so followers already
        // served never use up the limit. It is raised before the task starts, so a burst of
        // connections cannot overrun it.
        if (waiting_ >= kMaxWaiting) continue;  // closed at once: too many strangers already
        ++waiting_;
      }
      noDelay(fd);
      auto self = shared_from_this();
      Status started = host_.group->Go("leader control", [self, cn](const ctx::Ctx&) -> Err {
        self->serve(cn);
        return nullptr;
      });
      if (!started.ok()) {
        {
          // serve will not run for this connection, so its place is given back here.
          syncx::Lock l(mu_);
          --waiting_;
        }
        if (host_.rawLog) host_.rawLog("leader: cannot serve a follower: " + started.error().Text());
      }
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      auto ready = ctx::WaitReadable(c, listener_);
      if (!ready.ok()) return;
      continue;
    }
    // After the shutdown in end, accept4 fails with an error that temporaryAccept does not list,
    // which ends this task.
    if (!temporaryAccept(e)) return;  // end shut the listener
    if (host_.rawLog) host_.rawLog("leader: cannot accept a follower, retrying: " + fault::ErrnoText(e));
    std::this_thread::sleep_for(delay);
    // Repeated failures wait 20, 40, 80 ms and so on; after 640 ms the doubled 1280 is capped at
    // 1000. A successful accept resets it to 20.
    delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(1));
  }
}

void leaderRole::serve(const connPtr& c) {
  const std::string id = "remote:" + randomHex(6);
  std::set<std::string> mine;
  bool authenticated = false;
  // The read function below captures this by reference, so resetting it after the cookie check
  // lifts the time limit from later reads as well.
  std::optional<ctx::TimePoint> deadline = ctx::Steady::now() + host_.authWindow;
  lineReader lines([&](char* buf, std::size_t n) { return c->read(buf, n, deadline); });
  lines.setLimit(kHelloLine);
  bool counted = true;  // among the connections still to prove the cookie
  // Runs at the cookie check and again on the way out; the exchange makes waiting_ drop exactly
  // once, whichever comes first.
  auto proved = [&] {
    if (!std::exchange(counted, false)) return;
    syncx::Lock l(mu_);
    --waiting_;
  };
  for (;;) {
    auto line = lines.next();
    if (!line.ok()) break;
    auto o = jsonx::DecodeObject(*line);
    // A line that is not a JSON object is skipped, but before the cookie check the deadline keeps
    // running.
    if (!o.ok()) continue;
    if (authenticated) {
      handle(c, id, mine, *o);
      continue;
    }
    if (!authenticates(*o, cookie_)) break;
    deadline.reset();
    proved();
    lines.setLimit(kMaxLine);
    {
      syncx::Lock l(mu_);
      // end has already taken the list of connections to shut, so one added now would be missed.
      if (ended_) break;
      // Listed before the hello reads the hub's state, so a change after that read still reaches
      // this follower as a state line.
      conns_.push_back(c);
    }
    jsonx::Object hello = stateLine("hello", hub_->IsConnected(), hub_->IsAsleep(), hub_->Subscribed());
    hello.Set("leader_pid", host_.pid);
    if (!c->writeLine(hello).ok()) break;
    authenticated = true;
  }
  proved();
  {
    syncx::Lock l(mu_);
    std::erase(conns_, c);
  }
  c->shut();
  // Drops only this connection's entries; a name stays with the hub while another process or the
  // local agent subscribes to it.
  for (const auto& u : mine) unsubscribe(u, id);
}

void leaderRole::handle(const connPtr& c, const std::string& id, std::set<std::string>& mine,
                        const jsonx::Object& line) {
  const controlCommand cmd = readCommand(line);
  const std::string& username = cmd.username;
  switch (cmd.kind) {
    case controlCommand::Add: {
      if (username.empty() || cmd.configPath.empty()) return;
      auto token = host_.loadToken(cmd.configPath);
      if (!token.ok()) {
        jsonx::Object refused = jsonx::NewObject();
        refused.Set("event", "refused");
        refused.Set("username", username);
        refused.Set("reason", token.error()->Text());
        (void)c->writeLine(refused);
        return;
      }
      mine.insert(username);
      // The role stores this subscriber, so a strong reference to itself would be a cycle, and a
      // strong one to the connection would keep it alive after serve ends.
      std::weak_ptr<conn> weak = c;
      std::weak_ptr<leaderRole> self = weak_from_this();
      subscribe(username, id, *token, {.deliver = [weak, self](const std::string&, const lineRef& line) {
                  auto cn = weak.lock();
                  auto r = self.lock();
                  if (cn && r) r->post(cn, line);
                }});
      return;
    }
    case controlCommand::Idle:
      if (!username.empty()) setVote(username, id, cmd.mayIdle);
      return;
    case controlCommand::Wake:
      wake();
      return;
    case controlCommand::Remove:
      if (username.empty()) return;
      mine.erase(username);
      unsubscribe(username, id);
      return;
    case controlCommand::None:
      return;
  }
}

// membership_ is held across both the map change and the hub call. Otherwise a last unsubscribe
// and a new first subscribe could reach the hub in the wrong order, as Add then Remove, leaving a
// subscriber that gets no wakes.
void leaderRole::subscribe(const std::string& username, const std::string& id, const std::string& token,
                           subscriber s) {
  syncx::Lock m(membership_);
  bool first = false;
  {
    syncx::Lock l(mu_);
    if (ended_) return;
    auto& subs = subscribers_[username];
    // Only the first subscriber of a name registers it: if the local agent and then a follower add
    // "all", the hub gets one Add, with the local token. An id that subscribes again just replaces
    // its entry.
    first = subs.empty();
    subs[id] = std::move(s);
  }
  if (first) {
    std::weak_ptr<leaderRole> weak = weak_from_this();
    hub_->Add(username, token, [weak](const std::string& u) -> hub::WakeFunc {
      auto self = weak.lock();
      return self ? self->fanOut(u) : nullptr;
    });
  }
  recount(username);
}

void leaderRole::unsubscribe(const std::string& username, const std::string& id) {
  syncx::Lock m(membership_);
  bool left = false;
  {
    syncx::Lock l(mu_);
    auto it = subscribers_.find(username);
    if (it == subscribers_.end()) return;
    it->second.erase(id);
    left = !it->second.empty();
    // Empty sets are never kept, so a name in the map has at least one subscriber.
    if (!left) subscribers_.erase(it);
  }
  if (left) {
    // The one who left may have held the only vote against idling.
    recount(username);
  } else {
    hub_->Remove(username);
  }
}

void leaderRole::setVote(const std::string& username, const std::string& id, bool vote) {
  bool found = false;
  {
    syncx::Lock l(mu_);
    auto it = subscribers_.find(username);
    if (it != subscribers_.end()) {
      auto s = it->second.find(id);
      if (s != it->second.end()) {
        s->second.vote = vote;
        found = true;
      }
    }
  }
  if (found) recount(username);
}

// The hub may idle for a name only if all its subscribers agree: votes of true, true and false
// give false.
void leaderRole::recount(const std::string& username) {
  bool vote = true;
  {
    syncx::Lock l(mu_);
    auto it = subscribers_.find(username);
    if (it == subscribers_.end()) return;
    for (const auto& [_, s] : it->second) vote = vote && s.vote;
  }
  hub_->SetIdleVote(username, vote);
  publish();
}

void leaderRole::publish() {
  bool connected = hub_->IsConnected();
  bool asleep = hub_->IsAsleep();
  std::vector<std::string> subscribed = hub_->Subscribed();
  if (host_.setState) host_.setState(connected, asleep, subscribed);
  auto encoded = jsonx::Encode(stateLine("state", connected, asleep, subscribed), "");
  if (!encoded.ok()) return;
  auto line = std::make_shared<const std::string>(std::move(*encoded) + "\n");
  std::vector<connPtr> to;
  {
    syncx::Lock l(mu_);
    // Copied so that posting, which may start tasks, happens outside the lock. The connections
    // share one encoded line.
    to = conns_;
  }
  for (const auto& c : to) post(c, line);
}

void leaderRole::post(const connPtr& c, const lineRef& line) {
  // True means that the line needs a task to finish sending it; otherwise nothing is left to do
  // here.
  if (!c->offer(line)) return;
  Status started = host_.group->Go("leader send", [c](const ctx::Ctx&) -> Err {
    (void)c->flush();
    return nullptr;
  });
  if (!started.ok()) {
    // Nobody would finish the line: the follower's reconnect catches up instead.
    c->shut();
    if (host_.rawLog) host_.rawLog("leader: cannot send to a follower: " + started.error().Text());
  }
}

// Sends the wake to the followers at once and returns the local agent's wake for the hub to run
// later, or null when there is none.
hub::WakeFunc leaderRole::fanOut(const std::string& username) {
  std::vector<deliverFunc> to;
  hub::WakeFunc local;
  {
    syncx::Lock l(mu_);
    auto it = subscribers_.find(username);
    if (it == subscribers_.end()) return nullptr;
    to.reserve(it->second.size());
    for (const auto& [_, s] : it->second) {
      if (s.local) {
        local = s.local;
      } else if (s.deliver) {
        to.push_back(s.deliver);
      }
    }
  }
  if (!to.empty()) {
    jsonx::Object w = jsonx::NewObject();
    w.Set("event", "wake");
    w.Set("username", username);
    if (auto encoded = jsonx::Encode(w, ""); encoded.ok()) {
      auto line = std::make_shared<const std::string>(std::move(*encoded) + "\n");
      // This runs on the thread reading the push socket, and each deliver only offers its line to a
      // socket that has room (or starts a task): one thread sending to all costs less than handing
      // shares of the sends to other threads.
      for (const auto& d : to) d(username, line);
    }
  }
  if (!local) return nullptr;
  // The own agent's wake may block: the hub runs it once its reading has moved on, on the thread
  // that read the wake, so it waits for no other thread to start.
  return [group = host_.group, log = host_.log, local](const ctx::Ctx&, const std::string& u) -> Err {
    runWake(group, log, local, u);
    return nullptr;
  };
}

void leaderRole::add(const identity& id) {
  // Follower ids start with "remote:", so "local" cannot clash with them.
  subscribe(id.username, "local", id.token, {.local = id.onWake});
}

void runWake(const std::shared_ptr<run::Group>& group, const std::function<void(const std::string&)>& log,
             const hub::WakeFunc& fn, const std::string& username) {
  Err err;
  try {
    err = fn(group->Context(), username);
  } catch (...) {
    Err panic(std::make_shared<run::PanicError>("wake " + username, run::CurrentExceptionText(),
                                                run::StackTrace()));
    // The group learns of it as the failure of a task, the way it would of the wake's own.
    Status told = group->Go("wake " + username, [panic](const ctx::Ctx&) { return panic; });
    if (!told.ok() && log) log(panic.Text());
    return;
  }
  if (err && log) log(fmt::format("{}: wake handler failed: {}", username, err->Text()));
}

void leaderRole::remove(const std::string& username) {
  unsubscribe(username, "local");
}

void leaderRole::vote(const std::string& username, bool may_idle) {
  setVote(username, "local", may_idle);
}

void leaderRole::wake() {
  hub_->Wake();
  publish();
}

void leaderRole::end() {
  std::vector<connPtr> taken;
  {
    syncx::Lock l(mu_);
    if (ended_) return;
    // Set under the same lock that takes the connections, so serve and subscribe either got in
    // before this or see it and back out.
    ended_ = true;
    taken.swap(conns_);
  }
  if (host_.onEnd) host_.onEnd(this);
  hub_->Stop();
  ::shutdown(listener_, SHUT_RDWR);
  // Shutting a connection ends its serve task's read, and that task then removes its own
  // subscriptions.
  for (const auto& c : taken) c->shut();
  // Released last, so the hub has been told to stop and the listener is shut before another
  // process can claim the file.
  lockfile::Release(host_.path, record_);
}

}  // namespace brannox::leader
