// `as bob --managed` through app::Main in this process: the delay from the detached courier's
// "listening as " line to the attach of its terminal. The courier is a stand-in for this program
// that stamps the line with the real-time clock; tmux is reached through a script that stamps
// each run the same way, so the figure is the attach run's stamp minus the line's (and the first
// tmux run's, the attach's first step, minus the line's).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/env.h"
#include "app/main.h"
#include "machine/machine.h"
#include "session/session.h"
#include "testing/tempdir.h"
#include "testing/tmuxserver.h"

namespace {

using namespace brannox;

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path) << text; }
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number after needle in text; 0 when absent.
long long numberAfter(const std::string& text, const std::string& needle) {
  auto at = text.find(needle);
  return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + needle.size());
}

void BM_ManagedListenToAttach(benchmark::State& state) {
  testkit::TempDir tmp{"brannox-managed-bench"};
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  const std::string project = dir + "/proj", home = dir + "/home", stamps = dir + "/tmux-runs",
                    errors = dir + "/stderr";
  const testkit::TmuxServer server{dir + "/sock"};
  const std::string setting = dir + "/tmux -S " + server.sock + " -f /dev/null";
  writeFile(dir + "/tmux",
            "#!/bin/sh\necho \"$(date +%s%N) $*\" >> '" + stamps + "'\nexec /usr/bin/tmux \"$@\"\n", 0700);
  writeFile(dir + "/brannox", "#!/bin/sh\necho \"listening as bob $(date +%s%N)\"\nexec sleep 60\n", 0700);
  writeFile(
      project + "/.brannox/agents/bob.json",
      "{\"token\":\"t\",\"host\":\"http://127.0.0.1:9\",\"courier\":{\"session\":\"mb-bob\",\"tmux\":\"" +
          setting + "\"}}\n",
      0600);
  const machine::Locator locator{"linux", home, ""};
  std::filesystem::create_directories(home);
  if (!machine::WriteConfig(locator, {{std::string(machine::kTmux), jsonx::Value(setting)}}).ok())
    return state.SkipWithError("machine config");

  // To the attach's tmux run, and to its first tmux run (the detach key), which begins the attach.
  std::vector<double> ms, first_ms;
  for (auto _ : state) {
    ::unlink(stamps.c_str());
    // The attach runs tmux on these descriptors; with no terminal it ends at once.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int err_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    app::Env e;
    e.Args = {"as", "bob", "--managed"};
    e.Stdin = std::make_shared<app::FdReader>(null_fd, "standard input");
    e.Stdout = std::make_shared<app::FdWriter>(null_fd, "standard output");
    e.Stderr = std::make_shared<app::FdWriter>(err_fd, "standard error");
    e.Cwd = project;
    e.IsTTY = [](int) { return false; };
    e.Locator = locator;
    e.Snapshot = procenv::Snapshot({"PATH=/usr/bin:/bin", "HOME=" + home});
    e.PID = ::getpid();
    e.Executable = dir + "/brannox";
    e.Now = [] { return clock::System().Now(); };
    e.services.NewSession = [](const std::string& kind) { return session::New(kind); };
    e.services.NewUUID = [] { return session::NewUUID(); };
    e.services.EnsureHostID = [locator](std::function<clock::Time()> now, std::function<std::string()> id) {
      return machine::EnsureHostID(locator, std::move(now), std::move(id));
    };
    (void)app::Main(std::move(e));
    ::close(null_fd);
    ::close(err_fd);
    const std::string text = readFile(errors);
    if (const long long pid = numberAfter(text, "courier (pid "); pid > 0)
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    const long long listened = numberAfter(readFile(project + "/.brannox/logs/bob.log"), "listening as bob ");
    long long attached = 0, first = 0;
    std::istringstream runs(readFile(stamps));
    for (std::string line; std::getline(runs, line);) {
      if (first == 0) first = std::atoll(line.c_str());
      if (line.find(" attach -t ") != std::string::npos) attached = std::atoll(line.c_str());
    }
    if (listened == 0 || attached == 0) {
      std::fprintf(stderr, "stderr:\n%s\ntmux runs:\n%s\n", text.c_str(), readFile(stamps).c_str());
      return state.SkipWithError("no listening line or no attach");
    }
    // The log's lines go on growing across runs; only this run's line counts.
    const std::string log = readFile(project + "/.brannox/logs/bob.log");
    const long long last = numberAfter(log.substr(log.rfind("listening as bob ")), "listening as bob ");
    ms.push_back(static_cast<double>(attached - last) / 1e6);
    first_ms.push_back(static_cast<double>(first - last) / 1e6);
    state.SetIterationTime(ms.back() / 1000);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["delay_p50_ms"] = ms[ms.size() / 2];
  state.counters["delay_max_ms"] = ms.back();
  state.counters["delay_min_ms"] = ms.front();
  std::sort(first_ms.begin(), first_ms.end());
  state.counters["to_first_tmux_p50_ms"] = first_ms[first_ms.size() / 2];
  state.counters["to_first_tmux_max_ms"] = first_ms.back();
}
BENCHMARK(BM_ManagedListenToAttach)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
