// The delivery path on a real tmux pane: from the long-poll answer for a new message to the pane's
// program reading the pointer line, over 200 messages, with the number of tmux runs per pointer.
// The pane runs a small reader that writes every line it reads into a FIFO; a sample ends when the
// line comes out of the FIFO. The bench marks each pointer read a while after its line came out,
// as a tool does, and polls like the courier's loop (a short pause between polls while a message
// waits for its receipt), so the runs of each poll answer that still shows it unread count too.
//
// The anchor, BM_SameWorkLoop, does the tmux work every delivery needs in a plain loop: one
// capture-pane -p, send-keys -l of the text, the courier's pause before Enter, send-keys Enter.
// BM_BareSendKeys is a hand-written nudge script (send-keys of the text and Enter, no screen read,
// no pause). BM_CourierPointerNoPause takes the pause out of the courier, leaving its own cost.
// The closing lines put the courier beside the same-work loop.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "courier/courier.h"
#include "courier/settings.h"
#include "procenv/command.h"
#include "term/tmux.h"
#include "testing/fakeplatform.h"
#include "testing/fakeprogram.h"
#include "version/version.h"

namespace {

using namespace brannox;
using namespace std::chrono_literals;

constexpr int kMessages = 200;
const std::string kSession = "bench";
// A tool reads the pointer and marks the message read this long after the line reached it.
constexpr auto kReadAfter = 100ms;
// The courier's loop waits 15 s before it looks for an outstanding message's receipt; here a
// fraction of the read delay, so that one poll answer shows the pointer unread and the next read.
constexpr auto kOutstandingPause = 60ms;

// p50 and p99 of each benchmark, for the closing comparison.
std::map<std::string, std::pair<double, double>> results;

struct Bench {
  std::string dir;
  std::string fifo;
  std::string count;
  std::string setting;
  int fifo_fd = -1;

  Bench() {
    char tmpl[] = "/tmp/brannox-cycle-bench-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    dir = d;
    fifo = dir + "/lines";
    count = dir + "/tmux-runs";
    if (::mkfifo(fifo.c_str(), 0600) != 0) std::abort();
    write(dir + "/tmux", "#!/bin/sh\necho >> '" + count + "'\nexec /usr/bin/tmux \"$@\"\n", 0700);
    write(
        dir + "/reader.sh",
        "#!/bin/sh\nexec 3>'" + fifo +
            "'\nprintf '  ? for shortcuts\\n'\n"
            "while IFS= read -r line; do printf '%s\\n' \"$line\" >&3; printf '  ? for shortcuts\\n'; done\n",
        0700);
    setting = dir + "/tmux -S " + dir + "/sock -f /dev/null";
  }
  ~Bench() {
    if (fifo_fd >= 0) ::close(fifo_fd);
    procenv::Cmd kill;
    kill.Program = "/usr/bin/tmux";
    kill.Args = {"-S", dir + "/sock", "-f", "/dev/null", "kill-server"};
    kill.Env = {"PATH=/usr/bin:/bin"};
    kill.Timeout = 10s;
    (void)kill.Run();
    std::filesystem::remove_all(dir);
  }

  static void write(const std::string& path, const std::string& text, mode_t mode) {
    { std::ofstream(path) << text; }
    ::chmod(path.c_str(), mode);
  }

  // Starts the reader in its pane and opens the FIFO's reading end.
  bool start(term::Tmux& tmux) {
    if (!tmux.Launch(ctx::Background(), kSession, dir, dir + "/reader.sh").ok()) return false;
    fifo_fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    return fifo_fd >= 0;
  }

