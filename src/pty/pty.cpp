/*
 * Opens a pseudo-terminal pair, starts a program on its slave end and moves bytes through the
 * non-blocking master end. Read and Write borrow the master from a shared state that counts them,
 * make their system calls without the mutex, and sleep on the descriptor together with a wake
 * context. Close ends that context, marks the state closed and waits for the counts to reach zero
 * before it closes the numbers. The child has a separate state: Wait sees the exit first, kills
 * what is left of the session, then reaps, and Kill shares its mutex so that it signals only an
 * unreaped pid.
 */
#include "pty/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

#include "ctx/wait.h"
#include "strx/strx.h"
#include "syncx/mutex.h"

namespace brannox::pty {

namespace {

Err closed_error() {
  return fault::Plain("pty: the terminal is closed");
}

Err os_error(std::string_view what, int code) {
  return fault::Wrap(fault::FromErrno(code), what);
}

// Open and Resize both clamp here, so 5000 columns become 1000. A zero passes through unchanged;
// Open has replaced its zeros before the call.
winsize window(Size s) {
  winsize w{};
  w.ws_col = static_cast<unsigned short>(std::min<int>(s.Columns, kMaxColumns));
  w.ws_row = static_cast<unsigned short>(std::min<int>(s.Rows, kMaxRows));
  return w;
}

// The reset to -1 makes a second close a no-op, which repeated Close calls and a Close after
// CloseTerminalSide rely on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct TerminalState {
  TerminalState() { std::tie(wake, cancel) = ctx::WithCancel(ctx::Background()); }
  // Nobody can be inside a call any more: the last handle is gone.
  ~TerminalState() NO_THREAD_SAFETY_ANALYSIS {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }

  syncx::Mutex mu;
  syncx::CondVar idle;
  int master GUARDED_BY(mu) = -1;
  int slave GUARDED_BY(mu) = -1;
  int users GUARDED_BY(mu) = 0;     // Read and Write calls inside master
  int starting GUARDED_BY(mu) = 0;  // Start calls handing slave to a child
  bool closed GUARDED_BY(mu) = false;
  bool input_closed GUARDED_BY(mu) = false;
  // Ended by Close: wakes every wait on master.
  ctx::Ctx wake;
  ctx::CancelFunc cancel;

  // The descriptor for one call, counted until leave.
  Result<int> enter(bool writing) {
    // The check and the count share one lock: either Close sees this call counted and waits for
    // it, or the call sees closed and never gets the number.
    syncx::Lock l(mu);
    // A closed input turns away writers only, so readers can still drain what the program left
    // behind.
    if (closed || (writing && input_closed)) return closed_error();
    ++users;
    return master;
  }
  void leave() {
    syncx::Lock l(mu);
    // Close sleeps on idle until no call is inside; the last one out wakes it.
    if (--users == 0) idle.NotifyAll();
  }
};

namespace {

// Counts a call in and out of the terminal's descriptor.
class Use {
 public:
  explicit Use(TerminalState& s) : s_(s) {}
  ~Use() {
    // A refused enter leaves fd_ at -1, so a call that was never counted does not lower the count.
    if (fd_ >= 0) s_.leave();
  }
  Result<int> take(bool writing) {
    ASSIGN_OR_RETURN(fd_, s_.enter(writing));
    return fd_;
  }

 private:
  TerminalState& s_;
  int fd_ = -1;
};

}  // namespace

Result<std::size_t> Console::Read(char* buf, std::size_t n) {
  if (!s_) return closed_error();
  Use use(*s_);
  ASSIGN_OR_RETURN(int fd, use.take(false));
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r > 0) return static_cast<std::size_t>(r);
    // EIO: every holder of the program's side is gone and the output is drained.
    if (r == 0 || errno == EIO) return fault::EndOfInput();
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return os_error("pty: reading the terminal", errno);
    // The master is empty for now. The wait also ends when Close cancels wake, and then the call
    // leaves so that Close can go on.
    auto ready = ctx::WaitReadable(s_->wake, fd);
    if (!ready.ok()) return closed_error();
  }
}

