// Starting an agent: the fixed pipeline from its config to a running courier task, the choice of
// how the platform wakes it, and the task that runs its transport loops.

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "courier/state.h"
#include "hub/hub.h"
#include "listen/listen.h"
#include "lockfile/lockfile.h"
#include "pool/endpoint.h"
#include "pool/internal.h"
#include "pool/lock.h"
#include "pool/pool.h"
#include "pool/terminal.h"

namespace brannox::pool {

namespace {

// Outcomes other than these two read as plain "stopped". That includes OutcomePushWake, which
// courierTask hands on when its context is done or the next transport cannot be had.
std::string reasonFor(int outcome) {
  switch (outcome) {
    case courier::OutcomeRefused:
      return "stopped — the platform refused its token (the logs say why)";
    case courier::OutcomeOutdated:
      return "stopped — this brannox is older than the platform accepts";
    default:
      return "stopped";
  }
}

}  // namespace

// How the platform wakes one courier.
struct Pool::transport {
  std::shared_ptr<Hub> hub;            // push wake
  std::shared_ptr<Receiver> receiver;  // webhook wake
  // Goes with receiver; empty for the other two ways.
  std::string secret;

  // Blocks until the chosen loop ends and returns its outcome. A transport with neither pointer
  // set means long-poll.
  int run(const ctx::Ctx& c, courier::Courier& engine) const {
    if (receiver) return engine.WebhookLoop(c, *receiver, secret);
    if (hub) return engine.SocketLoop(c, *hub);
    return engine.PollLoop(c);
  }
};

// An agent that already runs counts as started. The agent's lock is taken only after start has
// returned, because its steps take the same lock. The reason set here also replaces the one
// courierEnded leaves when the task could not be launched.
bool Pool::Start(const ctx::Ctx& c, const std::shared_ptr<Agent>& a, const std::string& permissions) {
  if (a->Running()) return true;
  if (start(c, a, permissions)) return true;
  syncx::Lock l(a->mu_);
  a->running_ = false;
  a->stoppedReason_ = "start failed — the logs say why";
  return false;
}

// One agent's start, step by step: its config and identity, the lock that makes its courier the
// only one, its settings and terminal, the way the platform wakes it, and the courier task. Each
// step that fails has logged why; once the lock is held, a start that fails releases it.
struct Pool::starting {
  // The reference members borrow from the caller and the agent, so this object must not outlive
  // the start call. What the courier task needs is copied or moved out in launch.
  Pool& pool;
  const Options& opts_;  // the pool's, under its own name
  const ctx::Ctx& c;
  const std::shared_ptr<Agent>& a;
  const std::string& permissions;
  const std::string& username;
  const std::string& path;
  agentSetup setup;
  agentcfg::Config cfg;
  agentIdentity who;
  std::string name;       // the platform's username for the token
  std::string held_path;  // the courier lock, once held
  std::string held_record;
  courier::Settings s;
  std::shared_ptr<courier::Courier> engine;

  // Members are initialised in the order of their declaration: opts_ stands before setup and is
  // therefore bound when setup reads it.
  starting(Pool& p, const ctx::Ctx& cx, const std::shared_ptr<Agent>& agent, const std::string& perms)
      : pool(p),
        opts_(p.opts_),
        c(cx),
        a(agent),
        permissions(perms),
        username(agent->Entry.Username),
        path(agent->Entry.Path),
        setup{.MCP = opts_.MCP,
              .Flags = opts_.Flags,
              .GOOS = opts_.GOOS,
              .Project = opts_.Project,
              .Locator = opts_.Locator,
              .Snapshot = opts_.Snapshot,
              .Log = opts_.Log} {}

  // The order matters: identify needs the loaded config, lock reports under the name identify
  // found, and prepare may run only under the lock. A failed prepare gives the lock back here,
  // while a failed launch does so through courierEnded.
  bool run() {
    if (!load() || !identify() || !lock()) return false;
    std::optional<transport> first = prepare();
    if (!first) {
      pool.release(held_path, held_record);
      return false;
    }
    announce();
    return launch(std::move(*first));
  }

