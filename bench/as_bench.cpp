// What `as` adds to the tool it runs: `brannox as bob -- true` (the session record written and
// removed) against /bin/true, one fresh process per run, p50 and p99 over 100 runs each. Then
// `brannox status` on 50 agents whose tmux sessions run on a private server, beside a shell loop
// of the same 50 `tmux has-session` calls, with the number of tmux runs status makes.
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

#include <fmt/format.h>

#include <benchmark/benchmark.h>

// Times whole child processes with Google Benchmark: each run spawns a program with its output
// sent to /dev/null, waits for it and checks its exit status. The launch benchmarks pass on this
// process's own environment and working folder, which project() changes first. The status
// benchmarks instead hand their children a small fixed environment and share one scene of files
// and tmux sessions. Both fixtures are built on first use, ahead of the timed loops, so setup
// stays out of the figures.
extern char** environ;

namespace {

// A temporary HOME and a project whose one agent is bob; the working folder becomes the project.
std::string project() {
  // The static initializer runs the setup once; later calls only return the stored path.
  static const std::string dir = [] {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/brannox-as-bench-XXXXXX";
    std::string root = ::mkdtemp(tmpl);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::mkdir((root + "/home").c_str(), 0700);
    // Parents come before children, because mkdir creates one level at a time.
    for (const char* d : {"/proj", "/proj/.brannox", "/proj/.brannox/agents"})
      ::mkdir((root + d).c_str(), 0700);
    std::ofstream(root + "/proj/.brannox/agents/bob.json") << R"({"token":"t","host":"http://127.0.0.1:9"})"
                                                           << "\n";
    // This changes the folder of the whole process, and spawned children inherit it.
    if (::chdir((root + "/proj").c_str()) != 0) std::exit(1);
    return root + "/proj";
  }();
  return dir;
}

// Takes argv by value because posix_spawnp wants mutable char pointers; they stay valid as long as
// argv is left unchanged.
void spawn_and_wait(benchmark::State& state, std::vector<std::string> argv) {
  (void)project();
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The redirections apply in the child only, so the benchmark report still reaches this process's
  // stdout. One set serves every iteration.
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
    // A child killed by a signal counts as a failure too, not just a nonzero exit.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // SkipWithError does not leave a range-for loop by itself, hence the break.
      state.SkipWithError("the program failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

// Sorts a copy and picks index q * n, cut to a whole number and capped at the last element. With
// 100 values, 0.50 gives s[50], the 51st smallest, and 0.99 gives s[99], the largest. An empty
// input gives 0.
double quantile(const std::vector<double>& v, double q) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0
                   : s[std::min(s.size() - 1, static_cast<std::size_t>(q * static_cast<double>(s.size())))];
}

void BM_BinTrue(benchmark::State& s) {
  spawn_and_wait(s, {"/bin/true"});
}
void BM_AsTrue(benchmark::State& s) {
  spawn_and_wait(s, {BRANNOX_BINARY, "as", "bob", "--", "true"});
}

// One iteration per repetition makes each of the 100 samples a single process. More iterations
// would hand the statistics averages, which hide slow runs.
#define PER_RUN(name)                                                                            \
  BENCHMARK(name)                                                                                \
      ->Unit(benchmark::kMillisecond)                                                            \
      ->Iterations(1)                                                                            \
      ->Repetitions(100)                                                                         \
      ->ReportAggregatesOnly(true)                                                               \
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return quantile(v, 0.50); }) \
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return quantile(v, 0.99); })

PER_RUN(BM_BinTrue);
PER_RUN(BM_AsTrue);

// --- status on 50 agents ---

constexpr int kStatusAgents = 50;

