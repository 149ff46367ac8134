#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "fsx/toolarge.h"
#include "pathx/pathx.h"
#include "syncx/mutex.h"
#include "wiring/internal.h"

namespace brannox::wiring {

namespace {

syncx::Mutex fault_mu;
WriteFault write_fault GUARDED_BY(fault_mu);

Err step(std::string_view name) {
  syncx::Lock l(fault_mu);
  return write_fault ? write_fault(name) : Err();
}

// Spread across processes only: the exclusive create settles any clash.
std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 gen(std::random_device{}());
  return fmt::format("{}.{:08x}{}", ::getpid(), gen(), counter.fetch_add(1));
}

// The mode a new file gets from open(..., 0664): the process umask, read without changing it.
mode_t new_file_mode() {
  mode_t mask = 022;
  if (auto status = fsx::ReadFile("/proc/self/status", fsx::kRecord); status.ok()) {
    std::size_t at = status->find("\nUmask:");
    if (at != std::string::npos)
      mask = static_cast<mode_t>(std::strtoul(status->c_str() + at + 8, nullptr, 8));
  }
  return 0664 & ~mask & 0777;
}

// The kernel would let us write the file in place, judged by its owner and mode alone: as root
// every file is writable, yet replacing someone else's file would hand it to us.
bool may_write(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & S_IWUSR);
}

