/*
 * Makes the socket call first and turns to the context and the deadline only when it would block,
 * so data or room already there is used even after either has ended.
 */
#include "ctx/sockio.h"

#include <sys/socket.h>

#include <cerrno>

namespace brannox::ctx {

Result<std::size_t> RecvSome(const Ctx& c, int fd, char* buf, std::size_t n,
                             std::optional<TimePoint> deadline) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fault::FromErrno(errno);
    // Ready is only a hint: recv runs again and may come back here, with the same absolute
    // deadline.
    ASSIGN_OR_RETURN(bool ready, WaitReadable(c, fd, deadline));
    if (!ready) return fault::FromErrno(ETIMEDOUT);
  }
}

Status SendAll(const Ctx& c, int fd, std::string_view bytes, std::optional<TimePoint> deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w >= 0) {
      // A short send moves done on and the rest is tried at once.
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fault::FromErrno(errno);
    ASSIGN_OR_RETURN(bool ready, WaitWritable(c, fd, deadline));
    if (!ready) return fault::FromErrno(ETIMEDOUT);
  }
  return {};
}

}  // namespace brannox::ctx
