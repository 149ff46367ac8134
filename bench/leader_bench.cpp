// Wake fan-out across processes. One agent, "alice", is wanted by 20 processes (and by 1, for the
// cost of one hop):
// - BM_LeaderFanOut: one leader process holds the only push socket; 20 follower processes each
//   subscribe alice over their control connection. One message.sent on the socket wakes all 20.
// - BM_OwnSockets: 20 processes each hold a push socket of their own (the push hub alone); the
//   endpoint sends message.sent on each of the 20 sockets, one after the other.
// Both report p50/p99 of each process's wake after the endpoint began sending (p50_us, p99_us),
// the same for the last of the 20 wakes of a round (last_p50_us, last_p99_us), and the sockets the
// endpoint holds.
// - BM_LeaderOwnAgent: the leader's own agent, woken through the leader's fan-out.
// - BM_SideBySide: both sets of processes at once on one endpoint, their rounds taking turns, and
//   the ratios of the leader's p50 and p99 to own sockets'. The figure least moved by other load.
// The processes are this program run again with "--child"; wake times are taken on the monotonic
// clock, which every process on the machine shares.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchkit.h"
#include "ctx/wait.h"
#include "hub/hub.h"
#include "leader/leader.h"
#include "procenv/command.h"
#include "procenv/procenv.h"
#include "testing/fakepusher.h"
#include "testing/tempdir.h"
#include "version/version.h"

namespace {

using namespace std::chrono_literals;
using namespace brannox;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 1000;
const char* const kOrigin = "https://bench.test";

netx::Client client() {
  return benchkit::Client();
}

hub::Transport transport(const std::string& api, int pusher_port) {
  hub::Transport t;
  t.Reverb = {jsonx::Value("127.0.0.1"), jsonx::Value(pusher_port), jsonx::Value("http"),
              jsonx::Value("key")};
  t.APIBase = api;
  return t;
}

// --- the child processes ---

void say(const std::string& s) {
  std::string line = s + "\n";
  (void)!::write(1, line.data(), line.size());
}

Err sayWake(const ctx::Ctx&, const std::string&) {
  say("wake " + std::to_string(Clock::now().time_since_epoch().count()));
  return nullptr;
}

template <class F>
void untilTrue(F f) {
  auto until = Clock::now() + 60s;
  while (!f() && Clock::now() < until) std::this_thread::sleep_for(1ms);
}

void waitForQuit() {
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
  }
}

// Arguments after "--child": leader|follower <home> <api> <pusher port>, or hub <api> <pusher port>.
int child(const std::vector<std::string>& a) {
  ::signal(SIGPIPE, SIG_IGN);
  if (a.size() == 3 && a[0] == "hub") {
    hub::Options o;
    o.Transport = transport(a[1], std::stoi(a[2]));
    o.Net = client();
    hub::Hub h(std::move(o));
    h.Add("alice", "tok-alice", sayWake);
    std::thread t([&] { (void)h.Start(); });
    untilTrue([&] { return h.Subscribed() == std::vector<std::string>{"alice"}; });
    say("ready");
    waitForQuit();
    h.Stop();
    t.join();
    return 0;
  }
  if (a.size() != 4 || (a[0] != "leader" && a[0] != "follower" && a[0] != "agent-leader")) return 2;
  // An agent-leader holds the socket for an agent of its own.
  const bool leads = a[0] != "follower";
  const bool own_agent = a[0] != "leader";
  leader::Options o;
  o.Transport = transport(a[2], std::stoi(a[3]));
  o.Origin = kOrigin;
  o.Locator = machine::Locator{.GOOS = "linux", .Home = a[1], .AppData = ""};
  o.PID = ::getpid();
  o.Net = client();
  o.LoadToken = [](const std::string&) -> Result<std::string> { return std::string("tok-alice"); };
  std::atomic<bool> leading{false};
  o.Log = [&](const std::string& l) {
    if (l.find("holds the machine's socket") != std::string::npos) leading = true;
  };
  leader::Hub h(std::move(o));
  // A follower's token is the leader's to load; the leader's own agent brings its own.
  if (own_agent) h.Add("alice", leads ? "tok-alice" : "", "/agents/alice.json", sayWake);
  std::thread t([&] { (void)h.Start(); });
  if (leads && own_agent) {
    untilTrue([&] { return leading.load() && h.IsConnectedFor("alice"); });
    say(leading && h.IsConnectedFor("alice") ? "ready" : "no role");
  } else if (leads) {
    untilTrue([&] { return leading.load(); });
    say(leading ? "leader" : "no role");
  } else {
    untilTrue([&] { return h.IsConnectedFor("alice"); });
    say(h.IsConnectedFor("alice") && !leading ? "ready" : "no role");
  }
  waitForQuit();
  h.Stop();
  t.join();
  return 0;
}

// --- the benchmark's side ---

