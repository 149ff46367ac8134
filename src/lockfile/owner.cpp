#include "lockfile/owner.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "lockfile/alive.h"

namespace brannox::lockfile {

namespace {

std::optional<std::uint64_t> start_ticks(int pid) {
  auto stat = ReadProcStat(pid);
  if (!stat) return std::nullopt;
  std::uint64_t n = 0;
  const std::string& f = stat->StartTicks;
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), n);
  if (ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
  return n;
}

// Digits only, as OwnerTag writes them.
template <typename T>
bool digits(std::string_view s, T& out) {
  if (s.empty() || s.size() > 20) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string OwnerTag() {
  const int pid = ::getpid();
  return std::to_string(pid) + "-" + std::to_string(start_ticks(pid).value_or(0));
}

bool OwnerGone(std::string_view tag) {
  const auto dash = tag.find('-');
  if (dash == std::string_view::npos) return false;
  int pid = 0;
  std::uint64_t start = 0;
  if (!digits(tag.substr(0, dash), pid) || !digits(tag.substr(dash + 1), start) || pid < 1) return false;
  if (!ProcessAlive(pid)) return true;
  // A start time that cannot be read leaves the pid's word: alive.
  if (start == 0) return false;
  auto now = start_ticks(pid);
  return now && *now != start;
}

}  // namespace brannox::lockfile
