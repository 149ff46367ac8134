#include "lockfile/alive.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fsx/fsx.h"

namespace brannox::lockfile {

bool ProcessAlive(int pid) {
  if (pid < 1) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto read = fsx::ReadFile("/proc/" + std::to_string(pid) + "/stat", fsx::kRecord);
  // Reaped since the kill, or no /proc to tell otherwise: a second kill says which.
  if (!read.ok()) return ::kill(pid, 0) == 0 || errno == EPERM;
  const std::string& stat = *read;
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace brannox::lockfile
