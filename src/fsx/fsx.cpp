#include "fsx/fsx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <vector>

#include "fsx/toolarge.h"
#include "pathx/pathx.h"

namespace brannox::fsx {

namespace {

// The random part of temporary names needs no strength, only spread across processes.
std::uint32_t random_suffix() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), static_cast<unsigned>(::getpid())};
    return std::mt19937_64(seq);
  }());
  return static_cast<std::uint32_t>(gen());
}

// Creates the missing folders top down; the first failing step's error, none when the folder exists.
Status mkdir_all(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fault::PathErr("mkdir", path, ENOTDIR);
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) RETURN_IF_ERROR(mkdir_all(path.substr(0, j - 1), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fault::PathErr("mkdir", path, e);
  }
  return {};
}

std::string too_large(const Limit& limit) {
  std::string size = limit.Max % (1024 * 1024) == 0 ? std::to_string(limit.Max / (1024 * 1024)) + " MiB"
                     : limit.Max % 1024 == 0        ? std::to_string(limit.Max / 1024) + " KiB"
                                                    : std::to_string(limit.Max) + " bytes";
  return "over " + size + ", too large for " + std::string(limit.What);
}

}  // namespace

TooLargeError::TooLargeError(std::string op, std::string path, const Limit& limit)
    : fault::PathError(std::move(op), std::move(path), fault::Plain(too_large(limit))), Cap(limit) {}

Err TooLarge(std::string op, std::string path, const Limit& limit) {
  return Err(std::make_shared<TooLargeError>(std::move(op), std::move(path), limit));
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
  o.fd_ = -1;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Result<std::size_t> File::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fault::PathErr("read", path_, errno);
  }
}

Result<std::string> File::ReadAll(const Limit& limit) {
  std::string out;
  // One byte past the cap tells a file that fits exactly from one that is longer.
  const std::size_t want = limit.Max + 1;
  std::size_t chunk = 4096;
  for (;;) {
    std::size_t old = out.size();
    std::size_t n = std::min(chunk, want - old);
    out.resize(old + n);
    auto got = Read(out.data() + old, n);
    if (!got.ok()) return got.error();
    out.resize(old + *got);
    if (*got == 0) return out;
    if (out.size() > limit.Max) {
      return TooLarge("read", path_, limit);
    }
    chunk = std::min<std::size_t>(chunk * 2, 1024 * 1024);
  }
}

Status File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return fault::PathErr("close", path_, errno);
  return {};
}

namespace {

Status write_private(const std::string& path, std::string_view bytes, bool in_place_fallback) {
  std::string dir = pathx::Dir(path);
  RETURN_IF_ERROR(MkdirAll(dir, 0700));

  std::string prefix = "." + pathx::Base(path) + ".";
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100; ++i) {
    tmp = pathx::Join(dir, prefix + std::to_string(random_suffix()) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fault::PathErr("open", tmp, errno);

  Status st = WriteAll(fd, bytes, tmp);
  // fchmod on the open file rather than chmod by name: the umask must not loosen it, and the
  // name must not be swapped for something else in between.
  if (st.ok() && ::fchmod(fd, 0600) != 0) st = fault::PathErr("chmod", tmp, errno);
  if (::close(fd) != 0 && st.ok() && errno != EINTR) st = fault::PathErr("close", tmp, errno);
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  Status replaced = Replace(tmp, path);
  if (replaced.ok()) return {};
  ::unlink(tmp.c_str());
  if (!in_place_fallback) return replaced;
  return WriteInPlace(path, bytes);
}

}  // namespace

Status WritePrivate(const std::string& path, std::string_view bytes) {
  return write_private(path, bytes, true);
}

Status ReplacePrivate(const std::string& path, std::string_view bytes) {
  return write_private(path, bytes, false);
}

Status WriteInPlace(const std::string& path, std::string_view bytes) {
  auto link_error = [&] {
    return fault::Err(std::make_shared<fault::PathError>("write", path, fault::Plain("is a symbolic link")));
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return link_error();
  // O_NOFOLLOW closes the gap between the look above and the open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return link_error();
    return fault::PathErr("open", path, errno);
  }
  Status out = WriteAll(fd, bytes, path);
  if (out.ok() && ::fchmod(fd, 0600) != 0) out = fault::PathErr("chmod", path, errno);
  if (::close(fd) != 0 && out.ok() && errno != EINTR) out = fault::PathErr("close", path, errno);
  return out;
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fault::PathErr("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status MkdirAll(const std::string& path, mode_t mode) {
  Status made = mkdir_all(path, mode);
  if (made.ok()) return made;
  // Find the nearest existing ancestor to tell a plain file in the way from other failures.
  std::string cur = pathx::Dir(path);
  for (;;) {
    if (pathx::Dir(cur) == cur) return made;
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      cur = pathx::Dir(cur);
      continue;
    }
    // A link to a folder counts as a folder: the creation went through it.
    if (S_ISLNK(st.st_mode) && ::stat(cur.c_str(), &st) != 0) st.st_mode = 0;
    if (S_ISDIR(st.st_mode)) return made;
    return fault::PathErr("mkdir", path, ENOTDIR);
  }
}

Status Replace(const std::string& old_path, const std::string& new_path) {
  std::string dir = pathx::Dir(old_path);
  if (dir != pathx::Dir(new_path)) {
    if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
      return RenameError(old_path, new_path, fault::FromErrno(errno));
    }
    return {};
  }
  int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fault::PathErr("open", dir, errno);
  int r = ::renameat(dfd, pathx::Base(old_path).c_str(), dfd, pathx::Base(new_path).c_str());
  int e = errno;
  ::close(dfd);
  if (r != 0) return RenameError(old_path, new_path, fault::FromErrno(e));
  return {};
}

