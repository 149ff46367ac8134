/*
 * Carries out file operations on names below a folder held open as a descriptor, so renaming or
 * relinking the folder's own path later does not redirect them. Each name is first checked as
 * text; opens then go through openat2, or through a walk one step at a time where the kernel lacks
 * it. The methods here use the stored path only to word errors and to label what they open, while
 * the descriptor decides where they act. A Root owns its descriptor, and a move hands it over.
 */
#include "fsx/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "pathx/pathx.h"
#include "strx/strx.h"

namespace brannox::fsx {

namespace {

// One switch for the whole process, affecting every Root; atomic because opens on other threads
// may read it while it changes.
std::atomic<bool> stepwise_only{false};

Err escapes(std::string_view op, const std::string& path) {
  return Err(std::make_shared<fault::PathError>(std::string(op), path,
                                                fault::Plain("path escapes from its folder")));
}

// The steps of rel; false for an absolute name or a ".." step, which could leave the folder.
bool steps_of(std::string_view rel, std::vector<std::string_view>& out) {
  // An empty name is refused, but "." passes with no steps, so callers must handle an empty list.
  // "a//b/./c" gives a, b, c. The views point into rel, which has to outlive them.
  if (rel.empty() || rel.front() == '/') return false;
  for (std::string_view s : strx::Split(rel, '/')) {
    if (s.empty() || s == ".") continue;
    if (s == "..") return false;
    out.push_back(s);
  }
  return true;
}

// One name of the folder itself: no "/" and no "..".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// close may overwrite errno, and callers still have to report the errno of the open that failed.
int close_keep_errno(int fd) {
  const int e = errno;
  ::close(fd);
  errno = e;
  return -1;
}

// Opens steps below dirfd one at a time, refusing any link on the way; -1 with errno on failure.
int open_stepwise(int dirfd, const std::vector<std::string_view>& steps, int flags, mode_t mode) {
  int cur = dirfd;
  // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    const std::string name(steps[i]);
    int next = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // dirfd belongs to the caller and stays open; folders opened on the way are closed once the
    // next open has been tried, which also covers the failure return below.
    if (cur != dirfd) close_keep_errno(cur);
    if (next < 0) return -1;
    cur = next;
  }
  const std::string last = steps.empty() ? std::string(".") : std::string(steps.back());
  int fd = ::openat(cur, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (cur != dirfd) close_keep_errno(cur);
  return fd;
}

// rel (already checked by steps_of) opened below dirfd: openat2 keeps the whole walk beneath the
// folder; kernels before 5.6 get the step-by-step walk.
int open_beneath(int dirfd, std::string_view rel, const std::vector<std::string_view>& steps, int flags,
                 mode_t mode) {
  if (!stepwise_only.load()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // openat2 fails with EINVAL on a mode given without a creating flag, where openat would ignore
    // it.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // BENEATH makes the kernel fail with EXDEV when the walk would leave the folder. O_NOFOLLOW
    // covers only the last name, so a link in the middle that stays inside is followed here, while
    // the step-by-step walk refuses it.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const std::string path = steps.empty() ? std::string(".") : std::string(rel);
    long fd = -1;
    // EAGAIN: a rename elsewhere raced a ".." step of a link inside; the kernel asks for a retry.
    for (int tries = 0; tries < 16; ++tries) {
      fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
      if (fd >= 0 || errno != EAGAIN) break;
    }
    // Only ENOSYS, meaning no such system call, leads to the other walk. Any other failure is the
    // answer, including EAGAIN after 16 tries.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  }
  return open_stepwise(dirfd, steps, flags, mode);
}

}  // namespace

void detail::ForceStepwiseOpens(bool on) {
  stepwise_only.store(on);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  // An inode number is unique only within its device, so both have to match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Root::~Root() {
  Close();
}

Root::Root(Root&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
  o.fd_ = -1;
}

Root& Root::operator=(Root&& o) noexcept {
  // Without this check a self-assignment would close the descriptor and then keep its number.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

void Root::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Root> Root::Open(const std::string& path) {
  // Links in path are followed here: confinement starts at the folder this open reaches.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fault::PathErr("open", path, errno);
  return Root(fd, path);
}

Status Root::MkdirAll(std::string_view rel, mode_t mode) const {
  std::vector<std::string_view> steps;
  const std::string shown = pathx::Join(path_, rel);
  if (!steps_of(rel, steps)) return escapes("mkdir", shown);
  int cur = fd_;
  std::string so_far = path_;
  for (std::string_view s : steps) {
    const std::string name(s);
    so_far = pathx::Join(so_far, name);
    // EEXIST says only that the name is taken, perhaps by another process just now; the open below
    // decides whether it is a folder. For "a/b" this makes "a", opens it, then makes "b" inside
    // it. Folders made before a failure stay.
    if (::mkdirat(cur, name.c_str(), mode) != 0 && errno != EEXIST) {
      const int e = errno;
      if (cur != fd_) ::close(cur);
      return fault::PathErr("mkdir", so_far, e);
    }
    int next = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    if (cur != fd_) ::close(cur);
    // A link or a file where a folder should be is never gone through.
    if (next < 0) return fault::PathErr("mkdir", so_far, e == ELOOP ? ENOTDIR : e);
    cur = next;
  }
  if (cur != fd_) ::close(cur);
  return {};
}

Result<Root> Root::OpenDir(std::string_view rel) const {
  std::vector<std::string_view> steps;
  const std::string shown = pathx::Join(path_, rel);
  if (!steps_of(rel, steps)) return escapes("open", shown);
  int fd = open_beneath(fd_, rel, steps, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) {
    // The kernel's EXDEV becomes the same error as a name refused as text, so callers see one kind
    // of escape.
    if (errno == EXDEV) return escapes("open", shown);
    return fault::PathErr("open", shown, errno);
  }
  return Root(fd, shown);
}

Result<File> Root::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  std::vector<std::string_view> steps;
  const std::string shown = pathx::Join(path_, rel);
  // No steps means the folder itself, which is not a file to open.
  if (!steps_of(rel, steps) || steps.empty()) return escapes("open", shown);
  int fd = open_beneath(fd_, rel, steps, flags, mode);
  if (fd < 0) {
    if (errno == EXDEV) return escapes("open", shown);
    return fault::PathErr("open", shown, errno);
  }
  return File(fd, shown);
}

Result<struct stat> Root::Stat(std::string_view name) const {
  const std::string shown = pathx::Join(path_, name);
  // "." is let through so that the folder itself can be examined; a link is described, not
  // followed.
  if (name != "." && !plain_name(name)) return escapes("lstat", shown);
  struct stat st;
  const std::string n(name);
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fault::PathErr("lstat", shown, errno);
  return st;
}

Status Root::Rename(std::string_view from, std::string_view to) const {
  const std::string old_path = pathx::Join(path_, from), new_path = pathx::Join(path_, to);
  // Both names must be direct entries of this folder, so a move into a subfolder is refused before
  // any system call.
  if (!plain_name(from) || !plain_name(to))
    return RenameError(old_path, new_path, fault::Plain("path escapes from its folder"));
  const std::string f(from), t(to);
  if (::renameat(fd_, f.c_str(), fd_, t.c_str()) != 0)
    return RenameError(old_path, new_path, fault::FromErrno(errno));
  return {};
}

Status Root::Remove(std::string_view name) const {
  const std::string shown = pathx::Join(path_, name);
  if (!plain_name(name)) return escapes("remove", shown);
  const std::string n(name);
  if (::unlinkat(fd_, n.c_str(), 0) == 0) return {};
  // Linux answers EISDIR when unlinkat meets a folder, so it is tried again as a folder. That
  // removes only an empty one; otherwise the errno of this second call is the one reported.
  if (errno == EISDIR && ::unlinkat(fd_, n.c_str(), AT_REMOVEDIR) == 0) return {};
  return fault::PathErr("remove", shown, errno);
}

Result<std::vector<std::string>> Root::Names() const {
  // A descriptor of its own: the listing moves its offset, and closedir closes it.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fault::PathErr("open", path_, errno);
  DIR* d = ::fdopendir(fd);
  // fdopendir takes over the descriptor only when it succeeds, so the failure path has to close
  // it.
  if (!d) {
    const int e = errno;
    ::close(fd);
    return fault::PathErr("open", path_, e);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart. It is
  // cleared before each call because storing a name may change it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  // A listing cut short by an error is dropped, so callers never take a partial one for the whole
  // folder.
  if (e != 0) return fault::PathErr("readdir", path_, e);
  return names;
}

Result<std::string> Root::OpenedPath() const {
  // Asks the kernel where the open folder is now, so the answer follows a rename that path_ would
  // miss.
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return fault::PathErr("readlink", link, errno);
  // readlink cuts a long result without an error, so a completely filled buffer may be incomplete
  // and is refused.
  if (static_cast<std::size_t>(n) >= buf.size()) return fault::PathErr("readlink", link, ENAMETOOLONG);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace brannox::fsx
