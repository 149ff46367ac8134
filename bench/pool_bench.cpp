// A pool of 20 long-polling couriers on a private tmux server and the fake platform, on the real
// clock. First the idle pool: its memory, threads, CPU and wake-ups over BRANNOX_POOL_IDLE_SECONDS
// (default 60) with no message, split between the pool's threads and the fake platform's and
// listed per thread, and what one child run (a tmux call) costs this process. Then a burst: 200
// messages, 10 per agent, each in its own conversation, delivered at once; the latency from
// Deliver to the line leaving the agent's terminal, and a check that every message was typed
// exactly once, into its own agent's terminal.
//
// Each agent's terminal already runs its stand-in tool when the pool starts (the pool reuses the
// live session): a shell loop that shows a composer line and writes every line it reads, after
// the agent's name, into one FIFO. The bench reads that FIFO and marks each message read, as the
// tool itself would. tmux runs through a wrapper that counts them (bench/tmux_counter.c).
//
// CPU: each thread's from /proc/self/task/<tid>/schedstat (nanoseconds on a CPU; the tick counts of
// /proc/<tid>/stat round an idle thread to 0), the process's from getrusage. The pool's tmux runs
// are its children: their CPU is getrusage(RUSAGE_CHILDREN) over the phase, which includes the
// counting wrapper's own start (it execs tmux, so each run is one process); a calibration of one run
// through the wrapper and one of /usr/bin/tmux itself is printed beside it. The tmux server's CPU
// is its /proc/<pid>/task/*/schedstat. "All in" adds the pool's threads, the threads that ended
// during the phase, the tmux runs and the server.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/benchkit.h"
#include "claims/claims.h"
#include "mcpclient/mcpclient.h"
#include "pool/pool.h"
#include "procenv/command.h"
#include "run/run.h"
#include "syncx/mutex.h"
#include "term/tmux.h"
#include "testing/fakeplatform.h"
#include "testing/fakeprogram.h"
#include "testing/lines.h"
#include "testing/tempdir.h"
#include "testing/tmuxserver.h"

namespace {

using namespace brannox;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kAgents = 20;
constexpr int kPerAgent = 10;
constexpr double kDefaultIdleSeconds = 60;
// The courier's one-shot look at its tool comes 12 s after the start and then waits for the
// courier's mutex, which a long-polling courier holds for each poll and takes again at once, so a
// look may wait several polls; the idle phase begins once every look has ended.
constexpr auto kFirstPeek = 12s;
constexpr auto kSettleLimit = 300s;
constexpr auto kBurstLimit = 120s;

// Threads take their creator's name, so the fake platform's server threads all carry this one.
constexpr const char* kPlatformThreads = "fakeplatform";
constexpr const char* kMainThread = "bench-main";
constexpr const char* kReaderThread = "bench-fifo";
const std::string kEndLine = "--end--";

std::string agentName(int i) {
  return fmt::format("agent{:02}", i + 1);
}
std::string messageID(int agent, int k) {
  return fmt::format("m{:02}{:02}", agent + 1, k);
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path) << text; }
  ::chmod(path.c_str(), mode);
}

// The number after "key:" in a /proc status text; 0 when absent.
long long statusField(const std::string& text, const std::string& key) {
  auto at = text.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + at + key.size() + 2);
}

// --- process figures ---

struct ThreadFigures {
  std::string name;
  long long switches = 0;  // voluntary + involuntary context switches
  long long cpu_ns = 0;    // time on a CPU
};

struct Figures {
  Steady::time_point at;
  double rss_mb = 0;
  long long threads = 0;
  double cpu_s = 0;         // every thread, exited ones included
  long long switches = 0;   // likewise
  double child_cpu_s = 0;   // reaped children: the tmux runs
  long long server_ns = 0;  // the tmux server's time on a CPU, when its pid is known
  std::map<long, ThreadFigures> tasks;
};

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The first field of a schedstat file: nanoseconds on a CPU.
long long schedstatNs(const std::string& path) {
  return std::atoll(testkit::ReadFile(path).c_str());
}

