/*
 * Runs SystemProcesses against real child processes, so the answers come from the running system
 * and not from a fake. One child publishes no stop control and is ended by a signal, another hears
 * the request and exits by itself, and pids below one must yield failures.
 */
#include "pool/processes.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "registry/processes.h"
#include "testing/child.h"

namespace brannox::pool {
namespace {

TEST(SystemProcesses, FactsOfARealSleep) {
  testkit::Child sleeper("/bin/sleep", {"60"});
  ASSERT_TRUE(sleeper.Started());
  const int pid = sleeper.Pid();
  SystemProcesses procs;

  EXPECT_TRUE(procs.Alive(pid));
  auto info = procs.Info(pid);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->Parent, ::getpid());
  // Both sides read the token of one process, so equal values show that it stays the same from one
  // read to the next.
  EXPECT_EQ(info->Start, registry::SystemProcesses().Info(pid)->Start);
  EXPECT_EQ(info->Start.rfind("linux:", 0), 0u) << info->Start;
  auto program = procs.Program(pid);
  ASSERT_TRUE(program.ok()) << program.error().Text();
  EXPECT_EQ(*program, "sleep");

  // sleep publishes no stop control, so it is ended outright.
  ASSERT_TRUE(procs.Terminate(pid).ok());
  EXPECT_EQ(sleeper.Wait(), -1);  // killed by a signal
  EXPECT_FALSE(procs.Alive(pid));
  EXPECT_FALSE(procs.Info(pid).ok());
  // With the process gone, the fallback kill fails too, and Terminate wraps that cause in its own
  // message.
  Status again = procs.Terminate(pid);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "could not end process " + std::to_string(pid) + ": no such process");
}

TEST(SystemProcesses, ProcessThatListensIsAskedNotKilled) {
  testkit::Child watcher(testkit::HelperPath("stopreq_watcher"), {});
  ASSERT_TRUE(watcher.Started());
  std::string ready = watcher.ReadLine();
  ASSERT_EQ(ready, "ready " + std::to_string(watcher.Pid()));
  SystemProcesses procs;
  ASSERT_TRUE(procs.Terminate(watcher.Pid()).ok());
  EXPECT_TRUE(procs.Alive(watcher.Pid()));  // it stops on its own, when it likes
  // Closing stdin lets the helper finish, and exit status 0 shows that no signal ended it.
  watcher.CloseStdin();
  EXPECT_EQ(watcher.ReadLine(), "held 1");
  EXPECT_EQ(watcher.Wait(), 0);
}

TEST(SystemProcesses, NoProcessBelowOne) {
  SystemProcesses procs;
  // Zero and negative pids mean process groups to kill(2), so Terminate has to answer before it
  // signals anything.
  for (int pid : {0, -1}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(procs.Alive(pid));
    EXPECT_FALSE(procs.Info(pid).ok());
    auto program = procs.Program(pid);
    ASSERT_FALSE(program.ok());
    EXPECT_EQ(program.error().Text(), "no such process");
    Status st = procs.Terminate(pid);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "no such process");
  }
}

}  // namespace
}  // namespace brannox::pool
