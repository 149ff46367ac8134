// The text of answers that memory cannot hold while they are read: it waits on disk, so the
// platform is read at its own pace while the tool reads slowly.

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "ctx/wait.h"
#include "mcpclient/internal.h"

namespace brannox::mcpclient {

Result<fsx::File> spillFile(const std::string& folder) {
  RETURN_IF_ERROR(fsx::MkdirAll(folder, 0700));
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fsx::File(fd, folder);
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fault::PathErr("open", folder, errno);
  // A file system without unnamed files: a name no one can guess, gone as soon as it is open.
  for (int tries = 0; tries < 16; ++tries) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != sizeof random) return fault::PathErr("open", folder, errno);
    std::string path = folder + "/.answer-";
    for (unsigned char b : random) path += fmt::format("{:02x}", b);
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::unlink(path.c_str());
      return fsx::File(fd, folder);
    }
    if (errno != EEXIST) return fault::PathErr("open", path, errno);
  }
  return fault::PathErr("open", folder, EEXIST);
}

spooledText::~spooledText() {
  if (disk_) room_.SpillFreed(disk_);
}

bool spooledText::add(const ctx::Ctx& c, std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return true;
  bool disk;
  // Once some of the text is on disk the rest follows it there, unless the disk is full.
  if (disk_ == 0 && room_.TextNow(n)) {
    disk = false;
  } else if (room_.Spill(n)) {
    disk = true;
  } else if (room_.Text(c, n)) {
    disk = false;
  } else {
    return false;
  }
  if (disk) {
    if (!to_disk(bytes)) return false;
  } else {
    memory_.append(bytes);
  }
  if (segments_.empty() || segments_.back().disk != disk) segments_.push_back({disk, 0});
  segments_.back().n += n;
  return true;
}

bool spooledText::to_disk(std::string_view bytes) {
  if (file_.Fd() < 0) {
    auto f = spillFile(room_.SpillFolder());
    if (!f.ok()) {
      room_.SpillFreed(bytes.size());
      disk_failure_ = f.error();
      return false;
    }
    file_ = std::move(*f);
  }
  if (Status st = fsx::WriteAll(file_.Fd(), bytes, file_.Path()); !st.ok()) {
    room_.SpillFreed(bytes.size());
    disk_failure_ = st.error();
    return false;
  }
  disk_ += bytes.size();
  return true;
}

bool spooledText::whole(const ctx::Ctx& c, std::string& out) {
  if (disk_ == 0) {
    out = std::move(memory_);
    return true;
  }
  if (!room_.Text(c, disk_)) return false;
  std::string text;
  text.reserve(memory_.size() + disk_);
  std::size_t in_memory = 0;
  off_t on_disk = 0;
  for (const segment& s : segments_) {
    if (!s.disk) {
      text.append(memory_, in_memory, s.n);
      in_memory += s.n;
      continue;
    }
    std::size_t at = text.size();
    text.resize(at + s.n);
    while (at < text.size()) {
      ssize_t got = ::pread(file_.Fd(), text.data() + at, text.size() - at, on_disk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        disk_failure_ = fault::PathErr("read", file_.Path(), got < 0 ? errno : EIO);
        room_.TextFreed(disk_);
        return false;
      }
      at += static_cast<std::size_t>(got);
      on_disk += got;
    }
  }
  std::string().swap(memory_);
  file_ = fsx::File();
  room_.SpillFreed(disk_);
  disk_ = 0;
  out = std::move(text);
  return true;
}

namespace {

// What one read of a stream takes, and the most one piece of it holds: in memory, or taken
// back from disk. The task holds one piece at a time while it decodes, as it held one read.
constexpr std::size_t kPiece = 16384;

}  // namespace

