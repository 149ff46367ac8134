// as --managed: the agent's courier started detached with its output in the project's courier
// log, a wait until it says it listens, then the agent's terminal joined.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "agentcfg/agentcfg.h"
#include "app/as.h"
#include "app/courierrun.h"
#include "app/internal.h"
#include "app/terminals.h"
#include "courier/state.h"
#include "ctx/wait.h"
#include "listen/listen.h"
#include "lockfile/lockfile.h"
#include "pathx/pathx.h"
#include "pool/endpoint.h"
#include "pool/processes.h"
#include "procenv/command.h"
#include "registry/processes.h"
#include "run/run.h"

namespace brannox::app {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Paces both the log poll in awaitCourier and the process poll in its wait task. stopUnstarted
// polls at half of it, every 50 ms.
constexpr milliseconds kTick{100};
constexpr seconds kLimit{60};
constexpr seconds kStopWait{10};

// Under a minute the text is seconds alone; from there on both parts are printed, so 59 gives
// "59s", 60 gives "1m0s" and 90 gives "1m30s".
std::string durationText(seconds d) {
  const auto n = d.count();
  if (n < 60) return fmt::format("{}s", n);
  return fmt::format("{}m{}s", n / 60, n % 60);
}

// The caller passes errno as a value, so it has to be taken right after the failing call, before
// another call can overwrite it.
Err osError(const std::string& op, const std::string& path, int e) {
  return Err(std::make_shared<fault::PathError>(op, path, fault::FromErrno(e)));
}

// Local time to the second with its offset from UTC: 2026-01-31T10:15:02+01:00.
std::string localRFC3339(clock::Time t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char head[32];
  ::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  // Seconds east of UTC, negative to the west. An offset of -12600 gives a = 12600, then 3 hours
  // and 1800 / 60 = 30 minutes, printed as "-03:30"; zero prints "Z".
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(head) + "Z";
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", head, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// A write may take only part of the text, so what was taken is cut off and the rest is tried
// again. An interrupted write is repeated; any other error, or a write of zero bytes, ends the
// loop with false.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The detached courier: no child of ours. Its watcher reports how it ended on End; without
// that report its end is seen by its process going away (or its pid turning into another's).
struct started {
  int Pid = 0;
  std::string Start;  // empty when it could not be read: then only liveness counts
  int End = -1;       // the watcher's report pipe, closed by runManaged
};

// A pid can be reused, so a live process counts only if its start token equals the one recorded at
// launch. A failed lookup counts as gone.
bool stillRuns(const started& s) {
  registry::SystemProcesses procs;
  auto info = procs.Info(s.Pid);
  if (!info.ok()) return false;
  return s.Start.empty() || info->Start == s.Start;
}

// The wait task's result: set once the courier ended, How before Ended.
struct ending {
  // The atomic flag publishes How: the task writes How first, so a reader that has seen Ended true
  // may read How without a lock. Before that, How must not be touched.
  std::atomic<bool> Ended{false};
  Err How;
};

// Code is zero when the courier was started; otherwise the reason is already logged and Child
// holds no process. Offset is where this run's output begins in the log.
struct startResult {
  std::string LogPath;
  std::int64_t Offset = 0;
  started Child;
  int Code = 0;
};

// Opens the log, notes its end, then launches the courier writing into it. The offset is taken
// before the launch, since one taken later could skip the first lines the courier writes, among
// them the one awaitCourier looks for.
startResult startManagedCourier(context& c, const std::string& project, const std::string& username,
                                const std::string&) {
  startResult out;
  auto log = openCourierLog(project, username);
  if (!log.ok()) {
    c.logf("cannot open {}'s courier log ({}) — nothing was started", username, reason(log.error()));
    out.Code = 1;
    return out;
  }
  // Closes this process's descriptor on every return; the courier writes through its own copy.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{log->Fd};
  out.LogPath = log->Path;
  const clock::Time now = c.env.Now ? c.env.Now() : clock::System().Now();
  (void)writeAll(log->Fd,
                 fmt::format("\n=== {}  brannox as {} --managed ===\n", localRFC3339(now), username));
  // Taken after the heading, so what earlier runs left in the log can't be mistaken for this
  // courier's output. A heading that could not be written does not stop the start.
  const off_t end = ::lseek(log->Fd, 0, SEEK_END);
  if (end < 0) {
    c.logf("cannot read {} ({}) — nothing was started", log->Path, std::strerror(errno));
    out.Code = 1;
    return out;
  }
  out.Offset = end;
  procenv::Cmd cmd =
      c.env.Snapshot.Command(nullptr, {}, c.env.Executable, managedStartArgs(username, project, c.args));
  cmd.Dir = project;
  cmd.Stdin = procenv::Stdio::Null();
  // Both streams go to the same log, so the listening line and any error text are found there
  // whichever stream carries them.
  cmd.Stdout = procenv::Stdio::Fd(log->Fd);
  cmd.Stderr = procenv::Stdio::Fd(log->Fd);
  auto w = cmd.StartDetachedWatched();
  if (!w.ok()) {
    c.logf("could not start {}'s courier ({}) — nothing was started", username, reason(w.error()));
    out.Code = 1;
    return out;
  }
  out.Child.Pid = w->Pid;
  out.Child.End = w->End;
  registry::SystemProcesses procs;
  out.Child.Start = registry::WriterToken(procs, w->Pid);
  c.logf("starting {}'s courier (pid {}) — its log is {}", username, w->Pid, log->Path);
  return out;
}

// Asks the courier to end and waits up to kStopWait for it to go. Each path returns 130, so the
// caller learns how it went only from the logged message.
int stopUnstarted(context& c, const started& child, const std::shared_ptr<ending>& end,
                  const std::string& username, const std::string&) {
  pool::SystemProcesses procs;
  // A failed request matters only while the courier still runs; if it has gone by itself, the wait
  // below ends at once and it is reported as stopped.
  if (Status st = procs.Terminate(child.Pid); !st.ok() && stillRuns(child)) {
    c.logf("interrupted — could not stop {}'s courier (pid {}): {}", username, child.Pid, st.error().Text());
    return 130;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (!end->Ended && std::chrono::steady_clock::now() < deadline) {
    if (!stillRuns(child)) break;
    ctx::Background()->WaitFor(std::chrono::duration_cast<ctx::Duration>(kTick / 2));
  }
  // Checked afresh, because the loop also ends at the deadline and the courier may have gone just
  // then.
  if (end->Ended || !stillRuns(child)) {
    c.logf("interrupted — stopped {}'s courier", username);
  } else {
    c.logf("interrupted — {}'s courier (pid {}) was asked to stop and has not yet; `brannox stop {}` ends it",
           username, child.Pid, username);
  }
  return 130;
}

// Returns 0 when there is a terminal to join, 130 after an interrupt and 1 otherwise. A background
// task watches for the courier's end while this loop reads the log, so a courier that dies early
// is reported at once and not after kLimit.
int awaitCourier(context& c, const started& child, const std::string& username,
                 const std::string& config_path, const std::string& log_path, std::int64_t offset) {
  auto end = std::make_shared<ending>();
  auto [group, gctx] = run::Group::New(ctx::Background());
  // The task holds its own copy of child and a share of end, so neither depends on this function's
  // locals.
  Status watching = group->Go("the managed courier's wait", [child, end](const ctx::Ctx& g) -> Err {
    if (child.End >= 0) {
      auto ready = ctx::WaitReadable(g, child.End);
      // The wait was cut short, not answered, so Ended stays false: nothing is known about the
      // courier.
      if (!ready.ok()) return nullptr;
      // Without a usable report the task falls through to polling the process, which can tell that
      // it ended but not with which exit code.
      if (auto how = procenv::DetachedEnd(child.End)) {
        end->How = *how;
        end->Ended = true;
        return nullptr;
      }
    }
    while (stillRuns(child)) {
      if (g->WaitFor(std::chrono::duration_cast<ctx::Duration>(kTick))) return nullptr;
    }
    end->How = fault::Plain("its process ended");
    end->Ended = true;
    return nullptr;
  });
  // Without the watch a courier that dies is only noticed at the time limit.
  if (!watching.ok()) c.logf("WARNING: {}", watching.error().Text());
  // The wait task only polls, so it is stopped and joined on every way out.
  struct Join {
    std::shared_ptr<run::Group> g;
    ~Join() {
      g->Stop();
      (void)g->Wait();
    }
  } join{group};
  authorize::Interrupts in = catchInterrupts(c);
  struct Unsubscribe {
    std::function<void()> stop;
    bool done = false;
    // Runs stop at most once, so the early call on an interrupt and the destructor's call don't
    // both unsubscribe.
    void operator()() {
      if (!done) stop();
      done = true;
    }
    ~Unsubscribe() { (*this)(); }
  } unsubscribe{in.Stop};
  const auto limit = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    // The log is read before anything else in each round, so a courier that is already listening
    // wins over a signal or the time limit noticed in the same round.
    if (saysListening(logSince(log_path, offset))) return 0;
    auto [tick, cancel] =
        ctx::WithTimeout(ctx::Background(), std::chrono::duration_cast<ctx::Duration>(kTick));
    // This is also the loop's pause: it lasts one tick when nothing comes and ends early on a
    // signal.
    auto sig = in.Channel->Receive(tick);
    cancel();
    if (sig) {
      unsubscribe();
      return stopUnstarted(c, child, end, username, config_path);
    }
    // Nothing stops the group until this function returns, so a finished context here means the
    // watch itself failed.
    if (gctx->Done()) {
      Err failed = group->Wait();
      c.unexpected(failed ? failed : fault::Plain("the managed courier's wait ended early"));
      return 1;
    }
    if (end->Ended) break;
    if (std::chrono::steady_clock::now() >= limit) {
      // At the limit the courier is left alone, since it may only be slow; the message names the
      // commands to join it or end it.
      c.logf(
          "{}'s courier (pid {}) has not said it is listening after {} — it is left running; its log is {}. "
          "`brannox attach {}` once it is up, `brannox stop {}` to end it",
          username, child.Pid, durationText(kLimit), log_path, username, username);
      return 1;
    }
  }
  // Read once more, because the courier may have written its last lines between this round's read
  // and its end.
  const std::string text = logSince(log_path, offset);
  if (saysListening(text)) return 0;
  // A courier that lost the race for the lock ends by itself. If another one holds the lock now,
  // there is still a terminal to join, so this counts as success.
  if (auto [pid, live] = lockHolder(c, courier::LockPath(config_path)); live) {
    c.logf("another courier for {} started first (pid {}) — joining its terminal", username, pid);
    return 0;
  }
  c.logf("{}'s courier ended before it was listening ({}) — the end of its log, {}:", username,
         exitDescription(end->How), log_path);
  for (const auto& line : lastLines(text, 12)) c.logLine("  " + line);
  return 1;
}

// The lock is looked at only after the terminal is left: held means the courier outlived it, free
// means it has stopped. An empty log_path, passed when this run did not start the courier, leaves
// the log out of the message. The attach's own exit code is returned either way.
int attachManaged(context& c, const std::string& username, const std::string& config_path,
                  const std::string& log_path) {
  const int code = runAttach(c);
  if (lockHolder(c, courier::LockPath(config_path)).second) {
    c.logf(
        "{} is still running, and its messages are still typed in — `brannox attach {}` rejoins it, `brannox "
        "stop {}` "
        "ends it",
        username, username, username);
  } else if (!log_path.empty()) {
    c.logf("{}'s courier has stopped — its log is {}; `brannox as {} --managed` starts it again", username,
           log_path, username);
  } else {
    c.logf("{}'s courier has stopped — `brannox as {} --managed` starts it again", username, username);
  }
  return code;
}

}  // namespace

// Creates the folders one level at a time, as mkdir makes only the last one; one that exists
// already is fine. The caller owns the returned descriptor and must close it.
Result<courierLog> openCourierLog(const std::string& project, const std::string& username) {
  const std::string dir = pathx::Join(project, ".brannox/logs");
  if (::mkdir(pathx::Join(project, ".brannox").c_str(), 0700) != 0 && errno != EEXIST) {
    return osError("mkdir", pathx::Join(project, ".brannox"), errno);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return osError("mkdir", dir, errno);
  const std::string path = pathx::Join(dir, username + ".log");
  struct stat st {};
  // lstat looks at the name itself, so a link is seen as a link and refused. A missing file is no
  // error: the open below creates it.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return osError("open", path, ELOOP);
    // Rotation happens only here, at a start, so a log may outgrow the limit while a courier runs.
    // One older log is kept, and a failed rename just goes on appending to the present file.
    if (st.st_size > kCourierLogLimit) {
      const std::string previous = pathx::Join(dir, username + ".previous.log");
      // A link planted at the old log's name is replaced itself, never written through.
      (void)::rename(path.c_str(), previous.c_str());
    }
  }
  // O_APPEND puts each write at the end, whoever makes it. O_NOFOLLOW refuses a link that appeared
  // after the check above.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  return courierLog{fd, path};
}

// Passes on just the flags that were given, so start applies its own defaults to the rest. Port
// "8080" with Debug set yields start --agent NAME --dir PROJECT --port 8080 --debug. Each value is
// its own argument, so spaces need no quoting.
std::vector<std::string> managedStartArgs(const std::string& username, const std::string& project,
                                          const Args& args) {
  const Flags& f = args.Flags;
  std::vector<std::string> out = {"start", "--agent", username, "--dir", project};
  auto valued = [&out](const char* flag, const std::string& v) {
    if (!v.empty()) {
      out.push_back(flag);
      out.push_back(v);
    }
  };
  valued("--host", f.Host);
  valued("--backend", f.Backend);
  valued("--port", f.Port);
  valued("--bind", f.Bind);
  if (f.Permissions == "full") out.push_back("--full-permissions");
  if (f.NoPage) out.push_back("--no-page");
  if (f.NoWs) out.push_back("--no-ws");
  if (f.Fresh) out.push_back("--fresh");
  if (f.Debug) out.push_back("--debug");
  return out;
}

// Returns what the log holds from offset on, or an empty string if it can't be opened, positioned
// or read, so callers see a failure as nothing written yet.
std::string logSince(const std::string& path, std::int64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  struct stat st {};
  if (offset >= 0 && ::fstat(fd, &st) == 0 && ::lseek(fd, offset, SEEK_SET) == offset) {
    // Sized by what is there now; the child may append more, which the next read takes.
    const std::int64_t there = std::max<std::int64_t>(0, static_cast<std::int64_t>(st.st_size) - offset);
    // With offset 200 and a size of 260, 60 bytes are read. A file now shorter than offset gives
    // zero, and the limit bounds the memory used.
    out.resize(static_cast<std::size_t>(std::min(there, kCourierLogLimit)));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        got = 0;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Drops the unfilled tail when the file turned out shorter than its size said.
    out.resize(got);
  }
  ::close(fd);
  return out;
}

// The words must open a line; the same words further along in one don't count. A last line without
// its newline is checked too.
bool saysListening(const std::string& text) {
  std::string_view rest = text;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > 12 && line.starts_with("listening as ")) return true;
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
}