// Every thread of process pid, on a CPU.
long long processNs(long pid) {
  long long ns = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    ns += schedstatNs(e.path().string() + "/schedstat");
  }
  return ns;
}

Figures measure(long server_pid = 0) {
  Figures f;
  f.at = Steady::now();
  const std::string status = "\n" + testkit::ReadFile("/proc/self/status");
  f.rss_mb = static_cast<double>(statusField(status, "VmRSS")) / 1024.0;
  f.threads = statusField(status, "Threads");
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  f.cpu_s = seconds(self.ru_utime) + seconds(self.ru_stime);
  f.switches = self.ru_nvcsw + self.ru_nivcsw;
  f.child_cpu_s = seconds(children.ru_utime) + seconds(children.ru_stime);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string dir = e.path().string();
    ThreadFigures t;
    t.name = testkit::ReadFile(dir + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    const std::string st = "\n" + testkit::ReadFile(dir + "/status");
    t.switches = statusField(st, "voluntary_ctxt_switches") + statusField(st, "nonvoluntary_ctxt_switches");
    t.cpu_ns = schedstatNs(dir + "/schedstat");
    f.tasks[std::atol(e.path().filename().c_str())] = t;
  }
  if (server_pid > 0) f.server_ns = processNs(server_pid);
  return f;
}

// Whether a courier's startup look at its tool still runs.
bool peeking() {
  for (const auto& [tid, t] : measure().tasks) {
    if (t.name.starts_with("startup peek")) return true;
  }
  return false;
}

enum class Side { Pool, Platform, Bench };

Side sideOf(const std::string& thread) {
  if (thread == kPlatformThreads) return Side::Platform;
  if (thread == kMainThread || thread == kReaderThread) return Side::Bench;
  return Side::Pool;
}

const char* sideName(Side s) {
  switch (s) {
    case Side::Pool:
      return "pool";
    case Side::Platform:
      return "platform";
    default:
      return "bench";
  }
}

struct ThreadDelta {
  long tid;
  std::string name;
  Side side;
  long long switches;
  double cpu_s;
};

// --- the lines the tools read ---

// Reads the tools' FIFO: one "<agent> <typed line>" per line. Each message id is counted, its
// first arrival timed, and the message marked read for its agent, as the tool would.
class Reader {
 public:
  Reader(int fd, testkit::FakePlatform& platform) : fd_(fd), platform_(platform) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Reader() {
    const std::string end = kEndLine + "\n";
    if (::write(fd_, end.data(), end.size()) != static_cast<ssize_t>(end.size())) std::abort();
    thread_.join();
  }

  struct Seen {
    std::map<std::string, int> count;
    std::map<std::string, Steady::time_point> first;
    std::vector<std::string> odd;  // lines without a message id of their agent
  };
  Seen Get() const {
    syncx::Lock l(mu_);
    return seen_;
  }
  std::size_t Distinct() const {
    syncx::Lock l(mu_);
    return seen_.count.size();
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), kReaderThread);
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line == kEndLine) return;
        take(line);
      }
    }
  }

  void take(const std::string& line) {
    const auto now = Steady::now();
    const std::string agent = line.substr(0, line.find(' '));
    // "#m<agent><k> " somewhere in the pointer; the id names its agent's number, so a pointer in
    // another agent's terminal is caught too.
    std::string id;
    if (auto hash = line.find(" #m");
        hash != std::string::npos && line.size() > hash + 7 && line[hash + 7] == ' ')
      id = line.substr(hash + 2, 5);
    const bool ours = !id.empty() && agent.size() == 7 && id.substr(1, 2) == agent.substr(5, 2);
    {
      syncx::Lock l(mu_);
      if (!ours) {
        seen_.odd.push_back(line);
        return;
      }
      if (seen_.count[id]++ == 0) seen_.first[id] = now;
    }
    platform_.MarkRead(agent, id);
  }

  const int fd_;
  testkit::FakePlatform& platform_;
  mutable syncx::Mutex mu_;
  Seen seen_ GUARDED_BY(mu_);
  std::thread thread_;
};

