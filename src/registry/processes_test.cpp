#include "registry/processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lockfile/alive.h"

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

}  // namespace
}  // namespace brannox::registry
