#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/courierrun.h"
#include "lockfile/lockfile.h"
#include "pathx/pathx.h"
#include "pool/lock.h"

namespace brannox::app {

std::string samePath(const std::string& path) {
  std::string abs = path;
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    abs = pathx::Join(cwd, path);
  }
  char resolved[PATH_MAX];
  if (::realpath(abs.c_str(), resolved) == nullptr) return pathx::Clean(abs);
  return resolved;
}

std::vector<registry::Entry> handStartedIn(const std::vector<registry::Entry>& live,
                                           const std::string& config_path) {
  const std::string want = samePath(config_path);
  std::vector<registry::Entry> out;
  for (const registry::Entry& e : live) {
    if (e.Backend == "direct" && samePath(e.ConfigPath) == want) out.push_back(e);
  }
  return out;
}

std::vector<registry::Entry> handStarted(context& c, const std::string&, const std::string& config_path) {
  registry::SystemProcesses procs;
  return handStartedIn(registry::Live(c.env.Locator, procs), config_path);
}

pool::SystemProcesses lockProcesses(context& c) {
  return pool::SystemProcesses(nullptr, c.env.LocatorErr ? std::nullopt : std::optional(c.env.Locator));
}

std::pair<int, bool> lockHolder(context& c, const std::string& lock_path) {
  pool::SystemProcesses procs = lockProcesses(c);
  return lockfile::LiveHolder(lock_path, pool::LockHolders(procs));
}

std::string describeHand(const std::vector<registry::Entry>& entries) {
  constexpr std::string_view prefix = "brannox as ";
  std::string out;
  for (const registry::Entry& e : entries) {
    std::string name = e.Session;
    if (name.size() > 10 && name.starts_with(prefix)) name = name.substr(prefix.size());
    if (name.empty()) name = "a session";
    if (!out.empty()) out += ", ";
    out += fmt::format("{} (pid {})", name, e.PID);
  }
  return out;
}

}  // namespace brannox::app
