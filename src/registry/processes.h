#pragma once
// Facts about other processes: parent, start token, program, liveness.

#include <string>

#include "fault/result.h"

namespace brannox::registry {

struct ProcInfo {
  int Parent = 0;
  // Changes when a pid is reused: "linux:" + boot id + ":" + start time in clock ticks.
  std::string Start;
};

// The seam over the system's process list.
class Processes {
 public:
  virtual ~Processes() = default;
  virtual Result<ProcInfo> Info(int pid) = 0;
};

class SystemProcesses : public Processes {
 public:
  // "registry: no such process" for a pid that is not running (zombies included).
  Result<ProcInfo> Info(int pid) override;
};

// The executable of a running process, without a trailing " (deleted)".
Result<std::string> Program(int pid);

// Whether pid runs under this account and its program is this process's own executable (compared
// as Program gives both). A copy of another program under this program's name is not; a process
// that cannot be looked at is not.
bool SameProgram(int pid);

// Ends a process at once (the fallback when it cannot be asked to stop).
Status Terminate(int pid);

}  // namespace brannox::registry