// --- the run ---

// The temp folder, the FIFO, the counting tmux wrapper and the tmux server. The server goes
// before the folder that holds its socket.
struct Scene {
  testkit::TempDir tmp{"brannox-pool-bench"};
  // tmux and "pwd -P" name folders by their real path.
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  const std::string fifo = dir + "/lines", runs = dir + "/tmux-runs", project = dir + "/proj";
  const testkit::TmuxServer server{dir + "/sock"};
  const std::string setting = dir + "/tmux -S " + server.sock + " -f /dev/null";
  int fifo_fd = -1;

  Scene() {
    if (::mkfifo(fifo.c_str(), 0600) != 0) std::abort();
    // Read and write: opening never waits for a tool, and the last tool going is no end of file.
    fifo_fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fifo_fd < 0) std::abort();
    // The counter finds its "tmux-runs" beside itself.
    std::error_code ec;
    std::filesystem::copy_file(BRANNOX_TMUX_COUNTER, dir + "/tmux", ec);
    if (ec) std::abort();
  }
  ~Scene() { ::close(fifo_fd); }

  // The tmux server's process id; 0 when it does not answer.
  long serverPid() const {
    procenv::Cmd t;
    t.Program = "/usr/bin/tmux";
    t.Args = {"-S", server.sock, "-f", "/dev/null", "display-message", "-p", "#{pid}"};
    t.Env = {"PATH=/usr/bin:/bin"};
    t.Stdout = procenv::Stdio::Capture(4096);
    t.Timeout = 10s;
    procenv::Outcome o = t.Run();
    return o.Error ? 0 : std::atol(o.Stdout.c_str());
  }

  long tmuxRuns() const {
    const std::string text = testkit::ReadFile(runs);
    return std::count(text.begin(), text.end(), '\n');
  }

  // The agent's stand-in tool, its config, and its session already running the tool.
  bool addAgent(term::Tmux& tmux, const std::string& name, const std::string& origin) const {
    const std::string tool = dir + "/" + name + ".sh";
    writeFile(tool,
              "#!/bin/sh\nexec 3>'" + fifo +
                  "'\nprintf 'stand-in tool\\n  ? for shortcuts\\n'\n"
                  "while IFS= read -r line; do printf '%s %s\\n' " +
                  name + " \"$line\" >&3; printf '  ? for shortcuts\\n'; done\n",
              0700);
    const std::string session = "poolbench-" + name;
    writeFile(project + "/.brannox/agents/" + name + ".json",
              "{\"token\":\"tok-" + name + "\",\"host\":\"" + origin +
                  "\",\"courier\":{\"provider\":\"claude\",\"command\":\"" + tool + "\",\"session\":\"" +
                  session + "\",\"tmux\":\"" + setting + "\",\"cwd\":\"" + dir +
                  "\",\"receipt_timeout_seconds\":86400,\"page_after_seconds\":172800}}\n",
              0600);
    const ctx::Ctx bg = ctx::Background();
    if (!tmux.Launch(bg, session, dir, tool).ok()) return false;
    return testkit::PollUntil([&] {
      auto screen = tmux.Capture(bg, session, false);
      return screen.ok() && screen->find("? for shortcuts") != std::string::npos;
    });
  }
};

std::unique_ptr<testkit::FakePlatform> startPlatform() {
  pthread_setname_np(pthread_self(), kPlatformThreads);
  auto p = std::make_unique<testkit::FakePlatform>();
  pthread_setname_np(pthread_self(), kMainThread);
  return p;
}

// The idle-phase length; 0 when the variable holds no positive number.
double idleSeconds() {
  const char* v = std::getenv("BRANNOX_POOL_IDLE_SECONDS");
  if (!v || !*v) return kDefaultIdleSeconds;
  char* end = nullptr;
  double s = std::strtod(v, &end);
  return *end == '\0' && s > 0 && s < 86400 ? s : 0;
}

