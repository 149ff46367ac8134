/*
 * Copies the process environment and builds child environments from that copy; also fills closed
 * standard descriptors and finds the program's path and the home folder. Take must copy before it
 * unsets, so that Command can still pass on the removed variables. Command lays the extras over
 * the shared entries through MergeEnv and leaves the snapshot unchanged. Home reads the live
 * environment, where Take leaves HOME in place.
 */
#include "procenv/procenv.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_set>

extern char** environ;

namespace brannox::procenv {

namespace {

// An entry without '=' is its own name: find gives npos and substr returns it whole. The view
// points into the entry, which must outlive it.
std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

Snapshot::Snapshot() : entries_(std::make_shared<const std::vector<std::string>>()) {}

Snapshot::Snapshot(std::vector<std::string> entries)
    : entries_(std::make_shared<const std::vector<std::string>>(std::move(entries))) {}

std::string Snapshot::Get(std::string_view name) const {
  for (const std::string& e : *entries_) {
    // The size test keeps the index in range. Requiring '=' right after the name stops "PATH" from
    // matching "PATHEXT=x".
    if (e.size() > name.size() && e[name.size()] == '=' && e.starts_with(name))
      return e.substr(name.size() + 1);
  }
  return "";
}

std::vector<std::string> Snapshot::Environ() const {
  return *entries_;
}

Cmd Snapshot::Command(ctx::Ctx c, const std::vector<std::string>& extra, std::string program,
                      std::vector<std::string> args) const {
  Cmd cmd;
  cmd.Context = std::move(c);
  cmd.Program = std::move(program);
  cmd.Args = std::move(args);
  cmd.Env = MergeEnv(*entries_, extra);
  return cmd;
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& entries,
                                  const std::vector<std::string>& extra) {
  // Walk from the end so the last entry of each name is the one kept, then restore the order.
  std::vector<const std::string*> kept;
  std::unordered_set<std::string_view> seen;
  auto visit = [&](const std::vector<std::string>& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (seen.insert(name_of(*it)).second) kept.push_back(&*it);
    }
  };
  // extra goes first because the first entry seen of a name wins. With entries A=1, B=2 and extra
  // A=3, kept is A=3, B=2, and reversing gives B=2, A=3.
  visit(extra);
  visit(entries);
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

ClosedAtStart OpenStandardStreams() {
  ClosedAtStart closed;
  bool* flags[] = {&closed.Stdin, &closed.Stdout, &closed.Stderr};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    *flags[fd] = true;
    // The lowest free number is fd itself, the ones below it being open by now. Not close-on-exec:
    // it stands for a standard stream, which children inherit.
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // If opening a lower slot failed, this open can return that lower number; it is closed so that
    // no slot gets another's access mode.
    if (got >= 0 && got != fd) ::close(got);
  }
  return closed;
}

std::pair<Snapshot, Err> Take() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  Err first;
  auto clear = [&](std::string_view name) {
    // unsetenv needs a terminated string, hence the copy. A failure does not stop the later
    // removals.
    if (::unsetenv(std::string(name).c_str()) != 0 && !first) {
      first = fault::Errorf("unsetenv {}: {}", name, fault::FromErrno(errno));
    }
  };
  for (auto name : ClearedNames) clear(name);
  for (auto name : AlsoClearedNames) clear(name);
  return {Snapshot(std::move(entries)), first};
}

Result<std::string> Executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fault::PathErr("readlink", "/proc/self/exe", errno);
  std::string exe(buf, static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
  return exe;
}

Result<std::string> Home() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 4096);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer is too small: 4096 bytes grow by doubling up to 1 MiB, after which
    // ERANGE is returned as an error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return fault::Errorf("user: lookup userid {}: {}", ::getuid(), fault::FromErrno(rc));
    if (!found) return fault::Errorf("user: unknown userid {}", ::getuid());
    if (!found->pw_dir || !*found->pw_dir) {
      return fault::Plain("the account database gives no home directory");
    }
    // pw_dir points into buf, so the text is copied out before buf goes.
    return std::string(found->pw_dir);
  }
}

Result<std::string> RoamingAppData() {
  return std::string();
}

}  // namespace brannox::procenv
