#include "app/context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "app/internal.h"
#include "pathx/pathx.h"
#include "procenv/procenv.h"
#include "run/run.h"
#include "strx/strx.h"

namespace brannox::app {

bool context::print(std::string_view text) {
  Status st = env.Stdout->Write(text);
  if (st.ok()) return true;
  logf("could not write to stdout ({})", reason(st.error()));
  return false;
}

bool context::printLine(std::string_view line) {
  std::string whole = strx::CleanControls(line);
  whole.push_back('\n');
  return print(whole);
}

void context::logLine(std::string_view line) {
  // Lines carry names, answers and arguments from outside: cleaned here, once for every writer.
  std::string whole = strx::CleanControls(line);
  whole.push_back('\n');
  // Nowhere left to report a failing standard error.
  (void)env.Stderr->Write(whole);
}

void context::unexpected(const fault::Err& err) {
  logf("unexpected error: {}", err.Text());
  debugStack(err);
}

void context::debugStack(const fault::Err& err) {
  if (!args.Flags.Debug) return;
  auto panic = fault::As<run::PanicError>(err);
  if (!panic || panic->Stack.empty()) return;
  logLines(panic->Stack);
}

void context::logLines(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::string whole;
  for (std::string_view line : strx::Pieces(text, '\n'))
    whole.append(strx::CleanControls(line)).push_back('\n');
  (void)env.Stderr->Write(whole);
}

std::string reason(const fault::Err& err) {
  return fault::PathCauseText(err);
}

std::pair<std::string, int> projectDir(context& c) {
  const std::string& dir = c.args.Flags.Dir;
  if (dir.empty()) return {c.env.Cwd, 0};
  std::string path = resolvePath(c.env.Cwd, dir);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {path, 0};
  c.logf("--dir {} is not a directory", path);
  return {"", 64};
}

namespace {

// Whether dir's .brannox/agents is this user's own: no link on the way, both folders this user's,
// agents writable by no one else, and dir itself this user's or root's (who else owns it could
// swap its .brannox for another).
bool ownProject(const std::string& dir) {
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != me && st.st_uid != 0))
    return false;
  if (::lstat(pathx::Join(dir, ".brannox").c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me)
    return false;
  return ::lstat(agentsDir(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string nearestProject(const std::string& cwd, const std::string& home) {
  struct stat st {};
  if (cwd.empty() || (::stat(pathx::Join(cwd, ".brannox").c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    return cwd;
  // Without a home the walk would go up to the root: the user's home as the program finds it
  // elsewhere (HOME, then the account database) stands in.
  std::string h = home;
  if (h.empty()) {
    if (auto found = procenv::Home(); found.ok()) h = *found;
  }
  // The working folder comes with its links resolved, so home is compared in that form too.
  std::string top = "/";
  if (!h.empty()) {
    char real[PATH_MAX];
    h = ::realpath(h.c_str(), real) ? std::string(real) : pathx::Clean(h);
    if (cwd == h || cwd.starts_with(h == "/" ? h : h + "/")) top = h;
  }
  for (std::string dir = cwd; dir != top && dir != "/";) {
    dir = pathx::Dir(dir);
    // Whoever could plant or swap the folder would choose the agent this tool acts for: the
    // nearest one found decides, and one not wholly this user's is refused.
    if (::lstat(agentsDir(dir).c_str(), &st) != 0) continue;
    return ownProject(dir) ? dir : cwd;
  }
  return cwd;
}

std::string resolvePath(const std::string& base, const std::string& path) {
  return pathx::Resolve(base, path);
}

std::string agentsDir(const std::string& project) {
  return pathx::Join(project, ".brannox", "agents");
}

}  // namespace brannox::app