Result<std::size_t> Console::Write(std::string_view bytes,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!s_) return closed_error();
  Use use(*s_);
  ASSIGN_OR_RETURN(int fd, use.take(true));
  // Counts the bytes taken so far: if 4 of 10 go in, the next write offers the 6 from offset 4.
  // The count is not reported when an error ends the call.
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return os_error("pty: writing to the terminal", errno);
    // The deadline matters only here, when the terminal's buffer is full; a program that keeps
    // taking input is not cut off by it.
    auto ready = ctx::WaitWritable(s_->wake, fd, deadline);
    if (!ready.ok()) return closed_error();
    if (!*ready)
      return fault::Make({.Kind = fault::KindTimeout, .Message = "pty: the program does not take its input"});
  }
  return done;
}

// The mutex ties reaped to the moment the pid becomes free for reuse. wait_called is a separate
// flag because the first Wait claims its turn long before the reaping.
struct ChildState {
  pid_t pid = 0;
  syncx::Mutex mu;
  bool wait_called GUARDED_BY(mu) = false;
  bool reaped GUARDED_BY(mu) = false;
};

namespace {

// The session a process belongs to (field 6 of its stat line), or -1.
pid_t session_of(const char* pid_text) {
  std::string path = std::string("/proc/") + pid_text + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  // ") S ppid pgrp session": the name may hold anything, so fields count from its last ")".
  int field = 0;
  // The fourth space after the name stands just before the session. For "12 (a) b) S 1 12 12 0"
  // the scan starts after the last ")" and stops with p on the second 12 of "12 12".
  for (++p; *p && field < 4; ++p) {
    if (*p == ' ') ++field;
  }
  return field == 4 ? static_cast<pid_t>(std::strtol(p, nullptr, 10)) : -1;
}

// Kills the group and whatever else is left in the session the program leads. Only while the
// program is unreaped: until then its number cannot name another group or session.
void kill_tree(pid_t leader) {
  ::kill(-leader, SIGKILL);
  // The group signal misses processes that moved to another group, as a shell's background jobs
  // may; they still carry the leader's session number, so /proc finds them.
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (session_of(e->d_name) == leader) {
      ::kill(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)), SIGKILL);
    }
  }
  ::closedir(d);
}

}  // namespace

pid_t Child::Pid() const {
  return s_ ? s_->pid : 0;
}

