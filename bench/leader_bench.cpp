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
// - BM_BareSideBySide: the machine's floor under those two shapes, side by side in the same way:
//   20 processes that each read one byte from their own loopback connection to the benchmark,
//   against 20 that read it from a relay process's connections, the relay woken by one byte of
//   its own. Nothing but the wake-ups is left, so its ratios and last-of-20 times are what any
//   design of either shape meets on this machine.
// The processes are this program run again with "--child"; wake times are taken on the monotonic
// clock, which every process on the machine shares.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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

// One byte to each connection; false when one could not take it.
bool poke(const std::vector<int>& fds) {
  for (int fd : fds)
    if (::send(fd, "w", 1, MSG_NOSIGNAL) != 1) return false;
  return true;
}

// The next connection on a listening socket, -1 when none came within 60 s.
int acceptOne(int listener) {
  auto ready = ctx::WaitReadable(ctx::Background(), listener, Clock::now() + 60s);
  if (!ready.ok() || !*ready) return -1;
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// "bare <port>": a wake for each byte on a connection to port. "bare-relay <port> <n>": takes n
// connections on a port of its own (said as "relay <port>"), then sends a byte on each for every
// byte on its connection to port.
int bareChild(const std::vector<std::string>& a) {
  const int up = benchkit::ConnectLoopback(std::stoi(a[1]));
  int one = 1;
  ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<int> down;
  if (a[0] == "bare-relay") {
    int port = 0;
    const int l = benchkit::ListenLoopback(port);
    say("relay " + std::to_string(port));
    for (int i = 0, n = std::stoi(a[2]); i < n; i++) {
      int fd = acceptOne(l);
      if (fd < 0) return 1;
      down.push_back(fd);
    }
    ::close(l);
  }
  std::thread t([&] {
    char c;
    while (::recv(up, &c, 1, 0) == 1) {
      if (down.empty()) {
        say("wake " + std::to_string(Clock::now().time_since_epoch().count()));
      } else if (!poke(down)) {
        return;
      }
    }
  });
  say("ready");
  waitForQuit();
  ::shutdown(up, SHUT_RDWR);
  t.join();
  for (int fd : down) ::close(fd);
  ::close(up);
  return 0;
}

// Arguments after "--child": leader|follower <home> <api> <pusher port>, hub <api> <pusher port>,
// or one of bareChild's.
int child(const std::vector<std::string>& a) {
  ::signal(SIGPIPE, SIG_IGN);
  if ((a.size() == 2 && a[0] == "bare") || (a.size() == 3 && a[0] == "bare-relay")) return bareChild(a);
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

// Processes each woken by a byte on their own connection to the benchmark.
struct BareDirectGroup {
  int port = 0;
  int listener = benchkit::ListenLoopback(port);
  std::vector<std::unique_ptr<proc>> ps;
  std::vector<int> fds;
  ~BareDirectGroup() {
    for (int fd : fds) ::close(fd);
    ::close(listener);
  }
  std::string Start(int n) {
    for (int i = 0; i < n; i++)
      ps.push_back(std::make_unique<proc>(std::vector<std::string>{"bare", std::to_string(port)}));
    for (int i = 0; i < n; i++) {
      int fd = acceptOne(listener);
      if (fd < 0) return "a process did not connect";
      fds.push_back(fd);
    }
    for (auto& p : ps) {
      if (p->line() != "ready") return "a process did not start";
    }
    return "";
  }
  bool Send() const { return poke(fds); }
};

// Processes woken by a relay process, which one byte from the benchmark wakes.
struct BareRelayGroup {
  int port = 0;
  int listener = benchkit::ListenLoopback(port);
  int up = -1;
  std::unique_ptr<proc> relay;
  std::vector<std::unique_ptr<proc>> ps;
  ~BareRelayGroup() {
    ::close(up);
    ::close(listener);
  }
  std::string Start(int n) {
    relay = std::make_unique<proc>(
        std::vector<std::string>{"bare-relay", std::to_string(port), std::to_string(n)});
    up = acceptOne(listener);
    const std::string said = relay->line();
    if (up < 0 || !said.starts_with("relay ")) return "the relay did not start";
    for (int i = 0; i < n; i++)
      ps.push_back(std::make_unique<proc>(std::vector<std::string>{"bare", said.substr(6)}));
    if (relay->line() != "ready") return "the relay did not take its followers";
    for (auto& p : ps) {
      if (p->line() != "ready") return "a process did not start";
    }
    return "";
  }
  bool Send() const { return poke({up}); }
};

// One way of waking a group of processes, and the wakes its rounds saw.
struct Side {
  std::string name;
  std::vector<std::unique_ptr<proc>>& ps;
  std::function<bool()> send;
  std::vector<double> each, last;
};

// Rounds of two ways taking turns (the first of each pair swapped every pair), so that both meet
// the same machine. With pause, each round starts on a machine left idle that long, as a real
// wake does (seconds apart); without, right after the other way's round. Counters as in rounds,
// each way's name before them, and the ratios of a's p50 and p99 to b's.
void takeTurns(benchmark::State& state, Side& a, Side& b, std::chrono::milliseconds pause) {
  if (!warmUp(a.ps, a.send) || !warmUp(b.ps, b.send)) {
    state.SkipWithError("a process never woke");
    return;
  }
  bool b_first = false;
  for (auto _ : state) {
    double total = 0;
    for (Side* s : {b_first ? &b : &a, b_first ? &a : &b}) {
      auto took = round(s->ps, s->send, s->each, s->last);
      if (!took) {
        state.SkipWithError("a wake did not arrive");
        return;
      }
      total += *took;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    state.SetIterationTime(total / 1e6);
    b_first = !b_first;
  }
  for (Side* s : {&a, &b}) {
    state.counters[s->name + "_p50_us"] = pct(s->each, 50);
    state.counters[s->name + "_p99_us"] = pct(s->each, 99);
    state.counters[s->name + "_last_p99_us"] = pct(s->last, 99);
  }
  const double bp50 = pct(b.each, 50), bp99 = pct(b.each, 99);
  state.counters["p50_ratio"] = bp50 > 0 ? pct(a.each, 50) / bp50 : 0;
  state.counters["p99_ratio"] = bp99 > 0 ? pct(a.each, 99) / bp99 : 0;
}

// 20 processes each way, with and without the pause between rounds.
void turnArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"followers", "pause_ms"})
      ->Args({20, 0})
      ->Args({20, 5})
      ->UseManualTime()
      ->Iterations(kRounds)
      ->Unit(benchmark::kMicrosecond);
}

