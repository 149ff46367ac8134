// The receiver: a listener, one thread per connection that reads one request (http.cpp) and
// answers it, and a task per verified wake.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ctx/wait.h"
#include "wake/http.h"
#include "wake/internal.h"

namespace brannox::wake {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// How long, and how much, unread request bytes are dropped after the answer before closing.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;
// Connections closed for being over the limit are counted in at most one line this often.
constexpr auto kOverLimitLog = std::chrono::minutes(1);

// The text of a fault escaping a wake callback.
std::string fault_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (const fault::Err& e) {
    return e.Text();
  } catch (...) {
    return "panic";
  }
}

}  // namespace

Err listenError(int code, const std::string& address) {
  switch (code) {
    case EADDRINUSE:
      return fault::Plain("listen EADDRINUSE: address already in use " + address);
    case EACCES:
      return fault::Plain("listen EACCES: permission denied " + address);
    case EADDRNOTAVAIL:
      return fault::Plain("listen EADDRNOTAVAIL: address not available " + address);
    case 0:
      return fault::Plain(fmt::format("listen tcp {}: the address could not be bound", address));
    default:
      return fault::Errorf("listen tcp {}: {}", address, fault::FromErrno(code));
  }
}

// The listener and the connections it accepted. Accepting ends when ctx ends (Stop, or the group
// ending); calls in progress end when hard does.
struct Receiver::serving {
  int fd = -1;
  ctx::Ctx hard;
  ctx::CancelFunc kill;
  ctx::Ctx ctx;
  ctx::CancelFunc stop;

  syncx::Mutex mu;
  syncx::CondVar cv;
  struct conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<conn> conns GUARDED_BY(mu);
  bool done GUARDED_BY(mu) = false;  // the serve task ended and every connection was joined
};

Receiver::Receiver(int port, std::string bind, LogFunc log, clock::Clock* now,
                   std::shared_ptr<run::Group> group)
    : port_(port),
      bind_(std::move(bind)),
      log_(std::move(log)),
      now_(&clock::Or(now)),
      group_(std::move(group)),
      readTimeout_(std::chrono::seconds(30)) {}

std::shared_ptr<Receiver> Receiver::New(int port, std::string bind, LogFunc log, clock::Clock* now,
                                        std::shared_ptr<run::Group> group) {
  return std::shared_ptr<Receiver>(
      new Receiver(port, std::move(bind), std::move(log), now, std::move(group)));
}

Receiver::~Receiver() {
  (void)Stop();
  // The server's threads call into this receiver: they must all be gone.
  std::shared_ptr<serving> s;
  {
    syncx::Lock l(mu_);
    s = last_;
  }
  if (!s) return;
  syncx::Lock l(s->mu);
  while (!s->done) s->cv.Wait(l);
}

void Receiver::Route(const std::string& username, std::string secret, WakeFunc on_wake) {
  syncx::Lock l(mu_);
  routes_["/wake/" + username] = route{std::move(secret), std::move(on_wake)};
}

void Receiver::Unroute(const std::string& username) {
  syncx::Lock l(mu_);
  routes_.erase("/wake/" + username);
}

std::size_t Receiver::Size() const {
  syncx::Lock l(mu_);
  return routes_.size();
}

std::optional<clock::Time> Receiver::LastWakeAt() const {
  syncx::Lock l(mu_);
  if (lastWake_.IsZero()) return std::nullopt;
  return lastWake_;
}

int Receiver::admit(const Call& call, route* found) {
  const std::string path = Pathname(call.target);
  {
    syncx::Lock l(mu_);
    auto it = routes_.find(path);
    if (it == routes_.end()) return 404;
    if (found) *found = it->second;
  }
  if (call.method != "POST") return 405;
  return 0;
}

int Receiver::finish(const Call& call, const route& r, const std::string& path) {
  std::string body;
  switch (call.body ? call.body(body) : BodyRead::Ok) {
    case BodyRead::Ok:
      break;
    case BodyRead::TooLarge:
      return 413;
    case BodyRead::Failed:
      return 400;
  }
  const std::int64_t now = now_->Now().Unix();
  if (!VerifySignature(body, call.header(kTimestampHeader), call.header(kSignatureHeader), r.secret, now)) {
    if (log_) log_("wake rejected on " + path + ": signature or timestamp did not verify");
    return 401;
  }
  {
    syncx::Lock l(mu_);
    lastWake_ = now_->Now();
  }
  dispatch(path, r.onWake);
  return 204;
}

int Receiver::handle(const Call& call) {
  route r;
  if (int status = admit(call, &r); status != 0) return status;
  return finish(call, r, Pathname(call.target));
}

void Receiver::dispatch(const std::string& path, WakeFunc on_wake) {
  if (!on_wake) return;
  LogFunc log = log_;
  Status started = group_->Go("wake " + path, [on_wake = std::move(on_wake), log](const ctx::Ctx&) -> Err {
    // A failing callback is this wake's problem only; it never ends the group.
    try {
      on_wake();
    } catch (...) {
      if (log) log("wake handler failed: " + fault_text());
    }
    return nullptr;
  });
  if (!started.ok() && log) log("wake handler failed: " + started.error().Text());
}