// Writes bytes beside path and renames them over it, so a failure at any step leaves path as it
// was. The temporary is private until it holds the file's mode. With follow, a link at path is
// followed and the file it names is replaced; without, the rename replaces the link itself.
Status replace_file(const std::string& path, std::string_view bytes, bool follow) {
  std::string target = path;
  if (follow) {
    ASSIGN_OR_RETURN(target, fsx::FollowLinks(path));
  }
  std::string dir = pathx::Dir(target);
  struct stat st;
  bool exists = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (follow && exists && !may_write(st)) return fault::PathErr("open", target, EACCES);
  mode_t mode = exists ? (st.st_mode & 07777) : new_file_mode();

  std::string tmp;
  int fd = -1;
  if (Err e = step("open")) return e;
  for (int i = 0; i < 100; ++i) {
    tmp = pathx::Join(dir, "." + pathx::Base(target) + "." + temp_suffix() + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fault::PathErr("open", tmp, errno);

  Status out;
  if (Err e = step("write")) {
    out = e;
  } else {
    out = fsx::WriteAll(fd, bytes, tmp);
  }
  // The group too, where we may (a member of it, or root): its mode bits are meant for it. Before
  // the mode, since a change of group may clear mode bits.
  if (out.ok() && exists && st.st_gid != ::getegid() &&
      ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
    // Not one of our groups: the file goes to our own group, as any file we make.
  }
  if (out.ok() && ::fchmod(fd, mode) != 0) out = fault::PathErr("chmod", tmp, errno);
  if (out.ok()) {
    // The bytes reach the disk before the name does, so a crash cannot leave an empty file.
    if (Err e = step("sync")) {
      out = e;
    } else if (::fsync(fd) != 0) {
      out = fault::PathErr("sync", tmp, errno);
    }
  }
  int closed = ::close(fd);
  if (out.ok()) {
    if (Err e = step("close")) {
      out = e;
    } else if (closed != 0 && errno != EINTR) {
      out = fault::PathErr("close", tmp, errno);
    }
  }
  if (out.ok()) {
    if (Err e = step("rename")) {
      out = e;
    } else {
      out = fsx::Replace(tmp, target);
    }
  }
  if (!out.ok()) ::unlink(tmp.c_str());
  return out;
}

// WriteText's steps and messages; follow as for replace_file.
Status write_text(const std::string& path, std::string_view bytes, bool follow) {
  std::string dir = pathx::Dir(path);
  Err made = step("mkdir");
  if (!made) made = fsx::MkdirAll(dir, 0775).error();
  if (made) return fault::TextError(fmt::format("could not create {} ({})", dir, reason(made)), made);
  Status wrote = replace_file(path, bytes, follow);
  if (!wrote.ok()) {
    return fault::TextError(fmt::format("could not write {} ({})", path, reason(wrote.error())),
                            wrote.error());
  }
  return {};
}

bool absent(const Err& e) {
  return fault::Is(e, fault::FromErrno(ENOENT));
}

}  // namespace

void setWriteFault(WriteFault f) {
  syncx::Lock l(fault_mu);
  write_fault = std::move(f);
}

std::string reason(const Err& err) {
  if (dynamic_cast<const fault::PathError*>(err.get()) || dynamic_cast<const fsx::RenameError*>(err.get())) {
    return err.Unwrap().Text();
  }
  return err.Text();
}

std::string untouchedUnreadable(const std::string& path, const Err& err) {
  return fmt::format("{} could not be read ({}) — left untouched", path, reason(err));
}

Status WriteText(const std::string& path, std::string_view bytes) {
  return write_text(path, bytes, false);
}

std::string untouchedTooLarge(const std::string& path) {
  return fmt::format("{} would be {} — left untouched", path,
                     reason(fsx::TooLarge("write", path, fsx::kToolFile)));
}

Result<std::optional<std::string>> writeToolFile(const std::string& path, std::string_view old,
                                                 std::string_view bytes, Syntax syntax) {
  if (bytes.size() > fsx::kToolFile.Max) return std::optional<std::string>(untouchedTooLarge(path));
  if (Err refused = syntaxRefusal(path, old, bytes, syntax)) return refused;
  RETURN_IF_ERROR(write_text(path, bytes, true));
  return std::optional<std::string>();
}

std::optional<std::pair<std::size_t, std::size_t>> markerBlock(std::string_view text, std::string_view start,
                                                               std::string_view end) {
  std::size_t first = text.find(start);
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t e = text.find(end, first + start.size());
  if (e == std::string_view::npos) return std::nullopt;
  return std::pair{text.rfind(start, e - start.size()), e};
}

Merged mergeMarkersInto(std::string_view old, std::string_view body, std::string_view start,
                        std::string_view end) {
  std::string block = fmt::format("{}\n{}\n{}", start, body, end);
  auto bounds = markerBlock(old, start, end);
  if (!bounds) {
    std::string_view sep = old.empty() ? "" : old.back() == '\n' ? "\n" : "\n\n";
    return {fmt::format("{}{}{}\n", old, sep, block), "appended"};
  }
  auto [s, e] = *bounds;
  std::string out;
  out.reserve(old.size() + block.size());
  out.append(old.substr(0, s));
  out.append(block);
  out.append(old.substr(e + end.size()));
  std::string word = out == old ? "unchanged" : "updated";
  return {std::move(out), std::move(word)};
}

Result<std::string> mergeMarkers(const std::string& path, std::string_view body, std::string_view start,
                                 std::string_view end) {
  auto old = fsx::ReadFile(path, fsx::kToolFile);
  if (!old.ok()) {
    if (!absent(old.error())) return untouchedUnreadable(path, old.error());
    ASSIGN_OR_RETURN(auto untouched,
                     writeToolFile(path, "", fmt::format("{}\n{}\n{}\n", start, body, end), Syntax::Text));
    return untouched.value_or(path + " (created)");
  }
  Merged m = mergeMarkersInto(*old, body, start, end);
  if (m.Word != "unchanged") {
    ASSIGN_OR_RETURN(auto untouched, writeToolFile(path, *old, m.Content, Syntax::Text));
    if (untouched) return *untouched;
  }
  return fmt::format("{} ({})", path, m.Word);
}

Result<std::string> MergeMarkerBlock(const std::string& path, std::string_view body) {
  return mergeMarkers(path, body, kInstructionsStart, kInstructionsEnd);
}

}  // namespace brannox::wiring
