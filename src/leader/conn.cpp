// Control connections on loopback and the line framing of the control protocol.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ctx/sockio.h"
#include "ctx/wait.h"
#include "leader/internal.h"

namespace brannox::leader {

conn::~conn() { ::close(fd_); }

void conn::shut() { ::shutdown(fd_, SHUT_RDWR); }

Result<std::size_t> conn::read(char* buf, std::size_t n, std::optional<ctx::TimePoint> deadline) {
  return ctx::RecvSome(ctx_, fd_, buf, n, deadline);
}

Status conn::writeLine(const jsonx::Object& o) {
  ASSIGN_OR_RETURN(std::string text, jsonx::Encode(o, ""));
  text.push_back('\n');
  return writeRaw(text);
}

Status conn::writeRaw(std::string_view text) {
  syncx::Lock l(writeMu_);
  Status sent = ctx::SendAll(ctx_, fd_, text, ctx::Steady::now() + kWriteWindow);
  // A line cut short would glue itself to the next one: the connection ends instead, and the
  // peer's reconnect catches up.
  if (!sent.ok()) shut();
  return sent;
}

void noDelay(int fd) {
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<connPtr> dialLoopback(const ctx::Ctx& c, const ctx::Ctx& conn_ctx, int port, clock::Duration limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fault::FromErrno(errno);
  auto out = std::make_shared<conn>(fd, conn_ctx);
  noDelay(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return out;
  if (errno != EINPROGRESS) return fault::FromErrno(errno);
  ASSIGN_OR_RETURN(bool ready, ctx::WaitWritable(c, fd, ctx::Steady::now() + limit));
  if (!ready) return fault::FromErrno(ETIMEDOUT);
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fault::FromErrno(errno);
  if (err != 0) return fault::FromErrno(err);
  return out;
}

Result<std::string> lineReader::next() {
  for (;;) {
    auto nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::size_t end = nl > pos_ && buf_[nl - 1] == '\r' ? nl - 1 : nl;
      if (end - pos_ > limit_) return fault::Plain("leader: control line too long");
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = nl + 1;
      if (pos_ > 65536) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      return line;
    }
    if (buf_.size() - pos_ > limit_ + 1) return fault::Plain("leader: control line too long");
    if (eof_) {
      if (pos_ == buf_.size()) return fault::EndOfInput();
      if (buf_.size() - pos_ > limit_) return fault::Plain("leader: control line too long");
      std::string line = buf_.substr(pos_);
      pos_ = buf_.size();
      return line;
    }
    char tmp[8192];
    ASSIGN_OR_RETURN(std::size_t n, src_(tmp, sizeof tmp));
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(tmp, n);
  }
}

}  // namespace brannox::leader
