// What a person waits for when the pool of a 20-agent project starts, run in this process through
// app::Main as the program runs it: the interactive menu's first render (banner, title, the manual
// refresh, the update offer's check, the pool made, the menu drawn) on the fake platform, and the
// same with an origin that accepts connections and never answers; then `run --all`: the time to
// the "listening" line and until every one of the 20 couriers holds its poll on the platform.
//
// The couriers type into stand-in tools on a private tmux server, already running when the pool
// starts (a pool reuses a live session), as pool_bench sets them up.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/env.h"
#include "app/main.h"
#include "bench/benchkit.h"
#include "machine/machine.h"
#include "session/session.h"
#include "term/tmux.h"
#include "testing/fakeplatform.h"
#include "testing/fakeprogram.h"
#include "testing/tempdir.h"
#include "testing/tmuxserver.h"

namespace {

using namespace brannox;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kAgents = 20;

std::string agentName(int i) {
  return fmt::format("agent{:02}", i + 1);
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path) << text; }
  ::chmod(path.c_str(), mode);
}

double msSince(Steady::time_point t0, Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

// Standard output as a person's console shows it, with the moment the first write holding a
// needle arrived.
class Watch : public app::Writer {
 public:
  explicit Watch(std::string needle) : needle_(std::move(needle)) {}
  Status Write(std::string_view text) override {
    std::lock_guard<std::mutex> l(mu_);
    text_ += text;
    if (!at_ && text.find(needle_) != std::string_view::npos) {
      at_ = Steady::now();
      cv_.notify_all();
    }
    return {};
  }
  std::optional<Steady::time_point> WaitFor(std::chrono::milliseconds max) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, max, [this] { return at_.has_value(); });
    return at_;
  }
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

 private:
  const std::string needle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::optional<Steady::time_point> at_;
};

class Collect : public app::Writer {
 public:
  Status Write(std::string_view text) override {
    std::lock_guard<std::mutex> l(mu_);
    text_ += text;
    return {};
  }
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A project of 20 agents on one origin, a home with the machine config, and a private tmux
// server. The server goes before the folder that holds its socket.
struct Scene {
  testkit::TempDir tmp{"brannox-menu-bench"};
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  const std::string project = dir + "/proj", home = dir + "/home";
  const testkit::TmuxServer server{dir + "/sock"};
  const std::string setting = "/usr/bin/tmux -S " + server.sock + " -f /dev/null";
  const procenv::Snapshot snapshot{{"PATH=/usr/bin:/bin", "HOME=" + home, "SHELL=/bin/sh"}};
  const machine::Locator locator{"linux", home, ""};

  // The agents' configs name origin; the update offer's release base is base.
  Scene(const std::string& origin, const std::string& base) {
    std::filesystem::create_directories(home);
    if (!machine::WriteConfig(locator, {{std::string(machine::kTmux), jsonx::Value(setting)},
                                        {std::string(machine::kCliDownloadBase), jsonx::Value(base)}})
             .ok())
      std::abort();
    for (int i = 0; i < kAgents; ++i) {
      const std::string name = agentName(i);
      writeFile(project + "/.brannox/agents/" + name + ".json",
                "{\"token\":\"tok-" + name + "\",\"host\":\"" + origin +
                    "\",\"courier\":{\"provider\":\"claude\",\"command\":\"" + tool(name) +
                    "\",\"session\":\"" + session(name) + "\",\"tmux\":\"" + setting + "\",\"cwd\":\"" + dir +
                    "\",\"receipt_timeout_seconds\":86400,\"page_after_seconds\":172800}}\n",
                0600);
    }
  }

  std::string tool(const std::string& name) const { return dir + "/" + name + ".sh"; }
  std::string session(const std::string& name) const { return "menubench-" + name; }

  // Every agent's terminal already running its stand-in tool.
  bool launchTools() const {
    auto tmux = term::NewTmux(setting, snapshot);
    if (!tmux.ok()) return false;
    const ctx::Ctx bg = ctx::Background();
    for (int i = 0; i < kAgents; ++i) {
      const std::string name = agentName(i);
      writeFile(tool(name), "#!/bin/sh\nprintf 'stand-in tool\\n  ? for shortcuts\\n'\nexec cat >/dev/null\n",
                0700);
      if (!tmux->Launch(bg, session(name), dir, tool(name)).ok()) return false;
    }
    return testkit::PollUntil([&] {
      for (int i = 0; i < kAgents; ++i) {
        auto screen = tmux->Capture(bg, session(agentName(i)), false);
        if (!screen.ok() || screen->find("? for shortcuts") == std::string::npos) return false;
      }
      return true;
    });
  }

