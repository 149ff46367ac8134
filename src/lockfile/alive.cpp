#include "lockfile/alive.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace brannox::lockfile {

bool ProcessAlive(int pid) {
  if (pid < 1) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;  // no /proc entry to tell otherwise: kill said it exists
  std::stringstream buf;
  buf << f.rdbuf();
  std::string stat = buf.str();
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace brannox::lockfile
