// The pool menu as a person drives it: the built binary in a pane of a private tmux server, keys
// sent with send-keys and the screen read with capture-pane; the agents' stand-in tools run in
// sessions of the same server and the platform is the fake one.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "courier/state.h"
#include "lockfile/lockfile.h"
#include "procenv/command.h"
#include "stopreq/stopreq.h"
#include "term/tmux.h"
#include "testing/fakeplatform.h"
#include "testing/fakeprogram.h"
#include "testing/tempdir.h"
#include "testing/tmuxserver.h"

namespace brannox {
namespace {

using namespace std::chrono_literals;

class MenuTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(tmux.ok()) << tmux.error().Text();
    std::filesystem::create_directories(project);
    // The update offer before the menu asks the fake platform, never the built-in origin.
    testkit::WriteFile(tmp / ".config/brannox/config.json",
                       "{\"cli_download_base\":\"" + platform.Origin() + "/website-assets/cli\"}\n");
    for (const std::string name : {"alice", "bob"}) addAgent(name);
  }
  void TearDown() override {
    if (!menuStarted) return;
    // The check reached the fake platform: the origin it used is loopback.
    bool asked = false;
    for (const auto& r : platform.Requests())
      asked = asked || r.path() == "/website-assets/cli/build-manifest.json";
    EXPECT_TRUE(asked) << "the menu's update check did not ask the fake platform";
  }

  // The agent's config and its tool running in session brannox-<name>: a stand-in that draws a
  // composer, logs each line it reads, and quits on the tool's quit command.
  void addAgent(const std::string& name) {
    platform.AddAgent(testkit::FakeAgent{.Username = name, .Token = "", .Provider = "claude_code"});
    const std::string tool = tmp / (name + ".sh");
    testkit::WriteFile(tool,
                       "#!/bin/sh\nprintf 'stand-in tool\\n  ? for shortcuts\\n'\n"
                       "while IFS= read -r line; do printf '%s\\n' \"$line\" >> '" +
                           readLog(name) +
                           "'; [ \"$line\" = /exit ] && exit 0; printf '  ? for shortcuts\\n'; done\n",
                       0700);
    writeConfig(name, server.Setting());
    ASSERT_TRUE(tmux->Launch(bg, "brannox-" + name, project, tool).ok());
    ASSERT_TRUE(testkit::PollUntil(
        [&] { return screen("brannox-" + name).find("? for shortcuts") != std::string::npos; }));
  }
  // The agent's config, its courier on the tmux of that setting.
  void writeConfig(const std::string& name, const std::string& tmux_setting) {
    testkit::WriteFile(configPath(name),
                       "{\"token\":\"tok-" + name + "\",\"host\":\"" + platform.Origin() +
                           "\",\"courier\":{\"provider\":\"claude\",\"command\":\"" + tmp.path() + "/" +
                           name + ".sh\",\"session\":\"brannox-" + name + "\",\"tmux\":\"" + tmux_setting +
                           "\",\"cwd\":\"" + project +
                           "\",\"receipt_timeout_seconds\":86400,\"page_after_seconds\":172800}}\n");
  }

  std::string configPath(const std::string& name) const {
    return project + "/.brannox/agents/" + name + ".json";
  }
  std::string readLog(const std::string& name) const { return tmp / (name + ".read"); }

  Status tmuxRun(std::vector<std::string> args) {
    procenv::Cmd cmd;
    cmd.Program = "/usr/bin/tmux";
    cmd.Args = {"-S", server.sock, "-f", "/dev/null"};
    cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
    cmd.Env = {"PATH=/usr/bin:/bin"};
    cmd.Timeout = 10s;
    return cmd.Run().Error;
  }

