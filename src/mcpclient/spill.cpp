// The text of answers that memory cannot hold while they are read: it waits on disk, so the
// platform is read at its own pace while the tool reads slowly.

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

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

}  // namespace brannox::mcpclient
