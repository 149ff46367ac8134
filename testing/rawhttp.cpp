/*
 * Performs one exchange at socket level, so the caller decides every byte sent. RawExchange
 * connects, alternates between sending and collecting early answer bytes, then reads until the
 * server closes, with one deadline for both phases. Chunked prepares a body for such a request,
 * and RawStatus takes the code from the text that comes back.
 */
#include "testing/rawhttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "ctx/wait.h"

namespace brannox::testkit {

Result<std::string> RawExchange(const std::string& host, int port, std::string_view request, RawOptions opt) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  // Numeric addresses only: "localhost" is refused, as no name lookup is done.
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
    return fault::Plain("not an IPv4 address: " + host);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fault::FromErrno(errno);
  // Closes the socket on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fault::FromErrno(errno);

  // Counted from after the connect, which it does not bound.
  const auto deadline = std::chrono::steady_clock::now() + opt.max;
  const ctx::Ctx bg = ctx::Background();
  std::string answer;
  char buf[8192];
  // Reads what is there without blocking, so a server answering early never stalls the write.
  auto drain = [&]() -> Status {
    // Success means nothing more to read for now; an error means the stream ended or failed. Bytes
    // already read stay in answer either way.
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
      return fault::Plain("the server closed the connection");
    }
  };
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the server closed; read its answer
    if (!drain().ok()) break;
    auto ready = ctx::WaitWritable(bg, fd, deadline);
    if (!ready.ok()) return ready.error();
    if (!*ready) return fault::Plain("timed out sending");
  }
  if (opt.close_write) ::shutdown(fd, SHUT_WR);
  for (;;) {
    auto ready = ctx::WaitReadable(bg, fd, deadline);
    if (!ready.ok()) return ready.error();
    if (!*ready) return fault::Plain("timed out reading: " + answer);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A reset after the answer arrived (the server dropped an unread body) still gives the answer.
    if (n < 0 && answer.empty()) return fault::FromErrno(errno);
    return answer;
  }
}

int RawStatus(std::string_view answer) {
  if (answer.substr(0, 5) != "HTTP/") return 0;
  std::size_t sp = answer.find(' ');
  // "HTTP/1.1 204 No Content" has its space at 8, so indexes 9 to 11 give 204. "HTTP/1.1 20" is
  // too short and gives 0.
  if (sp == std::string_view::npos || sp + 4 > answer.size()) return 0;
  int code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; i++) {
    char ch = answer[i];
    if (ch < '0' || ch > '9') return 0;
    code = code * 10 + (ch - '0');
  }
  return code;
}

std::string Chunked(std::string_view data, std::size_t chunk) {
  std::string out;
  // "abcdef" in chunks of 4 becomes sizes 4 and 2, then the closing 0. Sizes are hexadecimal, so
  // 16 bytes are announced as "10". chunk must be at least 1 for the loop to advance.
  for (std::size_t i = 0; i < data.size(); i += chunk) {
    std::string_view part = data.substr(i, chunk);
    out += fmt::format("{:x}\r\n", part.size());
    out.append(part);
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

}  // namespace brannox::testkit
