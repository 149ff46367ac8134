// Starting children: fork and exec from a multithreaded process.
//
// Everything the child needs is prepared before fork; between fork and exec the child makes only
// async-signal-safe system calls. A close-on-exec report pipe carries a failure before exec
// (which step, errno) back to the parent; end of file on it means the exec happened.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "procenv/command.h"
#include "procenv/spawn.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace brannox::procenv {

// Without close_range (kernels before 5.11): the open descriptors as /proc lists them, read with
// raw getdents64 into a stack buffer, else every number below the descriptor limit.
void MarkCloexecFrom3(long max_fd) {
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    for (long fd = 3; fd < max_fd; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return;
  }
  alignas(struct dirent64) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      int fd = 0;
      bool number = d->d_name[0] != '\0';
      for (const char* c = d->d_name; *c; ++c) {
        if (*c < '0' || *c > '9') {
          number = false;
          break;
        }
        fd = fd * 10 + (*c - '0');
      }
      if (number && fd >= 3 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ::close(dir);
}

namespace {

enum : int { kFailed = 1, kPid = 2 };
struct Report {
  int tag;
  int stage;
  int value;
};

// --- in the child: async-signal-safe only ---

void send_report(int fd, const Report& r) {
  // One write below PIPE_BUF arrives whole; nothing can be done about a failure here.
  [[maybe_unused]] ssize_t n = ::write(fd, &r, sizeof r);
}

[[noreturn]] void fail(int fd, Stage stage) {
  Report r{kFailed, static_cast<int>(stage), errno};
  send_report(fd, r);
  ::_exit(127);
}

// Caught signals reset themselves at exec, ignored ones would not.
void reset_signals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &sa, nullptr);  // the C library's reserved signals refuse; that is fine
  }
}

void wire_stdio(const int (&want)[3], int report_fd) {
  int src[3] = {want[0], want[1], want[2]};
  // Lift a source sitting in another standard slot out of the way before any dup2 overwrites it.
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && src[i] < 3 && src[i] != i) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) fail(report_fd, Stage::Setup);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] == i) {
      int flags = ::fcntl(i, F_GETFD);  // an inherited slot may be closed: then it stays closed
      if (flags >= 0 && (flags & FD_CLOEXEC)) ::fcntl(i, F_SETFD, flags & ~FD_CLOEXEC);
      continue;
    }
    if (::dup2(src[i], i) < 0) fail(report_fd, Stage::Setup);
  }
}

// Marks every descriptor from 3 up close-on-exec, so the report pipe lives until the exec and
// nothing else crosses it.
void cloexec_from_3(long max_fd) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  MarkCloexecFrom3(max_fd);
}

