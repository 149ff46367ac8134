#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/as.h"
#include "app/internal.h"
#include "app/terminals.h"
#include "app/test_support.h"
#include "courier/settings.h"
#include "courier/state.h"
#include "listen/listen.h"
#include "lockfile/lockfile.h"
#include "registry/registry.h"
#include "term/native.h"
#include "termd/termd.h"
#include "testing/child.h"
#include "testing/tmuxserver.h"
#include "testing/twin.h"

namespace brannox::app {
namespace {

using testsupport::BufferWriter;
using testsupport::Journal;
using testsupport::TempDir;

// A project with agents and a machine folder whose tmux setting reaches a private server.
class TerminalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux.sock = tmp.Join("tmux.sock");
    env.Stdout = out;
    env.Stderr = err;
    env.Cwd = tmp.Join("proj");
    env.GOOS = "linux";
    env.Locator = machine::Locator{"linux", tmp.Join("home"), ""};
    env.Snapshot = procenv::Snapshot({"PATH=/usr/bin:/bin", "HOME=" + tmp.Join("home")});
    env.Now = [] { return clock::Time::FromUnix(1800000000); };
    ASSERT_TRUE(machine::WriteConfig(env.Locator, {{"tmux", jsonx::Value(tmux.Setting())}}).ok());
    testkit::WriteFile(tmp.Join("proj/.keep"), "");
  }

