// The delivery path on a real tmux pane: from the long-poll answer for a new message to the pane's
// program reading the pointer line, over 200 messages, with the number of tmux runs per pointer.
// Beside it, the same lines sent by a bare shell loop of `tmux send-keys` (a hand-written nudge
// script). The pane runs a small reader that writes every line it reads into a FIFO; a sample
// ends when the line comes out of the FIFO.
//
// BM_CourierPointer keeps the backend's pause between the text and Enter (it lets a tool's input
// handling settle before the Enter); BM_CourierPointerNoPause takes that pause out, leaving the
// courier's own cost.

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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "courier/courier.h"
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

void report(benchmark::State& state, std::vector<double> ms, double runs) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["tmux_runs_per_pointer"] = runs;
}

void courierPointer(benchmark::State& state, bool pause) {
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
  auto c = courier::New(std::move(o));

  std::atomic<bool> stop{false};
  ctx::Ctx bg = ctx::Background();
  std::thread loop([&] {
    while (!stop) (void)c->Cycle(bg, 25);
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
      platform.MarkRead("alice", id);
    }
  }
  const double per = static_cast<double>(b.runs() - runs_before) / kMessages;
  stop = true;
  platform.Release("alice");
  platform.Stop();
  loop.join();
  report(state, ms, per);
}

void BM_CourierPointer(benchmark::State& state) {
  courierPointer(state, true);
}
void BM_CourierPointerNoPause(benchmark::State& state) {
  courierPointer(state, false);
}

void BM_BareSendKeys(benchmark::State& state) {
  Bench b;
  procenv::Snapshot env({"PATH=/usr/bin:/bin", "HOME=" + b.dir, "SHELL=/bin/sh"});
  auto tmux = term::NewTmux(b.setting, env);
  if (!tmux.ok() || !b.start(*tmux)) return state.SkipWithError("the reader did not start");
  const std::string script = "t=\"$1\"; shift; \"$t\" -S \"$1\" -f /dev/null send-keys -t " + kSession +
                             " -l -- \"$2\"; \"$t\" -S \"$1\" -f /dev/null send-keys -t " + kSession +
                             " Enter";
  std::vector<double> ms;
  long runs_before = 0;
  for (auto _ : state) {
    runs_before = b.runs();
    for (int i = 0; i < kMessages; ++i) {
      const std::string text =
          "Brannox message #m" + std::to_string(i) + " from @bob in conversation c1 — \"bench line\"";
      auto t0 = std::chrono::steady_clock::now();
      procenv::Cmd sh;
      sh.Program = "/bin/sh";
      sh.Args = {"-c", script, "sh", b.dir + "/tmux", b.dir + "/sock", text};
      sh.Env = env.Environ();
      sh.Timeout = 10s;
      (void)sh.Run();
      std::string line = b.next_line();
      auto t1 = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      if (line != text) return state.SkipWithError(("unexpected line: " + line).c_str());
    }
  }
  report(state, ms, static_cast<double>(b.runs() - runs_before) / kMessages);
}

BENCHMARK(BM_CourierPointer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CourierPointerNoPause)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSendKeys)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
