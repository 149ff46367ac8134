// `listen`: the in-session listener for one agent, with the listener lock that keeps its
// courier away while it runs.

#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/courierrun.h"
#include "app/internal.h"
#include "app/listen.h"
#include "claims/claims.h"
#include "courier/state.h"
#include "hub/hub.h"
#include "leader/leader.h"
#include "listen/listen.h"
#include "lockfile/lockfile.h"
#include "mcpclient/mcpclient.h"
#include "pathx/pathx.h"
#include "pool/lock.h"
#include "registry/registry.h"
#include "session/session.h"
#include "signals/signals.h"

namespace brannox::app {

namespace {

constexpr std::string_view kNoConfig =
    "no agent config found; pass --agent <username> or --config <path> to a .brannox/agents/<username>.json";

// The config file's name without a final ".json".
std::string name_of(const std::string& path) {
  std::string base = pathx::Base(path);
  if (base.ends_with(".json")) base.resize(base.size() - 5);
  return base;
}

// Releases the listener lock when the command ends, by whichever path.
class held_lock {
 public:
  held_lock(context& c, std::string path, std::string record)
      : c_(c), path_(std::move(path)), record_(std::move(record)) {}
  ~held_lock() {
    if (lockfile::Release(path_, record_)) return;
    if (lockfile::Read(path_).Exists)
      c_.logLine("brannox-listen: could not remove the listener lock " + path_);
  }
  held_lock(const held_lock&) = delete;
  held_lock& operator=(const held_lock&) = delete;

 private:
  context& c_;
  std::string path_;
  std::string record_;
};

// A context that ends at the first interrupt, terminate or hang-up while it lives.
class signal_context {
 public:
  signal_context() : queue_(4), sub_(queue_) {
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    ctx_ = c;
    cancel_ = cancel;
    waiter_ = std::thread([this] {
      if (queue_.Receive(ctx_)) cancel_();
    });
  }
  ~signal_context() {
    cancel_();
    waiter_.join();
  }
  const ctx::Ctx& get() const { return ctx_; }

 private:
  signals::Queue queue_;
  signals::Subscription sub_;
  ctx::Ctx ctx_;
  ctx::CancelFunc cancel_;
  std::thread waiter_;
};

}  // namespace

std::pair<int, std::string> listenExit(listen::Outcome outcome, const Err& err) {
  switch (outcome) {
    case listen::OutcomeOnceFailed:
      return {1, ""};
    case listen::OutcomeOutdated:
      return {3, ""};
    case listen::OutcomeStdoutClosed:
      return {0, "stdout closed — the reader went away"};
    case listen::OutcomeHubFailed:
      return {1, "unexpected error: " + (err ? err.Text() : std::string("the push-wake hub failed"))};
    default:
      if (!err) return {0, ""};
      return {1, "unexpected error: " + err.Text()};
  }
}

jsonx::Object lockRecord(context& c) {
  jsonx::Object rec = jsonx::NewObject();
  rec.Set("pid", c.env.PID);
  clock::Time now = c.env.Now ? c.env.Now() : clock::System().Now();
  rec.Set("started_at", now.ISOMillis());
  // Without its writer's token a record names any process that later gets the pid.
  pool::SystemProcesses procs = lockProcesses(c);
  if (std::string start = registry::WriterToken(procs, c.env.PID); !start.empty()) rec.Set("start", start);
  return rec;
}

namespace {

// One listen run, step by step: the agent's config found and loaded, its courier not running,
// the listener lock taken (not with --once), and the listener run until it ends. A step that
// ends the run gives its exit code.
struct listening {
  using ending = std::optional<int>;  // none: the run goes on

  context& c;
  const Flags& f;
  std::string wanted;  // the agent asked for, or the one this session registered
  std::string path;    // its config
  agentcfg::Config cfg;
  std::string name;
  std::optional<held_lock> lock;

  explicit listening(context& cx) : c(cx), f(cx.args.Flags) {}

  int run() {
    // Every message claimed would be printed into /dev/null and count as handed over.
    if (c.env.StdoutClosed) {
      auto [code, text] = listenExit(listen::OutcomeStdoutClosed, {});
      say(text);
      return code;
    }
    if (ending end = locate()) return *end;
    if (ending end = load()) return *end;
    if (ending end = courier_running()) return *end;
    if (ending end = take_lock()) return *end;
    return run_listener();
  }

  void say(const std::string& text) const { c.logLine("brannox-listen: " + text); }

  // The config: --config, else the agent named or registered for this session in the project.
  ending locate() {
    std::string config;
    if (!f.ConfigPath.empty()) config = resolvePath(c.env.Cwd, f.ConfigPath);
    std::string registered;
    if (c.args.Agent.empty() && config.empty()) {
      registry::SystemProcesses procs;
      if (auto rec = registry::Resolve(c.env.Locator, procs, c.env.PID)) registered = rec->Agent;
    }
    wanted = c.args.Agent.empty() ? registered : c.args.Agent;
    path = listen::Locate(nearestProject(c.env.Cwd, c.env.Locator.Home), wanted, config);
    if (path.empty()) {
      say(std::string(kNoConfig));
      return 1;
    }
    return std::nullopt;
  }

