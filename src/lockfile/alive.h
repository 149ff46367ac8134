#pragma once

#include <optional>
#include <string>

namespace brannox::lockfile {

// Whether a process with this pid runs: pid < 1 and zombies are dead; a process we may not
// signal (EPERM) is alive.
bool ProcessAlive(int pid);

// The fields of /proc/<pid>/stat that records are judged by.
struct ProcStat {
  char State = 0;
  int Parent = 0;
  // Clock ticks since boot: with the pid, it names one process.
  std::string StartTicks;
};

// /proc/<pid>/stat read after the last ")" (the command name may hold any byte); nothing when the
// process or /proc is not there or the text is not of that form.
std::optional<ProcStat> ReadProcStat(int pid);

// The start token of the process a stat was read from: "linux:" + this boot's id + ":" + its start
// time. With the pid it names one process, across reboots too; every record and temporary name
// that says which process made it is judged by it.
std::string StartToken(const ProcStat& stat);

}  // namespace brannox::lockfile
