#include "stopreq/stopreq.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <tuple>

#include "ctx/wait.h"

#include "syncx/mutex.h"

namespace brannox::stopreq {

namespace {

// An abstract-namespace name: no file to clean up, gone when the process is.
sockaddr_un address(int pid, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "brannox-stop-" + std::to_string(::getuid()) + "-" + std::to_string(pid);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

bool peer(int fd, ucred& cred) {
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
}

struct Control {
  // Cancelled by the release, the watch's only end.
  ctx::Ctx watch;
  ctx::CancelFunc release;
  syncx::Mutex mu;
  syncx::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  bool released GUARDED_BY(mu) = false;
};

// Gives the requester a moment to write its byte, so its send never races our close.
void drain(int conn) {
  (void)ctx::WaitReadable(ctx::Background(), conn, ctx::Steady::now() + std::chrono::seconds(1));
  char b;
  [[maybe_unused]] auto n = ::recv(conn, &b, 1, MSG_DONTWAIT);
}

}  // namespace

const Err& ErrNoStopControl() {
  static const Err e = fault::Plain("this process cannot be asked to stop by name");
  return e;
}

std::pair<std::function<void()>, Err> Watch(run::Group& g, signals::Queue& q) {
  auto nothing = [] {};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return {nothing,
            fault::Errorf("stopreq: could not publish the stop control: {}", fault::FromErrno(errno))};
  socklen_t len;
  auto addr = address(::getpid(), len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return {nothing, fault::Errorf("stopreq: could not publish the stop control: {}", fault::FromErrno(e))};
  }
  auto control = std::make_shared<Control>();
  std::tie(control->watch, control->release) = ctx::WithCancel(ctx::Background());

  Status started = g.Go("stop control", [control, fd, &q](const ctx::Ctx&) -> Err {
    Err out;
    uid_t me = ::getuid();
    for (;;) {
      // Only the release ends the watch: while the run winds down after a first request, a
      // second one must still arrive (it makes the run exit at once).
      auto ready = ctx::WaitReadable(control->watch, fd);
      if (!ready.ok()) {
        if (!control->watch->Done())
          out = fault::Errorf("stopreq: waiting for a stop request: {}", ready.error());
        break;
      }
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ucred cred{};
      if (peer(conn, cred) && cred.uid == me) {
        q.Offer(signals::Signal::Terminate);
        drain(conn);
      }
      ::close(conn);
    }
    // Withdrawn as soon as the task ends, so no request is taken that nobody handles.
    ::close(fd);
    syncx::Lock lk(control->mu);
    control->done = true;
    control->cv.NotifyAll();
    return out;
  });
  if (!started.ok()) {
    ::close(fd);
    return {nothing, fault::Errorf("stopreq: could not publish the stop control: {}", started.error())};
  }

  auto release = [control] {
    syncx::Lock lk(control->mu);
    if (control->released) return;
    control->released = true;
    control->release();
    while (!control->done) control->cv.Wait(lk);
  };
  return {release, nullptr};
}

Status Request(int pid) {
  if (pid < 1) return ErrNoStopControl();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fault::Errorf("{}: {}", ErrNoStopControl(), fault::FromErrno(errno).Text());
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  socklen_t len;
  auto addr = address(pid, len);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int e = errno;
    ::close(fd);
    // Only a name nobody listens on means there is no control; a control that is there but busy
    // (a full backlog) must not read as "terminate it instead".
    if (e == ECONNREFUSED || e == ENOENT)
      return fault::Errorf("{}: {}", ErrNoStopControl(), fault::ErrnoText(e));
    return fault::Errorf("stopreq: could not ask process {} to stop: {}", pid, fault::FromErrno(e));
  }
  // Only the process itself may answer for its pid, and only one of ours.
  ucred cred{};
  if (!peer(fd, cred) || cred.pid != pid || cred.uid != ::getuid()) {
    ::close(fd);
    return fault::Errorf("{}: its stop control is held by another process", ErrNoStopControl());
  }
  char b = 's';
  if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) {
    int e = errno;
    ::close(fd);
    return fault::Errorf("stopreq: could not ask process {} to stop: {}", pid, fault::FromErrno(e));
  }
  // The owner closes once the request is queued; waiting for that makes delivery synchronous.
  (void)ctx::WaitReadable(ctx::Background(), fd, ctx::Steady::now() + std::chrono::seconds(2));
  ::close(fd);
  return {};
}

}  // namespace brannox::stopreq