// The CPU one child run costs the thread that starts it, in this process as it stands (its
// threads, its memory), in ms; the copy-on-write faults it leaves the other threads come on top.
double spawnCpuMs() {
  constexpr int kRuns = 50;
  procenv::Cmd t;
  t.Program = "/bin/true";
  t.Env = {"PATH=/usr/bin:/bin"};
  t.Timeout = 10s;
  rusage a{}, b{};
  ::getrusage(RUSAGE_THREAD, &a);
  for (int i = 0; i < kRuns; ++i) (void)t.Run();
  ::getrusage(RUSAGE_THREAD, &b);
  const double cpu = seconds(b.ru_utime) + seconds(b.ru_stime) - seconds(a.ru_utime) - seconds(a.ru_stime);
  return cpu * 1000 / kRuns;
}

double percentile(std::vector<double> ms, int p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * static_cast<std::size_t>(p) / 100)];
}

// Per-thread deltas over the phase; the threads alive at its end.
std::vector<ThreadDelta> threadDeltas(const Figures& a, const Figures& b) {
  std::vector<ThreadDelta> out;
  for (const auto& [tid, t] : b.tasks) {
    ThreadFigures before;
    if (auto it = a.tasks.find(tid); it != a.tasks.end() && it->second.name == t.name) before = it->second;
    out.push_back({tid, t.name, sideOf(t.name), t.switches - before.switches,
                   static_cast<double>(t.cpu_ns - before.cpu_ns) / 1e9});
  }
  std::sort(out.begin(), out.end(), [](const ThreadDelta& x, const ThreadDelta& y) {
    if (x.side != y.side) return x.side < y.side;
    if (x.switches != y.switches) return x.switches > y.switches;
    return x.tid < y.tid;
  });
  return out;
}

// What one tmux run costs, in ms of CPU: its process through the counting wrapper and as
// /usr/bin/tmux itself, and the server's work for it.
struct RunCost {
  double wrapper_ms = 0, direct_ms = 0, server_ms = 0;
};

double childrenCpu() {
  rusage r{};
  ::getrusage(RUSAGE_CHILDREN, &r);
  return seconds(r.ru_utime) + seconds(r.ru_stime);
}

RunCost runCost(const std::string& wrapper, const std::string& sock, long server_pid,
                const std::string& session) {
  constexpr int kRuns = 30;
  auto loop = [&](const std::string& program, double* server_ms) {
    procenv::Cmd t;
    t.Program = program;
    t.Args = {"-S", sock, "-f", "/dev/null", "has-session", "-t", "=" + session};
    t.Env = {"PATH=/usr/bin:/bin", "SHELL=/bin/sh"};
    t.Timeout = 10s;
    const double c0 = childrenCpu();
    const long long s0 = processNs(server_pid);
    for (int i = 0; i < kRuns; ++i) (void)t.Run();
    if (server_ms) *server_ms = static_cast<double>(processNs(server_pid) - s0) / 1e6 / kRuns;
    return (childrenCpu() - c0) * 1000 / kRuns;
  };
  RunCost rc;
  rc.wrapper_ms = loop(wrapper, nullptr);
  rc.direct_ms = loop("/usr/bin/tmux", &rc.server_ms);
  return rc;
}

