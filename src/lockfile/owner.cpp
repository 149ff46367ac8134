/*
 * Builds and judges tags made of a pid, a start time and, where one is known, a boot id. OwnerTag
 * takes the parts from the running process; OwnerGone parses a tag, tests the pid, then rebuilds a
 * start token and compares it with the one read now. RemoveLeftovers applies that verdict to a
 * folder's names. Whatever cannot be listed, parsed or read counts as not gone, so the file stays.
 */
#include "lockfile/owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>

#include "lockfile/alive.h"
#include "procenv/procenv.h"

namespace brannox::lockfile {

namespace {

// Digits only, as OwnerTag writes them.
template <typename T>
bool digits(std::string_view s, T& out) {
  // Twenty digits is the length of the largest 64-bit value; a number that still does not fit T
  // fails in from_chars.
  if (s.empty() || s.size() > 20) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool boot_text(std::string_view s) {
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || ch == '-')) return false;
  }
  return true;
}

// The boot id inside a start token "linux:<boot>:<start>".
std::string_view boot_of(std::string_view token) {
  auto first = token.find(':'), last = token.rfind(':');
  if (first == std::string_view::npos || first == last) return {};
  return token.substr(first + 1, last - first - 1);
}

}  // namespace

std::string OwnerTag() {
  const int pid = ::getpid();
  auto stat = procenv::ReadProcStat(pid);
  if (!stat) return std::to_string(pid) + "-0";
  std::string tag = std::to_string(pid) + "-" + stat->StartTicks;
  // Kept in a named string because boot_of returns a view into it.
  const std::string token = procenv::StartToken(*stat);
  if (std::string_view boot = boot_of(token); !boot.empty()) tag += "-" + std::string(boot);
  return tag;
}

bool OwnerGone(std::string_view tag) {
  const auto dash = tag.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view rest = tag.substr(dash + 1);
  const auto boot_dash = rest.find('-');
  std::string_view start = rest.substr(0, boot_dash);
  std::optional<std::string_view> boot;
  if (boot_dash != std::string_view::npos) {
    boot = rest.substr(boot_dash + 1);
    if (boot->empty() || !boot_text(*boot)) return false;
  }
  int pid = 0;
  std::uint64_t ticks = 0;
  if (!digits(tag.substr(0, dash), pid) || !digits(start, ticks) || pid < 1) return false;
  // Settled before the start is looked at: a dead pid is gone whatever its start or boot.
  if (!ProcessAlive(pid)) return true;
  // A start that could not be read leaves the pid's word: alive.
  if (ticks == 0 && !boot) return false;
  auto stat = procenv::ReadProcStat(pid);
  if (!stat) return false;
  const std::string now = procenv::StartToken(*stat);
  // A tag without a boot id borrows the current one, so only the starts differ: "4-77" against
  // "linux:b:99" compares "linux:b:77" and is gone.
  const std::string written =
      "linux:" + (boot ? std::string(*boot) : std::string(boot_of(now))) + ":" + std::string(start);
  return now != written;
}

int RemoveLeftovers(const fsx::Root& folder, const OwnerOf& owner_of) {
  auto names = folder.Names();
  if (!names.ok()) return 0;
  int removed = 0;
  for (const std::string& n : *names) {
    auto owner = owner_of(n);
    if (!owner || !OwnerGone(*owner)) continue;
    auto st = folder.Stat(n);
    if (!st.ok() || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid()) continue;
    if (folder.Remove(n).ok()) ++removed;
  }
  return removed;
}

}  // namespace brannox::lockfile