  // The next line the pane read.
  std::string next_line() {
    std::string line;
    char ch;
    while (::read(fifo_fd, &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  }

  long runs() const {
    std::ifstream f(count);
    return std::count(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>(), '\n');
  }
};

void report(benchmark::State& state, const std::string& name, std::vector<double> ms, double runs) {
  std::sort(ms.begin(), ms.end());
  const double p50 = ms[ms.size() / 2], p99 = ms[ms.size() * 99 / 100];
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["tmux_runs_per_pointer"] = runs;
  results[name] = {p50, p99};
}

// The pointer line the loops without a courier type.
std::string pointerText(int i) {
  return "Brannox message #m" + std::to_string(i) + " from @bob in conversation c1 \u2014 \"bench line\"";
}

void courierPointer(benchmark::State& state, bool pause) {
  const std::string name = pause ? "courier" : "courier without the pause";
  Bench b;
  testkit::InstantClock instant;
  procenv::Snapshot env({"PATH=/usr/bin:/bin", "HOME=" + b.dir, "SHELL=/bin/sh"});
  auto tmux = term::NewTmux(b.setting, env, pause ? nullptr : &instant);
  if (!tmux.ok()) return state.SkipWithError(tmux.error().Text().c_str());
  auto backend = std::make_shared<term::Tmux>(*tmux);
  if (!b.start(*backend)) return state.SkipWithError("the reader did not start");

  testkit::FakePlatform platform;
  auto agent = platform.AddAgent("alice");
  auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
  session::Session run("bench-run", "courier");
  auto mcp = mcpclient::New(*net, run);
  std::filesystem::create_directories(b.dir + "/proj/.brannox/agents");
  courier::Options o;
  o.ConfigPath = b.dir + "/proj/.brannox/agents/alice.json";
  o.Config.Path = o.ConfigPath;
  o.Config.File = jsonx::NewObject();
  o.Config.File.Set("token", agent.Token);
  o.Config.File.Set("mcp_url", platform.MCPURL());
  o.Settings.Agent = "alice";
  o.Settings.Provider = "claude";
  o.Settings.Command = o.Settings.ResumeCommand = "claude";
  o.Settings.Session = kSession;
  o.Identity.Username = "alice";
  o.Backend = backend;
  o.MCP = mcp.get();
  o.Session = run;
  o.Locator.GOOS = "linux";
  // Whether a typed message waits for its receipt, as the courier's events tell.
  std::atomic<int> outstanding{0};
  o.Emit = [&](const jsonx::Object& ev) {
    const std::string kind = ev.String("event");
    if (kind == "delivered") ++outstanding;
    if (kind == "receipt") --outstanding;
  };
  auto c = courier::New(std::move(o));

  std::atomic<bool> stop{false};
  ctx::Ctx bg = ctx::Background();
  // The long-poll loop's order: a held poll while nothing waits, else a pause and a poll that
  // does not wait.
  std::thread loop([&] {
    while (!stop) {
      if (outstanding.load() > 0) {
        std::this_thread::sleep_for(kOutstandingPause);
        (void)c->Cycle(bg, 0);
      } else {
        (void)c->Cycle(bg, 25);
      }
    }
  });
  std::vector<double> ms;
  long runs_before = 0;
  for (auto _ : state) {
    runs_before = b.runs();
    for (int i = 0; i < kMessages; ++i) {
      if (!platform.WaitForHeldPolls(1, 10s)) return state.SkipWithError("no poll held");
      const std::string id = "m" + std::to_string(i);
      auto t0 = std::chrono::steady_clock::now();
      platform.Deliver("alice", testkit::FakePlatform::NewMessage(id, "c1", "bob", "bench line " + id));
      std::string line = b.next_line();
      auto t1 = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      if (line.find("#" + id + " ") == std::string::npos)
        return state.SkipWithError(("unexpected line: " + line).c_str());
      std::this_thread::sleep_for(kReadAfter);
      platform.MarkRead("alice", id);
    }
  }
  const double per = static_cast<double>(b.runs() - runs_before) / kMessages;
  stop = true;
  platform.Release("alice");
  platform.Stop();
  loop.join();
  report(state, name, ms, per);
}

void BM_CourierPointer(benchmark::State& state) {
  courierPointer(state, true);
}
void BM_CourierPointerNoPause(benchmark::State& state) {
  courierPointer(state, false);
}

// One tmux run through the counting wrapper, as the courier's backend makes it.
bool tmuxRun(const Bench& b, const procenv::Snapshot& env, std::vector<std::string> args) {
  procenv::Cmd t;
  t.Program = b.dir + "/tmux";
  t.Args = {"-S", b.dir + "/sock", "-f", "/dev/null"};
  t.Args.insert(t.Args.end(), args.begin(), args.end());
  t.Env = env.Environ();
  t.Stdin = procenv::Stdio::Null();
  t.Stdout = procenv::Stdio::Capture(1 << 20);
  t.Stderr = procenv::Stdio::Head(65536);
  t.Timeout = 15s;
  return !t.Run().Error;
}

// A loop without a courier: send types text into the pane; each sample runs from its start to
// the line coming out of the FIFO.
void loopWithoutCourier(
    benchmark::State& state, const std::string& name,
    const std::function<bool(const Bench&, const procenv::Snapshot&, const std::string& text)>& send) {
  Bench b;
  procenv::Snapshot env({"PATH=/usr/bin:/bin", "HOME=" + b.dir, "SHELL=/bin/sh"});
  auto tmux = term::NewTmux(b.setting, env);
  if (!tmux.ok() || !b.start(*tmux)) return state.SkipWithError("the reader did not start");
  std::vector<double> ms;
  long runs_before = 0;
  for (auto _ : state) {
    runs_before = b.runs();
    for (int i = 0; i < kMessages; ++i) {
      const std::string text = pointerText(i);
      auto t0 = std::chrono::steady_clock::now();
      if (!send(b, env, text)) return state.SkipWithError("a tmux run failed");
      std::string line = b.next_line();
      auto t1 = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      if (line != text) return state.SkipWithError(("unexpected line: " + line).c_str());
    }
  }
  report(state, name, ms, static_cast<double>(b.runs() - runs_before) / kMessages);
}

void BM_SameWorkLoop(benchmark::State& state) {
  const auto pause = courier::EnterPauseOf("claude");
  const std::string pane = "=" + kSession + ":";
  loopWithoutCourier(state, "same-work loop",
                     [&](const Bench& b, const procenv::Snapshot& env, const std::string& text) {
                       bool ok = tmuxRun(b, env, {"capture-pane", "-p", "-t", pane}) &&
                                 tmuxRun(b, env, {"send-keys", "-t", pane, "-l", "--", text});
                       std::this_thread::sleep_for(pause);
                       return ok && tmuxRun(b, env, {"send-keys", "-t", pane, "Enter"});
                     });
}

void BM_BareSendKeys(benchmark::State& state) {
  const std::string script = "t=\"$1\"; shift; \"$t\" -S \"$1\" -f /dev/null send-keys -t " + kSession +
                             " -l -- \"$2\"; \"$t\" -S \"$1\" -f /dev/null send-keys -t " + kSession +
                             " Enter";
  loopWithoutCourier(state, "bare send-keys",
                     [&](const Bench& b, const procenv::Snapshot& env, const std::string& text) {
                       procenv::Cmd sh;
                       sh.Program = "/bin/sh";
                       sh.Args = {"-c", script, "sh", b.dir + "/tmux", b.dir + "/sock", text};
                       sh.Env = env.Environ();
                       sh.Timeout = 10s;
                       (void)sh.Run();
                       return true;
                     });
}

BENCHMARK(BM_SameWorkLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CourierPointer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CourierPointerNoPause)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSendKeys)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// "courier / anchor" at p50 and p99, for each pair that ran.
void compare(const std::string& what, const std::string& anchor) {
  auto a = results.find(what), b = results.find(anchor);
  if (a == results.end() || b == results.end()) return;
  std::printf("%s / %s: p50 %.3fx, p99 %.3fx\n", what.c_str(), anchor.c_str(),
              a->second.first / b->second.first, a->second.second / b->second.second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare("courier", "same-work loop");
  compare("courier", "bare send-keys");
  return 0;
}