  std::string configOf(const std::string& name) const {
    return tmp.Join("proj/.brannox/agents/" + name + ".json");
  }
  void agent(const std::string& name) {
    testkit::WriteFile(configOf(name), R"({"token":"t","host":"http://127.0.0.1:9"})"
                                       "\n");
  }
  std::string sessionOf(const std::string& name) const {
    return courier::DefaultSession(name, configOf(name), "linux");
  }
  void newSession(const std::string& name) {
    procenv::Cmd cmd;
    cmd.Program = "/usr/bin/tmux";
    cmd.Args = {"-S", tmux.sock, "-f", "/dev/null", "new-session", "-d", "-s", sessionOf(name), "sleep 60"};
    cmd.Env = {"PATH=/usr/bin:/bin"};
    ASSERT_EQ(cmd.Run().ExitCode, 0);
  }
  bool hasSession(const std::string& name) {
    procenv::Cmd cmd;
    cmd.Program = "/usr/bin/tmux";
    cmd.Args = {"-S", tmux.sock, "-f", "/dev/null", "has-session", "-t", "=" + sessionOf(name)};
    cmd.Env = {"PATH=/usr/bin:/bin"};
    return cmd.Run().ExitCode == 0;
  }
  // Whether the project's terminal daemon answers within five seconds.
  bool daemonUp() {
    for (int i = 0; i < 200; ++i) {
      if (term::LiveDaemon(ctx::Background(), env.Cwd)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  int run(int (*command)(context&), const std::string& word, const std::string& agent_word = "") {
    Args a;
    a.Command = word;
    a.Agent = agent_word;
    context c(env, a, session::Session("s", "client"), {}, false);
    c.hostID = "host-1";
    return command(c);
  }

  TempDir tmp;
  testkit::TmuxServer tmux;
  Env env;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<BufferWriter> out = std::make_shared<BufferWriter>(journal, 'o');
  std::shared_ptr<BufferWriter> err = std::make_shared<BufferWriter>(journal, 'e');
};

TEST_F(TerminalCommands, StatusLines) {
  EXPECT_EQ(run(runStatus, "status"), 0);
  EXPECT_EQ(out->Text(), "no agents in this project (run `brannox` to authorize one)\n");

  agent("ann");
  agent("bob");
  agent("cat");
  newSession("bob");
  // bob's courier and listener are held by this (live) process, and its state holds a question;
  // cat's courier holds a pointer while a person types in its terminal.
  testkit::WriteFile(courier::LockPath(configOf("bob")), fmt::format(R"({{"pid":{}}})", ::getpid()));
  testkit::WriteFile(listen::LockPath(configOf("bob")), fmt::format(R"({{"pid":{}}})", ::getpid()));
  testkit::WriteFile(courier::StatePath(configOf("bob")),
                     R"({"held":{"message_id":7,"since":1799999880000,"question":true}})");
  testkit::WriteFile(courier::LockPath(configOf("cat")), fmt::format(R"({{"pid":{}}})", ::getpid()));
  testkit::WriteFile(courier::StatePath(configOf("cat")),
                     R"({"held":{"message_id":8,"since":1799999955000,"question":true,"person":true}})");
  out = std::make_shared<BufferWriter>(journal = std::make_shared<Journal>(), 'o');
  env.Stdout = out;
  EXPECT_EQ(run(runStatus, "status"), 0);
  EXPECT_EQ(
      out->Text(),
      "  ann: courier stopped, terminal none\n"
      "  bob: courier running (pid " +
          std::to_string(::getpid()) + "), terminal " + sessionOf("bob") +
          "  [listener active] — a message held for 2 min: its terminal is showing a question that needs a "
          "person (menu option 3, or: brannox attach bob)\n"
          "  cat: courier running (pid " +
          std::to_string(::getpid()) +
          "), terminal none — a "
          "message held for 45s: a person is typing in cat's terminal\n");
}

TEST_F(TerminalCommands, StopTable) {
  agent("ann");
  agent("bob");
  newSession("bob");
  // A lock naming a process that is gone is removed quietly; the terminal is still closed.
  testkit::WriteFile(courier::LockPath(configOf("bob")), R"({"pid":999999999})");
  EXPECT_EQ(run(runStop, "stop", "zed"), 64);
  EXPECT_EQ(err->Text(), "brannox: stop: no agent \"zed\" in this project's pool\n");
  EXPECT_EQ(run(runStop, "stop", "bob"), 0);
  EXPECT_EQ(out->Text(), "  closed terminal " + sessionOf("bob") + "\n");
  EXPECT_FALSE(hasSession("bob"));
  EXPECT_EQ(testkit::ReadFile(courier::LockPath(configOf("bob"))), "<absent>");

  // The whole pool: nothing left to stop and no daemon, so nothing is said.
  out = std::make_shared<BufferWriter>(journal = std::make_shared<Journal>(), 'o');
  env.Stdout = out;
  EXPECT_EQ(run(runStop, "stop"), 0);
  EXPECT_EQ(out->Text(), "");
}

TEST_F(TerminalCommands, AttachRefusesWithoutAnAgent) {
  agent("bob");
  EXPECT_EQ(run(runAttach, "attach"), 64);
  EXPECT_EQ(run(runAttach, "attach", "zed"), 64);
  EXPECT_EQ(err->Text(),
            "brannox: which agent? usage: brannox attach <username>\n"
            "brannox: no agent \"zed\" in this project's pool\n");
  EXPECT_EQ(out->Text(), "");
}

// Records whose pid runs no courier: status, as --managed and stop all take them for stale, and
// stop signals none of their processes.
TEST_F(TerminalCommands, LockNamingNoCourierReadsStaleEverywhere) {
  agent("bob");
  testkit::Child sleeper("/bin/sleep", {"60"});
  ASSERT_TRUE(sleeper.Started());
  registry::SystemProcesses facts;
  const std::string sleep_start = facts.Info(sleeper.Pid())->Start;
  // This program in a session started by hand: a fork with a session record of its own.
  testkit::Twin twin;
  const int hand = twin.pid();
  registry::Entry rec{.PID = hand,
                      .Start = facts.Info(hand)->Start,
                      .Agent = "bob",
                      .ConfigPath = configOf("bob"),
                      .Session = "brannox as sh",
                      .Backend = "direct",
                      .CreatedAt = {}};
  ASSERT_TRUE(registry::Write(env.Locator, clock::Time::FromUnix(1800000000), rec).ok());
  struct Case {
    const char* name;
    int pid;
    std::string start;  // empty: the record has none
  } cases[] = {
      {"a pid reused by another program", sleeper.Pid(), "linux:x:1"},
      {"another program, no token", sleeper.Pid(), ""},
      {"another program with its real token", sleeper.Pid(), sleep_start},
      {"a session started by hand", hand, ""},
      {"a session started by hand, its real token", hand, rec.Start},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string lock = courier::LockPath(configOf("bob"));
    std::string record = fmt::format(R"({{"pid":{},"kind":"courier")", tc.pid);
    if (!tc.start.empty()) record += fmt::format(R"(,"start":"{}")", tc.start);
    testkit::WriteFile(lock, record + "}");
    out = std::make_shared<BufferWriter>(journal = std::make_shared<Journal>(), 'o');
    err = std::make_shared<BufferWriter>(journal, 'e');
    env.Stdout = out;
    env.Stderr = err;

    EXPECT_EQ(run(runStatus, "status"), 0);
    EXPECT_EQ(out->Text(),
              fmt::format("  bob: courier stopped, terminal none  [by hand: sh (pid {})]\n", hand));
    // No program to start a courier with: it only gets that far when no courier counts as running.
    EXPECT_EQ(run(runManaged, "as", "bob"), 1);
    EXPECT_EQ(err->Text(),
              "brannox: cannot find this program to start bob's courier with — nothing was started\n");
    out = std::make_shared<BufferWriter>(journal = std::make_shared<Journal>(), 'o');
    env.Stdout = out;
    EXPECT_EQ(run(runStop, "stop", "bob"), 0);
    EXPECT_EQ(
        out->Text(),
        fmt::format("  bob: left running — sh (pid {}), started with brannox as: it is yours to close\n",
                    hand));
    EXPECT_EQ(testkit::ReadFile(lock), "<absent>");
    EXPECT_TRUE(lockfile::ProcessAlive(tc.pid));
  }
}

// Two stops at once: each terminal is closed by one of them, and neither reports the other's
// closing as its own failure.
TEST_F(TerminalCommands, TwoStopsAtOnceBothSucceed) {
  const std::vector<std::string> names = {"ann", "bob", "cy", "dee"};
  for (const auto& n : names) agent(n);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    for (const auto& n : names) newSession(n);
    int codes[2] = {-1, -1};
    std::shared_ptr<BufferWriter> outs[2];
    std::vector<std::thread> stops;
    for (int i = 0; i < 2; ++i) {
      outs[i] = std::make_shared<BufferWriter>(std::make_shared<Journal>(), 'o');
      stops.emplace_back([&, i] {
        Env mine = env;
        mine.Stdout = outs[i];
        Args a;
        a.Command = "stop";
        context c(mine, a, session::Session("s", "client"), {}, false);
        c.hostID = "host-1";
        codes[i] = runStop(c);
      });
    }
    for (auto& t : stops) t.join();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(codes[i], 0) << outs[i]->Text();
    for (const auto& n : names) EXPECT_FALSE(hasSession(n)) << n;
  }
}

// A folder where the daemon's state goes holds no daemon: the daemon clears it and starts.
TEST_F(TerminalCommands, TermDaemonStartsOverAFolderAtItsState) {
  env.Now = nullptr;  // the folder is as young as the system clock says
  ASSERT_EQ(::mkdir(tmp.Join("proj/.brannox").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(termd::StatePath(env.Cwd).c_str(), 0700), 0);
  int code = -1;
  std::thread daemon([&] { code = run(runTermDaemon, "__term"); });
  const bool up = daemonUp();
  EXPECT_TRUE(up) << err->Text();
  EXPECT_EQ(run(runStop, "stop"), 0);
  daemon.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err->Text().find("already running"), std::string::npos) << err->Text();
}

// A second daemon command for the project reuses the first; stop shuts the first down.
TEST_F(TerminalCommands, TermDaemonTwiceAndStop) {
  int first = -1;
  std::thread daemon([&] { first = run(runTermDaemon, "__term"); });
  const bool up = daemonUp();
  ASSERT_TRUE(up);
  EXPECT_EQ(run(runTermDaemon, "__term"), 0);
  EXPECT_NE(err->Text().find(
                "brannox-term: daemon already running for this project — reusing it, exiting cleanly\n"),
            std::string::npos)
      << err->Text();
  EXPECT_EQ(run(runStop, "stop"), 0);
  daemon.join();
  EXPECT_EQ(first, 0);
  EXPECT_NE(out->Text().find("  stopped the terminal daemon\n"), std::string::npos) << out->Text();
}

}  // namespace
}  // namespace brannox::app
