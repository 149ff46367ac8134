// Stands in for a pool's start at an agent's courier lock: prints "ready", waits for a line on
// standard input, then takes the lock at argv[1] as the pool does (pool::TakeLock, with a pool's record that
// carries this process's start token) and prints "acquired", "held <pid>" or "failed <error or ->",
// followed by " stale" when it met a holder that is gone (it found the lock stale). It keeps what
// it took until standard input ends, so a racer sees a live holder.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "clock/clock.h"
#include "pool/lock.h"
#include "registry/processes.h"

namespace {

using namespace brannox;

// The system's facts, noting a look at a process that is gone: the liveness rule asks about the
// holder a lock names, and only a stale holder is gone.
class watched : public registry::Processes {
 public:
  explicit watched(int self) : self_(self) {}
  Result<registry::ProcInfo> Info(int pid) override {
    auto info = system_.Info(pid);
    if (!info.ok() && pid != self_) metGone = true;
    return info;
  }
  bool ThisProgram(int pid) override { return system_.ThisProgram(pid); }

  bool metGone = false;

 private:
  const int self_;
  registry::SystemProcesses system_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int pid = static_cast<int>(::getpid());
  watched facts(pid);
  auto record = pool::LockRecord(pid, "pool", clock::System().Now(), &facts);
  if (!record.ok()) return 2;
  pool::SystemProcesses procs(&facts);
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[64];
  if (::read(0, buf, sizeof buf) <= 0) return 2;
  auto r = pool::TakeLock(argv[1], *record, pid, procs);
  const char* stale = facts.metGone ? " stale" : "";
  switch (r.Outcome) {
    case lockfile::LockAcquired:
      std::printf("acquired%s\n", stale);
      break;
    case lockfile::LockHeld:
      std::printf("held %d%s\n", r.PID, stale);
      break;
    case lockfile::LockFailed:
      std::printf("failed %s%s\n", r.Err ? r.Err.Text().c_str() : "-", stale);
      break;
  }
  std::fflush(stdout);
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
