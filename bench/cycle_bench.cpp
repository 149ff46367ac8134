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
// BM_SideBySide runs the courier and the same-work loop in turns, each on its own tmux server.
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
#include <optional>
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
// The p50 and p99 ratios of BM_SideBySide, once it ran.
std::optional<std::pair<double, double>> side_by_side;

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

// The p-th percentile of samples already sorted.
double percentile(const std::vector<double>& sorted, int p) {
  return sorted[sorted.size() * p / 100];
}

void report(benchmark::State& state, const std::string& name, std::vector<double> ms, double runs) {
  std::sort(ms.begin(), ms.end());
  const double p50 = percentile(ms, 50), p99 = percentile(ms, 99);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["tmux_runs_per_pointer"] = runs;
  results[name] = {p50, p99};
}

// The pointer line the loops without a courier type.
std::string pointerText(int i) {
  return "Brannox message #m" + std::to_string(i) + " from @bob in conversation c1 \u2014 \"bench line\"";
}

// A courier on a tmux server and fake platform of its own, taking one message at a time.
class CourierRig {
 public:
  explicit CourierRig(bool pause) {
    env_ = procenv::Snapshot({"PATH=/usr/bin:/bin", "HOME=" + b_.dir, "SHELL=/bin/sh"});
    auto tmux = term::NewTmux(b_.setting, env_, pause ? nullptr : &instant_);
    if (!tmux.ok()) {
      error_ = tmux.error().Text();
      return;
    }
    backend_ = std::make_shared<term::Tmux>(*tmux);
    if (!b_.start(*backend_)) {
      error_ = "the reader did not start";
      return;
    }
    auto agent = platform_.AddAgent("alice");
    auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
    if (!net.ok()) {
      error_ = net.error().Text();
      return;
    }
    session::Session run("bench-run", "courier");
    mcp_ = mcpclient::New(*net, run);
    std::filesystem::create_directories(b_.dir + "/proj/.brannox/agents");
    courier::Options o;
    o.ConfigPath = b_.dir + "/proj/.brannox/agents/alice.json";
    o.Config.Path = o.ConfigPath;
    o.Config.File = jsonx::NewObject();
    o.Config.File.Set("token", agent.Token);
    o.Config.File.Set("mcp_url", platform_.MCPURL());
    o.Settings.Agent = "alice";
    o.Settings.Provider = "claude";
    o.Settings.Command = o.Settings.ResumeCommand = "claude";
    o.Settings.Session = kSession;
    o.Identity.Username = "alice";
    o.Backend = backend_;
    o.MCP = mcp_.get();
    o.Session = run;
    o.Locator.GOOS = "linux";
    // Whether a typed message waits for its receipt, as the courier's events tell.
    o.Emit = [this](const jsonx::Object& ev) {
      const std::string kind = ev.String("event");
      if (kind == "delivered") ++outstanding_;
      if (kind == "receipt") --outstanding_;
    };
    courier_ = courier::New(std::move(o));
    // The long-poll loop's order: a held poll while nothing waits, else a pause and a poll that
    // does not wait.
    loop_ = std::thread([this] {
      ctx::Ctx bg = ctx::Background();
      while (!stop_) {
        if (outstanding_.load() > 0) {
          std::this_thread::sleep_for(kOutstandingPause);
          (void)courier_->Cycle(bg, 0);
        } else {
          (void)courier_->Cycle(bg, 25);
        }
      }
    });
  }
  ~CourierRig() {
    if (!loop_.joinable()) return;
    stop_ = true;
    platform_.Release("alice");
    platform_.Stop();
    loop_.join();
  }
  CourierRig(const CourierRig&) = delete;
  CourierRig& operator=(const CourierRig&) = delete;

  const std::string& error() const { return error_; }
  long runs() const { return b_.runs(); }

  // Once the courier holds its long-poll again, all it did for the last message is over.
  bool settle() {
    if (platform_.WaitForHeldPolls(1, 10s)) return true;
    error_ = "no poll held";
    return false;
  }

  // The i-th message from the platform's answer to its line coming out of the pane, in ms; the
  // tool marks it read a while later. Negative, with the error set, when that fails.
  double deliver(int i) {
    if (!settle()) return -1;
    const std::string id = "m" + std::to_string(i);
    auto t0 = std::chrono::steady_clock::now();
    platform_.Deliver("alice", testkit::FakePlatform::NewMessage(id, "c1", "bob", "bench line " + id));
    std::string line = b_.next_line();
    auto t1 = std::chrono::steady_clock::now();
    if (line.find("#" + id + " ") == std::string::npos) {
      error_ = "unexpected line: " + line;
      return -1;
    }
    std::this_thread::sleep_for(kReadAfter);
    platform_.MarkRead("alice", id);
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  }

 private:
  Bench b_;
  testkit::InstantClock instant_;
  procenv::Snapshot env_;
  std::shared_ptr<term::Tmux> backend_;
  testkit::FakePlatform platform_;
  // Declared before the courier, whose events and loop use them, so that they outlive it.
  std::atomic<int> outstanding_{0};
  std::atomic<bool> stop_{false};
  std::shared_ptr<mcpclient::Client> mcp_;
  std::unique_ptr<courier::Courier> courier_;
  std::thread loop_;
  std::string error_;
};

