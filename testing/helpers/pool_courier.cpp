// Stands in for a courier that holds its lock: takes the lock at argv[1] with a record of kind
// argv[2], prints "ready <pid>", then with argv[3] "listens" waits for a stop request and answers
// it by releasing the lock and printing "stopped"; with "deaf" it publishes no stop control and
// waits for the end of standard input.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "clock/clock.h"
#include "lockfile/lockfile.h"
#include "pool/lock.h"
#include "registry/processes.h"
#include "run/run.h"
#include "signals/signals.h"
#include "stopreq/stopreq.h"

int main(int argc, char** argv) {
  using namespace brannox;
  if (argc != 4) return 2;
  const std::string path = argv[1], mode = argv[3];
  int pid = static_cast<int>(::getpid());
  registry::SystemProcesses procs;
  auto record = pool::LockRecord(pid, argv[2], clock::System().Now(), &procs);
  if (!record.ok()) return 2;
  pool::SystemProcesses facts(&procs);
  auto taken = pool::TakeLock(path, *record, pid, facts);
  if (taken.Outcome != lockfile::LockAcquired) {
    std::printf("not acquired %d\n", static_cast<int>(taken.Outcome));
    return 1;
  }
  auto [g, c] = run::Group::New(ctx::Background());
  signals::Queue q(2);
  std::function<void()> release = [] {};
  if (mode == "listens") {
    auto [stop, err] = stopreq::Watch(*g, q);
    if (err) {
      std::printf("error %s\n", err.Text().c_str());
      return 1;
    }
    release = stop;
  }
  std::printf("ready %d\n", pid);
  std::fflush(stdout);
  if (mode == "listens") {
    (void)q.Receive(ctx::Background());
    (void)lockfile::Release(path, *record);
    std::printf("stopped\n");
    std::fflush(stdout);
  } else {
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
  }
  release();
  g->Stop();
  (void)g->Wait();
  return 0;
}
