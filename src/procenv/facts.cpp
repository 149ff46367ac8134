// The facts of a running process, from /proc.
#include <charconv>
#include <sstream>
#include <string>
#include <vector>

#include "fsx/fsx.h"
#include "procenv/procenv.h"

namespace brannox::procenv {

std::optional<ProcStat> ReadProcStat(int pid) {
  if (pid < 1) return std::nullopt;
  auto read = fsx::ReadFile("/proc/" + std::to_string(pid) + "/stat", fsx::kRecord);
  if (!read.ok()) return std::nullopt;
  const std::string& stat = *read;
  // The name before it may hold spaces and ")" too, so counting fields is reliable only after the
  // last one.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;  // fields[0] is field 3 (state)
  for (std::string w; fields.size() < 20 && rest >> w;) fields.push_back(w);
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcStat out;
  out.State = fields[0][0];
  const std::string& parent = fields[1];
  // The whole field must be a number: "12x" stops before the end and is refused.
  auto [end, ec] = std::from_chars(parent.data(), parent.data() + parent.size(), out.Parent);
  if (ec != std::errc() || end != parent.data() + parent.size()) return std::nullopt;
  // Counting from field 3, index 19 is field 22, the start time in clock ticks since boot.
  out.StartTicks = fields[19];
  return out;
}

std::string StartToken(const ProcStat& stat) {
  // Read once per process. Ticks restart with each boot, so the boot id keeps an equal pid and
  // tick count from an earlier boot apart. If it cannot be read, the token becomes "linux::" and
  // the ticks.
  static const std::string boot = [] {
    auto r = fsx::ReadFile("/proc/sys/kernel/random/boot_id", fsx::kRecord);
    std::string s = r.ok() ? *r : std::string();
    if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
    return s;
  }();
  return "linux:" + boot + ":" + stat.StartTicks;
}

}  // namespace brannox::procenv
