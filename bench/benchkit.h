#pragma once
// What the benchmarks that speak to local fakes share.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "netx/client.h"
#include "version/version.h"

namespace brannox::benchkit {

// A plain HTTP client; a benchmark that cannot make one has nothing to measure.
inline netx::Client Client() {
  auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
  if (!net.ok()) {
    std::fprintf(stderr, "netx: %s\n", net.error().Text().c_str());
    std::exit(1);
  }
  return *net;
}

// A listening socket on a free loopback port; a benchmark without one has nothing to measure.
inline int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  port = ntohs(a.sin_port);
  return fd;
}

// A connection to a loopback port; a benchmark that cannot make one has nothing to measure.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// An origin that takes connections (the kernel completes them) and never reads or answers.
struct SilentOrigin {
  int port = 0;
  int fd = ListenLoopback(port);
  ~SilentOrigin() { ::close(fd); }
  std::string Origin() const { return fmt::format("http://127.0.0.1:{}", port); }
};

}  // namespace brannox::benchkit