[[noreturn]] void exec_child(const Plan& p, int report_fd, bool own_group) {
  reset_signals();
  if (own_group && ::setpgid(0, 0) != 0) fail(report_fd, Stage::Group);
  if (p.new_session && ::setsid() < 0) fail(report_fd, Stage::Session);
  wire_stdio(p.src, report_fd);
  if (p.new_session && ::ioctl(0, TIOCSCTTY, 0) != 0) fail(report_fd, Stage::Setup);
  if (!p.dir.empty() && ::chdir(p.dir.c_str()) != 0) fail(report_fd, Stage::Chdir);
  cloexec_from_3(p.max_fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  fail(report_fd, Stage::Exec);
}

// --- in the parent ---

// Descriptors closed when this goes, unless released.
struct Fds {
  std::vector<int> v;
  int add(int fd) {
    v.push_back(fd);
    return fd;
  }
  void close_all() {
    for (int fd : v) ::close(fd);
    v.clear();
  }
  void release() { v.clear(); }
  ~Fds() { close_all(); }
};

struct Prepared {
  Plan plan;
  Fds child_side;  // the child's ends, closed in the parent once it started
  Fds ours;        // our ends, handed to the Process
  int in_fd = -1;
  Sink out, err;
};

std::string path_of(const std::vector<std::string>& env) {
  std::string out;
  for (const auto& e : env) {
    if (e.rfind("PATH=", 0) == 0) out = e.substr(5);
  }
  return out;
}

bool allowed(Stdio::Kind k, int slot, bool detached) {
  using K = Stdio::Kind;
  if (detached) return k == K::Null || k == K::File || k == K::Fd || (slot == 2 && k == K::Stdout);
  switch (k) {
    case K::Input:
      return slot == 0;
    case K::Capture:
    case K::Head:
      return slot != 0;
    case K::Stdout:
      return slot == 2;
    default:
      return true;
  }
}

Err os_error(std::string_view what, int code) {
  return fault::Wrap(fault::FromErrno(code), fmt::format("procenv: {}", what));
}

// Moves a descriptor of ours out of the standard slots. With one of this process's own standard
// streams closed, a new descriptor lands there, and the child would take it for that stream.
int lift(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  errno = e;
  return moved;
}

// A close-on-exec pipe with both ends above the standard slots.
Status new_pipe(int (&fds)[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error("pipe", errno);
  fds[0] = lift(fds[0]);
  int e = errno;
  fds[1] = lift(fds[1]);
  if (fds[1] < 0) e = errno;
  if (fds[0] >= 0 && fds[1] >= 0) return {};
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return os_error("pipe", e);
}

Status pipe_pair(int (&fds)[2], Fds& mine, Fds& theirs, int my_index) {
  RETURN_IF_ERROR(new_pipe(fds));
  mine.add(fds[my_index]);
  theirs.add(fds[1 - my_index]);
  // Only our end is non-blocking: the child's end must behave as an ordinary pipe.
  ::fcntl(fds[my_index], F_SETFL, ::fcntl(fds[my_index], F_GETFL) | O_NONBLOCK);
  return {};
}

bool has_nul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

Status prepare(const Cmd& c, Prepared& pr, bool detached) {
  Plan& p = pr.plan;
  // exec takes C strings: a NUL would silently cut a word short and run something else.
  bool nul = has_nul(c.Program) || has_nul(c.Dir);
  for (const auto& a : c.Args) nul = nul || has_nul(a);
  for (const auto& e : c.Env) nul = nul || has_nul(e);
  if (nul) return os_error("a program, argument, variable or folder holds a NUL byte", EINVAL);
  if (c.Program.find('/') != std::string::npos) {
    p.path = c.Program;
  } else {
    ASSIGN_OR_RETURN(p.path, LookPathIn(c.Program, path_of(c.Env)));
  }
  p.argv_text.push_back(c.Program);
  p.argv_text.insert(p.argv_text.end(), c.Args.begin(), c.Args.end());
  p.env_text = c.Env;
  for (auto& s : p.argv_text) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.env_text) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  p.dir = c.Dir;
  p.own_group = c.OwnGroup && !detached;
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    p.max_fd = static_cast<long>(std::min<rlim_t>(rl.rlim_cur, 1 << 16));
  }

  static constexpr const char* kNames[3] = {"standard input", "standard output", "standard error"};
  const Stdio* io[3] = {&c.Stdin, &c.Stdout, &c.Stderr};
  int null_fd = -1;
  for (int i = 0; i < 3; ++i) {
    const Stdio& s = *io[i];
    if (!allowed(s.kind(), i, detached)) {
      return fault::New(fault::KindInvalid, "procenv", kNames[i],
                        fmt::format("procenv: {} cannot be wired that way{}", kNames[i],
                                    detached ? " for a detached child" : ""));
    }
    int fds[2];
    switch (s.kind()) {
      case Stdio::Kind::Inherit:
        p.src[i] = i;
        break;
      case Stdio::Kind::Null:
        if (null_fd < 0) {
          null_fd = lift(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (null_fd < 0) return fault::PathErr("open", "/dev/null", errno);
          pr.child_side.add(null_fd);
        }
        p.src[i] = null_fd;
        break;
      case Stdio::Kind::Input:
        RETURN_IF_ERROR(pipe_pair(fds, pr.ours, pr.child_side, 1));
        p.src[0] = fds[0];
        pr.in_fd = fds[1];
        break;
      case Stdio::Kind::Capture:
      case Stdio::Kind::Head: {
        RETURN_IF_ERROR(pipe_pair(fds, pr.ours, pr.child_side, 0));
        p.src[i] = fds[1];
        Sink& k = i == 1 ? pr.out : pr.err;
        k.fd = fds[0];
        k.limit = s.limit();
        k.drop = s.kind() == Stdio::Kind::Head;
        break;
      }
      case Stdio::Kind::Fd:
        if (s.fd() < 0 || ::fcntl(s.fd(), F_GETFD) < 0) return os_error(kNames[i], EBADF);
        p.src[i] = s.fd();
        break;
      case Stdio::Kind::File: {
        int flags = i == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND;
        int fd = lift(::open(s.text().c_str(), flags | O_CLOEXEC, 0600));
        if (fd < 0) return fault::PathErr("open", s.text(), errno);
        p.src[i] = pr.child_side.add(fd);
        break;
      }
      case Stdio::Kind::Stdout:
        p.src[2] = p.src[1];
        break;
    }
  }
  return {};
}

struct Reports {
  std::optional<Report> failure;
  pid_t pid = 0;
};

// Reads until every writer is gone: the exec closed the child's end, or it exited.
Reports read_reports(int fd) {
  Reports out;
  Report r;
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got < sizeof r) continue;
    got = 0;
    if (r.tag == kFailed && !out.failure) out.failure = r;
    if (r.tag == kPid) out.pid = r.value;
  }
  return out;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Blocks every signal for the fork, so no handler of ours runs in the child before the reset.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// Forks and execs the plan; the child's pid once the exec happened, else the failed stage's error
