#include <netdb.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "ctx/wait.h"
#include "netx/transport.h"

namespace brannox::netx::detail {

namespace {

// One asynchronous lookup. glibc may finish it after the waiter gave up, so the notification
// holds a reference of its own and the last one out frees it.
struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  int fd = -1;
  ~Lookup() {
    if (cb.ar_result) ::freeaddrinfo(cb.ar_result);
    if (fd >= 0) ::close(fd);
  }
};

void notify(sigval v) {
  auto* keep = static_cast<std::shared_ptr<Lookup>*>(v.sival_ptr);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write((*keep)->fd, &one, sizeof one);
  delete keep;
}

}  // namespace

int lookupCode(const std::string& host, const ctx::Ctx& c, Duration max) {
  auto l = std::make_shared<Lookup>();
  l->host = host;
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->cb.ar_name = l->host.c_str();
  l->cb.ar_request = &l->hints;
  l->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->fd < 0) return EAI_AGAIN;

  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = notify;
  auto* keep = new std::shared_ptr<Lookup>(l);
  ev.sigev_value.sival_ptr = keep;
  gaicb* list[1] = {&l->cb};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, &ev) != 0) {
    delete keep;
    return EAI_AGAIN;
  }
  // However the wait ends (answer, time-out, cancel), gai_error says where the lookup stands.
  (void)ctx::WaitReadable(c, l->fd, ctx::Steady::now() + max);
  int rc = ::gai_error(&l->cb);
  return rc == EAI_INPROGRESS ? EAI_AGAIN : rc;
}

}  // namespace brannox::netx::detail
