/*
 * Runs the listener as a switch between two loops. Run enters push mode when it obtains a waker
 * and long-polls otherwise; a poll loop that ends with OutcomePushWake sends it round to ask for a
 * waker again. pollOnce stamps its requests with the transport word that stateChanged keeps under
 * transport_mu, and turns a version refusal into a sentinel error that fatal maps to an outcome. A
 * hub failure is kept by crash until Run returns it. Locate and LockPath only work out paths and
 * share no state with the listener.
 */
#include "listen/listen.h"

#include <sys/stat.h>

#include <chrono>

#include "listen/internal.h"
#include "pathx/pathx.h"

namespace brannox::listen {

namespace {

using std::chrono::seconds;

constexpr char kPrefix[] = "brannox-listen: ";
// The platform's hold until it names its max_wait_seconds.
constexpr int kDefaultHold = 20;

// Holds the hub by value, so destroying the waker destroys the hub with it.
class leaderWaker : public Waker {
 public:
  explicit leaderWaker(leader::Options o) : hub_(std::move(o)) {}
  void Add(const std::string& username, const std::string& token, const std::string& config_path,
           hub::WakeFunc on_wake) override {
    hub_.Add(username, token, config_path, std::move(on_wake));
  }
  bool IsConnectedFor(const std::string& username) override { return hub_.IsConnectedFor(username); }
  Err Start() override { return hub_.Start(); }
  void Stop() override { hub_.Stop(); }