// (the failed child reaped).
Result<pid_t> fork_exec(Prepared& pr) {
  int rep[2];
  RETURN_IF_ERROR(new_pipe(rep));
  pid_t pid;
  int fork_errno = 0;
  {
    // vfork: copying this process's page tables cost every child run milliseconds of CPU, and the
    // child does only async-signal-safe calls on its own locals until it execs or exits. Signals
    // stay blocked until then, so no handler runs in the child on the memory it shares.
    SignalsBlocked blocked;
    pid = ::vfork();
    if (pid == 0) exec_child(pr.plan, rep[1], pr.plan.own_group);
    fork_errno = errno;
  }
  ::close(rep[1]);
  pr.child_side.close_all();
  if (pid < 0) {
    ::close(rep[0]);
    return StageError(Stage::Fork, fork_errno, pr.plan);
  }
  Reports reports = read_reports(rep[0]);
  ::close(rep[0]);
  if (reports.failure) {
    reap(pid);
    return StageError(static_cast<Stage>(reports.failure->stage), reports.failure->value, pr.plan);
  }
  return pid;
}

}  // namespace

Result<Process> Cmd::Start() const {
  if (Context && Context->Done()) return Context->Error();
  Prepared pr;
  RETURN_IF_ERROR(prepare(*this, pr, false));
  ASSIGN_OR_RETURN(pid_t pid, fork_exec(pr));

  auto s = std::make_unique<ProcessState>();
  s->pid = pid;
  s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1 on old kernels: Wait polls
  s->own_group = pr.plan.own_group;
  if (Context && Context.get() != ctx::Background().get()) s->ctx = Context;
  s->started = std::chrono::steady_clock::now();
  s->timeout = Timeout;
  s->grace = Grace;
  s->term_grace = TermGrace;
  s->in_fd = pr.in_fd;
  if (Stdin.kind() == Stdio::Kind::Input) s->input = Stdin.text();
  s->out = std::move(pr.out);
  s->err = std::move(pr.err);
  pr.ours.release();
  return Process(std::move(s));
}

Outcome Cmd::Run() const {
  auto p = Start();
  if (!p.ok()) {
    Outcome o;
    o.Error = p.error();
    return o;
  }
  return p->Wait();
}

Result<pid_t> Cmd::StartInTerminal(int tty) const {
  if (tty < 0 || ::fcntl(tty, F_GETFD) < 0) return os_error("the terminal", EBADF);
  Cmd c = *this;
  c.Stdin = c.Stdout = c.Stderr = Stdio::Fd(tty);
  Prepared pr;
  RETURN_IF_ERROR(prepare(c, pr, false));
  pr.plan.own_group = false;  // a session leader leads its own group already
  pr.plan.new_session = true;
  return fork_exec(pr);
}

