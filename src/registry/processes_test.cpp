#include "registry/processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lockfile/alive.h"
#include "testing/tempdir.h"

extern char** environ;

namespace brannox::registry {
namespace {

pid_t spawn_sleep() {
  pid_t child;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  EXPECT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  return child;
}

TEST(Processes, InfoOfSelfChildAndGone) {
  SystemProcesses p;
  auto self = p.Info(getpid());
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self->Parent, getppid());
  EXPECT_EQ(self->Start.rfind("linux:", 0), 0u);
  EXPECT_EQ(p.Info(getpid())->Start, self->Start);

  // A token names a process together with its pid: it is stable while the process lives and
  // belongs to this boot. Start times count clock ticks, so a child started in its parent's tick
  // has its parent's start field: tokens of two live pids may be equal, and that is no fault.
  pid_t child = spawn_sleep();
  auto info = p.Info(child);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Parent, getpid());
  EXPECT_EQ(p.Info(child)->Start, info->Start);
  auto boot_of = [](const std::string& token) { return token.substr(0, token.rfind(':')); };
  auto ticks_of = [](const std::string& token) { return std::stoull(token.substr(token.rfind(':') + 1)); };
  EXPECT_EQ(boot_of(info->Start), boot_of(self->Start));
  EXPECT_GE(ticks_of(info->Start), ticks_of(self->Start));  // a child never starts before its parent
  EXPECT_TRUE(lockfile::ProcessAlive(child));

  kill(child, SIGKILL);
  // Until reaped it is a zombie: dead to both.
  siginfo_t si{};
  waitid(P_PID, child, &si, WEXITED | WNOWAIT);
  EXPECT_FALSE(lockfile::ProcessAlive(child));
  EXPECT_EQ(p.Info(child).error().Text(), "registry: no such process");
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(p.Info(child).ok());
  EXPECT_FALSE(p.Info(0).ok());
  EXPECT_FALSE(lockfile::ProcessAlive(0));
  EXPECT_FALSE(lockfile::ProcessAlive(-1));
  EXPECT_TRUE(lockfile::ProcessAlive(1));  // not ours to signal, still alive
}

TEST(Processes, ProgramAndTerminate) {
  auto self = Program(getpid());
  ASSERT_TRUE(self.ok());
  EXPECT_NE(self->find("registry_test"), std::string::npos) << *self;
  pid_t child = spawn_sleep();
  char real[PATH_MAX];
  ASSERT_TRUE(realpath("/bin/sleep", real));
  EXPECT_EQ(*Program(child), real);
  ASSERT_TRUE(Terminate(child).ok());
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(Terminate(0).ok());
}