 private:
  leader::Hub hub_;
};

}  // namespace

std::unique_ptr<Waker> NewLeaderWaker(leader::Options o) {
  return std::make_unique<leaderWaker>(std::move(o));
}

// The function-local static hands out the same error object on each call, which matching by
// identity depends on. A second error with the same text would not match.
const Err& errOutdated() {
  static const Err e = fault::Plain("the platform no longer accepts this CLI version");
  return e;
}

const Err& errStdoutClosed() {
  static const Err e = fault::Plain("stdout closed");
  return e;
}

// opts is moved from first, so later initialisers read `o`. That relies on `o` and `clk` being
// declared ahead of the other members. The token, paths and host id are copied here, so later
// polls use these values.
listener::listener(Options opts)
    : o(std::move(opts)),
      clk(clock::Or(o.Clock)),
      identity{.MCPURL = o.Config.MCPURL(),
               .Token = o.Config.Token(),
               .ConfigPath = o.Config.Path,
               .HostID = o.Config.HostID,
               .APIBase = ""},
      failures([this](const std::string& line) { log(line); }, logx::NowOf(clk)),
      backoff(seconds(3), seconds(60), o.Jitter) {}

void listener::log(const std::string& text) {
  if (o.Log) o.Log(kPrefix + text);
}

Result<poll::AwaitAnswer> listener::pollOnce(const ctx::Ctx& c, int wait, bool oldest_first) {
  poll::AwaitRequest req;
  req.WaitSeconds = wait;
  req.OldestFirst = oldest_first;
  req.HostID = identity.HostID;
  req.Transport = transport_word();
  // Sent with each attempt until one succeeds. A failed poll leaves the flag unset, so the next
  // attempt names the previous session again.
  if (!supersedes_said.load()) req.Supersedes = o.Supersedes;
  auto answer = poll::Await(c, *o.MCP, identity, o.Session ? &*o.Session : nullptr, req);
  if (!answer.ok()) {
    if (auto outdated = fault::As<poll::OutdatedError>(answer.error())) {
      log(outdated->Line);
      // The platform's own line goes to the log and the caller gets the sentinel, so fatal can
      // recognise the refusal.
      return errOutdated();
    }
    return answer.error();
  }
  supersedes_said.store(true);
  return answer;
}

int listener::holdSeconds() {
  syncx::Lock l(hold_mu);
  return hold < 1 ? kDefaultHold : hold;
}

std::optional<Outcome> listener::fatal(const Err& err) {
  if (fault::Is(err, errOutdated())) return OutcomeOutdated;
  if (fault::Is(err, errStdoutClosed())) return OutcomeStdoutClosed;
  return std::nullopt;
}

bool listener::sleep(const ctx::Ctx& c, clock::Duration d) {
  // A zero or negative pause skips the clock but still reports a context that has ended.
  if (d.count() > 0) return clk.Sleep(c, d).ok();
  return !c->Done();
}

bool listener::askedForRealtime(const ctx::Ctx& c) {
  if (!o.Net || o.NoWS || o.Once) return false;
  return hub::LearnRealtime(c, *o.Net, o.Config, [this](const std::string& line) { log(line); });
}

void listener::set_waker(std::unique_ptr<Waker> w) {
  syncx::Lock l(transport_mu);
  waker = std::move(w);
}

std::string listener::transport_word() {
  syncx::Lock l(transport_mu);
  return transport;
}

// May run before set_waker has stored the waker; a null waker counts as not connected. The word is
// compared before it is moved, so a repeated signal with the same state logs nothing, and the log
// call waits until the lock is released.
void listener::stateChanged() {
  bool changed = false, connected = false;
  {
    syncx::Lock l(transport_mu);
    connected = waker && waker->IsConnectedFor(o.Identity);
    std::string word = connected ? "socket" : "idle";
    changed = word != transport;
    transport = std::move(word);
  }
  if (changed)
    log(connected ? "push wake connected" : "push wake disconnected \u2014 long-poll fallback active");
}

void listener::crash(Err err) {
  syncx::Lock l(crash_mu);
  // The first error wins; later ones are dropped.
  if (!crashed) crashed = std::move(err);
}

Err listener::crashed_error() {
  syncx::Lock l(crash_mu);
  return crashed;
}

void listener::sayGoodbye() {
  {
    // The lock covers only the look at the waker and is released before the network call, which
    // can take up to two seconds.
    syncx::Lock l(transport_mu);
    if (waker) return;
  }
  const std::string token = o.Config.Token();
  if (!o.Net || !o.Session || identity.HostID.empty() || token.empty()) return;
  // The run's own context has ended by now.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(2));
  (void)hub::Leave(c, *o.Net, o.Config.Host(), token, identity.HostID, o.Session->ID());
  cancel();
}

std::pair<Outcome, Err> Run(const ctx::Ctx& c, Options opts) {
  listener l(std::move(opts));
  for (;;) {
    if (!l.o.NoWS && !l.o.Once && l.o.NewWaker) {
      // A null waker means push wake is not possible yet, and control falls through to
      // long-polling. The callback refers to `l`, which outlives the waker it owns.
      if (auto w = l.o.NewWaker(l.o.Config, [&l](bool) { l.stateChanged(); })) {
        l.set_waker(std::move(w));
        l.log("push wake granted \u2014 starting in push-wake mode (long-poll remains the fallback)");
        Outcome out = l.pushLoop(c);
        return {out, l.crashed_error()};
      }
    }
    if (!l.o.Once && !l.o.NoWS) {
      l.log("no push wake yet \u2014 long-poll mode (the platform is asked for it now, then hourly)");
    }
    Outcome out = l.pollLoop(c);
    // An ended context wins over the switch to push mode, so the run says goodbye and returns
    // instead of starting another loop.
    if (out != OutcomePushWake || c->Done()) {
      l.sayGoodbye();
      return {out, nullptr};
    }
  }
}

std::string Locate(const std::string& root, const std::string& agent, const std::string& config) {
  if (!config.empty()) return pathx::Resolve(root, config);
  const std::string dir = pathx::Join(root, ".brannox", "agents");
  if (!agent.empty()) {
    std::string path = pathx::Join(dir, agent + ".json");
    struct stat st {};
    // A named agent whose file is missing gives an empty path; it does not fall back to the
    // folder's only config.
    return ::stat(path.c_str(), &st) == 0 ? path : std::string();
  }
  auto pool = agentcfg::Pool(dir);
  return pool.size() == 1 ? pool.front().Path : std::string();
}

std::string LockPath(const std::string& config_path) {
  std::string base = pathx::Base(config_path);
  // Strips one ".json" only: "alice.json" shrinks from 10 characters to 5, while "a.json.json"
  // keeps its inner suffix and "bob.cfg" stays whole.
  if (base.size() >= 5 && base.compare(base.size() - 5, 5, ".json") == 0) base.resize(base.size() - 5);
  return pathx::Join(pathx::Dir(config_path), "." + base + ".listen.lock");
}

}  // namespace brannox::listen
