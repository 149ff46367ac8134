// Reading the tool's lines and writing the answers.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "bridge/internal.h"
#include "ctx/wait.h"

namespace brannox::bridge {

namespace {

// Short lines one thread writes in a row before the turn goes to another line's thread.
constexpr int kInARow = 64;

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

bool frameWriter::write(const jsonx::Object& f, const ctx::Ctx& c, Dropped dropped) {
  auto text = jsonx::Encode(f, "");
  if (!text.ok()) return false;
  return writeLine(std::move(*text), c, std::move(dropped));
}

frameWriter::~frameWriter() {
  syncx::Lock lk(mu_);
  for (turn* t : waiting_) {
    if (t->copy) delete t;
  }
}

bool frameWriter::writeLine(std::string line, const ctx::Ctx& c, Dropped dropped) {
  line.push_back('\n');
  // A terminal may read DEL and C1 from a relayed answer's text as controls: they go as escapes.
  std::string escaped;
  const std::string_view out = jsonx::LineForm(line, escaped);
  const bool is_short = out.size() <= kShortLine;
  // Room for a copy is asked before the lock, which is last in every order, and what is not
  // kept goes back after it: this guard is left after the lock.
  struct give_back {
    const Room& room;
    std::size_t n = 0;
    void now() {
      if (n && room.give) room.give(n);
      n = 0;
    }
    ~give_back() { now(); }
  } back{room_};
  const bool roomy = is_short && (!room_.take || room_.take(out.size()));
  if (roomy && room_.take) back.n = out.size();
  syncx::Lock lk(mu_);
  if (busy_ && roomy && !broken_ && copies_ + out.size() <= kQueuedCopies) {
    // Its thread goes on; the copy's room is held until it is written or dropped.
    auto* q = new turn;
    q->own.assign(out);
    q->text = q->own;
    q->dropped = std::move(dropped);
    q->is_short = true;
    q->copy = true;
    copies_ += out.size();
    waiting_.push_back(q);
    back.n = 0;
    return true;
  }
  if (back.n) {
    // No copy: the room goes back before the line waits.
    lk.Unlock();
    back.now();
    lk.Relock();
  }
  // Each line waits on its own: a turn wakes the one line it goes to, not every line waiting.
  turn t;
  t.text = out;
  t.call = c.get();
  t.dropped = std::move(dropped);
  t.is_short = is_short;
  if (busy_) {
    waiting_.push_back(&t);
    // The call's end stops the wait for a turn, not for a line another thread already writes.
    (void)ctx::WaitUntil(c, lk, t.cv, [&]() REQUIRES(mu_) { return t.go || t.done || broken_; });
    // A line another thread is writing is its text, which lives here: it is waited out.
    while (t.taken && !t.done) t.cv.Wait(lk);
    if (t.done) return t.ok;
    if (!t.go) {
      std::erase(waiting_, &t);
      return false;
    }
  }
  busy_ = true;
  // The line's own thread writes it, then the short lines chosen after it, a batch at a time: a
  // stream of small messages is not handed from thread to thread line by line. A long line
  // chosen next goes to its own thread; copies have none, so whoever writes writes them.
  bool broke = false;
  std::vector<turn*> batch{&t};
  // A copy written or dropped is gone, and its room goes back once the lock is left.
  auto forget = [&](turn* cur) REQUIRES(mu_) {
    copies_ -= cur->text.size();
    if (room_.take) back.n += cur->text.size();
    delete cur;
  };
  for (int in_a_row = 1;;) {
    std::vector<turn*> writing;
    for (turn* cur : batch) {
      // A call cancelled while it waited has nothing written; its thread may go at once (and
      // its turn is not touched again).
      if (broken_ || cur->cancelled()) {
        cur->done = true;
        if (cur->copy) {
          forget(cur);
        } else if (cur != &t) {
          cur->cv.NotifyOne();
        }
      } else {
        cur->taken = true;
        writing.push_back(cur);
      }
    }
    lk.Unlock();
    back.now();
    bool failed = false;
    for (turn* cur : writing) {
      if (failed) continue;
      cur->ok = writer_(cur->text).ok();
      failed = !cur->ok;
    }
    lk.Relock();
    if (failed && !broken_) broken_ = broke = true;
    for (turn* cur : writing) {
      if (cur->copy) {
        forget(cur);
        continue;
      }
      cur->done = true;
      if (cur != &t) cur->cv.NotifyOne();
    }
    batch.clear();
    turn* after = next();
    while (after && after->is_short && (in_a_row < kInARow || after->copy)) {
      batch.push_back(after);
      ++in_a_row;
      after = waiting_.empty() || !waiting_.front()->is_short ? nullptr : next();
    }
    if (after && batch.empty()) {
      after->go = true;
      after->cv.NotifyOne();
      break;
    }
    if (after) {
      // A line chosen next that is not in the batch waits for it; it keeps its place at the front.
      waiting_.push_front(after);
    }
    if (batch.empty()) {
      busy_ = false;
      break;
    }
  }
  lk.Unlock();
  back.now();
  // Outside the lock: stopping the group ends contexts whose waits take it.
  if (broke) cancel_();
  return t.ok;
}

frameWriter::turn* frameWriter::next() {
  if (waiting_.empty()) return nullptr;
  auto chosen = waiting_.begin();
  auto first_short =
      std::find_if(waiting_.begin(), waiting_.end(), [](const turn* t) { return t->is_short; });
  auto worn =
      std::find_if(waiting_.begin(), waiting_.end(), [](const turn* t) { return t->passed >= kPassOver; });
  if (worn != waiting_.end()) {
    chosen = worn;
  } else if (first_short != waiting_.end()) {
    chosen = first_short;
    for (auto it = waiting_.begin(); it != first_short; ++it) ++(*it)->passed;
  }
  turn* t = *chosen;
  waiting_.erase(chosen);
  return t;
}

bool frameWriter::failed() const {
  syncx::Lock lk(mu_);
  return broken_;
}

int frameWriter::waiting() const {
  syncx::Lock lk(mu_);
  return static_cast<int>(waiting_.size());
}

}  // namespace brannox::bridge