Result<std::string> FollowLinks(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      // A dangling link names the file that a write through it would create.
      if (errno == ENOENT) return at;
      return fault::PathErr("lstat", at, errno);
    }
    if (!S_ISLNK(st.st_mode)) return at;
    std::vector<char> buf(static_cast<std::size_t>(std::max<off_t>(st.st_size, 255)) + 1);
    ssize_t n = ::readlink(at.c_str(), buf.data(), buf.size());
    if (n < 0) return fault::PathErr("readlink", at, errno);
    // A link that grew between lstat and readlink: look again.
    if (static_cast<std::size_t>(n) == buf.size()) continue;
    std::string target(buf.data(), static_cast<std::size_t>(n));
    // Not cleaned: ".." after a linked folder is the kernel's to resolve.
    std::size_t slash = at.rfind('/');
    if (target.starts_with('/') || slash == std::string::npos) {
      at = target;
    } else {
      at = at.substr(0, slash + 1) + target;
    }
  }
  return fault::PathErr("open", path, ELOOP);
}

namespace {

Result<File> open_read(const std::string& path, bool follow) {
  auto folder_error = [&] { return fault::PathErr("read", path, EISDIR); };
  // Without O_NONBLOCK a FIFO's open waits for a writer that may never come.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  struct stat st;
  if (fd < 0) {
    int e = errno;
    if (!follow && e == ELOOP) {
      return fault::Err(std::make_shared<fault::PathError>("read", path, fault::Plain("is a symbolic link")));
    }
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return folder_error();
    return fault::PathErr("open", path, e);
  }
  File f(fd, path);
  if (::fstat(fd, &st) != 0) return fault::PathErr("stat", path, errno);
  // Linux opens folders for reading; callers expect a file.
  if (S_ISDIR(st.st_mode)) return folder_error();
  if (!S_ISREG(st.st_mode)) {
    return fault::Err(std::make_shared<fault::PathError>("read", path, fault::Plain("not a regular file")));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fault::PathErr("fcntl", path, errno);
  }
  return f;
}

}  // namespace

Result<File> OpenRead(const std::string& path) {
  return open_read(path, true);
}

Result<std::string> ReadFile(const std::string& path, const Limit& limit) {
  ASSIGN_OR_RETURN(File f, OpenRead(path));
  return f.ReadAll(limit);
}

Result<std::string> ReadOwnFile(const std::string& path, const Limit& limit) {
  ASSIGN_OR_RETURN(File f, open_read(path, false));
  return f.ReadAll(limit);
}

}  // namespace brannox::fsx
