// Waiting for a started child: one poll loop feeds its input, reads its output, watches its exit
// (a pidfd) and the context, and kills it when told to.
//
// The child is looked at with WNOWAIT and reaped only at the very end: until then its pid and its
// process group cannot be reused, so a kill can never reach a stranger.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "procenv/command.h"
#include "procenv/spawn.h"

namespace brannox::procenv {

namespace {

using SteadyClock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write to a pipe whose reader left must be an error here, not a SIGPIPE for the whole
// process: the signal is blocked on this thread for the write and a pending one taken away.
ssize_t write_no_sigpipe(int fd, const char* p, std::size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = ::write(fd, p, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !was_pending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

void feed(ProcessState& s) {
  while (s.in_fd >= 0 && s.input_off < s.input.size()) {
    std::size_t n = std::min<std::size_t>(s.input.size() - s.input_off, 64 * 1024);
    ssize_t w = write_no_sigpipe(s.in_fd, s.input.data() + s.input_off, n);
    if (w > 0) {
      s.input_off += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && errno == EAGAIN) {
      return;
    } else {
      break;  // the child stopped reading: what it did not take is dropped
    }
  }
  close_fd(s.in_fd);
}

void drain(Sink& k) {
  char buf[64 * 1024];
  while (k.fd >= 0) {
    ssize_t n = ::read(k.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      close_fd(k.fd);
      return;
    }
    std::size_t room = k.limit - std::min(k.limit, k.data.size());
    std::size_t take = std::min(room, static_cast<std::size_t>(n));
    k.data.append(buf, take);
    if (take < static_cast<std::size_t>(n)) {
      k.overflow = true;
      // A refused write ends the stream; the child's next write fails.
      if (!k.drop) close_fd(k.fd);
    }
  }
}

bool exited(const ProcessState& s, siginfo_t& info) {
  std::memset(&info, 0, sizeof info);
  for (;;) {
    int r = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0) return info.si_pid != 0;
    if (errno == EINTR) continue;
    return true;  // not ours to wait for any more: nothing to wait on
  }
}

int ms_until(SteadyClock::time_point t, SteadyClock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

void ProcessState::signal(int sig) const {
  ::kill(own_group ? -pid : pid, sig);
}

ProcessState::~ProcessState() {
  if (pid > 0 && !waited) {
    signal(SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(in_fd);
  close_fd(out.fd);
  close_fd(err.fd);
  close_fd(pidfd);
}

Process::Process(std::unique_ptr<ProcessState> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::Pid() const {
  return s_ ? s_->pid : 0;
}

Outcome Process::Wait() {
  Outcome o;
  if (!s_ || s_->waited) {
    o.Error = fault::Plain("procenv: Wait called twice");
    return o;
  }
  ProcessState& s = *s_;
  enum class Why { None, Canceled, Timeout } why = Why::None;
  std::optional<SteadyClock::time_point> limit;
  if (s.timeout.count() > 0) limit = s.started + s.timeout;
  std::optional<SteadyClock::time_point> sigkill_at, grace_end;
  int ctx_fd = s.ctx ? s.ctx->Fd() : -1;
  siginfo_t info;
  bool done = false;

  auto kill_for = [&](Why w, SteadyClock::time_point now) {
    why = w;
    if (s.term_grace.count() > 0) {
      s.signal(SIGTERM);
      sigkill_at = now + s.term_grace;
    } else {
      s.signal(SIGKILL);
    }
  };

  feed(s);
  for (;;) {
    auto now = SteadyClock::now();
    bool ctx_done = s.ctx && s.ctx->Done();
    if (!done && why == Why::None) {
      if (ctx_done) {
        kill_for(Why::Canceled, now);
      } else if (limit && now >= *limit) {
        kill_for(Why::Timeout, now);
      }
    }
    if (sigkill_at && now >= *sigkill_at) {
      s.signal(SIGKILL);
      sigkill_at.reset();
    }
    if (!done && exited(s, info)) {
      done = true;
      grace_end = now + s.grace;
    }
    if (done) {
      bool open = s.out.fd >= 0 || s.err.fd >= 0;
      // After the end, output is read only while the grace lasts and the caller still waits.
      if (!open || now >= *grace_end || ctx_done) break;
    }

    pollfd fds[5];
    int n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    if (why == Why::None || done) add(ctx_done ? -1 : ctx_fd, POLLIN);
    if (!done) add(s.pidfd, POLLIN);
    add(s.in_fd, POLLOUT);
    add(s.out.fd, POLLIN);
    add(s.err.fd, POLLIN);

    int timeout = -1;
    auto sooner = [&](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
    if (!done && why == Why::None && limit) sooner(ms_until(*limit, now));
    if (sigkill_at) sooner(ms_until(*sigkill_at, now));
    if (done) sooner(ms_until(*grace_end, now));
    if (!done && s.pidfd < 0) sooner(20);  // no pidfd: look at the child now and then

    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
      if (errno != EINTR) ::poll(nullptr, 0, 20);  // never spin on a failing poll
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == s.in_fd) feed(s);
      if (fds[i].fd == s.out.fd) drain(s.out);
      if (fds[i].fd == s.err.fd) drain(s.err);
    }
  }

  close_fd(s.in_fd);
  close_fd(s.out.fd);
  close_fd(s.err.fd);
  close_fd(s.pidfd);
  std::memset(&info, 0, sizeof info);
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
  s.waited = true;

  o.Pid = s.pid;
  if (info.si_code == CLD_EXITED) {
    o.ExitCode = info.si_status;
  } else {
    o.Signal = info.si_status;
  }
  o.Stdout = std::move(s.out.data);
  o.Stderr = std::move(s.err.data);
  o.StdoutOverflow = s.out.overflow;
  o.StderrOverflow = s.err.overflow;
  if (why == Why::Canceled) {
    o.Error = s.ctx->Error();
  } else if (why == Why::Timeout) {
    o.Error = ErrTimeout();
  } else if (o.ExitCode != 0) {
    o.Error = ExitError(o.ExitCode, o.Signal, info.si_code == CLD_DUMPED);
  }
  return o;
}

}  // namespace brannox::procenv