class proc {
 public:
  explicit proc(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    procenv::Cmd c;
    c.Program = *procenv::Executable();
    c.Args = {"--child"};
    c.Args.insert(c.Args.end(), args.begin(), args.end());
    c.Stdin = procenv::Stdio::Fd(in[0]);
    c.Stdout = procenv::Stdio::Fd(out[1]);
    c.Stderr = procenv::Stdio::Inherit();
    auto p = c.Start();
    ::close(in[0]);
    ::close(out[1]);
    if (!p.ok()) {
      std::fprintf(stderr, "child: %s\n", p.error().Text().c_str());
      std::exit(1);
    }
    p_ = std::make_unique<procenv::Process>(std::move(*p));
    in_ = in[1];
    out_ = out[0];
  }
  ~proc() {
    (void)!::write(in_, "quit\n", 5);
    ::close(in_);
    (void)p_->Wait();
    ::close(out_);
  }
  // The next line, "" when none came within the limit.
  std::string line(std::chrono::milliseconds limit = 60s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto ready = ctx::WaitReadable(ctx::Background(), out_, deadline);
      if (!ready.ok() || !*ready) return "";
      char tmp[512];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  // The monotonic time of the next wake, in nanoseconds; -1 when none came.
  long long wake() {
    std::string l = line(5s);
    if (!l.starts_with("wake ")) return -1;
    return std::stoll(l.substr(5));
  }

 private:
  std::unique_ptr<procenv::Process> p_;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

// The fake platform and push endpoint, with alice's identity.
struct Endpoint {
  testkit::FakePlatform platform;
  testkit::FakePusher pusher;
  std::unique_ptr<testkit::PusherRoutes> routes;
  Endpoint() {
    ::signal(SIGPIPE, SIG_IGN);
    if (!pusher.Start().ok()) std::exit(1);
    routes = std::make_unique<testkit::PusherRoutes>(platform, pusher);
    routes->AddIdentity("alice", "tok-alice");
  }
  ~Endpoint() { pusher.Stop(); }
  std::string port() const { return std::to_string(pusher.port()); }
};

double pct(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

// A follower reports ready on the first state line naming alice, which may come before the
// leader took its own subscription; so unmeasured rounds go first until one wakes every process.
bool warmUp(std::vector<std::unique_ptr<proc>>& ps, const std::function<bool()>& send) {
  for (int attempt = 0; attempt < 5; attempt++) {
    if (!send()) return false;
    bool all = true;
    for (auto& p : ps) all = p->wake() >= 0 && all;
    if (all) return true;
  }
  return false;
}

// One round: send starts the round's message.sent frames and every process then reports a wake.
// Each process's wake after the send goes to each, the latest of them to last (microseconds).
// The round's length comes back; none when a send or a wake failed.
std::optional<double> round(std::vector<std::unique_ptr<proc>>& ps, const std::function<bool()>& send,
                            std::vector<double>& each, std::vector<double>& last) {
  const long long t0 = Clock::now().time_since_epoch().count();
  if (!send()) return std::nullopt;
  long long latest = t0;
  for (auto& p : ps) {
    long long w = p->wake();
    if (w < 0) return std::nullopt;
    each.push_back(static_cast<double>(w - t0) / 1e3);
    latest = std::max(latest, w);
  }
  last.push_back(static_cast<double>(latest - t0) / 1e3);
  return static_cast<double>(latest - t0) / 1e3;
}

// Runs the rounds of one way of waking the processes.
void rounds(benchmark::State& state, Endpoint& e, std::vector<std::unique_ptr<proc>>& ps,
            const std::function<bool()>& send) {
  if (!warmUp(ps, send)) {
    state.SkipWithError("a process never woke");
    return;
  }
  std::vector<double> each, last;
  for (auto _ : state) {
    auto took = round(ps, send, each, last);
    if (!took) {
      state.SkipWithError("a wake did not arrive");
      return;
    }
    state.SetIterationTime(*took / 1e6);
  }
  state.counters["p50_us"] = pct(each, 50);
  state.counters["p99_us"] = pct(each, 99);
  state.counters["last_p50_us"] = pct(last, 50);
  state.counters["last_p99_us"] = pct(last, 99);
  state.counters["sockets"] = e.pusher.Connections();
}

// A leader with its followers, all waiting for alice; its socket is the endpoint's first.
struct LeaderGroup {
  testkit::TempDir home;
  std::unique_ptr<proc> lead;
  std::vector<std::unique_ptr<proc>> ps;
  // Empty when all are ready, else what went wrong.
  std::string Start(Endpoint& e, int followers) {
    lead = std::make_unique<proc>(
        std::vector<std::string>{"leader", home.path(), e.platform.Origin(), e.port()});
    if (lead->line() != "leader") return "the first process did not lead";
    for (int i = 0; i < followers; i++) {
      ps.push_back(std::make_unique<proc>(
          std::vector<std::string>{"follower", home.path(), e.platform.Origin(), e.port()}));
    }
    for (auto& p : ps) {
      if (p->line() != "ready") return "a follower did not get push wake";
    }
    return "";
  }
  bool Send(Endpoint& e, const std::string& channel) const { return e.pusher.MessageSent(1, channel).ok(); }
};

// Processes with a push socket each, after the sockets already open at the endpoint.
struct OwnGroup {
  std::vector<std::unique_ptr<proc>> ps;
  int first = 0, count = 0;  // the endpoint's numbers of their sockets
  std::string Start(Endpoint& e, int n) {
    const int before = e.pusher.Connections();
    for (int i = 0; i < n; i++)
      ps.push_back(std::make_unique<proc>(std::vector<std::string>{"hub", e.platform.Origin(), e.port()}));
    for (auto& p : ps) {
      if (p->line() != "ready") return "a process did not subscribe";
    }
    first = before + 1;
    count = e.pusher.Connections() - before;
    return count == n ? "" : "not one socket per process";
  }
  bool Send(Endpoint& e, const std::string& channel) const {
    for (int k = first; k < first + count; k++)
      if (!e.pusher.MessageSent(k, channel).ok()) return false;
    return true;
  }
};

// The rounds of one group of state.range(0) processes on an endpoint of its own.
template <class Group>
void alone(benchmark::State& state) {
  Endpoint e;
  Group g;
  if (std::string err = g.Start(e, static_cast<int>(state.range(0))); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const std::string channel = testkit::PusherRoutes::ChannelFor("alice");
  rounds(state, e, g.ps, [&] { return g.Send(e, channel); });
}

void BM_LeaderFanOut(benchmark::State& state) {
  alone<LeaderGroup>(state);
}
BENCHMARK(BM_LeaderFanOut)
    ->Arg(1)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMicrosecond);

void BM_OwnSockets(benchmark::State& state) {
  alone<OwnGroup>(state);
}
BENCHMARK(BM_OwnSockets)
    ->Arg(1)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMicrosecond);

// The agent of the process that holds the socket (a pool's own agents): its wake after the
// frame, through the leader's fan-out, beside BM_OwnSockets/1.
void BM_LeaderOwnAgent(benchmark::State& state) {
  Endpoint e;
  testkit::TempDir home;
  std::vector<std::unique_ptr<proc>> ps;
  ps.push_back(std::make_unique<proc>(
      std::vector<std::string>{"agent-leader", home.path(), e.platform.Origin(), e.port()}));
  if (ps.front()->line() != "ready") {
    state.SkipWithError("the process did not lead with its agent subscribed");
    return;
  }
  const std::string channel = testkit::PusherRoutes::ChannelFor("alice");
  rounds(state, e, ps, [&] { return e.pusher.MessageSent(1, channel).ok(); });
}
BENCHMARK(BM_LeaderOwnAgent)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMicrosecond);

// Both ways at once on one endpoint, their rounds taking turns (the first of each pair swapped
// every pair), so that both meet the same machine: the leader with its followers, and as many
// processes with their own sockets. With pause_ms, each round starts on a machine left idle that
// long, as a real wake does (seconds apart); without, right after the other way's round. Counters
// as above, leader_ and own_ before each, and the ratios of the leader's p50 and p99 to own
// sockets'.
void BM_SideBySide(benchmark::State& state) {
  Endpoint e;
  LeaderGroup lg;
  OwnGroup og;
  const int n = static_cast<int>(state.range(0));
  const std::chrono::milliseconds pause(state.range(1));
  std::string err = lg.Start(e, n);
  if (err.empty()) err = og.Start(e, n);
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const std::string channel = testkit::PusherRoutes::ChannelFor("alice");
  auto lead_send = [&] { return lg.Send(e, channel); };
  auto own_send = [&] { return og.Send(e, channel); };
  if (!warmUp(lg.ps, lead_send) || !warmUp(og.ps, own_send)) {
    state.SkipWithError("a process never woke");
    return;
  }
  std::vector<double> lead_each, lead_last, own_each, own_last;
  bool own_first = false;
  for (auto _ : state) {
    double total = 0;
    for (bool own : {own_first, !own_first}) {
      auto took =
          own ? round(og.ps, own_send, own_each, own_last) : round(lg.ps, lead_send, lead_each, lead_last);
      if (!took) {
        state.SkipWithError("a wake did not arrive");
        return;
      }
      total += *took;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    state.SetIterationTime(total / 1e6);
    own_first = !own_first;
  }
  const double lp50 = pct(lead_each, 50), lp99 = pct(lead_each, 99);
  const double op50 = pct(own_each, 50), op99 = pct(own_each, 99);
  state.counters["leader_p50_us"] = lp50;
  state.counters["leader_p99_us"] = lp99;
  state.counters["leader_last_p99_us"] = pct(lead_last, 99);
  state.counters["own_p50_us"] = op50;
  state.counters["own_p99_us"] = op99;
  state.counters["own_last_p99_us"] = pct(own_last, 99);
  state.counters["p50_ratio"] = op50 > 0 ? lp50 / op50 : 0;
  state.counters["p99_ratio"] = op99 > 0 ? lp99 / op99 : 0;
}
BENCHMARK(BM_SideBySide)
    ->ArgNames({"followers", "pause_ms"})
    ->Args({20, 0})
    ->Args({20, 5})
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
    return child(std::vector<std::string>(argv + 2, argv + argc));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