// Returns the exit code, or -1 when the program did not start or was killed by a signal, so a test
// against 0 catches all of these. There is no PATH search, so argv[0] must be a path, and env
// replaces the inherited environment entirely.
int runWait(std::vector<std::string> argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> e = env;
  for (auto& v : e) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 50 agents, each with a live session on a private tmux server reached through dir/tmux: a link
// to tmux while timing, a counting script for the count.
struct StatusScene {
  std::string root, sock, tmux, project, runs;
  std::vector<std::string> env;
  std::string loop;  // the shell loop of the same has-session calls

  StatusScene() {
    char tmpl[] = "/tmp/brannox-status-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    sock = root + "/sock";
    tmux = root + "/tmux";
    project = root + "/proj";
    runs = root + "/runs";
    env = {"PATH=/usr/bin:/bin", "HOME=" + root + "/home"};
    for (const char* d : {"/home", "/home/.config", "/home/.config/brannox", "/proj", "/proj/.brannox",
                          "/proj/.brannox/agents"})
      ::mkdir((root + d).c_str(), 0700);
    useTmux();
    // The setting names the link, not the real binary, so countedRuns() can swap the program
    // behind it without rewriting any config.
    const std::string setting = tmux + " -S " + sock + " -f /dev/null";
    std::ofstream(root + "/home/.config/brannox/config.json") << "{\"tmux\":\"" << setting << "\"}\n";
    std::string sessions;
    for (int i = 0; i < kStatusAgents; ++i) {
      // For i = 0 this gives agent01 and session st-agent01.
      const std::string name = fmt::format("agent{:02}", i + 1), session = "st-" + name;
      std::ofstream(project + "/.brannox/agents/" + name + ".json")
          << "{\"token\":\"t\",\"host\":\"http://127.0.0.1:9\",\"courier\":{\"session\":\"" << session
          << "\",\"tmux\":\"" << setting << "\"}}\n";
      ::chmod((project + "/.brannox/agents/" + name + ".json").c_str(), 0600);
      // The shell turns \; into a plain ; argument, which tmux reads as a command separator, so
      // one tmux run creates all the sessions. The sleep keeps each one alive.
      sessions += (i ? " \\; " : "") + fmt::format("new-session -d -s {} sleep 3600", session);
      // The = asks tmux for an exact name match instead of a prefix match.
      loop += fmt::format("/usr/bin/tmux -S {} -f /dev/null has-session -t ={}\n", sock, session);
    }
    if (runWait({"/bin/sh", "-c", "/usr/bin/tmux -S " + sock + " -f /dev/null " + sessions}, env) != 0)
      std::exit(1);
  }
  ~StatusScene() { (void)runWait({"/usr/bin/tmux", "-S", sock, "-f", "/dev/null", "kill-server"}, env); }

  // Removes whatever is at the path first, since symlink fails on an existing name; this also
  // clears away the counting script.
  void useTmux() const {
    ::unlink(tmux.c_str());
    if (::symlink("/usr/bin/tmux", tmux.c_str()) != 0) std::exit(1);
  }
  // One status run through the counting script: its number of tmux runs.
  long countedRuns() const {
    ::unlink(tmux.c_str());
    // The link has to be gone by now, or this write would follow it to /usr/bin/tmux. Each run of
    // the script appends one empty line to runs, then exec hands its arguments to the real tmux.
    std::ofstream(tmux) << "#!/bin/sh\necho >> '" << runs << "'\nexec /usr/bin/tmux \"$@\"\n";
    ::chmod(tmux.c_str(), 0700);
    ::unlink(runs.c_str());
    (void)runWait({BRANNOX_BINARY, "status", "--dir", project}, env);
    // Puts the link back so that later timed runs do not pay for the script.
    useTmux();
    std::ifstream in(runs);
    // One newline is one tmux run; if there were none, the file does not exist and the count is 0.
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  }
};

StatusScene& statusScene() {
  static StatusScene s;
  return s;
}

void BM_Status50Agents(benchmark::State& state) {
  StatusScene& s = statusScene();
  for (auto _ : state) {
    if (runWait({BRANNOX_BINARY, "status", "--dir", s.project}, s.env) != 0) {
      state.SkipWithError("status failed");
      break;
    }
  }
  // Counted after the timed loop, so the script's extra shell does not enter the time.
  state.counters["tmux_runs"] = static_cast<double>(s.countedRuns());
}

void BM_HasSessionLoop50(benchmark::State& state) {
  StatusScene& s = statusScene();
  for (auto _ : state) {
    if (runWait({"/bin/sh", "-c", s.loop}, s.env) != 0) {
      state.SkipWithError("a session is missing");
      break;
    }
  }
}

// Real time is used because the work happens in child processes, outside this process's CPU time.
// Five iterations in each of three repetitions make 15 timed status runs.
BENCHMARK(BM_Status50Agents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_HasSessionLoop50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