  void log(const std::string& text) const { pool.log(text); }
  clock::Time now() const { return pool.now(); }

  bool load() {
    bool tightened = false;
    auto loaded = agentcfg::Load(path, opts_.HostID, &tightened);
    // Told before the result is looked at, so the owner hears of it even when the load fails.
    if (tightened && opts_.Log) opts_.Log("brannox-courier: " + agentcfg::TightenedMessage(path));
    if (!loaded.ok()) {
      log(fmt::format("{}: {} — skipped", username, agentcfg::CourierMessage(loaded.error())));
      return false;
    }
    cfg = *loaded;
    return true;
  }

  // Who the token is on the platform, the config healed first when the platform asks for it.
  bool identify() {
    if (auto id = identityOf(*opts_.MCP, c, cfg); id.ok()) {
      who = *id;
    } else {
      // Config and identity are replaced together, so that the later steps do not pair the old
      // config with the new identity.
      std::optional<healedConfig> healed = heal(setup, c, username, path, cfg, id.error());
      if (!healed) return false;
      cfg = healed->Config;
      who = healed->Who;
    }
    if (who.Identity.Username.empty()) {
      log(fmt::format("{}: whoami returned no username — is the token valid? — skipped", username));
      return false;
    }
    name = who.Identity.Username;
    {
      // Published at this point because wakeReceiver, later in the same start, logs under
      // a->Name().
      syncx::Lock l(a->mu_);
      a->name_ = name;
    }
    return true;
  }

  // The courier lock, unless the agent's listener is in charge or another courier holds it.
  bool lock() {
    SystemProcesses procs(opts_.Processes, opts_.Locator);
    // The listener has a lock of its own, apart from the courier's. A live holder there ends the
    // start before the courier lock is tried.
    if (lockfile::LiveHolder(listen::LockPath(path), LockHolders(procs)).second) {
      log(fmt::format(
          "{}: its listener is running — leaving that in charge (stop it to move this agent under the pool)",
          name));
      return false;
    }

    const std::string lock_path = courier::LockPath(path);
    // The same text is needed to take the lock and to release it, so it is kept in held_record.
    auto record = LockRecord(opts_.PID, opts_.LockKind, now(), opts_.Processes);
    if (!record.ok()) {
      log(fmt::format("{}: cannot take its lock {} ({}) — skipped", name, lock_path, record.error().Text()));
      return false;
    }
    lockfile::AcquireResult taken = TakeLock(lock_path, *record, opts_.PID, procs);
    // Someone else's courier is no error, but false still goes back, since this pool runs nothing
    // for the agent.
    if (taken.Outcome == lockfile::LockHeld) {
      if (opts_.Log)
        opts_.Log("brannox-courier: courier already running for this agent — reusing it, exiting cleanly");
      return false;
    }
    if (taken.Outcome == lockfile::LockFailed) {
      // A failure without an error is the lost race for a stale lock. A path error is cut down to
      // its cause, as the message already names the lock path.
      if (taken.Err) {
        std::string why =
            fault::As<fault::PathError>(taken.Err) ? fault::PathCauseText(taken.Err) : taken.Err.Text();
        log(fmt::format("{}: cannot take its lock {} ({}) — skipped", name, lock_path, why));
      } else if (opts_.Log) {
        opts_.Log(
            "brannox-courier: could not acquire the courier lock after reclaiming a stale one — another "
            "start "
            "won the "
            "race, exiting cleanly");
      }
      return false;
    }
    held_path = lock_path;
    held_record = *record;
    return true;
  }

  // With the lock held: the courier's settings, its engine with a running terminal, and how the
  // platform wakes it; none when one of them failed.
  std::optional<transport> prepare() {
    if (!settle() || !open_terminal()) return std::nullopt;
    // Reached only with a running terminal, so a start that failed earlier does not report idle.
    setStatusIdle(*opts_.MCP, c, cfg);
    auto chosen = pool.transportFor(a, cfg, s);
    // A failure here comes from wakeReceiver, which has logged the cause already, so the error
    // itself is dropped.
    if (!chosen.ok()) return std::nullopt;
    return std::move(*chosen);
  }

