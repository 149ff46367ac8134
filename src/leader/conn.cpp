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

// The object owns the descriptor. shut() leaves it open, so the number cannot be reused while
// another holder of the connPtr is still reading or sending on it.
conn::~conn() {
  ::close(fd_);
}

void conn::shut() {
  {
    syncx::Lock l(outMu_);
    // The flag and the emptied queue change under one lock, so enqueue and sendQueued answer EPIPE
    // rather than work on a queue that has been cleared.
    shut_ = true;
    out_.clear();
    queued_ = 0;
  }
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::size_t> conn::read(char* buf, std::size_t n, std::optional<ctx::TimePoint> deadline) {
  return ctx::RecvSome(ctx_, fd_, buf, n, deadline);
}

Status conn::writeLine(const jsonx::Object& o) {
  ASSIGN_OR_RETURN(std::string text, jsonx::Encode(o, ""));
  text.push_back('\n');
  return writeRaw(text);
}

Status conn::writeRaw(std::string_view text) {
  // A true rest means this caller holds the sender's role and has to stay in flush until the queue
  // is empty. False means the line went out, or another thread is sending and takes it along.
  ASSIGN_OR_RETURN(bool rest, send(std::make_shared<const std::string>(text)));
  return rest ? flush() : Status{};
}

// True leaves the caller in the sender's role with flush still to be called. False covers a
// failure as well as a line sent or handed to the current sender.
bool conn::offer(std::shared_ptr<const std::string> line) {
  auto rest = send(std::move(line));
  return rest.ok() && *rest;
}

Result<bool> conn::send(std::shared_ptr<const std::string> line) {
  ASSIGN_OR_RETURN(bool sender, enqueue(std::move(line)));
  if (!sender) return false;
  auto empty = sendQueued();
  if (!empty.ok()) {
    shut();
    return empty.error();
  }
  return !*empty;
}

Status conn::flush() {
  for (;;) {
    ctx::TimePoint due;
    {
      // Read anew each round, because sendQueued moves due_ whenever another line reaches the
      // front.
      syncx::Lock l(outMu_);
      due = due_;
    }
    auto ready = ctx::WaitWritable(ctx_, fd_, due);
    Status failed;
    if (!ready.ok()) {
      failed = ready.error();
    } else if (!*ready) {
      failed = fault::FromErrno(ETIMEDOUT);
    } else if (auto empty = sendQueued(); !empty.ok()) {
      failed = empty.error();
    } else if (*empty) {
      return {};
    } else {
      continue;
    }
    shut();
    return failed;
  }
}

Result<bool> conn::enqueue(std::shared_ptr<const std::string> line) {
  bool over = false;
  {
    syncx::Lock l(outMu_);
    if (shut_) return fault::FromErrno(EPIPE);
    // Only a line entering an empty queue starts its window here; one that waits behind others
    // gets its window in sendQueued.
    if (out_.empty()) due_ = ctx::Steady::now() + window_;
    queued_ += line->size();
    // Lines count in full until they are completely sent, so the front line weighs its whole size
    // even when half of it is gone.
    over = queued_ > kMaxQueued;
    if (!over) {
      out_.push_back(std::move(line));
      // One thread sends at a time. sending_ stays set across flush's waits until the queue runs
      // empty, which keeps the bytes of two lines from mixing.
      if (sending_) return false;
      sending_ = true;
      return true;
    }
  }
  // shut() takes outMu_ itself, so the block above must have released it.
  shut();
  return fault::Plain("leader: the peer takes no lines");
}

Result<bool> conn::sendQueued() {
  std::shared_ptr<const std::string> line;
  std::size_t from = 0;
  {
    syncx::Lock l(outMu_);
    if (shut_) return fault::FromErrno(EPIPE);
    if (out_.empty()) {
      sending_ = false;
      return true;
    }
    // This copy keeps the text alive during the unlocked ::send, even if shut() clears out_
    // meanwhile.
    line = out_.front();
    from = done_;
  }
  for (;;) {
    ssize_t w = ::send(fd_, line->data() + from, line->size() - from, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      return fault::FromErrno(errno);
    }
    syncx::Lock l(outMu_);
    // shut() may have emptied out_ during the ::send; pop_front below needs the line to be there
    // still.
    if (shut_) return fault::FromErrno(EPIPE);
    // If 60 of 100 bytes were taken, done_ becomes 60 and the next round sends the remaining 40
    // from that offset.
    done_ += static_cast<std::size_t>(w);
    if (done_ == line->size()) {
      out_.pop_front();
      queued_ -= line->size();
      done_ = 0;
      if (out_.empty()) {
        sending_ = false;
        return true;
      }
      // The next line's window starts with its turn.
      due_ = ctx::Steady::now() + window_;
      line = out_.front();
    }
    from = done_;
  }
}

void noDelay(int fd) {
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<connPtr> dialLoopback(const ctx::Ctx& c, const ctx::Ctx& conn_ctx, int port, clock::Duration limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fault::FromErrno(errno);
  // The conn owns fd from here on, so every early return below closes it. Its later waits run
  // under conn_ctx; only the dial waits under c.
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
  // A failed connect makes the socket writable too, so SO_ERROR decides whether the connection
  // stands.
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
      // The nl > pos_ test keeps an empty line from looking at the byte before its own start,
      // which at position 0 does not exist.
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
    // One byte beyond limit_ is tolerated while no LF has come, since it may be the CR that is
    // dropped later.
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
