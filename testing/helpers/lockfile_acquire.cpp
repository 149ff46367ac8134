// Waits for a line on standard input, then tries the lock at argv[1] (attempts argv[2]) with the
// record {"pid":<own pid>} and prints "acquired", "held <pid>" or "failed <error or ->". It keeps
// what it took until standard input ends, so racers see a live holder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lockfile/lockfile.h"

int main(int argc, char** argv) {
  using namespace brannox;
  if (argc != 3) return 2;
  char buf[64];
  if (::read(0, buf, sizeof buf) <= 0) return 2;
  int pid = static_cast<int>(::getpid());
  std::string record = "{\"pid\":" + std::to_string(pid) + "}";
  auto r = lockfile::Acquire(argv[1], record, 0600, pid, false, std::atoi(argv[2]));
  switch (r.Outcome) {
    case lockfile::LockAcquired:
      std::printf("acquired\n");
      break;
    case lockfile::LockHeld:
      std::printf("held %d\n", r.PID);
      break;
    case lockfile::LockFailed:
      std::printf("failed %s\n", r.Err ? r.Err.Text().c_str() : "-");
      break;
  }
  std::fflush(stdout);
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
