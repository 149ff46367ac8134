#pragma once
// Facts about other processes: parent, start token, program, liveness, and the one rule that
// says whether the process a record names still runs.

#include <string>
#include <string_view>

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
  // Fails for a pid that is not running (zombies included).
  virtual Result<ProcInfo> Info(int pid) = 0;
  // Whether pid runs this program: the base name of its executable, never its full path, so a
  // copy at another path and a courier that outlived a self-update are this program too. False
  // when it cannot be looked at.
  virtual bool ThisProgram(int pid) = 0;
};

// The base name every copy of this program runs under.
inline constexpr std::string_view kProgramName = "brannox";

class SystemProcesses : public Processes {
 public:
  // name: the base name that counts as this program besides kProgramName; empty means this
  // process's own (a build under another name still knows its own copies, as a test's helper does).
  explicit SystemProcesses(std::string name = {});

  // "registry: no such process" for a pid that is not running (zombies included).
  Result<ProcInfo> Info(int pid) override;
  bool ThisProgram(int pid) override;

 private:
  std::string name_;
};

// Which program a record's process runs.
enum class Runs {
  ThisProgram,  // a lock holder, a daemon, a session started by hand with `as`
  AnyProgram,   // a terminal's root process, which runs the agent's tool
};

// The one liveness rule for a record that names a process: the pid is alive (a zombie is not),
// its start token equals the record's when the record has one, and it runs this program (by base
// name). A record of a process that may run any program is told by its token alone, so one
// without a token is stale. A pid reused after a crash or a reboot fails it.
bool Lives(Processes& procs, int pid, std::string_view start, Runs runs = Runs::ThisProgram);

// The start token that a record written by pid carries, so that its readers tell pid from a later
// process that reuses it: Info's token, empty when that cannot be read (the record then names a
// pid alone, which Lives never takes for a process that runs any program). Every record writer
// takes its token here.
std::string WriterToken(Processes& procs, int pid);

// Whether pid runs under this account.
bool Ours(int pid);

// The executable of a running process, without a trailing " (deleted)".
Result<std::string> Program(int pid);

// Ends a process at once (the fallback when it cannot be asked to stop).
Status Terminate(int pid);

}  // namespace brannox::registry
