#include "lockfile/lockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "jsonx/jsonx.h"
#include "pathx/pathx.h"

namespace brannox::lockfile {

namespace {

std::function<void(std::string_view)> step_hook;

void step(std::string_view name) {
  if (step_hook) step_hook(name);
}

constexpr clock::Duration kYoung = std::chrono::seconds(1);
constexpr auto kGuardPause = std::chrono::milliseconds(5);
// How long Acquire waits for a busy guard: one lives a second at most (a crashed holder's goes once
// it is over a second old), one dated up to a second ahead a second more.
constexpr auto kGuardWait = std::chrono::seconds(2);

// Temporary names need spread across processes, not strength.
std::uint64_t random64() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), static_cast<unsigned>(::getpid())};
    return std::mt19937_64(seq);
  }());
  return gen();
}

std::string base36(std::uint64_t v) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 36);
  return std::string(buf, res.ptr);
}

Status close_fd(int fd, const std::string& path) {
  if (::close(fd) != 0 && errno != EINTR) return fault::PathErr("close", path, errno);
  return {};
}

NowFunc or_system(NowFunc now) {
  if (now) return now;
  return [] { return clock::System().Now(); };
}

struct Temp {
  int fd = -1;
  std::string path;
};

Result<Temp> create_temporary(const std::string& folder, const std::string& prefix, mode_t mode) {
  for (int i = 0; i < 10; ++i) {
    std::string name = pathx::Join(folder, prefix + "." + base36(random64()) + ".tmp");
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return Temp{fd, name};
    if (errno != EEXIST) return fault::PathErr("open", name, errno);
  }
  return fault::Plain("lockfile: no free temporary name");
}

// The fallback where temporaries or hard links are unavailable: for a moment the file exists
// without its record, which Acquire reads as a young record naming no holder.
Result<bool> create_then_write(const std::string& path, std::string_view record, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fault::PathErr("open", path, errno);
  }
  Status wrote = fsx::WriteAll(fd, record, path);
  Status closed = close_fd(fd, path);
  if (!wrote.ok()) return wrote.error();
  if (!closed.ok()) return closed.error();
  return true;
}

// A complete temporary hard-linked to path: the link fails when path exists, so the record is
// seen whole or not at all.
Result<bool> publish_exclusive(const std::string& path, std::string_view record, mode_t mode) {
  auto tmp = create_temporary(pathx::Dir(path), "." + pathx::Base(path), mode);
  if (!tmp.ok()) return create_then_write(path, record, mode);
  Status wrote = fsx::WriteAll(tmp->fd, record, tmp->path);
  Status closed = close_fd(tmp->fd, tmp->path);
  Result<bool> out = false;
  if (!wrote.ok() || !closed.ok()) {
    out = create_then_write(path, record, mode);
  } else if (::link(tmp->path.c_str(), path.c_str()) == 0) {
    out = true;
  } else if (errno != EEXIST) {
    out = create_then_write(path, record, mode);
  }
  ::unlink(tmp->path.c_str());
  return out;
}

