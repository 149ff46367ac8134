// The follower role: one control connection to the machine's socket leader.
#include "leader/internal.h"

namespace brannox::leader {
namespace {

// Bounds the connect alone; the wait for the hello has its own limit, counted from the moment the
// connection stands.
constexpr auto kDialLimit = std::chrono::seconds(3);
constexpr auto kHelloLimit = std::chrono::seconds(3);

jsonx::Object command(std::string_view cmd, std::string_view username) {
  jsonx::Object o = jsonx::NewObject();
  o.Set("cmd", cmd);
  o.Set("username", username);
  return o;
}

}  // namespace

void followerRole::unanswered(const std::string& why) {
  int count = 0;
  host_.countDial(record_.pid, true, &count);
  // After a stop the missing answer is no news, so nothing is logged.
  if (host_.stopCtx->Done()) return;
  if (host_.rawLog)
    host_.rawLog(
        fmt::format("brannox-ws: the leader for this platform (pid {}, port {}) did not answer: {} \u2014 "
                    "attempt {} of {}",
                    record_.pid, record_.port, why, count, kMaxUnreachable));
}

void followerRole::run() {
  const ctx::Ctx& groupCtx = host_.group->Context();
  // The dial ends with stopCtx, while the connection's later reads and writes live under the
  // group's context.
  auto dialed = dialLoopback(host_.stopCtx, groupCtx, record_.port, kDialLimit);
  if (!dialed.ok()) {
    unanswered(dialed.error()->Text());
    return;
  }
  // Only a hello proves a leader: the port may belong to another program by now.
  connPtr c = *dialed;
  {
    syncx::Lock l(mu_);
    // end() may have come during the dial, when there was no conn_ to shut. Checking closed_ and
    // storing conn_ under one lock means either this sees the end or end() finds the connection.
    if (closed_) {
      c->shut();
      return;
    }
    conn_ = c;
  }
  // The timer holds the role only weakly, so a pending timer does not keep it alive.
  std::weak_ptr<followerRole> weak = weak_from_this();
  auto stopTimer = clock::Or(host_.clock).AfterFunc(kHelloLimit, [weak, c] {
    auto self = weak.lock();
    if (!self) return;
    bool up = false;
    {
      // The hello may arrive just as the timer fires, so up_ is asked again before the connection
      // is dropped.
      syncx::Lock l(self->mu_);
      up = self->up_;
    }
    if (!up) c->shut();
  });

  jsonx::Object auth = jsonx::NewObject();
  auth.Set("auth", record_.cookie);
  if (c->writeLine(auth).ok()) {
    // The reading may move through several tasks, so no single task's end marks its end. The one
    // that holds it last calls done, and run waits for that.
    auto [ended, done] = ctx::WithCancel(groupCtx);
    auto r = std::make_shared<reading>(c, stopTimer, done);
    auto self = shared_from_this();
    Status started = host_.group->Go("follower read", [self, r](const ctx::Ctx&) { return self->read(r); });
    // If no task could be started, the reading runs on this thread instead, and read returns when
    // it is over.
    if (started.ok()) {
      ended->Wait();
    } else {
      (void)read(r);
    }
  }

  stopTimer();
  bool greeted = false;
  {
    syncx::Lock l(mu_);
    // up_ goes back to false, so hello_ is what remembers that the leader did answer. Clearing up_
    // before the shut makes send drop later commands.
    greeted = hello_;
    up_ = false;
    closed_ = true;
  }
  c->shut();
  if (!greeted) unanswered("no hello within 3s");
  // The empty list says that nobody is subscribed; leaving it unset would mean everybody.
  host_.setState(false, false, std::vector<std::string>{});
}

// The connection's reading, handed from task to task: one task at a time holds it.
struct followerRole::reading {
  reading(connPtr conn, std::function<bool()> stop_timer, ctx::CancelFunc end)
      : c(std::move(conn)),
        lines([c = c](char* buf, std::size_t n) { return c->read(buf, n, std::nullopt); }),
        stopTimer(std::move(stop_timer)),
        done(std::move(end)) {}
  connPtr c;
  lineReader lines;
  std::function<bool()> stopTimer;
  ctx::CancelFunc done;
};

Err followerRole::read(const std::shared_ptr<reading>& r) {
  for (;;) {
    auto line = r->lines.next();
    // The end of input, a failed read and an overlong line all end the reading. A line that is
    // merely no JSON object is skipped.
    if (!line.ok()) break;
    auto o = jsonx::DecodeObject(*line);
    if (!o.ok()) continue;
    const std::string event = o->String("event");
    if (event != "wake") {
      // Stopped before dispatch, whose replay writes to the leader and may take time.
      if (event == "hello") r->stopTimer();
      dispatch(*o);
      continue;
    }
    const std::string username = o->String("username");
    hub::WakeFunc fn = host_.wakeFor(username);
    if (!fn) continue;
    // The wake is already on a running thread: handing the reading on costs the wake less than
    // waking another thread for it. The wake may block, so the reading never waits for it.
    auto self = shared_from_this();
    // Once this succeeds the new task owns r, and this one must not read from it or call done
    // again.
    Status next = host_.group->Go("follower read", [self, r](const ctx::Ctx&) { return self->read(r); });
    Err err;
    try {
      err = fn(host_.group->Context(), username);
    } catch (...) {
      // Without a successor nobody else would call done, and run would keep waiting.
      if (!next.ok()) r->done();
      return Err(std::make_shared<run::PanicError>("wake " + username, run::CurrentExceptionText(),
                                                   run::StackTrace()));
    }
    if (err && host_.log) host_.log(fmt::format("{}: wake handler failed: {}", username, err->Text()));
    if (next.ok()) return nullptr;
    // No task took the reading: it goes on here, after the wake.
  }
  r->done();
  return nullptr;
}

void followerRole::dispatch(const jsonx::Object& line) {
  const std::string event = line.String("event");
  if (event == "hello") {
    {
      syncx::Lock l(mu_);
      // Set before the replay below, because send drops every line while up_ is false.
      up_ = true;
      hello_ = true;
    }
    host_.countDial(record_.pid, false, nullptr);
    // The leader learns each identity by an add and an idle line, from the state at this moment. A
    // second hello replays them all again.
    for (const auto& id : host_.snapshot()) sendAdd(id.username, id.configPath, id.vote);
    auto s = readState(line);
    host_.setState(s.connected, s.asleep, s.subscribed);
    const jsonx::Value* pid = line.Find("leader_pid");
    host_.log(fmt::format("following the socket leader (pid {}) for {}", pid ? jsonx::ToString(*pid) : "null",
                          host_.origin));
  } else if (event == "state") {
    auto s = readState(line);
    host_.setState(s.connected, s.asleep, s.subscribed);
  } else if (event == "refused") {
    const jsonx::Value* reason = line.Find("reason");
    host_.log(
        fmt::format("{}: the leader could not read its config ({}) \u2014 this identity stays on long-poll",
                    line.String("username"), reason ? jsonx::ToString(*reason) : "null"));
  }
}

void followerRole::sendAdd(const std::string& username, const std::string& config_path, bool vote) {
  jsonx::Object add = command("add", username);
  // An identity without a path is sent as null, not as an empty string.
  add.Set("config_path", config_path.empty() ? jsonx::Value(nullptr) : jsonx::Value(config_path));
  send(add);
  jsonx::Object idle = command("idle", username);
  idle.Set("mayIdle", vote);
  send(idle);
}

void followerRole::send(const jsonx::Object& o) {
  connPtr c;
  {
    syncx::Lock l(mu_);
    if (!up_) return;
    // Copied so that the write happens outside mu_: it can wait for a slow peer, and the hello
    // timer and end() need the lock meanwhile.
    c = conn_;
  }
  // The result can be dropped because a failed socket write has already shut the connection, which
  // ends the reading and with it run.
  if (c) (void)c->writeLine(o);
}

void followerRole::add(const identity& id) {
  // An identity without a path sends nothing when it is added later; only the hello's replay names
  // it, with a null path.
  if (!id.configPath.empty()) sendAdd(id.username, id.configPath, false);
}

void followerRole::remove(const std::string& username) {
  send(command("remove", username));
}

void followerRole::vote(const std::string& username, bool may_idle) {
  jsonx::Object idle = command("idle", username);
  idle.Set("mayIdle", may_idle);
  send(idle);
}

void followerRole::wake() {
  jsonx::Object o = jsonx::NewObject();
  o.Set("cmd", "wake");
  send(o);
}

void followerRole::end() {
  connPtr c;
  {
    syncx::Lock l(mu_);
    // Set even when conn_ is still empty, so that a run still dialing gives up as soon as it has
    // connected.
    closed_ = true;
    c = conn_;
  }
  // Shutting the socket wakes a blocked read, so the reading ends and run can finish.
  if (c) c->shut();
}

}  // namespace brannox::leader
