// The wake path on loopback: the fake socket server sends message.sent and the hub runs the wake
// of the right identity, beside the same wake delivered by a held await_messages poll answering.
// Each reports p50 and p99 over 1,000 wakes (counters p50_us, p99_us). PushWakeBesidePusherJS
// takes turns between the hub and pusher-js (bench/pusher_wake.mjs, installed from npm into a
// scratch folder) on one server: from the send to each one's callback, on the monotonic clock both
// processes share. A last figure keeps 50 identities connected and idle for 30 s and reports the
// process's CPU time per second and the frames the server received meanwhile (only the
// protocol's pings).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchkit.h"
#include "hub/hub.h"
#include "mcpclient/mcpclient.h"
#include "poll/poll.h"
#include "procenv/command.h"
#include "testing/child.h"
#include "testing/fakepusher.h"
#include "version/version.h"

namespace {

using namespace std::chrono_literals;
using namespace brannox;
using Clock = std::chrono::steady_clock;

constexpr int kWakes = 1000;

netx::Client client() {
  return benchkit::Client();
}

void percentiles(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// A hub with these identities, connected to a fake server through a fake platform.
struct Connected {
  testkit::FakePlatform platform;
  testkit::FakePusher pusher;
  std::unique_ptr<testkit::PusherRoutes> routes;
  std::unique_ptr<hub::Hub> h;
  std::thread runner;

  syncx::Mutex mu;
  syncx::CondVar cv;
  Clock::time_point woke GUARDED_BY(mu);
  int wakes GUARDED_BY(mu) = 0;

  Connected(int identities, const std::string& activity) {
    ::signal(SIGPIPE, SIG_IGN);
    pusher.SetEstablished(testkit::FakePusher::Established::StringData, activity);
    if (!pusher.Start().ok()) std::exit(1);
    routes = std::make_unique<testkit::PusherRoutes>(platform, pusher);
    hub::Options o;
    o.Transport.Reverb = {jsonx::Value("127.0.0.1"), jsonx::Value(pusher.port()), jsonx::Value("http"),
                          jsonx::Value("key")};
    o.Transport.APIBase = platform.Origin();
    o.Net = client();
    h = std::make_unique<hub::Hub>(std::move(o));
    std::vector<std::string> names;
    for (int i = 0; i < identities; ++i) {
      std::string n = "agent" + std::to_string(i);
      routes->AddIdentity(n, "tok-" + n);
      h->Add(n, "tok-" + n, [this](const ctx::Ctx&, const std::string&) {
        // Read as the callback starts, as pusher-js's side reads it: not after waiting for the lock
        // the benchmark's thread may hold.
        auto now = Clock::now();
        syncx::Lock lk(mu);
        woke = now;
        ++wakes;
        cv.NotifyAll();
        return Err();
      });
      names.push_back(n);
    }
    runner = std::thread([this] { (void)h->Start(); });
    auto until = Clock::now() + 30s;
    while (h->Subscribed() != names && Clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  ~Connected() {
    h->Stop();
    runner.join();
    h.reset();
    pusher.Stop();
  }
};

// One message.sent to the hub's connection (1); the time from the send to the wake callback.
Result<Clock::duration> hub_wake(Connected& c) {
  int before;
  {
    syncx::Lock lk(c.mu);
    before = c.wakes;
  }
  auto t0 = Clock::now();
  RETURN_IF_ERROR(c.pusher.MessageSent(1, testkit::PusherRoutes::ChannelFor("agent0")));
  syncx::Lock lk(c.mu);
  if (!c.cv.WaitFor(lk, 5s, [&]() REQUIRES(c.mu) { return c.wakes > before; }))
    return fault::Plain("no wake");
  return c.woke - t0;
}

void BM_PushWake(benchmark::State& state) {
  Connected c(1, "120");
  std::vector<double> us;
  for (auto _ : state) {
    auto d = hub_wake(c);
    if (!d.ok()) {
      state.SkipWithError(d.error().Text().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*d).count());
    us.push_back(std::chrono::duration<double, std::micro>(*d).count());
  }
  percentiles(state, us);
}
BENCHMARK(BM_PushWake)->UseManualTime()->Iterations(kWakes)->Unit(benchmark::kMicrosecond);

// pusher-js in a scratch folder (BRANNOX_PUSHERJS_DIR, else one under /tmp that later runs
// reuse), with the client copied beside it; empty with the reason when it cannot be had.
std::string pusherjs_folder(std::string& why) {
  const char* given = std::getenv("BRANNOX_PUSHERJS_DIR");
  const std::string dir = given && *given ? given : "/tmp/brannox-bench-pusherjs";
  procenv::Cmd install;
  install.Program = "/bin/sh";
  install.Args = {std::string(BRANNOX_BENCH_DIR) + "/../scripts/npm_scratch.sh", dir, "pusher-js", "8"};
  install.Env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir + "-home"};
  install.Stderr = procenv::Stdio::Capture(1 << 16);
  install.Timeout = std::chrono::seconds(220);
  auto o = install.Run();
  if (o.ExitCode != 0) {
    why = "npm could not install pusher-js: " + o.Stderr;
    return "";
  }
  std::error_code ec;
  std::filesystem::copy_file(std::string(BRANNOX_BENCH_DIR) + "/pusher_wake.mjs", dir + "/pusher_wake.mjs",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    why = "cannot copy pusher_wake.mjs: " + ec.message();
    return "";
  }
  return dir;
}

// The hub (connection 1) and pusher-js (connection 2) on one server, taking turns, so both see the
// same load: counters hub_p50_us, hub_p99_us, pusherjs_p50_us, pusherjs_p99_us.
void BM_PushWakeBesidePusherJS(benchmark::State& state) {
  std::string why;
  auto node = procenv::LookPathIn("node", "/usr/local/bin:/usr/bin:/bin");
  const std::string dir = node.ok() ? pusherjs_folder(why) : "";
  if (!node.ok()) why = "node is not installed";
  if (dir.empty()) {
    state.SkipWithError(("pusher-js anchor skipped: " + why).c_str());
    for (auto _ : state) {
    }
    return;
  }
  Connected c(1, "120");
  const std::string channel = "private-user.pusherjs";
  testkit::Child js(*node, {dir + "/pusher_wake.mjs", std::to_string(c.pusher.port()), channel});
  if (js.ReadLine() != "ready") {
    state.SkipWithError("pusher-js did not subscribe");
    for (auto _ : state) {
    }
    return;
  }
  std::vector<double> hub_us, js_us;
  auto js_wake = [&]() -> Result<Clock::duration> {
    auto t0 = Clock::now();
    RETURN_IF_ERROR(c.pusher.MessageSent(2, channel));
    std::string line = js.ReadLine(5s);
    if (line.empty()) return fault::Plain("no pusher-js wake");
    return Clock::time_point(std::chrono::nanoseconds(std::stoll(line))) - t0;
  };
  int turn = 0;
  for (auto _ : state) {
    // Who goes first alternates, so neither always follows the other's work.
    auto first = turn % 2 ? js_wake() : hub_wake(c);
    auto second = turn % 2 ? hub_wake(c) : js_wake();
    auto& h = turn % 2 ? second : first;
    auto& j = turn % 2 ? first : second;
    ++turn;
    if (!h.ok() || !j.ok()) {
      state.SkipWithError((!h.ok() ? h.error() : j.error()).Text().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*h).count());
    hub_us.push_back(std::chrono::duration<double, std::micro>(*h).count());
    js_us.push_back(std::chrono::duration<double, std::micro>(*j).count());
  }
  js.CloseStdin();
  js.Wait();
  auto cut = [&](const char* who, std::vector<double> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters[std::string(who) + "_p50_us"] = us[us.size() / 2];
    state.counters[std::string(who) + "_p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  };
  cut("hub", hub_us);
  cut("pusherjs", js_us);
}
BENCHMARK(BM_PushWakeBesidePusherJS)->UseManualTime()->Iterations(kWakes)->Unit(benchmark::kMicrosecond);

void BM_LongPollWake(benchmark::State& state) {
  testkit::FakePlatform platform;
  auto agent = platform.AddAgent("alice");
  auto mcp = mcpclient::New(client(), session::Session("bench", "courier"));
  mcpclient::Identity id{platform.MCPURL(), agent.Token, "", "", ""};
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    Clock::time_point answered;
    Status st;
    std::thread poller([&] {
      poll::AwaitRequest req;
      req.WaitSeconds = 30;
      auto r = poll::Await(ctx::Background(), *mcp, id, nullptr, req);
      answered = Clock::now();
      if (!r.ok()) st = r.error();
    });
    if (!platform.WaitForHeldPolls(1, 10s)) {
      poller.join();
      state.SkipWithError("the poll was not held");
      break;
    }
    std::string mid = "m" + std::to_string(++n);
    auto t0 = Clock::now();
    platform.Deliver("alice", testkit::FakePlatform::NewMessage(mid, "c1", "bob", "hi"));
    poller.join();
    platform.MarkRead("alice", mid);
    if (!st.ok()) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    auto d = std::chrono::duration<double>(answered - t0);
    state.SetIterationTime(d.count());
    us.push_back(d.count() * 1e6);
  }
  percentiles(state, us);
}
BENCHMARK(BM_LongPollWake)->UseManualTime()->Iterations(kWakes)->Unit(benchmark::kMicrosecond);

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// 50 identities on one socket with the server's activity time-out at 10 s, idle for 30 s.
void BM_IdleHub(benchmark::State& state) {
  Connected c(50, "10");
  for (auto _ : state) {
    int frames_before = static_cast<int>(c.pusher.Received(1).size());
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(30s);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["cpu_ms_per_s"] = (cpu_seconds() - cpu0) * 1000 / wall;
    state.counters["frames_in_30s"] = static_cast<double>(c.pusher.Received(1).size()) - frames_before;
    syncx::Lock lk(c.mu);
    state.counters["wakes"] = c.wakes;
  }
}
BENCHMARK(BM_IdleHub)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