  ending load() {
    bool tightened = false;
    auto loaded = agentcfg::Load(path, c.hostID, &tightened);
    if (tightened) say(agentcfg::TightenedMessage(path));
    if (!loaded.ok()) {
      auto load = fault::As<agentcfg::LoadError>(loaded.error());
      say(load && load->Kind == agentcfg::LoadNoConfig ? std::string(kNoConfig) : loaded.error().Text());
      return 1;
    }
    cfg = *loaded;
    name = wanted.empty() ? name_of(path) : wanted;
    return std::nullopt;
  }

  // A running courier types the agent's messages into its terminal already.
  ending courier_running() {
    if (auto [pid, live] = lockHolder(c, courier::LockPath(path)); live) {
      say(fmt::format(
          "{}'s courier is running (pid {}) and types its messages into its terminal — a listener would "
          "deliver them twice; exiting cleanly",
          name, pid));
      return 0;
    }
    return std::nullopt;
  }

  // The listener lock, held until the command ends; a --once drain takes none.
  ending take_lock() {
    if (f.Once) return std::nullopt;
    const std::string lock_path = listen::LockPath(path);
    auto record = jsonx::Encode(lockRecord(c), "");
    if (!record.ok()) {
      say(fmt::format("cannot take the listener lock {} ({})", lock_path, record.error().Text()));
      return 1;
    }
    pool::SystemProcesses procs = lockProcesses(c);
    lockfile::AcquireResult got = lockfile::Acquire(
        lock_path, *record,
        {.Mode = 0666, .Self = c.env.PID, .Attempts = 2, .Alive = pool::LockHolders(procs)});
    switch (got.Outcome) {
      case lockfile::LockAcquired:
        lock.emplace(c, lock_path, *record);
        break;
      case lockfile::LockHeld:
        say(fmt::format("listener already running for this agent (pid {}) — reusing it, exiting cleanly",
                        got.PID));
        return 0;
      case lockfile::LockFailed:
        if (got.Err) {
          say(fmt::format("cannot take the listener lock {} ({})", lock_path, reason(got.Err)));
          return 1;
        }
        say("could not acquire the listener lock after reclaiming a stale one — another start won the race, "
            "exiting "
            "cleanly");
        return 0;
    }
    return std::nullopt;
  }

  // The listener until it ends, by a signal among other ways; its outcome is the exit code.
  int run_listener() {
    auto [net, net_code] = newNetClient(c);
    if (net_code != 0) return net_code;
    signal_context signalled;
    clock::Time now = c.env.Now ? c.env.Now() : clock::System().Now();
    const std::string supersedes = session::Remember(pathx::Dir(path), c.session, now);
    auto [outcome, err] = listen::Run(signalled.get(), options(net, supersedes));
    auto [exit_code, message] = listenExit(outcome, err);
    if (!message.empty()) say(message);
    if (err) c.debugStack(err);
    return exit_code;
  }

  listen::Options options(const netx::Client& net, const std::string& supersedes) {
    auto mcp = mcpclient::New(net, c.session);
    auto claims = claims::New(c.env.Locator, c.session.ID(), c.env.PID, c.env.Now);

    listen::Options o;
    o.Config = cfg;
    o.Identity = name;
    o.Once = f.Once;
    o.NoWS = f.NoWs;
    o.MCP = mcp;
    o.Session = c.session;
    o.Supersedes = supersedes;
    o.Claims = claims;
    if (int fd = c.env.Stdout->Fd(); fd >= 0) {
      o.Stdout = listen::DescriptorWriter(fd, "stdout");
    } else {
      o.Stdout = [out = c.env.Stdout](const ctx::Ctx&, std::string_view bytes) { return out->Write(bytes); };
    }
    o.Log = [&c = c](const std::string& line) { c.logLine(line); };
    o.NewWaker = [&c = c, net = net, supersedes](
                     const agentcfg::Config& now_cfg,
                     std::function<void(bool)> on_state) -> std::unique_ptr<listen::Waker> {
      auto transport = hub::TransportFor(now_cfg);
      if (!transport) return nullptr;
      leader::Options lo;
      lo.Transport = *transport;
      lo.Origin = now_cfg.Host();
      lo.Locator = c.env.Locator;
      lo.PID = c.env.PID;
      lo.Net = net;
      lo.Session = c.session;
      lo.Supersedes = supersedes;
      lo.Log = [&c](const std::string& line) { c.logLine(line); };
      lo.OnStateChange = std::move(on_state);
      return listen::NewLeaderWaker(std::move(lo));
    };
    o.Net = net;
    return o;
  }
};

}  // namespace

int runListen(context& c) {
  return listening(c).run();
}

}  // namespace brannox::app