namespace {

// The detached child's watcher, its parent: it keeps none of this process's descriptors but the
// end pipe, waits for the child and writes its wait status there. Signals stay blocked, so only
// SIGKILL ends it early; async-signal-safe calls only.
[[noreturn]] void watch(const Plan& p, int report_fd, int end_fd) {
  pid_t child = ::fork();
  if (child < 0) fail(report_fd, Stage::Fork);
  if (child == 0) exec_child(p, report_fd, false);
  send_report(report_fd, Report{kPid, 0, child});
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int i = 0; i < 3; ++i) {
    if (null_fd >= 0) ::dup2(null_fd, i);
  }
  const bool below =
      end_fd == 3 || ::syscall(SYS_close_range, 3U, static_cast<unsigned>(end_fd - 1), 0U) == 0;
  if (!below || ::syscall(SYS_close_range, static_cast<unsigned>(end_fd + 1), ~0U, 0U) != 0) {
    for (long fd = 3; fd < p.max_fd; ++fd) {
      if (fd != end_fd) ::close(static_cast<int>(fd));
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(1);
  }
  // The reader may be gone: SIGPIPE is blocked, so that is a failed write and nothing more.
  [[maybe_unused]] ssize_t n = ::write(end_fd, &status, sizeof status);
  ::_exit(0);
}

// end_fd: with one, a watcher is the child's parent and reports its end there (see watch).
Result<pid_t> start_detached(Prepared& pr, int end_fd) {
  int rep[2];
  RETURN_IF_ERROR(new_pipe(rep));
  pid_t mid;
  int fork_errno = 0;
  {
    SignalsBlocked blocked;
    mid = ::fork();
    if (mid == 0) {
      // The middle process leads a new session and leaves at once; the grandchild is not a
      // session leader, so no terminal it opens becomes its controlling one, and init reaps it.
      if (::setsid() < 0) fail(rep[1], Stage::Session);
      pid_t grandchild = ::fork();
      if (grandchild < 0) fail(rep[1], Stage::Fork);
      if (grandchild == 0) {
        if (end_fd >= 0) watch(pr.plan, rep[1], end_fd);
        exec_child(pr.plan, rep[1], false);
      }
      if (end_fd < 0) send_report(rep[1], Report{kPid, 0, grandchild});
      ::_exit(0);
    }
    fork_errno = errno;
  }
  ::close(rep[1]);
  pr.child_side.close_all();
  if (mid < 0) {
    ::close(rep[0]);
    return StageError(Stage::Fork, fork_errno, pr.plan);
  }
  reap(mid);
  Reports reports = read_reports(rep[0]);
  ::close(rep[0]);
  if (reports.failure) {
    return StageError(static_cast<Stage>(reports.failure->stage), reports.failure->value, pr.plan);
  }
  if (reports.pid <= 0) return fault::Plain("procenv: the detached start reported no process id");
  return reports.pid;
}

}  // namespace

Result<pid_t> Cmd::StartDetached() const {
  Prepared pr;
  RETURN_IF_ERROR(prepare(*this, pr, true));
  return start_detached(pr, -1);
}

Result<Watched> Cmd::StartDetachedWatched() const {
  Prepared pr;
  RETURN_IF_ERROR(prepare(*this, pr, true));
  int end[2];
  RETURN_IF_ERROR(new_pipe(end));
  auto pid = start_detached(pr, end[1]);
  ::close(end[1]);
  if (!pid.ok()) {
    ::close(end[0]);
    return pid.error();
  }
  return Watched{*pid, end[0]};
}

std::optional<Err> DetachedEnd(int fd) {
  int status = 0;
  std::size_t got = 0;
  while (got < sizeof status) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&status) + got, sizeof status - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Err(nullptr);
    return Err(ExitError(WEXITSTATUS(status), 0, false));
  }
  if (WIFSIGNALED(status)) return Err(ExitError(-1, WTERMSIG(status), WCOREDUMP(status)));
  return std::nullopt;
}

}  // namespace brannox::procenv