// This program is known by the base name of its executable: a copy at another path is this
// program, whatever its bytes; another name is not.
TEST(Processes, ThisProgramIsKnownByBaseName) {
  testkit::TempDir dir("registry_same");
  auto self = Program(getpid());
  ASSERT_TRUE(self.ok());
  auto spawn_copy = [&](const std::string& name) {
    ::mkdir(dir.Join(name + ".d").c_str(), 0700);
    std::string copy = dir.Join(name + ".d/" + name);
    EXPECT_EQ(std::system(("cp /bin/sleep '" + copy + "'").c_str()), 0);
    pid_t pid = -1;
    char* argv[] = {copy.data(), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  };
  pid_t named_like_this = spawn_copy(self->substr(self->rfind('/') + 1));
  pid_t named_brannox = spawn_copy("brannox");
  pid_t named_otherwise = spawn_copy("brannox-old");
  pid_t sleeper = spawn_sleep();
  // A child of this very program (fork without exec) runs the same executable.
  pid_t twin = fork();
  if (twin == 0) {
    pause();
    _exit(0);
  }
  SystemProcesses p;
  struct Case {
    const char* name;
    pid_t pid;
    bool want;
  } cases[] = {
      {"this process", getpid(), true},
      {"a fork of it", twin, true},
      {"a copy at another path under this program's name", named_like_this, true},
      {"a copy named brannox", named_brannox, true},
      {"a copy under another name", named_otherwise, false},
      {"sleep", sleeper, false},
      {"no process", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.ThisProgram(c.pid), c.want);
  }
  // A name given for this program stands beside "brannox", in place of this process's own.
  SystemProcesses as_sleep("sleep");
  EXPECT_TRUE(as_sleep.ThisProgram(sleeper));
  EXPECT_TRUE(as_sleep.ThisProgram(named_brannox));
  EXPECT_FALSE(as_sleep.ThisProgram(getpid()));
  EXPECT_TRUE(Ours(getpid()));
  EXPECT_FALSE(Ours(0));
  for (pid_t c : {named_like_this, named_brannox, named_otherwise, sleeper, twin}) {
    if (c < 1) continue;
    kill(c, SIGKILL);
    waitpid(c, nullptr, 0);
  }
}

TEST(Processes, LivesByPidTokenAndProgram) {
  SystemProcesses p;
  pid_t sleeper = spawn_sleep();
  pid_t twin = fork();  // this very program, with a token of its own
  if (twin == 0) {
    pause();
    _exit(0);
  }
  pid_t zombie = spawn_sleep();
  kill(zombie, SIGKILL);
  siginfo_t si{};
  waitid(P_PID, zombie, &si, WEXITED | WNOWAIT);
  const std::string self = p.Info(getpid())->Start, sleep = p.Info(sleeper)->Start, own = p.Info(twin)->Start;
  struct Case {
    const char* name;
    pid_t pid;
    std::string start;
    Runs runs;
    bool want;
  } cases[] = {
      {"this process, its token", getpid(), self, Runs::ThisProgram, true},
      {"this process, no token", getpid(), "", Runs::ThisProgram, true},
      {"a fork of it, its token", twin, own, Runs::ThisProgram, true},
      {"a pid reused by sleep", sleeper, "linux:x:1", Runs::ThisProgram, false},
      {"a pid reused by sleep, no token", sleeper, "", Runs::ThisProgram, false},
      {"sleep's own token in a record of this program", sleeper, sleep, Runs::ThisProgram, false},
      {"sleep as a terminal's root, its token", sleeper, sleep, Runs::AnyProgram, true},
      {"a terminal's root, another token", sleeper, "linux:x:1", Runs::AnyProgram, false},
      {"a terminal's root, no token", sleeper, "", Runs::AnyProgram, false},
      {"a zombie, its token", zombie, self, Runs::AnyProgram, false},
      {"no process", 0, "", Runs::ThisProgram, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lives(p, c.pid, c.start, c.runs), c.want);
  }
  // Another executable may stand for this program, as a test's helper does.
  SystemProcesses as_sleep("sleep");
  EXPECT_TRUE(Lives(as_sleep, sleeper, sleep));
  EXPECT_FALSE(Lives(as_sleep, getpid(), self));
  for (pid_t c : {sleeper, twin, zombie}) {
    kill(c, SIGKILL);
    waitpid(c, nullptr, 0);
  }
}

// What a record's writer puts in it is what the rule reads back: a running process's own token,
// and none for a process that has ended (a zombie included), whose record then names a pid alone.
TEST(Processes, AWritersTokenIsWhatTheRuleReads) {
  SystemProcesses p;
  pid_t zombie = spawn_sleep();
  kill(zombie, SIGKILL);
  siginfo_t si{};
  waitid(P_PID, zombie, &si, WEXITED | WNOWAIT);
  struct Case {
    const char* name;
    pid_t pid;
    bool runs;
  } cases[] = {
      {"this process", getpid(), true},
      {"a zombie", zombie, false},
      {"no process", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = WriterToken(p, c.pid);
    EXPECT_EQ(token.empty(), !c.runs) << token;
    EXPECT_EQ(Lives(p, c.pid, token), c.runs);
  }
  waitpid(zombie, nullptr, 0);
}

}  // namespace
}  // namespace brannox::registry