// Both ways at once on one endpoint: the leader with its followers, and as many processes with
// their own sockets.
void BM_SideBySide(benchmark::State& state) {
  Endpoint e;
  LeaderGroup lg;
  OwnGroup og;
  std::string err = lg.Start(e, static_cast<int>(state.range(0)));
  if (err.empty()) err = og.Start(e, static_cast<int>(state.range(0)));
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const std::string channel = testkit::PusherRoutes::ChannelFor("alice");
  Side leader{"leader", lg.ps, [&] { return lg.Send(e, channel); }, {}, {}};
  Side own{"own", og.ps, [&] { return og.Send(e, channel); }, {}, {}};
  takeTurns(state, leader, own, std::chrono::milliseconds(state.range(1)));
}
BENCHMARK(BM_SideBySide)->Apply(turnArgs);

// The same two shapes with nothing in them but the wake-ups.
void BM_BareSideBySide(benchmark::State& state) {
  BareRelayGroup rg;
  BareDirectGroup dg;
  std::string err = rg.Start(static_cast<int>(state.range(0)));
  if (err.empty()) err = dg.Start(static_cast<int>(state.range(0)));
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  Side relay{"relay", rg.ps, [&] { return rg.Send(); }, {}, {}};
  Side direct{"direct", dg.ps, [&] { return dg.Send(); }, {}, {}};
  takeTurns(state, relay, direct, std::chrono::milliseconds(state.range(1)));
}
BENCHMARK(BM_BareSideBySide)->Apply(turnArgs);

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
