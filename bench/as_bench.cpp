// What `as` adds to the tool it runs: `brannox as bob -- true` (the session record written and
// removed) against /bin/true, one fresh process per run, p50 and p99 over 100 runs each.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

// A temporary HOME and a project whose one agent is bob; the working folder becomes the project.
std::string project() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/brannox-as-bench-XXXXXX";
    std::string root = ::mkdtemp(tmpl);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::mkdir((root + "/home").c_str(), 0700);
    for (const char* d : {"/proj", "/proj/.brannox", "/proj/.brannox/agents"}) ::mkdir((root + d).c_str(), 0700);
    std::ofstream(root + "/proj/.brannox/agents/bob.json") << R"({"token":"t","host":"http://127.0.0.1:9"})" << "\n";
    if (::chdir((root + "/proj").c_str()) != 0) std::exit(1);
    return root + "/proj";
  }();
  return dir;
}

void spawn_and_wait(benchmark::State& state, std::vector<std::string> argv) {
  (void)project();
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("cannot start the program");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

double quantile(const std::vector<double>& v, double q) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<std::size_t>(q * static_cast<double>(s.size())))];
}

void BM_BinTrue(benchmark::State& s) { spawn_and_wait(s, {"/bin/true"}); }
void BM_AsTrue(benchmark::State& s) { spawn_and_wait(s, {BRANNOX_BINARY, "as", "bob", "--", "true"}); }

#define PER_RUN(name)                                                                              \
  BENCHMARK(name)                                                                                  \
      ->Unit(benchmark::kMillisecond)                                                              \
      ->Iterations(1)                                                                              \
      ->Repetitions(100)                                                                           \
      ->ReportAggregatesOnly(true)                                                                 \
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return quantile(v, 0.50); }) \
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return quantile(v, 0.99); })

PER_RUN(BM_BinTrue);
PER_RUN(BM_AsTrue);

}  // namespace

BENCHMARK_MAIN();