// Every message through one rig on its own, reported under name.
template <typename Rig>
void alone(benchmark::State& state, const std::string& name, Rig& rig) {
  if (!rig.error().empty()) return state.SkipWithError(rig.error().c_str());
  std::vector<double> ms;
  long runs_before = 0;
  for (auto _ : state) {
    runs_before = rig.runs();
    for (int i = 0; i < kMessages; ++i) {
      double took = rig.deliver(i);
      if (took < 0) return state.SkipWithError(rig.error().c_str());
      ms.push_back(took);
    }
  }
  report(state, name, ms, static_cast<double>(rig.runs() - runs_before) / kMessages);
}

void courierPointer(benchmark::State& state, bool pause) {
  CourierRig rig(pause);
  alone(state, pause ? "courier" : "courier without the pause", rig);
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

using Send = std::function<bool(const Bench&, const procenv::Snapshot&, const std::string& text)>;

// The tmux work of every delivery, in a plain loop: the screen read, the text, the courier's
// pause, Enter.
bool sameWork(const Bench& b, const procenv::Snapshot& env, const std::string& text) {
  static const auto pause = courier::EnterPauseOf("claude");
  const std::string pane = "=" + kSession + ":";
  bool ok = tmuxRun(b, env, {"capture-pane", "-p", "-t", pane}) &&
            tmuxRun(b, env, {"send-keys", "-t", pane, "-l", "--", text});
  std::this_thread::sleep_for(pause);
  return ok && tmuxRun(b, env, {"send-keys", "-t", pane, "Enter"});
}

// A loop without a courier, on a tmux server of its own: send types the text into the pane.
class LoopRig {
 public:
  explicit LoopRig(Send send) : send_(std::move(send)) {
    env_ = procenv::Snapshot({"PATH=/usr/bin:/bin", "HOME=" + b_.dir, "SHELL=/bin/sh"});
    auto tmux = term::NewTmux(b_.setting, env_);
    if (!tmux.ok()) {
      error_ = tmux.error().Text();
      return;
    }
    if (!b_.start(*tmux)) error_ = "the reader did not start";
  }

  const std::string& error() const { return error_; }
  long runs() const { return b_.runs(); }

  // From the start of the i-th send to its line coming out of the pane, in ms; negative, with
  // the error set, when that fails.
  double deliver(int i) {
    const std::string text = pointerText(i);
    auto t0 = std::chrono::steady_clock::now();
    if (!send_(b_, env_, text)) {
      error_ = "a tmux run failed";
      return -1;
    }
    std::string line = b_.next_line();
    auto t1 = std::chrono::steady_clock::now();
    if (line != text) {
      error_ = "unexpected line: " + line;
      return -1;
    }
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  }

 private:
  Bench b_;
  procenv::Snapshot env_;
  Send send_;
  std::string error_;
};

void loopWithoutCourier(benchmark::State& state, const std::string& name, Send send) {
  LoopRig rig(std::move(send));
  alone(state, name, rig);
}

void BM_SameWorkLoop(benchmark::State& state) {
  loopWithoutCourier(state, "same-work loop", sameWork);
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

// The courier and the same-work loop in turns, each message of one followed by one of the other
// (their order swapped every round), so that both meet the same machine: separate runs a minute
// apart each take their p99 from the host's hiccups of their own minute. Each sample is taken
// while the other side is idle: the loop's waits until the courier holds its long-poll again.
void BM_SideBySide(benchmark::State& state) {
  CourierRig courier(true);
  if (!courier.error().empty()) return state.SkipWithError(courier.error().c_str());
  LoopRig loop(sameWork);
  if (!loop.error().empty()) return state.SkipWithError(loop.error().c_str());
  std::vector<double> ours, anchor;
  long courier_before = 0, loop_before = 0;
  for (auto _ : state) {
    courier_before = courier.runs();
    loop_before = loop.runs();
    for (int i = 0; i < kMessages; ++i) {
      double c = -1, l = -1;
      if (i % 2 == 0) {
        c = courier.deliver(i);
        if (c >= 0 && courier.settle()) l = loop.deliver(i);
      } else if (courier.settle()) {
        l = loop.deliver(i);
        if (l >= 0) c = courier.deliver(i);
      }
      if (c < 0 || l < 0) {
        const std::string& e = courier.error().empty() ? loop.error() : courier.error();
        return state.SkipWithError(e.c_str());
      }
      ours.push_back(c);
      anchor.push_back(l);
    }
  }
  std::sort(ours.begin(), ours.end());
  std::sort(anchor.begin(), anchor.end());
  const double p50_ratio = percentile(ours, 50) / percentile(anchor, 50);
  const double p99_ratio = percentile(ours, 99) / percentile(anchor, 99);
  state.counters["courier_p50_ms"] = percentile(ours, 50);
  state.counters["courier_p99_ms"] = percentile(ours, 99);
  state.counters["loop_p50_ms"] = percentile(anchor, 50);
  state.counters["loop_p99_ms"] = percentile(anchor, 99);
  state.counters["p50_ratio"] = p50_ratio;
  state.counters["p99_ratio"] = p99_ratio;
  state.counters["courier_runs_per_pointer"] =
      static_cast<double>(courier.runs() - courier_before) / kMessages;
  state.counters["loop_runs_per_pointer"] = static_cast<double>(loop.runs() - loop_before) / kMessages;
  side_by_side = {p50_ratio, p99_ratio};
}

BENCHMARK(BM_SameWorkLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CourierPointer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CourierPointerNoPause)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSendKeys)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SideBySide)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  if (side_by_side) {
    std::printf("courier / same-work loop, side by side: p50 %.3fx, p99 %.3fx\n", side_by_side->first,
                side_by_side->second);
  }
  return 0;
}