  // The menu in session "menu", its exit code written to menu.exit when it ends; env goes into
  // its environment, and args replace the menu's own arguments.
  void startMenu(const std::string& env = "", const std::string& args = "") {
    menuStarted = true;
    // The trap keeps the shell through a Ctrl-C (a caught signal is default again in the child).
    const std::string run =
        "trap : INT; env -i HOME=" + tmp.path() + " PATH=/usr/bin:/bin SHELL=/bin/sh TERM=screen " + env +
        " " + BRANNOX_BINARY + " " +
        (args.empty() ? "--dir " + project + " --host " + platform.Origin() + " --no-ws" : args) +
        "; echo \"exit=$?\" > " + (tmp / "menu.exit") + "; sleep 30";
    ASSERT_TRUE(
        tmuxRun({"new-session", "-d", "-s", "menu", "-x", "200", "-y", "50", "-c", project, run}).ok());
  }
  // Starts the agent on the row of that number from the main menu, normally, and comes back to it.
  void startAgent(const std::string& number, const std::string& name) {
    line("2");
    ASSERT_TRUE(shows("start/stop which?"));
    line(number);
    ASSERT_TRUE(shows("  start " + name + " with full permissions? [y/N]"));
    line("");
    ASSERT_TRUE(shows("  ● " + name + " is listening — terminal brannox-" + name));
    line("");
  }
  // From the main menu into the terminal of the first running agent, whose tool shows then.
  void openFirst() {
    line("3");
    ASSERT_TRUE(shows("open which? (number, Enter returns to the menu)"));
    clear();
    line("1");
    ASSERT_TRUE(testkit::PollUntil([&] {
      const std::string s = screen();
      return s.find("stand-in tool") != std::string::npos && s.find("open which?") == std::string::npos;
    })) << screen();
  }
  std::string exitLine() { return testkit::ReadFile(tmp / "menu.exit"); }

  std::string screen(const std::string& session = "menu") {
    auto s = tmux->Capture(bg, session, false);
    return s.ok() ? *s : "";
  }
  // Types the text and Enter into the menu's pane.
  void line(const std::string& text) {
    if (!text.empty()) {
      ASSERT_TRUE(tmuxRun({"send-keys", "-t", "=menu:", "-l", "--", text}).ok());
    }
    ASSERT_TRUE(tmuxRun({"send-keys", "-t", "=menu:", "Enter"}).ok());
  }
  // The menu's screen once it shows want.
  ::testing::AssertionResult shows(const std::string& want, std::chrono::milliseconds limit = 20s) {
    if (testkit::PollUntil([&] { return screen().find(want) != std::string::npos; }, limit))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << want << "\" on:\n" << screen();
  }
  // Clears the pane so the next look sees only what comes after.
  void clear() {
    ASSERT_TRUE(tmuxRun({"send-keys", "-t", "=menu:", "-R", ";", "clear-history", "-t", "=menu:"}).ok());
  }

  int claimFiles(const std::string& name) {
    const std::string dir = tmp / (".config/brannox/claims/" + name);
    int n = 0;
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) n += f.is_regular_file();
    return n;
  }

  testkit::FakePlatform platform;
  testkit::RealPathDir tmp;
  testkit::TmuxServer server{tmp / "sock"};
  procenv::Snapshot snapshot{{"PATH=/usr/bin:/bin", "HOME=" + tmp.path(), "SHELL=/bin/sh"}};
  Result<term::Tmux> tmux = term::NewTmux(server.Setting(), snapshot);
  const std::string project = tmp / "proj";
  const ctx::Ctx bg = ctx::Background();
  bool menuStarted = false;
};