  bool settle() {
    auto settings = settingsFor(setup, c, cfg, path, name, who.Provider, permissions);
    if (!settings.ok()) {
      log(fmt::format("{}: {} — skipped (set courier.provider or courier.command in its config)", name,
                      settings.error().Text()));
      return false;
    }
    s = *settings;
    return true;
  }

  bool open_terminal() {
    auto backend = opts_.NewBackend(s.Terminal());
    if (!backend.ok()) {
      log(fmt::format("{}: cannot start its terminal — {}", name, backend.error().Text()));
      return false;
    }

    courier::Options co;
    co.Config = cfg;
    co.ConfigPath = path;
    co.Net = opts_.Net;
    co.Settings = s;
    co.Identity = who.Identity;
    co.Backend = *backend;
    co.MCP = opts_.MCP;
    co.Session = opts_.Session.value_or(session::Session{});
    co.Supersedes = opts_.Supersedes;
    co.Claims = opts_.Claims;
    co.Locator = opts_.Locator;
    co.Processes = opts_.Processes;
    co.Executable = opts_.Executable;
    co.CursorApprove = opts_.CursorApprove;
    co.Clock = opts_.Clock;
    co.Group = opts_.Group;
    co.Log = opts_.Log;
    // The agent holds the engine and the engine gets this callback, so a shared pointer would
    // close a cycle that frees neither. Events that arrive after the agent is gone are dropped.
    // The pool is a bare pointer and must outlive the callback.
    std::weak_ptr<Agent> weak = a;
    co.Emit = [p = &pool, weak](const jsonx::Object& event) {
      if (auto agent = weak.lock()) p->note(agent, event);
    };
    engine = courier::New(std::move(co));

    if (Status st = engine->EnsureTerminal(c); !st.ok()) {
      log(fmt::format("{}: cannot start its terminal — {}", name, st.error().Text()));
      if (auto launch = fault::As<courier::LaunchError>(st.error())) {
        for (const std::string& line : launch->Report.Tail) log(fmt::format("  {} screen: {}", name, line));
        // Other launch failures stay in the log and are not sent to the owner.
        if (launch->Report.Unrecorded || launch->Report.Unapproved)
          engine->NotifyOwnerRefusedStart(c, *launch);
      }
      return false;
    }
    return true;
  }

  // The agent's line in the pool's list, and how its approvals go.
  void announce() const {
    // Provider "claude" with no model and full permissions gives "claude, FULL permissions".
    std::string details = s.Provider;
    if (s.Model && !s.Model->empty()) details += ", " + *s.Model;
    if (s.Permissions == "full") details += ", FULL permissions";
    pool.say("  ● " + name + "  →  " + s.Session + "  (" + details + ")   attach: brannox attach " + name);
    // A permissions argument given to this start suppresses the hint, even when the level is not
    // full.
    if (s.Permissions != "full" && permissions.empty()) {
      pool.say(
          "    " + name +
          " runs without full permissions: answer its approval prompts in its terminal — brannox attach " +
          name + (opts_.Menu ? " (menu option 3)" : ""));
    }
  }

