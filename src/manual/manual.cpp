#include "manual/manual.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "mcpclient/mcpclient.h"
#include "pathx/pathx.h"
#include "uni/utf8.h"
#include "wiring/wiring.h"

namespace brannox::manual {

namespace {

// The elements of a relative path written with "/".
std::vector<std::string_view> elements(std::string_view rel) {
  std::vector<std::string_view> out;
  while (!rel.empty()) {
    std::size_t slash = rel.find('/');
    std::string_view e = rel.substr(0, slash);
    if (!e.empty()) out.push_back(e);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

// The first path from the project down to rel that is a symbolic link; "" when none is. Past a
// missing element nothing further exists.
std::string linked_element(const std::string& project, std::string_view rel) {
  std::string path = project;
  for (std::string_view e : elements(rel)) {
    path = pathx::Join(path, e);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode)) return path;
  }
  return "";
}

// The folder that holds rel's last element, opened one element at a time without following a
// link; -1 when an element is missing, not a folder, or a link.
int open_parent(const std::string& project, std::string_view rel) {
  int fd = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto parts = elements(rel);
  for (std::size_t i = 0; fd >= 0 && i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Removes rel (a folder with AT_REMOVEDIR) unless it is a link; true when it went.
bool remove_entry(const std::string& project, std::string_view rel, int flags) {
  int dir = open_parent(project, rel);
  if (dir < 0) return false;
  std::string name(pathx::Base(rel));
  struct stat st;
  bool gone = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) &&
              ::unlinkat(dir, name.c_str(), flags) == 0;
  ::close(dir);
  return gone;
}

void set_times(const std::string& path, clock::Time t) {
  std::int64_t ns = t.UnixNanos();
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    --ts.tv_sec;
  }
  struct timespec both[2] = {ts, ts};
  (void)::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

std::vector<std::string> Paths(const std::string& project, bool claude) {
  struct stat st;
  std::string claude_path = pathx::Join(project, kClaudeCopy);
  if (claude || ::lstat(claude_path.c_str(), &st) == 0)
    return {std::string(kClaudeCopy), std::string(kMainCopy)};
  return {std::string(kMainCopy)};
}

std::string Clean(std::string_view bytes) {
  // Every leading mark: a copy that begins with one confuses the tools that read it.
  while (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return uni::ToValid(bytes);
}

std::pair<std::vector<std::string>, Err> Place(const std::string& project,
                                               const std::vector<std::string>& paths,
                                               std::string_view content, std::optional<clock::Time> mtime) {
  std::vector<std::string> placed;
  for (const std::string& rel : paths) {
    std::string path = pathx::Join(project, rel);
    // The program's own copies never go through a link: one planted here could point anywhere.
    if (std::string link = linked_element(project, rel); !link.empty()) {
      return {placed, fault::Errorf("{}: {} is a symbolic link — not written", rel, link)};
    }
    if (Status st = wiring::WriteText(path, content); !st.ok()) {
      return {placed, fault::Wrap(st.error(), rel)};
    }
    if (mtime) set_times(path, *mtime);
    placed.push_back(rel);
  }
  return {placed, nullptr};
}

std::vector<std::string> RemoveRetired(const std::string& project) {
  std::vector<std::string> removed;
  for (std::string_view rel : kRetiredFiles) {
    if (remove_entry(project, rel, 0)) removed.emplace_back(rel);
  }
  for (std::string_view rel : kRetiredFolders) {
    if (remove_entry(project, rel, AT_REMOVEDIR)) removed.push_back(std::string(rel) + "/");
  }
  return removed;
}

std::optional<clock::Time> LastModified(std::string_view value) {
  auto secs = mcpclient::ParseHTTPDate(value);
  if (!secs) return std::nullopt;
  return clock::Time::FromUnix(*secs);
}

std::pair<Refreshed, Err> Refresh(const ctx::Ctx& c, const netx::Client& net, std::string_view origin,
                                  const std::string& project, std::function<clock::Time()> now) {
  auto [rc, cancel] = ctx::WithTimeout(c, kRefreshTimeout);
  struct Cancel {
    ctx::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  auto req = netx::NewRequest("GET", std::string(origin) + std::string(kPlatformPath));
  if (!req.ok()) return {{}, fault::Plain("invalid URL")};
  struct stat st;
  std::string main_copy = pathx::Join(project, kMainCopy);
  if (::lstat(main_copy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    req->Header.Set("If-Modified-Since", mcpclient::FormatHTTPDate(st.st_mtim.tv_sec));
  }
  auto resp = net.HTTP.Do(rc, *req);
  if (!resp.ok()) return {{}, net.Classify(resp.error())};
  if (resp->Status == 304) return {{}, nullptr};
  if (resp->Status < 200 || resp->Status > 299) return {{}, fault::Errorf("HTTP {}", resp->Status)};

  auto body = net.ReadBody(*resp, kSizeLimit);
  if (!body.ok()) return {{}, body.error()};
  std::optional<clock::Time> mtime = LastModified(resp->Header.Get("Last-Modified"));
  if (!mtime) mtime = now ? now() : clock::System().Now();
  Refreshed out;
  auto [placed, err] = Place(project, Paths(project, false), Clean(*body), mtime);
  out.Placed = std::move(placed);
  if (err) return {out, err};
  out.Changed = true;
  out.Removed = RemoveRetired(project);
  return {out, nullptr};
}

}  // namespace brannox::manual
