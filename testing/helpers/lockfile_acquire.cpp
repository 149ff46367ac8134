// Waits for a line on standard input, then tries the lock at argv[1] (attempts argv[2]) with the
// record {"pid":<own pid>} and prints "acquired", "held <pid>" or "failed <error or ->". It keeps
// what it took until standard input ends, so racers see a live holder. With a third word "user",
// it first leaves root for the nobody account (when it is root) and prints what "acquired" cleared
// after the word, so a test run as root can meet another user's private lock.
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lockfile/lockfile.h"

int main(int argc, char** argv) {
  using namespace brannox;
  if (argc != 3 && argc != 4) return 2;
  const bool as_user = argc == 4 && std::string(argv[3]) == "user";
  if (as_user && ::geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 3;
    // Leaving root makes the process undumpable, which would stop the leak checker at exit.
    ::prctl(PR_SET_DUMPABLE, 1);
  }
  char buf[64];
  if (::read(0, buf, sizeof buf) <= 0) return 2;
  int pid = static_cast<int>(::getpid());
  std::string record = "{\"pid\":" + std::to_string(pid) + "}";
  // The protocol under test, not the records' rule: a bare pid decides here.
  auto r = lockfile::Acquire(
      argv[1], record,
      {.Mode = 0600, .Self = pid, .Attempts = std::atoi(argv[2]), .Alive = [](int holder, std::string_view) {
         return lockfile::ProcessAlive(holder);
       }});
  switch (r.Outcome) {
    case lockfile::LockAcquired:
      std::printf("acquired%s%s\n", as_user ? " " : "", as_user ? r.Cleared.c_str() : "");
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
