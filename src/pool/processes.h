#pragma once
// The facts about another process that stopping its courier needs.

#include <string>

#include "fault/result.h"
#include "registry/processes.h"

namespace brannox::pool {

class Processes {
 public:
  virtual ~Processes() = default;
  // Whether a process with that pid runs (a zombie does not).
  virtual bool Alive(int pid) = 0;
  // Its parent and start token.
  virtual Result<registry::ProcInfo> Info(int pid) = 0;
  // The base name of its program file.
  virtual Result<std::string> Program(int pid) = 0;
  // Whether it runs under this account and its program is this program (not merely a file of the
  // same name).
  virtual bool SameProgram(int pid) = 0;
  // Asks the process to stop through its stop request, else ends it. Does not wait.
  [[nodiscard]] virtual Status Terminate(int pid) = 0;
};

class SystemProcesses final : public Processes {
 public:
  // info answers Info; null means the registry's system implementation.
  explicit SystemProcesses(registry::Processes* info = nullptr);

  bool Alive(int pid) override;
  Result<registry::ProcInfo> Info(int pid) override;
  Result<std::string> Program(int pid) override;
  bool SameProgram(int pid) override;
  Status Terminate(int pid) override;

 private:
  registry::Processes* info_;  // null: system_
  registry::SystemProcesses system_;
};

}  // namespace brannox::pool