void reportIdle(benchmark::State& state, const Figures& base, const Figures& a, const Figures& b,
                long await_calls, long requests, long tmux_runs, const RunCost& cost) {
  const double secs = std::chrono::duration<double>(b.at - a.at).count();
  const auto deltas = threadDeltas(a, b);
  std::map<Side, long long> switches;
  std::map<Side, double> cpu;
  std::map<Side, int> threads;
  long long busiest = 0;
  long long live = 0;
  double live_cpu = 0;
  for (const auto& d : deltas) {
    switches[d.side] += d.switches;
    cpu[d.side] += d.cpu_s;
    ++threads[d.side];
    live += d.switches;
    live_cpu += d.cpu_s;
    if (d.side == Side::Pool) busiest = std::max(busiest, d.switches);
  }
  std::string gone;
  for (const auto& [tid, t] : a.tasks) {
    if (!b.tasks.contains(tid)) gone += fmt::format("{}{} ({})", gone.empty() ? "" : ", ", t.name, tid);
  }
  // Threads that ended are counted as the pool's: an upper bound.
  const double ended_s = std::max(0.0, b.cpu_s - a.cpu_s - live_cpu);
  const double pool_s = cpu[Side::Pool] + ended_s;
  const double client_s = b.child_cpu_s - a.child_cpu_s;
  const double server_s = static_cast<double>(b.server_ns - a.server_ns) / 1e9;
  const double direct_s = static_cast<double>(tmux_runs) * cost.direct_ms / 1000;
  const double all_in = pool_s + client_s + server_s, all_in_direct = pool_s + direct_s + server_s;

  auto& c = state.counters;
  c["idle_s"] = secs;
  c["base_rss_mb"] = base.rss_mb;
  c["rss_mb"] = b.rss_mb;
  c["threads"] = static_cast<double>(b.threads);
  c["pool_threads"] = threads[Side::Pool];
  c["platform_threads"] = threads[Side::Platform];
  c["cpu_s"] = b.cpu_s - a.cpu_s;
  c["cpu_pct"] = 100 * (b.cpu_s - a.cpu_s) / secs;
  c["pool_cpu_pct"] = 100 * cpu[Side::Pool] / secs;
  c["platform_cpu_pct"] = 100 * cpu[Side::Platform] / secs;
  c["tmux_cpu_s"] = client_s;
  c["tmux_client_cpu_pct"] = 100 * client_s / secs;
  c["tmux_server_cpu_pct"] = 100 * server_s / secs;
  c["all_in_cpu_pct"] = 100 * all_in / secs;
  c["all_in_direct_cpu_pct"] = 100 * all_in_direct / secs;
  c["run_cpu_ms_wrapper"] = cost.wrapper_ms;
  c["run_cpu_ms_direct"] = cost.direct_ms;
  c["run_server_cpu_ms"] = cost.server_ms;
  c["tmux_runs_per_s"] = static_cast<double>(tmux_runs) / secs;
  c["wakeups_per_s"] = static_cast<double>(b.switches - a.switches) / secs;
  c["pool_wakeups_per_s"] = static_cast<double>(switches[Side::Pool]) / secs;
  c["platform_wakeups_per_s"] = static_cast<double>(switches[Side::Platform]) / secs;
  c["exited_wakeups_per_s"] = static_cast<double>(b.switches - a.switches - live) / secs;
  c["busiest_pool_thread_wakeups_per_s"] = static_cast<double>(busiest) / secs;
  c["await_calls_per_s"] = static_cast<double>(await_calls) / secs;
  c["platform_requests_per_s"] = static_cast<double>(requests) / secs;

  std::string table = fmt::format(
      "idle pool, {:.1f} s: {:.1f} MB resident ({:.1f} MB before the pool started), {} threads, "
      "{:.3f} s CPU ({:.3f}% of one core), {:.2f} wake-ups/s\n"
      "  the pool's tmux runs: {} ({:.3f}/s, {:.3f} s CPU in those children, {:.3f}% of a core); the "
      "tmux server: {:.3f} s CPU ({:.3f}%)\n"
      "  one run: {:.2f} ms CPU through the counting wrapper, {:.2f} ms as /usr/bin/tmux, {:.2f} ms in "
      "the server\n"
      "  all in (pool threads {:.3f}% + ended threads + tmux runs + server): {:.3f}% of a core; with the "
      "runs at /usr/bin/tmux's cost: {:.3f}%\n"
      "  the platform answered {} await_messages calls, {} requests\n"
      "  threads that ended during the phase: {}, with {:.3f} s CPU and {} wake-ups between them and "
      "threads that came and went\n"
      "  {:<9}{:<17}{:>8}{:>12}{:>10}\n",
      secs, b.rss_mb, base.rss_mb, b.threads, b.cpu_s - a.cpu_s, 100 * (b.cpu_s - a.cpu_s) / secs,
      static_cast<double>(b.switches - a.switches) / secs, tmux_runs, static_cast<double>(tmux_runs) / secs,
      client_s, 100 * client_s / secs, server_s, 100 * server_s / secs, cost.wrapper_ms, cost.direct_ms,
      cost.server_ms, 100 * cpu[Side::Pool] / secs, 100 * all_in / secs, 100 * all_in_direct / secs,
      await_calls, requests, gone.empty() ? "none" : gone, ended_s, b.switches - a.switches - live, "side",
      "thread", "tid", "wakeups/s", "cpu ms");
  for (const auto& d : deltas) {
    table += fmt::format("  {:<9}{:<17}{:>8}{:>12.3f}{:>10.0f}\n", sideName(d.side), d.name, d.tid,
                         static_cast<double>(d.switches) / secs, d.cpu_s * 1000);
  }
  std::fputs(table.c_str(), stderr);
}

