// Reading the tool's lines and writing the answers.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bridge/internal.h"
#include "ctx/wait.h"

namespace brannox::bridge {

namespace {

class fd_input : public Reader {
 public:
  explicit fd_input(int fd) : fd_(fd) {}
  Result<std::size_t> Read(const ctx::Ctx& c, char* buf, std::size_t n) override {
    for (;;) {
      auto ready = ctx::WaitReadable(c, fd_);
      if (!ready.ok()) return ready.error();
      ssize_t got = ::read(fd_, buf, n);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) return fault::EndOfInput();
      if (errno == EINTR || errno == EAGAIN) continue;
      return fault::PathErr("read", "stdin", errno);
    }
  }

 private:
  int fd_;
};

// Room for a line of up to kMaxLine bytes, set aside once. The kernel gives it pages as they are
// written, and a fresh page is dearer than the copy into it: past its first 2 MiB the line asks
// for huge pages, so a 16 MiB line takes a few faults rather than thousands.
void reserve_long(std::string& line) {
  line.reserve(kMaxLine);
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(line.data());
  const std::uintptr_t from = (begin + 2 * kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (begin + line.capacity()) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

std::shared_ptr<Reader> FdInput(int fd) {
  return std::make_shared<fd_input>(fd);
}

const Err& errLineTooLong() {
  static const Err e = fault::Plain("line too long");
  return e;
}

Result<std::string> lineReader::next(const ctx::Ctx& c) {
  std::string line;
  bool too_long = false;
  for (;;) {
    if (pos_ == end_) {
      auto n = r_.Read(c, buf_.data(), buf_.size());
      if (!n.ok() || *n == 0) {
        if (too_long) return errLineTooLong();
        if (!line.empty()) return line;
        return n.ok() ? fault::EndOfInput() : n.error();
      }
      pos_ = 0;
      end_ = *n;
    }
    if (after_cr_) {
      after_cr_ = false;
      if (buf_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    const char* start = buf_.data() + pos_;
    const std::size_t avail = end_ - pos_;
    const void* lf = std::memchr(start, '\n', avail);
    const void* cr = std::memchr(start, '\r', lf ? static_cast<const char*>(lf) - start : avail);
    const char* stop = cr ? static_cast<const char*>(cr) : lf ? static_cast<const char*>(lf) : start + avail;
    const std::size_t take = static_cast<std::size_t>(stop - start);
    if (!too_long) {
      if (line.size() + take > kMaxLine) {
        // The line is lost either way: free it now rather than hold 16 MiB to the line's end.
        too_long = true;
        std::string().swap(line);
      } else {
        // A line longer than the buffer may be long: room for the longest is set aside at once,
        // so it is never copied while it grows (pages not written take no memory).
        if (line.size() + take > kReadBuffer && line.capacity() < kMaxLine) reserve_long(line);
        line.append(start, take);
      }
    }
    pos_ += take;
    if (take < avail) {
      if (buf_[pos_] == '\r') after_cr_ = true;
      ++pos_;
      if (too_long) return errLineTooLong();
      return line;
    }
  }
}

void frameWriter::write(const jsonx::Object& f) {
  auto text = jsonx::Encode(f, "");
  if (!text.ok()) return;
  writeLine(std::move(*text));
}

void frameWriter::writeLine(std::string line) {
  line.push_back('\n');
  // A terminal may read DEL and C1 from a relayed answer's text as controls: they go as escapes.
  std::string escaped;
  const std::string_view out = jsonx::LineForm(line, escaped);
  syncx::Lock lk(mu_);
  if (broken_) return;
  if (!writer_(out).ok()) {
    broken_ = true;
    cancel_();
  }
}

bool frameWriter::failed() const {
  syncx::Lock lk(mu_);
  return broken_;
}

}  // namespace brannox::bridge