streamAhead::streamAhead(syncx::Threads& threads, netx::Response& r, AnswerRoom* room, ctx::Ctx reading,
                         ctx::CancelFunc stop)
    : r_(r), room_(room), reading_ctx_(std::move(reading)), stop_(std::move(stop)) {
  // Without a room nothing bounds what would be read ahead: the taker reads, one piece at a time.
  if (!room_) return;
  syncx::Lock lk(mu_);
  own_thread_ = reading_ = true;
  lk.Unlock();
  try {
    threads.Start("stream reader", [this] {
      while (pump()) {
      }
      syncx::Lock done(mu_);
      reading_ = false;
      cv_.NotifyAll();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the taker reads.
    lk.Relock();
    own_thread_ = reading_ = false;
  }
}

streamAhead::~streamAhead() {
  stop();
  syncx::Lock lk(mu_);
  std::size_t memory = 0;
  for (const piece& p : pieces_) memory += p.bytes.size();
  pieces_.clear();
  if (room_ && memory) room_->TextFreed(memory);
  if (room_ && disk_) room_->SpillFreed(disk_);
  disk_ = 0;
}

void streamAhead::stop() {
  syncx::Lock lk(mu_);
  stopping_ = true;
  cv_.NotifyAll();
  lk.Unlock();
  if (stop_) stop_();
  lk.Relock();
  while (reading_) cv_.Wait(lk);
}

Err streamAhead::failure() const {
  syncx::Lock lk(mu_);
  return gave_up_ != end::more ? gave_up_failure_ : failure_;
}

streamAhead::end streamAhead::gave_up(end why, Err failure) {
  gave_up_ = why;
  gave_up_failure_ = std::move(failure);
  return why;
}

bool streamAhead::over(end why, Err failure) {
  if (ended_ == end::more) {
    ended_ = why;
    failure_ = std::move(failure);
  }
  cv_.NotifyAll();
  return false;
}

bool streamAhead::pump() {
  char buf[kPiece];
  auto n = r_.Read(buf, sizeof buf);
  syncx::Lock lk(mu_);
  if (stopping_) return over(end::failed, fault::Plain("the stream was stopped"));
  if (!n.ok()) return over(end::failed, n.error());
  if (*n == 0) return over(end::body);
  total_ += static_cast<std::int64_t>(*n);
  if (total_ > kAnswerLimit) return over(end::too_large);
  lk.Unlock();
  return add(std::string_view(buf, *n));
}

bool streamAhead::add(std::string_view bytes) {
  const std::size_t n = bytes.size();
  syncx::Lock lk(mu_);
  bool disk = false;
  if (disk_ == 0 && (!room_ || room_->TextNow(n))) {
    // Memory has room at once, and nothing waits on disk before it.
  } else if (room_->Spill(n)) {
    disk = true;
  } else {
    // Past the disk's bound: once the task has taken everything read ahead and waits for more,
    // reading waits for room, as the task itself would have; so the room that the task needs
    // for what it took is never held by what was read after it.
    if (own_thread_ && !ctx::WaitUntil(reading_ctx_, lk, cv_, [&]() REQUIRES(mu_) {
          return (pieces_.empty() && taking_) || stopping_;
        }))
      return over(end::no_room);
    if (stopping_) return over(end::no_room);
    lk.Unlock();
    const bool room = room_->Text(reading_ctx_, n);
    lk.Relock();
    if (!room) return over(end::no_room);
    if (stopping_) {
      lk.Unlock();
      room_->TextFreed(n);
      return false;
    }
  }
  if (disk) {
    if (Err failed = to_disk(bytes)) {
      lk.Unlock();
      room_->SpillFreed(n);
      lk.Relock();
      return over(end::disk, std::move(failed));
    }
  }
  if (!pieces_.empty() && pieces_.back().disk == disk &&
      (disk || pieces_.back().bytes.size() + n <= kPiece)) {
    piece& last = pieces_.back();
    if (disk) {
      last.n += n;
    } else {
      last.bytes.append(bytes);
    }
  } else {
    piece p{disk, {}, disk ? n : 0};
    if (!disk) {
      // Set aside once, so what memory holds is what the room counts, not twice that as it grows.
      p.bytes.reserve(std::max(n, kPiece));
      p.bytes.assign(bytes);
    }
    pieces_.push_back(std::move(p));
  }
  if (disk) disk_ += n;
  cv_.NotifyAll();
  return !stopping_;
}

Err streamAhead::to_disk(std::string_view bytes) {
  if (file_.Fd() < 0) {
    auto f = spillFile(room_->SpillFolder());
    if (!f.ok()) return f.error();
    file_ = std::move(*f);
  }
  if (Status st = fsx::WriteAll(file_.Fd(), bytes, file_.Path()); !st.ok()) return st.error();
  return nullptr;
}

streamAhead::end streamAhead::next(const ctx::Ctx& c, std::string& out) {
  syncx::Lock lk(mu_);
  if (gave_up_ != end::more) return gave_up_;
  while (pieces_.empty()) {
    if (ended_ != end::more) return ended_;
    if (!own_thread_) {
      lk.Unlock();
      pump();
      lk.Relock();
      continue;
    }
    taking_ = true;
    cv_.NotifyAll();
    const bool came =
        ctx::WaitUntil(c, lk, cv_, [&]() REQUIRES(mu_) { return !pieces_.empty() || ended_ != end::more; });
    taking_ = false;
    if (!came && ended_ == end::more) return gave_up(end::failed, c->Error());
  }
  piece& first = pieces_.front();
  if (!first.disk) {
    out = std::move(first.bytes);
    pieces_.pop_front();
    cv_.NotifyAll();
    return end::more;
  }
  // What waited on disk is memory again once the room has it.
  const std::size_t n = std::min(first.n, kPiece);
  lk.Unlock();
  const bool room = room_->Text(c, n);
  lk.Relock();
  if (!room) return gave_up(end::no_room);
  out.resize(n);
  for (std::size_t at = 0; at < n;) {
    const ssize_t got = ::pread(file_.Fd(), out.data() + at, n - at, read_at_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      gave_up(end::disk, fault::PathErr("read", file_.Path(), got < 0 ? errno : EIO));
      lk.Unlock();
      room_->TextFreed(n);
      return end::disk;
    }
    at += static_cast<std::size_t>(got);
    read_at_ += got;
  }
  if ((pieces_.front().n -= n) == 0) pieces_.pop_front();
  disk_ -= n;
  if (disk_ == 0) {
    // Everything on disk was taken: the file starts again, so it never holds more than waits.
    read_at_ = 0;
    if (::ftruncate(file_.Fd(), 0) != 0 || ::lseek(file_.Fd(), 0, SEEK_SET) != 0) file_ = fsx::File();
  }
  cv_.NotifyAll();
  lk.Unlock();
  room_->SpillFreed(n);
  return end::more;
}

}  // namespace brannox::mcpclient