clock::Time mtime_of(const struct stat& st) {
  return clock::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Removes what stands at path, a folder included (an empty one: nobody's data is deleted).
int remove_entry(const std::string& path, const struct stat& st) {
  return S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
}

// A guard this process holds. Its file stays open with an flock on it until the guard is let go:
// the kernel drops that lock when the holder ends, however it ends, so the guard of a holder that
// still runs is never taken for a crashed one's, however long its step lasts.
class held_guard {
 public:
  held_guard() = default;
  held_guard(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  held_guard(held_guard&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  held_guard& operator=(held_guard&&) = delete;
  ~held_guard() { release(); }

  explicit operator bool() const { return fd_ >= 0; }
  // Removes the guard while its lock is still held, so nobody takes a new one for this one.
  void release() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Publishes the guard as publish_exclusive does a lock, its file locked before anyone can see it
// (the temporary is locked, then linked). The direct create of the fallback is locked a moment
// after it appears, well within the second that a guard is young. -1: another guard is there.
Result<int> publish_guard(const std::string& guard, mode_t mode) {
  const std::string pid = std::to_string(::getpid());
  if (auto tmp = create_temporary(pathx::Dir(guard), "." + pathx::Base(guard), mode); tmp.ok()) {
    (void)::flock(tmp->fd, LOCK_EX | LOCK_NB);  // nobody else has this file open
    const bool wrote = fsx::WriteAll(tmp->fd, pid, tmp->path).ok();
    const int linked = wrote ? ::link(tmp->path.c_str(), guard.c_str()) : -1;
    const int link_errno = errno;
    ::unlink(tmp->path.c_str());
    if (linked == 0) return tmp->fd;
    ::close(tmp->fd);
    if (wrote && link_errno == EEXIST) return -1;
  }
  int fd = ::open(guard.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return -1;
    return fault::PathErr("open", guard, errno);
  }
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  if (Status wrote = fsx::WriteAll(fd, pid, guard); !wrote.ok()) {
    ::unlink(guard.c_str());
    ::close(fd);
    return wrote.error();
  }
  return fd;
}

bool young(clock::Time mtime, const NowFunc& now) {
  auto age = now().Sub(mtime);
  return !(age > kYoung || age < -kYoung);
}

// Removes a guard left by a process that ended inside its step: one over a second old (or dated
// over a second ahead, after the clock stepped back) whose file nobody holds locked. It goes only
// while its path still names the file judged, whose lock is held meanwhile, so of several
// processes that judge one crashed guard at once none removes the guard another made since.
// Never delete a guard by its path alone: between the look and the delete another process may
// have put its own guard there, and both would then be inside.
// True when it went or was gone; false while it is young or its holder runs.
Result<bool> clear_crashed(const std::string& guard, const NowFunc& now) {
  auto stuck = [&guard](int code) {
    return fault::Plain(fmt::format("the guard {} cannot be removed ({}) — remove it by hand", guard,
                                    fault::ErrnoText(code)));
  };
  struct stat st;
  if (::lstat(guard.c_str(), &st) != 0) return true;  // let go in between
  if (young(mtime_of(st), now)) return false;
  if (!S_ISREG(st.st_mode)) {
    // A folder, a link or a FIFO holds no lock to ask: its age alone decides.
    if (remove_entry(guard, st) == 0 || errno == ENOENT) return true;
    return stuck(errno);
  }
  int fd = ::open(guard.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    // Another account's private guard cannot be opened to ask: its age alone decides.
    if (::unlink(guard.c_str()) == 0 || errno == ENOENT) return true;
    return stuck(errno);
  }
  // On a file system without flock the lock fails with another error: the age alone decides.
  Result<bool> out = true;
  struct stat held, at;
  if (::fstat(fd, &held) != 0 || young(mtime_of(held), now)) {
    out = false;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    out = false;  // its holder runs
  } else if (::lstat(guard.c_str(), &at) == 0 && at.st_dev == held.st_dev && at.st_ino == held.st_ino &&
             ::unlink(guard.c_str()) != 0 && errno != ENOENT) {
    out = stuck(errno);
  }
  ::close(fd);
  return out;
}

// One attempt at "<path>.reclaim": the guard held, or none while another process's is busy. A
// crashed process's guard is removed and the guard tried once more. Errors: the guard cannot be
// made (a path error: a folder we may not write), or a crashed one cannot be removed.
Result<held_guard> take_guard(const std::string& path, const NowFunc& now, mode_t mode) {
  const std::string guard = path + ".reclaim";
  for (int tries = 0; tries < 2; ++tries) {
    ASSIGN_OR_RETURN(int fd, publish_guard(guard, mode));
    if (fd >= 0) return held_guard(guard, fd);
    ASSIGN_OR_RETURN(bool gone, clear_crashed(guard, now));
    if (!gone) break;
  }
  return held_guard();
}

bool with_reclaim_guard(const std::string& path, const NowFunc& now, mode_t mode,
                        const std::function<bool()>& fn) {
  auto guard = take_guard(path, now, mode);
  if (!guard.ok() || !*guard) return false;
  bool ok = fn();
  guard->release();
  return ok;
}

// Records may carry cookies (the socket leader's, the terminal daemon's): compared in constant time.
bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Go's strconv.ParseInt(s, 10, 64) followed by the pid range.
int pid_of_literal(const std::string& lit) {
  std::string_view s = lit;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) return 0;
  if (v < 1 || v > 2147483647) return 0;
  return static_cast<int>(v);
}

// Why a lock path cannot hold a record that is read, or empty for a regular file within the cap.
// Such a path is never opened: a FIFO, a device or a link would be read through.
std::string unfit(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_size > static_cast<off_t>(fsx::kRecord.Max)) return "it is over 64 KiB";
  return "";
}

struct Look {
  Holder h;
  struct stat st {};
  bool opened = true;  // false for a regular file that could not be opened or read
};

Look look(const std::string& path) {
  Look l;
  if (::lstat(path.c_str(), &l.st) != 0) return l;
  l.h.Exists = true;
  l.h.ModTime = mtime_of(l.st);
  l.h.Unfit = unfit(l.st);
  if (!l.h.Unfit.empty()) return l;
  step("entry");
  auto bytes = fsx::ReadOwnFile(path, fsx::kRecord);
  if (!bytes.ok() && fault::Is(bytes.error(), fault::FromErrno(ENOENT))) return Look{};  // let go in between
  if (!bytes.ok()) {
    // Another user's private record (a killed "sudo start") is as unfit as a folder: nobody here
    // can tell its holder, so it must not stand for good.
    l.h.Unfit = "it cannot be opened (" + fault::PathCauseText(bytes.error()) + ")";
    l.opened = false;
    return l;
  }
  l.h.Record = std::move(*bytes);
  l.h.PID = PidOf(l.h.Record);
  return l;
}

// Whether two looks with nothing held open in between saw one entry. The inode number alone may
// have gone to a file made since (a new holder's lock takes the number of the stale one it
// replaced); that file's times are its own.
bool same_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Under the guard: removes path only while it is what was looked at (the same bytes, or the same
// unfit entry). False when it changed or went meanwhile (another process reclaimed it, or its
// holder let go); an error when the removal itself failed.
Result<bool> remove_seen(const std::string& path, const Look& seen) {
  struct stat now;
  if (seen.h.Unfit.empty()) {
    auto again = fsx::ReadOwnFile(path, fsx::kRecord);
    if (!again.ok() || !same_bytes(*again, seen.h.Record)) return false;
    if (::unlink(path.c_str()) == 0) return true;
  } else {
    // A new holder publishes a new file, with times of its own whatever its inode number, so the
    // same entry is still the one judged stale.
    if (::lstat(path.c_str(), &now) != 0 || !same_entry(now, seen.st) ||
        (seen.opened && unfit(now) != seen.h.Unfit)) {
      return false;
    }
    if (remove_entry(path, now) == 0) return true;
  }
  if (errno == ENOENT) return false;
  return fault::PathErr("remove", path, errno);
}

}  // namespace

void detail::OnStep(std::function<void(std::string_view)> hook) {
  step_hook = std::move(hook);
}

const Err& ErrGuardBusy() {
  static const Err e = fault::Plain("another process is changing this file");
  return e;
}

int PidOf(std::string_view record) {
  auto v = jsonx::DecodeFirst(record);
  if (!v.ok()) return 0;
  auto obj = v->AsObject();
  if (!obj) return 0;
  const jsonx::Value* pid = obj.Find("pid");
  if (!pid || !pid->AsNumberText()) return 0;
  return pid_of_literal(*pid->AsNumberText());
}

std::string StartOf(std::string_view record) {
  auto v = jsonx::DecodeFirst(record);
  return v.ok() ? v->AsObject().String("start") : std::string();
}

Holder Read(const std::string& path) {
  return look(path).h;
}

std::pair<int, bool> LiveHolder(const std::string& path, const AliveFunc& alive) {
  if (!alive) return {0, false};
  Holder h = Read(path);
  if (!h.Exists || h.PID == 0) return {0, false};
  if (!alive(h.PID, h.Record)) return {0, false};
  return {h.PID, true};
}

bool RemoveUnfit(const std::string& path) {
  Look seen = look(path);
  if (!seen.h.Exists || seen.h.Unfit.empty()) return false;
  return with_reclaim_guard(path, or_system({}), 0600, [&] {
    auto removed = remove_seen(path, seen);
    return removed.ok() && *removed;
  });
}

Result<bool> Publish(const std::string& path, std::string_view record, mode_t mode) {
  RETURN_IF_ERROR(fsx::MkdirAll(pathx::Dir(path), 0700));
  return publish_exclusive(path, record, mode);
}

AcquireResult Acquire(const std::string& path, std::string_view record, const AcquireOptions& o) {
  AcquireResult out;
  if (!o.Alive) {
    out.Err = fault::Plain("lockfile: no liveness test to take " + path + " with");
    return out;
  }
  const AliveFunc& alive = o.Alive;
  const mode_t mode = o.Mode;
  const NowFunc now = or_system(o.Now);
  // A busy guard is waited out, never spent as an attempt: its holder is inside a step of a few
  // milliseconds, or ended there and left it for a second at most. Spending attempts on it would
  // turn every start away while a crashed process's guard is young.
  const auto give_up = std::chrono::steady_clock::now() + kGuardWait;
  for (int n = o.Attempts < 1 ? 1 : o.Attempts; n >= 1;) {
    auto published = publish_exclusive(path, record, mode);
    if (!published.ok()) {
      out.Err = published.error();
      return out;
    }
    if (*published) {
      out.Outcome = LockAcquired;
      return out;
    }
    Look seen = look(path);
    step("looked");
    Holder& h = seen.h;
    if (!h.Exists) {  // the holder let go in between
      --n;
      continue;
    }
    std::string why;
    if (h.PID != 0) {
      if (alive(h.PID, h.Record) && !(o.ReclaimOwn && h.PID == o.Self)) {
        return {LockHeld, h.PID, std::move(h.Record), h.ModTime, nullptr, ""};
      }
      why = "its holder (pid " + std::to_string(h.PID) + ") is gone";
    } else {
      // A record that names nobody may be a fallback write still under way. A time ahead of
      // now is not young: such a lock would otherwise stay stuck. A file that cannot hold a
      // record (a link, a folder, a FIFO, one over the cap) gets the same second, then goes.
      auto age = now().Sub(h.ModTime);
      if (age.count() >= 0 && age < kYoung) return {LockHeld, 0, std::move(h.Record), h.ModTime, nullptr, ""};
      why = h.Unfit.empty() ? "its record names no holder" : h.Unfit;
    }
    // Every later start would meet it again: say which file stands in the way, and why.
    auto cannot_remove = [&](const Err& cause) {
      out.Err =
          fault::As<fault::PathError>(cause)
              ? fault::Plain(fmt::format("the stale lock {} ({}) cannot be removed ({}) — remove it by hand",
                                         path, why, fault::PathCauseText(cause)))
              : cause;
      return out;
    };
    auto guard = take_guard(path, now, mode);
    if (!guard.ok()) return cannot_remove(guard.error());
    if (!*guard) {
      if (std::chrono::steady_clock::now() >= give_up) {
        out.Err = ErrGuardBusy();
        return out;
      }
      std::this_thread::sleep_for(kGuardPause);
      continue;
    }
    auto removed = remove_seen(path, seen);
    if (!removed.ok()) return cannot_remove(removed.error());
    if (!*removed) {  // another process reclaimed it, or its holder let go: look again
      --n;
      continue;
    }
    auto mine = publish_exclusive(path, record, mode);
    guard->release();
    if (!mine.ok()) {
      out.Err = mine.error();
      return out;
    }
    if (*mine) {
      out.Outcome = LockAcquired;
      out.Cleared = "cleared the stale lock " + path + ": " + why;
      return out;
    }
    --n;  // another process published in the moment the lock was gone
  }
  return out;
}

bool RemoveIfUnchanged(const std::string& path, std::string_view record) {
  return with_reclaim_guard(path, or_system(nullptr), 0600, [&] {
    auto bytes = fsx::ReadOwnFile(path, fsx::kRecord);
    return bytes.ok() && same_bytes(*bytes, record) && ::unlink(path.c_str()) == 0;
  });
}

bool Release(const std::string& path, std::string_view record) {
  return RemoveIfUnchanged(path, record);
}

Status WithGuard(const std::string& path, NowFunc now, mode_t mode, const std::function<Status()>& fn) {
  RETURN_IF_ERROR(fsx::MkdirAll(pathx::Dir(path), 0700));
  now = or_system(std::move(now));
  // As long as Acquire waits: a crashed process's guard is gone within that time.
  const auto give_up = std::chrono::steady_clock::now() + kGuardWait;
  for (;;) {
    auto guard = take_guard(path, now, mode);
    if (!guard.ok()) return guard.error();
    if (*guard) {
      Status st = fn();
      guard->release();
      return st;
    }
    if (std::chrono::steady_clock::now() >= give_up) return ErrGuardBusy();
    std::this_thread::sleep_for(kGuardPause);
  }
}

}  // namespace brannox::lockfile