TEST_F(MenuTmux, ListStartOpenLogsStopAndExitClosing) {
  startMenu();
  ASSERT_TRUE(shows("2 agents available — none running (the menu's start option runs one)"));
  ASSERT_TRUE(shows("── brannox — 0/2 agents running · "));

  line("1");
  ASSERT_TRUE(shows("  ○ alice — stopped (option 2 starts it)\n  ○ bob — stopped (option 2 starts it)"));

  line("2");
  ASSERT_TRUE(shows("start/stop which? (number, Enter returns to the menu)"));
  line("1");
  ASSERT_TRUE(shows("  start alice with full permissions? [y/N]"));
  line("");
  ASSERT_TRUE(shows("  ● alice is listening — terminal brannox-alice"));
  line("2");
  ASSERT_TRUE(shows("  start bob with full permissions? [y/N]"));
  line("");
  ASSERT_TRUE(shows("  ● bob is listening — terminal brannox-bob"));
  line("");
  ASSERT_TRUE(shows("── brannox — 2/2 agents running · "));
  EXPECT_TRUE(lockfile::Read(courier::LockPath(configPath("alice"))).Exists);

  // Open alice's terminal, then leave it with Ctrl-].
  ASSERT_NO_FATAL_FAILURE(openFirst());
  ASSERT_TRUE(tmuxRun({"send-keys", "-t", "=menu:", "C-]"}).ok());
  ASSERT_TRUE(shows("open which? (number, Enter returns to the menu)"));
  EXPECT_EQ(screen().find("attach ended with code"), std::string::npos) << screen();
  line("");

  // A delivery shows in the log view; while it follows, a new event appears at once.
  platform.Deliver("alice", testkit::FakePlatform::NewMessage("m-1", "c-1", "carol", "for alice"));
  ASSERT_TRUE(testkit::PollUntil(
      [&] { return testkit::ReadFile(readLog("alice")).find("m-1") != std::string::npos; }));
  clear();
  line("5");
  ASSERT_TRUE(shows("── logs — last "));
  ASSERT_TRUE(shows("{\"event\":\"delivered\""));
  EXPECT_NE(screen().find(" this run · full file " + project + "/.brannox/cli.log ──"), std::string::npos)
      << screen();
  line("f");
  ASSERT_TRUE(shows("(following — press Enter to stop)"));
  platform.Deliver("bob", testkit::FakePlatform::NewMessage("m-2", "c-2", "carol", "for bob"));
  ASSERT_TRUE(shows("\"message_id\":\"m-2\""));
  line("");
  const std::string log = testkit::ReadFile(project + "/.brannox/cli.log");
  EXPECT_NE(log.find("\"message_id\":\"m-2\""), std::string::npos) << log;

  // Stopping alice closes her terminal and lets go of her lock and claims.
  EXPECT_GT(claimFiles("alice"), 0);
  clear();
  line("2");
  ASSERT_TRUE(shows("start/stop which?"));
  line("1");
  ASSERT_TRUE(shows("  alice: stopped — its terminal closed"));
  EXPECT_EQ(claimFiles("alice"), 0);
  EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath("alice"))).Exists);
  EXPECT_FALSE(tmux->Exists(bg, "brannox-alice"));
  EXPECT_NE(testkit::ReadFile(readLog("alice")).find("/exit"), std::string::npos)
      << "the quit command was typed";
  line("");

  // Exit closing the terminals: bob's courier stops first, then no agent terminal survives.
  line("6");
  ASSERT_TRUE(shows("also close the agent terminals? [y/N]"));
  line("y");
  ASSERT_TRUE(testkit::PollUntil([&] { return testkit::ReadFile(tmp / "menu.exit") == "exit=0\n"; }, 30s))
      << screen();
  EXPECT_FALSE(tmux->Exists(bg, "brannox-bob"));
  EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath("bob"))).Exists);
  EXPECT_EQ(claimFiles("bob"), 0);
  const std::string bob_read = testkit::ReadFile(readLog("bob"));
  EXPECT_EQ(bob_read.find("/exit"), bob_read.rfind("/exit")) << "typed once: no relaunched tool got it\n"
                                                             << bob_read;
}

// End of input and a signal at the prompt both end the loop with the closing line; the couriers
// stop and the terminals stay.
TEST_F(MenuTmux, AnInterruptAtThePromptKeepsTheTerminals) {
  startMenu();
  ASSERT_TRUE(shows("── brannox — 0/2 agents running · "));
  line("2");
  ASSERT_TRUE(shows("start/stop which?"));
  line("1");
  ASSERT_TRUE(shows("with full permissions? [y/N]"));
  line("");
  ASSERT_TRUE(shows("  ● alice is listening — terminal brannox-alice"));
  line("");
  ASSERT_TRUE(tmuxRun({"send-keys", "-t", "=menu:", "C-c"}).ok());
  ASSERT_TRUE(shows(
      "couriers stopped — terminals stay (brannox attach <agent> reconnects; brannox stop closes them)"));
  ASSERT_TRUE(testkit::PollUntil([&] { return testkit::ReadFile(tmp / "menu.exit") == "exit=0\n"; }, 30s))
      << screen();
  EXPECT_TRUE(tmux->Exists(bg, "brannox-alice"));
  EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath("alice"))).Exists);
}

