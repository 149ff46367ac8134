#include "ctx/wait.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>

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

bool WaitUntil(const Ctx& c, syncx::Lock& l, syncx::CondVar& cv,
               const std::function<bool()>& pred) NO_THREAD_SAFETY_ANALYSIS {
  if (pred()) return true;
  if (!c || c.get() == Background().get()) {
    while (!pred()) cv.Wait(l);
    return true;
  }
  if (c->Done()) return false;
  syncx::Mutex& mu = l.mutex();
  auto woke = std::make_shared<std::atomic<bool>>(false);
  l.Unlock();
  auto unhook = c->AfterCancel([&mu, &cv, woke] {
    // Taken and let go so that a waiter that saw c alive is already waiting.
    { syncx::Lock lk(mu); }
    cv.NotifyAll();
    woke->store(true, std::memory_order_release);
  });
  l.Relock();
  bool holds;
  while (!(holds = pred()) && !c->Done()) cv.Wait(l);
  if (unhook()) return holds;
  // The wake has run or is running, and it takes mu: it is waited out with mu let go, so that mu
  // and cv may go away once this returns.
  l.Unlock();
  while (!woke->load(std::memory_order_acquire)) std::this_thread::yield();
  l.Relock();
  return pred();
}

}  // namespace brannox::ctx
