#include "ctx/wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace brannox::ctx {

namespace {

Result<bool> wait_for(const Ctx& c, int fd, short events, std::optional<TimePoint> deadline) {
  if (fd < 0) return fault::FromErrno(EBADF);
  for (;;) {
    if (c->Done()) return c->Error();
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now()).count();
      if (left <= 0) {
        // One last look without waiting: a descriptor ready at the deadline counts as ready.
        timeout = 0;
      } else {
        timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
    }
    pollfd fds[2] = {{fd, events, 0}, {c->Fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fault::FromErrno(errno);
    }
    if (fds[0].revents & POLLNVAL) return fault::FromErrno(EBADF);
    if (fds[1].revents && c->Done()) return c->Error();
    if (fds[0].revents) return true;
    if (timeout == 0) return false;
  }
}

}  // namespace

Result<bool> WaitReadable(const Ctx& c, int fd, std::optional<TimePoint> deadline) {
  return wait_for(c, fd, POLLIN, deadline);
}

Result<bool> WaitWritable(const Ctx& c, int fd, std::optional<TimePoint> deadline) {
  return wait_for(c, fd, POLLOUT, deadline);
}

}  // namespace brannox::ctx