Result<int> Child::Wait() const {
  if (!s_) return fault::Plain("pty: the program has already been waited for");
  {
    syncx::Lock l(s_->mu);
    if (s_->wait_called) return fault::Plain("pty: the program has already been waited for");
    // Claimed before blocking, and the lock is dropped for the wait itself, so Kill can get in
    // while the program runs.
    s_->wait_called = true;
  }
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int r;
  // WNOWAIT reports the exit but leaves the zombie, which keeps the pid reserved for kill_tree
  // below.
  while ((r = ::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  if (r < 0) return os_error("pty: waiting for the program", errno);
  // Held from the kill through the reaping to the flag. A concurrent Kill therefore runs either
  // while the pid is still reserved or after reaped is set, when it does nothing.
  syncx::Lock l(s_->mu);
  kill_tree(s_->pid);
  std::memset(&info, 0, sizeof info);
  while (::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
  s_->reaped = true;
  // si_status is an exit code only for CLD_EXITED; otherwise it is a signal number. "exit 3" gives
  // 3, a SIGKILL gives -1.
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

Status Child::Kill() const {
  if (!s_) return {};
  syncx::Lock l(s_->mu);
  if (!s_->reaped) kill_tree(s_->pid);
  return {};
}

Result<Terminal> Open(std::uint16_t columns, std::uint16_t rows) {
  Size size{columns ? columns : std::uint16_t{80}, rows ? rows : std::uint16_t{24}};
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return os_error("pty: could not make a pseudo-terminal", errno);
  char name[128];
  int slave = -1;
  // Keeps the errno of the failed step, since the closes on the error path may overwrite errno
  // itself. Later steps run only while it is 0.
  int e = 0;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    e = errno;
  } else if ((slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
    e = errno;
  }
  if (e == 0) {
    // The program reads UTF-8 keyboard input: erase removes a whole character.
    termios t;
    if (::tcgetattr(slave, &t) == 0) {
      t.c_iflag |= IUTF8;
      ::tcsetattr(slave, TCSANOW, &t);
    }
    winsize w = window(size);
    if (::ioctl(master, TIOCSWINSZ, &w) != 0) e = errno;
  }
  // Set on the master alone: the slave is a separate open file, so the program still gets ordinary
  // blocking reads and writes.
  if (e == 0 && ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) e = errno;
  if (e != 0) {
    close_fd(slave);
    close_fd(master);
    return os_error("pty: could not make a pseudo-terminal", e);
  }
  Terminal t;
  t.s_ = std::make_shared<TerminalState>();
  {
    syncx::Lock l(t.s_->mu);
    t.s_->master = master;
    t.s_->slave = slave;
  }
  // Control shares the state, so a copied Console keeps the descriptors alive even after the
  // Terminal handle is gone.
  t.Control.s_ = t.s_;
  return t;
}

Result<Child> Terminal::Start(const procenv::Cmd& c) const {
  if (c.Program.empty()) return fault::Plain("pty: a command with no program cannot be started");
  // The exec call takes C strings, which end at the first zero byte: "a\0b" would silently reach
  // the program as "a". Such text is refused before anything is started.
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(c.Program)) return fault::Plain("pty: the program's path: the text holds a zero byte");
  for (const auto& a : c.Args) {
    if (has_nul(a)) return fault::Plain("pty: the command line: the text holds a zero byte");
  }
  if (has_nul(c.Dir)) return fault::Plain("pty: the working directory: the text holds a zero byte");
  for (const auto& e : c.Env) {
    if (has_nul(e)) {
      return fault::Plain("pty: an environment entry contains a zero byte: " + strx::Quote(e));
    }
  }
  int slave;
  {
    syncx::Lock l(s_->mu);
    if (s_->closed || s_->slave < 0) return closed_error();
    slave = s_->slave;
    // Counted across the start so a close meanwhile cannot hand the number to someone else.
    ++s_->starting;
  }
  // Runs without the mutex, so reads, writes and resizes are not held up by the start; the
  // starting count protects slave meanwhile.
  auto pid = c.StartInTerminal(slave);
  {
    syncx::Lock l(s_->mu);
    // Lowered before the result is looked at, so a failed start also releases a waiting Close or
    // CloseTerminalSide.
    if (--s_->starting == 0) s_->idle.NotifyAll();
  }
  if (!pid.ok()) return pid.error();
  Child child;
  child.s_ = std::make_shared<ChildState>();
  child.s_->pid = *pid;
  return child;
}

Status Terminal::CloseTerminalSide() const {
  syncx::Lock l(s_->mu);
  while (s_->starting > 0) s_->idle.Wait(l);
  close_fd(s_->slave);
  return {};
}

void Terminal::ProgramExited() const {
  syncx::Lock l(s_->mu);
  // Makes later Write and Resize calls fail. A Write already past enter is not interrupted.
  s_->input_closed = true;
}

Status Terminal::Resize(Size size) const {
  syncx::Lock l(s_->mu);
  if (s_->closed || s_->input_closed) return closed_error();
  winsize w = window(size);
  if (::ioctl(s_->master, TIOCSWINSZ, &w) != 0) return os_error("pty: resizing the terminal", errno);
  return {};
}

Status Terminal::Close() const {
  // Must come before the wait below: a Read blocked on a silent program would otherwise never
  // leave, and users would never reach 0.
  s_->cancel();
  syncx::Lock l(s_->mu);
  // Set before waiting, because the wait releases the mutex; new calls are refused from here on,
  // so the counts can only fall.
  s_->closed = true;
  while (s_->users > 0 || s_->starting > 0) s_->idle.Wait(l);
  close_fd(s_->master);
  close_fd(s_->slave);
  return {};
}

}  // namespace brannox::pty