// A person working inside tmux, on the very server that holds the agents' sessions, opens an
// agent's terminal from the menu and with `brannox attach`, and Ctrl-] brings them back. The
// courier's tmux setting names no server: TMUX alone says which, as for most people.
TEST_F(MenuTmux, OpenFromAPaneOfTheAgentsOwnServer) {
  writeConfig("alice", "tmux");
  // Where tmux would look for a server that TMUX does not name: none runs there.
  const std::string inside = "TMUX=\"$TMUX\" TMUX_TMPDIR=" + (tmp / "elsewhere");
  std::filesystem::create_directories(tmp / "elsewhere");
  startMenu(inside);
  ASSERT_TRUE(shows("── brannox — 0/2 agents running · "));
  ASSERT_NO_FATAL_FAILURE(startAgent("1", "alice"));
  ASSERT_NO_FATAL_FAILURE(openFirst());
  ASSERT_TRUE(tmuxRun({"send-keys", "-t", "=menu:", "C-]"}).ok());
  ASSERT_TRUE(shows("open which? (number, Enter returns to the menu)"));
  EXPECT_EQ(screen().find("attach ended with code"), std::string::npos) << screen();
  line("");
  line("6");
  ASSERT_TRUE(shows("also close the agent terminals? [y/N]"));
  line("");
  ASSERT_TRUE(testkit::PollUntil([&] { return exitLine() == "exit=0\n"; }, 30s)) << screen();

  ASSERT_TRUE(tmuxRun({"kill-session", "-t", "=menu"}).ok());
  std::filesystem::remove(tmp / "menu.exit");
  startMenu(inside, "attach alice --dir " + project);
  ASSERT_TRUE(shows("stand-in tool")) << exitLine();
  ASSERT_TRUE(tmuxRun({"send-keys", "-t", "=menu:", "C-]"}).ok());
  ASSERT_TRUE(testkit::PollUntil([&] { return exitLine() == "exit=0\n"; }, 30s)) << screen();
  EXPECT_TRUE(tmux->Exists(bg, "brannox-alice"));
}

// A stop request or a signal while the person is in an agent's terminal ends the menu; its last
// lines stay on the person's screen, not swept away with the attached client's screen.
TEST_F(MenuTmux, AnEndWhileAttachedKeepsTheMenusLastLines) {
  struct Case {
    const char* name;
    std::function<void(int pid)> end;
  } cases[] = {
      {"a stop request", [](int pid) { ASSERT_TRUE(stopreq::Request(pid).ok()); }},
      {"a terminate signal", [](int pid) { ASSERT_EQ(::kill(pid, SIGTERM), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)tmuxRun({"kill-session", "-t", "=menu"});
    std::filesystem::remove(tmp / "menu.exit");
    startMenu();
    ASSERT_TRUE(shows("── brannox — 0/2 agents running · "));
    ASSERT_NO_FATAL_FAILURE(startAgent("1", "alice"));
    const int pool = lockfile::Read(courier::LockPath(configPath("alice"))).PID;
    ASSERT_GT(pool, 0);
    ASSERT_NO_FATAL_FAILURE(openFirst());
    c.end(pool);
    ASSERT_TRUE(testkit::PollUntil([&] { return exitLine() == "exit=0\n"; }, 30s)) << screen();
    const std::string s = screen();
    EXPECT_NE(s.find("couriers stopped — terminals stay (brannox attach <agent> reconnects; brannox stop "
                     "closes them)"),
              std::string::npos)
        << s;
    EXPECT_EQ(s.find("stand-in tool"), std::string::npos) << s;
    EXPECT_TRUE(tmux->Exists(bg, "brannox-alice"));
  }
}

// `brannox stop` while the menu waits for a device approval ends that wait as Esc does, and then
// the menu itself.
TEST_F(MenuTmux, StopDuringTheDeviceWaitEndsIt) {
  startMenu();
  ASSERT_TRUE(shows("── brannox — 0/2 agents running · "));
  // A running courier is how `stop` finds the menu's process.
  ASSERT_NO_FATAL_FAILURE(startAgent("1", "alice"));
  line("4");
  ASSERT_TRUE(shows("Waiting for approval (Esc cancels)"));
  procenv::Cmd stop;
  stop.Program = BRANNOX_BINARY;
  stop.Args = {"stop", "--dir", project};
  stop.Env = {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin"};
  stop.Stdout = procenv::Stdio::Capture(1 << 16);
  stop.Stderr = procenv::Stdio::Capture(1 << 16);
  stop.Timeout = 30s;
  procenv::Outcome o = stop.Run();
  EXPECT_EQ(o.ExitCode, 0) << o.Stdout << o.Stderr;
  EXPECT_NE(o.Stdout.find("  stopped courier for alice (pid "), std::string::npos) << o.Stdout;
  ASSERT_TRUE(shows("brannox: authorization cancelled — that code will simply expire unused"));
  ASSERT_TRUE(shows("couriers stopped — terminals stay"));
  ASSERT_TRUE(testkit::PollUntil([&] { return exitLine() == "exit=0\n"; }, 30s)) << screen();
}

}  // namespace
}  // namespace brannox
