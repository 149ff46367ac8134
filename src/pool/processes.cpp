// The process facts of this system: liveness and start token from /proc, the program from the
// process's executable link, and a stop request with a kill to fall back on.

#include <cerrno>
#include <utility>

#include "lockfile/alive.h"
#include "pathx/pathx.h"
#include "pool/processes.h"
#include "registry/registry.h"
#include "stopreq/stopreq.h"

namespace brannox::pool {

SystemProcesses::SystemProcesses(registry::Processes* info, std::optional<machine::Locator> sessions)
    : info_(info), sessions_(std::move(sessions)) {}

bool SystemProcesses::Alive(int pid) {
  return lockfile::ProcessAlive(pid);
}

Result<registry::ProcInfo> SystemProcesses::Info(int pid) {
  return facts().Info(pid);
}

bool SystemProcesses::ThisProgram(int pid) {
  return facts().ThisProgram(pid);
}

Result<std::string> SystemProcesses::Program(int pid) {
  if (pid < 1) return fault::FromErrno(ESRCH);
  ASSIGN_OR_RETURN(std::string path, registry::Program(pid));
  return pathx::Base(path);
}

bool SystemProcesses::Ours(int pid) {
  return registry::Ours(pid);
}

bool SystemProcesses::HandStarted(int pid) {
  return sessions_ && registry::Recorded(*sessions_, facts(), pid);
}

Status SystemProcesses::Terminate(int pid) {
  if (pid < 1) return fault::FromErrno(ESRCH);
  Status asked = stopreq::Request(pid);
  if (asked.ok()) return {};
  if (!fault::Is(asked.error(), stopreq::ErrNoStopControl())) return asked;
  // No stop control to ask: a courier that cannot hear requests is ended outright.
  if (Status killed = registry::Terminate(pid); !killed.ok()) {
    Err cause = killed.error();
    if (auto code = fault::As<fault::Errno>(cause)) cause = Err(code);
    return fault::Errorf("could not end process {}: {}", pid, cause);
  }
  return {};
}

}  // namespace brannox::pool
