#include "lockfile/alive.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "procenv/procenv.h"

namespace brannox::lockfile {

bool ProcessAlive(int pid) {
  if (pid < 1) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto stat = procenv::ReadProcStat(pid);
  // Reaped since the kill, or no /proc to tell otherwise: a second kill says which.
  if (!stat) return ::kill(pid, 0) == 0 || errno == EPERM;
  return stat->State != 'Z' && stat->State != 'X';
}

}  // namespace brannox::lockfile