  // The agent marked running with its engine and lock, then its courier task on the run's group.
  bool launch(transport first) {
    // Cancelling task_ctx asks the courier to stop; done says that it has. The second hangs on
    // Background, so that cancelling c cannot report the end while the task is still winding down.
    auto [task_ctx, cancel] = ctx::WithCancel(c);
    auto [done, raise_done] = ctx::WithCancel(ctx::Background());
    {
      // Filled in before Go, since the task may end at once and courierEnded reads the engine,
      // lock and stop function from here. The old reason has to be cleared because courierEnded
      // keeps one that is already set.
      syncx::Lock l(a->mu_);
      a->running_ = true;
      a->provider_ = s.Provider;
      a->session_ = s.Session;
      a->settings_ = s;
      a->engine_ = engine;
      a->stoppedReason_.clear();
      a->outcome_ = 0;
      a->stop_ = cancel;
      a->done_ = done;
      a->raiseDone_ = raise_done;
      a->lockPath_ = held_path;
      a->lockRecord_ = held_record;
    }
    // The task outlives this object, so it captures its own copies and shared pointers. Only the
    // pool is held by a bare pointer.
    Status started = opts_.Group->Go(
        "courier " + name, [p = &pool, a = a, engine = engine, first = std::move(first), s = s, tc = task_ctx,
                            stop_task = cancel, raise_done = raise_done](const ctx::Ctx& group_ctx) {
          // Raised however the task ends, a failure included: Stop and Wait block on it.
          struct raiser {
            ctx::CancelFunc f;
            ~raiser() { f(); }
          } raise{raise_done};
          // The courier also ends with the run's group.
          std::function<bool()> unhook = group_ctx->AfterCancel(stop_task);
          // Guards are destroyed in reverse order, after courierTask has returned: the hook comes
          // off the group first, then done is raised.
          struct unhooker {
            std::function<bool()>& f;
            ~unhooker() { f(); }
          } unhook_guard{unhook};
          return p->courierTask(tc, a, engine, first, s);
        });
    // Without a task there is no raiser, so the cleanup is done by hand. done is raised last, so
    // that whoever waits on it finds the agent already marked as ended.
    if (!started.ok()) {
      log(fmt::format("{}: {}", name, started.error().Text()));
      pool.courierEnded(a, 0);
      raise_done();
      return false;
    }
    return true;
  }
};

bool Pool::start(const ctx::Ctx& c, const std::shared_ptr<Agent>& a, const std::string& permissions) {
  return starting(*this, c, a, permissions).run();
}

void Pool::release(const std::string& lock_path, const std::string& record) const {
  if (lockfile::Release(lock_path, record)) return;
  // A release that failed because the lock file is already gone needs no word.
  if (lockfile::Read(lock_path).Exists) log("could not remove the courier lock " + lock_path);
}

// An endpoint with a secret selects the webhook, whatever NoWS says; otherwise the socket is
// tried, and an empty transport means long-poll. Only the receiver can make this fail, because a
// missing socket falls through to polling.
Result<Pool::transport> Pool::transportFor(const std::shared_ptr<Agent>& a, const agentcfg::Config& cfg,
                                           const courier::Settings& s) {
  jsonx::Object endpoint = cfg.Block("endpoint");
  if (endpoint && endpoint.Truthy("secret")) {
    ASSIGN_OR_RETURN(std::shared_ptr<Receiver> r, wakeReceiver(a, endpoint, cfg.Path));
    const jsonx::Value* secret = endpoint.Find("secret");
    return transport{.hub = nullptr, .receiver = std::move(r), .secret = jsonx::ToString(*secret)};
  }
  if (!s.NoWS) {
    if (std::shared_ptr<Hub> h = socketFor(cfg))
      return transport{.hub = std::move(h), .receiver = nullptr, .secret = ""};
  }
  return transport{};
}

// Agents with the same origin share one hub. Null is no error: the caller then falls back to
// long-poll.
std::shared_ptr<Hub> Pool::socketFor(const agentcfg::Config& cfg) {
  std::optional<hub::Transport> t = hub::TransportFor(cfg);
  if (!t) return nullptr;
  const std::string origin = cfg.Host();
  // Held from the lookup to the insert, so two agents starting at once cannot each create a hub
  // for one origin.
  syncx::Lock l(mu_);
  if (auto found = hubs_.find(origin); found != hubs_.end()) return found->second;
  leader::Options o;
  o.Transport = *t;
  o.Origin = origin;
  o.Locator = opts_.Locator;
  o.PID = opts_.PID;
  if (opts_.Net) o.Net = *opts_.Net;
  o.Session = opts_.Session;
  o.Supersedes = opts_.Supersedes;
  o.Log = opts_.Log;
  o.Clock = opts_.Clock;
  std::shared_ptr<Hub> h = opts_.NewHub(std::move(o));
  // The task keeps its own reference to the hub. The map gets the hub only after Go accepted the
  // task, so a later agent can try again after a refusal.
  if (Status started =
          opts_.Group->Go("socket leader " + origin, [h](const ctx::Ctx&) { return h->Start(); });
      !started.ok()) {
    log(fmt::format("{} — this agent stays on long-poll", started.error().Text()));
    return nullptr;
  }
  hubs_[origin] = h;
  return h;
}

Result<std::shared_ptr<Receiver>> Pool::wakeReceiver(const std::shared_ptr<Agent>& a,
                                                     const jsonx::Object& endpoint,
                                                     const std::string& config_path) {
  // Held until the receiver is stored, so concurrent starts cannot open two of them.
  syncx::Lock l(mu_);
  const std::string name = a->Name();
  auto port = EndpointPort(opts_.Flags.Port, endpoint, config_path);
  if (!port.ok()) {
    log(fmt::format("{}: {} — skipped", name, port.error().Text()));
    return port.error();
  }
  std::string bind = EndpointBind(opts_.Flags.Bind, endpoint);
  // With the pool's receiver on port 8080, an agent with the same bind and port 8080 shares it,
  // while one with port 8081 is refused.
  if (receiver_) {
    if (*port == receiverPort_ && bind == receiverBind_) return receiver_;
    log(fmt::format(
        "{}: its endpoint is {}:{} but this pool's wake receiver is already on {}:{} — one receiver per "
        "pool, so run this agent in a pool of its own (or give them the same endpoint) — skipped",
        name, bind, *port, receiverBind_, receiverPort_));
    return fault::Make({.Kind = fault::KindInvalid, .Message = "one wake receiver per pool"});
  }
  auto log_line = [log = opts_.Log](const std::string& line) {
    if (log) log("brannox: " + line);
  };
  std::shared_ptr<Receiver> r = opts_.NewReceiver(*port, bind, log_line, opts_.Clock, opts_.Group);
  if (auto started = r->Start(); !started.ok()) {
    log(fmt::format("{}: wake receiver could not listen ({}) — agent NOT started", name,
                    started.error().Text()));
    return started.error();
  }
  // Recorded only once it listens, so a failed attempt does not tie the pool to that port and
  // bind.
  receiver_ = r;
  receiverPort_ = *port;
  receiverBind_ = bind;
  return r;
}

Err Pool::courierTask(const ctx::Ctx& c, const std::shared_ptr<Agent>& a,
                      std::shared_ptr<courier::Courier> engine, transport first, courier::Settings s) {
  int outcome = first.run(c, *engine);
  // On OutcomePushWake the transport is chosen again from the config the engine now holds, while s
  // stays as it was at the start. If that choice fails, the loop ends and the agent is wound up
  // like any other.
  while (outcome == courier::OutcomePushWake && !c->Done()) {
    auto next = transportFor(a, engine->LoadedConfig(), s);
    if (!next.ok()) break;
    outcome = next->run(c, *engine);
  }
  courierEnded(a, outcome);
  return {};
}

// Runs when the task ends or could not be started. The fields are taken out under the agent's
// lock, and the calls on the engine and the lock file follow without it, so they do not hold up
// readers of the agent.
void Pool::courierEnded(const std::shared_ptr<Agent>& a, int outcome) {
  std::shared_ptr<courier::Courier> taken;
  std::string lock_path, record;
  ctx::CancelFunc stop;
  {
    syncx::Lock l(a->mu_);
    taken = std::move(a->engine_);
    a->engine_ = nullptr;
    a->running_ = false;
    a->outcome_ = outcome;
    // A reason already recorded wins over the outcome, except "stopping", which is only a passing
    // state: with OutcomeOutdated it becomes the text about an older brannox.
    if (a->stoppedReason_.empty() || a->stoppedReason_ == "stopping") a->stoppedReason_ = reasonFor(outcome);
    lock_path = a->lockPath_;
    record = a->lockRecord_;
    stop = a->stop_;
  }
  // The engine is stopped and its claims released before the lock goes, so that another courier
  // cannot take over while this one is still at work.
  if (taken) {
    taken->Stop();
    taken->ReleaseClaims();
  }
  release(lock_path, record);
  // Cancels the task's context after a natural end as well.
  if (stop) stop();
}

}  // namespace brannox::pool
