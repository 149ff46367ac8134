#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/internal.h"
#include "app/terminals.h"
#include "app/test_support.h"
#include "courier/settings.h"
#include "courier/state.h"
#include "listen/listen.h"
#include "term/native.h"
#include "testing/tmuxserver.h"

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

  std::string configOf(const std::string& name) const { return tmp.Join("proj/.brannox/agents/" + name + ".json"); }
  void agent(const std::string& name) {
    testkit::WriteFile(configOf(name), R"({"token":"t","host":"http://127.0.0.1:9"})" "\n");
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
  EXPECT_EQ(out->Text(), "  ann: courier stopped, terminal none\n"
                         "  bob: courier running (pid " + std::to_string(::getpid()) + "), terminal " +
                             sessionOf("bob") + "  [listener active] — a message held for 2 min: its terminal is showing a question that needs a "
                             "person (menu option 3, or: brannox attach bob)\n"
                         "  cat: courier running (pid " + std::to_string(::getpid()) + "), terminal none — a "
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
  EXPECT_EQ(err->Text(), "brannox: which agent? usage: brannox attach <username>\n"
                         "brannox: no agent \"zed\" in this project's pool\n");
  EXPECT_EQ(out->Text(), "");
}

// A second daemon command for the project reuses the first; stop shuts the first down.
TEST_F(TerminalCommands, TermDaemonTwiceAndStop) {
  int first = -1;
  std::thread daemon([&] { first = run(runTermDaemon, "__term"); });
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = term::LiveDaemon(ctx::Background(), env.Cwd);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(up);
  EXPECT_EQ(run(runTermDaemon, "__term"), 0);
  EXPECT_NE(err->Text().find("brannox-term: daemon already running for this project — reusing it, exiting cleanly\n"),
            std::string::npos)
      << err->Text();
  EXPECT_EQ(run(runStop, "stop"), 0);
  daemon.join();
  EXPECT_EQ(first, 0);
  EXPECT_NE(out->Text().find("  stopped the terminal daemon\n"), std::string::npos) << out->Text();
}

}  // namespace
}  // namespace brannox::app