std::vector<std::string> lastLines(const std::string& text, std::size_t n) {
  std::vector<std::string> kept;
  std::string_view rest = text;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Every final "\r", so a line never ends in one (a tool may write "\r\r\n").
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\v\f") != std::string_view::npos) kept.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Blank lines are already gone, so n counts lines with text: 15 kept with n = 12 drops the first
  // 3.
  if (kept.size() > n) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(n));
  return kept;
}

// No error means a clean exit. An exit error with code 3 gives "exit 3"; one with a negative code,
// like any other error, falls back to its own text.
std::string exitDescription(const fault::Err& err) {
  if (!err) return "exit 0";
  if (auto e = fault::As<procenv::ExitError>(err); e && e->Code >= 0) return fmt::format("exit {}", e->Code);
  return err.Text();
}

// Everything that can refuse the run is checked before the courier is started, so those messages
// can say nothing was started. 64 is returned for wrong usage, 1 for a state that prevents the
// start.
int runManaged(context& c) {
  if (c.commandSeparated) {
    c.logf(
        "--managed starts the agent's own tool, the one its courier knows — a command of your choosing runs "
        "unmanaged: brannox as {} -- <command>; nothing was started",
        c.args.Agent);
    return 64;
  }
  auto [project, code] = projectDir(c);
  if (code != 0) return code;
  auto found = projectAgent(c, project);
  if (!found) return 1;
  const agentcfg::Entry agent = *found;
  // Comes before the port and listener checks, which matter only for a new courier; joining a
  // running one ignores the start flags.
  if (auto [pid, live] = lockHolder(c, courier::LockPath(agent.Path)); live) {
    c.logf("{}'s courier is already running (pid {}) — joining its terminal", agent.Username, pid);
    return attachManaged(c, agent.Username, agent.Path, "");
  }
  // Checked here so that a bad port shows on this terminal and not just in the courier's log.
  if (auto port = pool::EndpointPort(c.args.Flags.Port, jsonx::Object{}, ""); !port.ok()) {
    c.logf("{}", port.error().Text());
    return 64;
  }
  if (auto [pid, live] = lockHolder(c, listen::LockPath(agent.Path)); live) {
    c.logf(
        "{}'s listener is running (pid {}), and a courier leaves a running listener in charge — stop the "
        "listener, "
        "then run this again; nothing was started",
        agent.Username, pid);
    return 1;
  }
  if (c.env.Executable.empty()) {
    c.logf("cannot find this program to start {}'s courier with — nothing was started", agent.Username);
    return 1;
  }
  startResult s = startManagedCourier(c, project, agent.Username, agent.Path);
  if (s.Code != 0) return s.Code;
  const int waited = awaitCourier(c, s.Child, agent.Username, agent.Path, s.LogPath, s.Offset);
  // The watcher's report is only wanted during the wait; its later write then fails quietly.
  ::close(s.Child.End);
  if (waited != 0) return waited;
  return attachManaged(c, agent.Username, agent.Path, s.LogPath);
}

}  // namespace brannox::app
