#pragma once
// The facts about another process that stopping its courier needs.

#include <optional>
#include <string>

#include "fault/result.h"
#include "machine/machine.h"
#include "registry/processes.h"

namespace brannox::pool {

// Info (parent and start token) and ThisProgram come from the registry's seam.
class Processes : public registry::Processes {
 public:
  // Whether a process with that pid runs (a zombie does not).
  virtual bool Alive(int pid) = 0;
  // The base name of its program file.
  virtual Result<std::string> Program(int pid) = 0;
  // Whether it runs under this account.
  virtual bool Ours(int pid) = 0;
  // Whether a live session record names it: a session started by hand, never a courier.
  virtual bool HandStarted(int pid) = 0;
  // Asks the process to stop through its stop request, else ends it. Does not wait.
  [[nodiscard]] virtual Status Terminate(int pid) = 0;
};

class SystemProcesses final : public Processes {
 public:
  // info answers Info and ThisProgram; null means the registry's system implementation.
  // sessions: the machine whose session records HandStarted reads; none means no records.
  explicit SystemProcesses(registry::Processes* info = nullptr,
                           std::optional<machine::Locator> sessions = std::nullopt);

  bool Alive(int pid) override;
  Result<registry::ProcInfo> Info(int pid) override;
  bool ThisProgram(int pid) override;
  Result<std::string> Program(int pid) override;
  bool Ours(int pid) override;
  bool HandStarted(int pid) override;
  Status Terminate(int pid) override;

 private:
  registry::Processes& facts() { return info_ ? *info_ : system_; }

  registry::Processes* info_;  // null: system_
  registry::SystemProcesses system_;
  std::optional<machine::Locator> sessions_;
};

}  // namespace brannox::pool