void BM_PoolIdleThenBurst(benchmark::State& state) {
  const double idle = idleSeconds();
  if (idle <= 0) return state.SkipWithError("BRANNOX_POOL_IDLE_SECONDS must be a positive number of seconds");
  pthread_setname_np(pthread_self(), kMainThread);

  Scene scene;
  const procenv::Snapshot env({"PATH=/usr/bin:/bin", "HOME=" + scene.dir, "SHELL=/bin/sh"});
  auto tmux = term::NewTmux(scene.setting, env);
  if (!tmux.ok()) return state.SkipWithError(tmux.error().Text().c_str());
  auto platform = startPlatform();
  for (int i = 0; i < kAgents; ++i) {
    platform->AddAgent(agentName(i));
    if (!scene.addAgent(*tmux, agentName(i), platform->Origin()))
      return state.SkipWithError(("the stand-in tool of " + agentName(i) + " did not start").c_str());
  }
  const Figures base = measure();
  const long server_pid = scene.serverPid();
  if (server_pid <= 0) return state.SkipWithError("the tmux server gave no pid");

  Reader reader(scene.fifo_fd, *platform);
  netx::Client net = benchkit::Client();
  const session::Session run("bench-run", "courier");
  auto mcp = mcpclient::New(net, run);
  claims::Claims claims({.Root = scene.dir + "/claims", .SessionID = run.ID(), .PID = ::getpid()});
  auto [group, group_ctx] = run::Group::New(ctx::Background());
  testkit::Lines logs;
  std::atomic<int> delivered{0}, receipts{0};

  pool::Options o;
  o.Project = scene.project;
  o.AgentsDir = scene.project + "/.brannox/agents";
  o.GOOS = "linux";
  o.Locator = machine::Locator{"linux", scene.dir + "/home", ""};
  o.HostID = "bench-host";
  o.PID = ::getpid();
  o.Snapshot = env;
  o.Net = &net;
  o.MCP = mcp.get();
  o.Session = run;
  o.Claims = &claims;
  o.Group = group;
  o.Executable = "/usr/bin/brannox";
  o.Log = [&](const std::string& line) { logs.Add(line); };
  o.Emit = [&](const jsonx::Object& ev) {
    const std::string kind = ev.String("event");
    if (kind == "delivered") ++delivered;
    if (kind == "receipt") ++receipts;
  };
  auto p = pool::New(std::move(o));
  // The couriers go before the platform, the tmux server and the folder they use.
  struct Stopper {
    pool::Pool& p;
    run::Group& g;
    ~Stopper() {
      p.StopAll();
      p.Close();
      g.Stop();
      (void)g.Wait();
    }
  } stopper{*p, *group};
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s\nlast pool lines:\n%s", why.c_str(), logs.Tail(30).c_str());
    state.SkipWithError(why.c_str());
  };

  const ctx::Ctx bg = ctx::Background();
  for (const auto& a : p->Agents()) {
    if (!p->Start(bg, a, "normal")) return fail(a->Entry.Username + " did not start");
  }
  const auto started = Steady::now();
  if (!platform->WaitForHeldPolls(kAgents, 30s)) return fail("not every courier holds a poll");
  std::this_thread::sleep_until(started + kFirstPeek);
  if (!testkit::PollUntil([] { return !peeking(); }, kSettleLimit))
    return fail("the startup looks did not end");

  for (auto _ : state) {
    // Idle.
    const Figures a = measure(server_pid);
    const long calls0 = static_cast<long>(platform->Calls("await_messages").size());
    const long requests0 = static_cast<long>(platform->Requests().size());
    const long runs0 = scene.tmuxRuns();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    const Figures b = measure(server_pid);
    const long idle_runs = scene.tmuxRuns() - runs0;
    const RunCost cost =
        runCost(scene.dir + "/tmux", scene.server.sock, server_pid, "poolbench-" + agentName(0));
    reportIdle(state, base, a, b, static_cast<long>(platform->Calls("await_messages").size()) - calls0,
               static_cast<long>(platform->Requests().size()) - requests0, idle_runs, cost);

    state.counters["spawn_cpu_ms"] = spawnCpuMs();

    // Burst: round k gives every agent its k-th message.
    if (!platform->WaitForHeldPolls(kAgents, 30s))
      return fail("not every courier holds a poll after the idle phase");
    const long runs1 = scene.tmuxRuns();
    std::map<std::string, Steady::time_point> sent;
    const auto t0 = Steady::now();
    for (int k = 0; k < kPerAgent; ++k) {
      for (int i = 0; i < kAgents; ++i) {
        const std::string id = messageID(i, k);
        sent[id] = Steady::now();
        platform->Deliver(agentName(i),
                          testkit::FakePlatform::NewMessage(id, "c-" + id, "bob", "burst line " + id));
      }
    }
    const std::size_t total = sent.size();
    if (!testkit::PollUntil([&] { return reader.Distinct() >= total; }, kBurstLimit))
      return fail(fmt::format("only {} of {} messages were typed", reader.Distinct(), total));
    const double typed_s = std::chrono::duration<double>(Steady::now() - t0).count();
    // With every receipt in, each courier has seen all its messages read: no second pointer can follow.
    if (!testkit::PollUntil([&] { return receipts.load() >= static_cast<int>(total); }, kBurstLimit))
      return fail(fmt::format("{} receipts for {} messages", receipts.load(), total));
    const long burst_runs = scene.tmuxRuns() - runs1;

    const Reader::Seen seen = reader.Get();
    if (!seen.odd.empty()) return fail("a line that is no pointer of its own agent: " + seen.odd.front());
    std::vector<double> ms, first_ms;
    for (const auto& [id, at] : sent) {
      auto n = seen.count.find(id);
      if (n == seen.count.end() || n->second != 1)
        return fail(fmt::format("message {} was typed {} times", id, n == seen.count.end() ? 0 : n->second));
      const double lat = std::chrono::duration<double, std::milli>(seen.first.at(id) - at).count();
      ms.push_back(lat);
      if (id.ends_with("00")) first_ms.push_back(lat);
    }
    if (seen.count.size() != total) return fail("a message id that was never sent was typed");
    if (delivered.load() != static_cast<int>(total))
      return fail(fmt::format("{} delivered events for {} messages", delivered.load(), total));

    auto& c = state.counters;
    c["burst_p50_ms"] = percentile(ms, 50);
    c["burst_p99_ms"] = percentile(ms, 99);
    c["burst_max_ms"] = percentile(ms, 100);
    c["burst_first_p50_ms"] = percentile(first_ms, 50);
    c["burst_first_p99_ms"] = percentile(first_ms, 99);
    c["burst_typed_s"] = typed_s;
    c["burst_tmux_runs_per_message"] = static_cast<double>(burst_runs) / static_cast<double>(total);
  }
}

BENCHMARK(BM_PoolIdleThenBurst)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
