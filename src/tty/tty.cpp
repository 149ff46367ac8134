#include "tty/tty.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "ctx/wait.h"

namespace brannox::tty {

namespace {

constexpr std::size_t kReadSize = 4096;

// A line is ready to read. Only a terminal qualifies, so a pipe or file fails here at once.
Result<bool> line_ready(const ctx::Ctx& c, int fd) {
  struct termios t;
  if (::tcgetattr(fd, &t) != 0) return fault::FromErrno(errno);
  return ctx::WaitReadable(c, fd);
}

}  // namespace

bool IsTerminal(int fd) {
  struct termios t;
  return fd >= 0 && ::tcgetattr(fd, &t) == 0;
}

Result<Mode> MakeRaw(int fd) {
  Mode old;
  if (::tcgetattr(fd, &old.mode) != 0) return fault::FromErrno(errno);
  struct termios raw = old.mode;
  raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  while (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    if (errno != EINTR) return fault::FromErrno(errno);
  }
  return old;
}

Err Restore(int fd, const Mode& m) {
  while (::tcsetattr(fd, TCSANOW, &m.mode) != 0) {
    if (errno != EINTR) return fault::FromErrno(errno);
  }
  return nullptr;
}

std::pair<int, int> Size(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {0, 0};
  return {ws.ws_col, ws.ws_row};
}

Result<std::string> ReadLine(const ctx::Ctx& c, int fd) {
  std::string text;
  char buf[kReadSize];
  bool full = false;
  for (;;) {
    if (c->Done()) return c->Error();
    // After a full buffer more input is already waiting.
    if (!full) {
      RETURN_IF_ERROR(line_ready(c, fd));
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      full = false;
      continue;
    }
    int read_errno = n < 0 ? errno : 0;
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    if (auto lf = text.find('\n'); lf != std::string::npos) {
      text.resize(lf);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      return text;
    }
    if (n == 0) {
      if (!text.empty()) return text;
      return fault::EndOfInput();
    }
    if (n < 0) return fault::FromErrno(read_errno);
    full = static_cast<std::size_t>(n) == sizeof buf;
  }
}

Watcher::~Watcher() {
  (void)Stop();
}

Err Watcher::Stop() {
  if (!group_) return nullptr;
  group_->Stop();
  Err err = group_->Wait();
  group_.reset();
  return err;
}

Watcher Watch(int fd, std::function<bool(unsigned char)> accept) {
  Watcher w;
  // The watch has a context of its own: only Stop or a match ends it, not the caller's context.
  auto [group, unused] = run::Group::New(ctx::Background());
  auto [hit, close_hit] = ctx::WithCancel(ctx::Background());
  w.group_ = group;
  w.hit_ = hit;
  // Without a thread the watch simply never sees a hit, like a failing terminal.
  (void)group->Go("tty keys",
                  [fd, accept = std::move(accept), close_hit = close_hit](const ctx::Ctx& c) -> Err {
                    // A failing terminal ends the watch silently; the caller then simply never sees a hit.
                    while (!c->Done()) {
                      // Only the end of the watch or a failing terminal ends this wait: it has no deadline.
                      if (!ctx::WaitReadable(c, fd).ok()) return nullptr;
                      // One byte at a time, so that whatever follows the key stays for the next reader.
                      unsigned char b = 0;
                      ssize_t n = ::read(fd, &b, 1);
                      if (n < 0 && errno == EINTR) continue;
                      if (n != 1) return nullptr;
                      if (accept(b)) {
                        close_hit();
                        return nullptr;
                      }
                    }
                    return nullptr;
                  });
  return w;
}

}  // namespace brannox::tty