void Receiver::serve_conn(int fd, const ctx::Ctx& hard) {
  const auto accepted = ctx::Steady::now();
  const auto head_deadline = accepted + kHeaderTimeout;
  const auto body_deadline = accepted + std::chrono::duration_cast<ctx::Duration>(readTimeout_);
  ReadFn read = [&](char* buf, std::size_t n, bool body) -> Result<std::size_t> {
    for (;;) {
      ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fault::FromErrno(errno);
      ASSIGN_OR_RETURN(bool ready, ctx::WaitReadable(hard, fd, body ? body_deadline : head_deadline));
      if (!ready) return fault::FromErrno(ETIMEDOUT);
    }
  };
  WriteFn write = [&](std::string_view bytes) -> Status {
    const auto deadline = ctx::Steady::now() + kWriteTimeout;
    while (!bytes.empty()) {
      ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fault::FromErrno(errno);
      ASSIGN_OR_RETURN(bool ready, ctx::WaitWritable(hard, fd, deadline));
      if (!ready) return fault::FromErrno(ETIMEDOUT);
    }
    return {};
  };

  const int status = serveRequest(*this, read, write);
  // A call cut off by the shutdown gets no answer, only the close.
  if (status != 0 && !hard->Done() && write(answerFor(status)).ok()) {
    // Unread request bytes would turn the close into a reset that can destroy the answer before
    // the caller reads it: say we are done, then drop what is still coming for a moment.
    ::shutdown(fd, SHUT_WR);
    const auto linger_end = ctx::Steady::now() + kLinger;
    char sink[16384];
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      auto ready = ctx::WaitReadable(hard, fd, linger_end);
      if (!ready.ok() || !*ready) break;
      ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (got <= 0) break;
      dropped += static_cast<std::size_t>(got);
    }
  }
  ::close(fd);
}

Err Receiver::serve(const std::shared_ptr<serving>& s) {
  Err failed;
  std::size_t over = 0;     // connections closed for the limit, not yet logged
  clock::Time over_logged;  // when the last such line was written
  auto log_over = [&] {
    if (over > 0 && log_) {
      log_(fmt::format("wake receiver: closed {} {} at once \u2014 {} calls were open already", over,
                       over == 1 ? "connection" : "connections", kMaxConnections));
    }
    over = 0;
    over_logged = now_->Now();
  };
  for (;;) {
    auto ready = ctx::WaitReadable(s->ctx, s->fd);
    if (!ready.ok()) {
      if (!s->ctx->Done()) failed = fault::Wrap(ready.error(), "wake receiver");
      break;  // stopped, or the listener failed
    }
    int fd = ::accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: let calls in progress finish before trying again.
        if (s->ctx->WaitFor(std::chrono::milliseconds(50))) break;
      }
      continue;  // the caller gave up (ECONNABORTED), an interrupt, or a retry after the pause
    }
    syncx::Lock l(s->mu);
    // Joins connections that finished, so a long run's many calls do not pile up.
    for (auto it = s->conns.begin(); it != s->conns.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = s->conns.erase(it);
      } else {
        ++it;
      }
    }
    if (s->conns.size() >= kMaxConnections) {
      ++over;
      const bool due = over_logged.IsZero() || now_->Now().Sub(over_logged) >= kOverLimitLog;
      ::close(fd);
      l.Unlock();
      if (due) log_over();
      continue;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
      s->conns.push_back({std::thread([this, fd, hard = s->hard, finished] {
                            serve_conn(fd, hard);
                            finished->store(true);
                          }),
                          finished});
    } catch (const std::system_error&) {
      ::close(fd);  // no thread to serve it: the caller sees the close and may call again
    }
  }
  ::close(s->fd);
  if (over > 0) log_over();
  std::vector<serving::conn> conns;
  {
    syncx::Lock l(s->mu);
    conns.swap(s->conns);
  }
  for (auto& c : conns) c.thread.join();
  syncx::Lock l(s->mu);
  s->done = true;
  s->cv.NotifyAll();
  return failed;
}

Result<int> Receiver::Start() {
  const std::string address = fmt::format("{}:{}", bind_, port_);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_);
  if (int rc = ::getaddrinfo(bind_.empty() ? nullptr : bind_.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return fault::Plain(fmt::format("listen tcp {}: {}", address, ::gai_strerror(rc)));
  }
  int fd = -1;
  int code = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      code = errno;
      continue;
    }
    // SO_REUSEADDR only, never SO_REUSEPORT: a second receiver on the port must fail, not share it.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    code = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return listenError(code, address);

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int bound = port_;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

  auto s = std::make_shared<serving>();
  s->fd = fd;
  std::tie(s->hard, s->kill) = ctx::WithCancel(group_->Context());
  std::tie(s->ctx, s->stop) = ctx::WithCancel(s->hard);
  {
    syncx::Lock l(mu_);
    server_ = s;
    last_ = s;
  }
  if (Status started = group_->Go("wake receiver", [this, s](const ctx::Ctx&) { return serve(s); });
      !started.ok()) {
    {
      syncx::Lock l(mu_);
      server_.reset();
    }
    ::close(fd);
    s->fd = -1;
    return started.error();
  }
  if (log_) log_(fmt::format("wake receiver listening on {}:{}", bind_, bound));
  return bound;
}

Status Receiver::Stop() {
  std::shared_ptr<serving> s;
  {
    syncx::Lock l(mu_);
    s = std::move(server_);
  }
  if (!s) return {};
  s->stop();
  const auto deadline = ctx::Steady::now() + kShutdownGrace;
  syncx::Lock l(s->mu);
  while (!s->done) {
    if (!s->cv.WaitUntil(l, deadline) && !s->done) {
      // Calls still in progress after the grace are cut off.
      s->kill();
      while (!s->done) s->cv.Wait(l);
      return fault::Wrap(ctx::DeadlineExceeded(), "wake receiver shutdown");
    }
  }
  return {};
}

}  // namespace brannox::wake