  // The Env main() gives app::Main, over these streams and this folder.
  app::Env env(std::vector<std::string> args, std::shared_ptr<app::Reader> in,
               std::shared_ptr<app::Writer> out, std::shared_ptr<app::Writer> err, bool consoles) const {
    app::Env e;
    e.Args = std::move(args);
    e.Stdin = std::move(in);
    e.Stdout = std::move(out);
    e.Stderr = std::move(err);
    e.Cwd = project;
    e.IsTTY = [consoles](int) { return consoles; };
    e.Locator = locator;
    e.Snapshot = snapshot;
    e.PID = ::getpid();
    e.Executable = dir + "/brannox";
    e.Now = [] { return clock::System().Now(); };
    e.QuitNow = [](int code) { std::_Exit(code); };
    const machine::Locator loc = locator;
    e.services.NewSession = [](const std::string& kind) { return session::New(kind); };
    e.services.NewUUID = [] { return session::NewUUID(); };
    e.services.EnsureHostID = [loc](std::function<clock::Time()> now, std::function<std::string()> new_id) {
      return machine::EnsureHostID(loc, std::move(now), std::move(new_id));
    };
    e.services.ColorDisabled = [loc] { return machine::ColorDisabled(loc); };
    return e;
  }
};

// One menu run: from app::Main to the menu's first render, then end of input closes it.
void menuFirstRender(benchmark::State& state, Scene& scene) {
  std::vector<double> ms;
  std::string last_err;
  for (auto _ : state) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
    auto out = std::make_shared<Watch>("── brannox — ");
    auto err = std::make_shared<Collect>();
    auto reader = std::make_shared<app::FdReader>(in[0], "standard input");
    const auto t0 = Steady::now();
    int code = -1;
    std::thread run([&] { code = app::Main(scene.env({}, reader, out, err, true)); });
    auto at = out->WaitFor(60s);
    ::close(in[1]);
    run.join();
    ::close(in[0]);
    if (!at) {
      std::fprintf(stderr, "stdout:\n%s\nstderr:\n%s\n", out->Text().c_str(), err->Text().c_str());
      return state.SkipWithError("the menu never rendered");
    }
    ms.push_back(msSince(t0, *at));
    state.SetIterationTime(ms.back() / 1000);
    last_err = err->Text();
    (void)code;
  }
  // What the program said besides the menu, once: a warning here changes what was measured.
  if (!last_err.empty()) std::fprintf(stderr, "standard error of the last run:\n%s", last_err.c_str());
  std::sort(ms.begin(), ms.end());
  state.counters["first_render_p50_ms"] = ms[ms.size() / 2];
  state.counters["first_render_max_ms"] = ms.back();
}

void BM_MenuFirstRender20Agents(benchmark::State& state) {
  testkit::FakePlatform platform;
  Scene scene(platform.Origin(), platform.Origin() + "/cli");
  for (int i = 0; i < kAgents; ++i) platform.AddAgent(agentName(i));
  menuFirstRender(state, scene);
}
BENCHMARK(BM_MenuFirstRender20Agents)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The agents' origin and the release base both take connections and never answer.
void BM_MenuFirstRenderSilentOrigin(benchmark::State& state) {
  benchkit::SilentOrigin silent;
  Scene scene(silent.Origin(), silent.Origin() + "/cli");
  menuFirstRender(state, scene);
}
BENCHMARK(BM_MenuFirstRenderSilentOrigin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// `run --all`: app::Main to the "listening" line, and to all 20 polls held; then an interrupt
// stops it.
void BM_RunAll20Agents(benchmark::State& state) {
  testkit::FakePlatform platform;
  Scene scene(platform.Origin(), platform.Origin() + "/cli");
  for (int i = 0; i < kAgents; ++i) platform.AddAgent(agentName(i));
  if (!scene.launchTools()) return state.SkipWithError("the stand-in tools did not start");
  std::vector<double> listening, idle;
  for (auto _ : state) {
    auto out = std::make_shared<Watch>("listening — ");
    auto err = std::make_shared<Collect>();
    const auto t0 = Steady::now();
    int code = -1;
    std::thread run([&] { code = app::Main(scene.env({"--all"}, nullptr, out, err, false)); });
    auto at = out->WaitFor(60s);
    const bool held = platform.WaitForHeldPolls(kAgents, 60s);
    const auto all = Steady::now();
    ::kill(::getpid(), SIGINT);
    run.join();
    if (!at || !held || code != 0) {
      std::fprintf(stderr, "code %d\nstdout:\n%s\nstderr:\n%s\n", code, out->Text().c_str(),
                   err->Text().c_str());
      return state.SkipWithError(!at     ? "no listening line"
                                 : !held ? "not every courier holds a poll"
                                         : "exit code");
    }
    listening.push_back(msSince(t0, *at));
    idle.push_back(msSince(t0, all));
    state.SetIterationTime(idle.back() / 1000);
    // The next run starts on a platform with no poll held.
    if (!testkit::PollUntil([&] { return platform.HeldPolls() == 0; }, 30s))
      return state.SkipWithError("the polls were not given up");
  }
  std::sort(listening.begin(), listening.end());
  std::sort(idle.begin(), idle.end());
  state.counters["listening_p50_ms"] = listening[listening.size() / 2];
  state.counters["listening_max_ms"] = listening.back();
  state.counters["all_idle_p50_ms"] = idle[idle.size() / 2];
  state.counters["all_idle_max_ms"] = idle.back();
}
BENCHMARK(BM_RunAll20Agents)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
