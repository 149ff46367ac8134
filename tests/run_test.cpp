// The pool command and `start` as a person runs them: the built binary against the fake platform,
// its agents' stand-in tools in sessions of a private tmux server, signals and stop requests from
// outside.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "courier/state.h"
#include "lockfile/lockfile.h"
#include "manual/manual.h"
#include "stopreq/stopreq.h"
#include "term/tmux.h"
#include "testing/fakeplatform.h"
#include "testing/fakeprogram.h"
#include "testing/standin.h"
#include "testing/tempdir.h"
#include "testing/tmuxserver.h"
#include "tests/e2e.h"

namespace brannox {
namespace {

using namespace std::chrono_literals;

// The binary as a child: standard input /dev/null, standard output a pipe the test reads (or
// closes), standard error a file.
class Brannox : public e2e::Proc {
 public:
  Brannox(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::string& err_path)
      : Proc(BRANNOX_BINARY, args, env, err_path) {}
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    guard.WatchSocket(server.sock);
    ASSERT_TRUE(tmux.ok()) << tmux.error().Text();
    std::filesystem::create_directories(project);
    platform.AddAgent(testkit::FakeAgent{.Username = "alice", .Token = "", .Provider = "claude_code"});
  }

  // alice's config and her stand-in tool already running in its session.
  void addAlice() {
    const std::string tool = tmp / "tool.sh";
    testkit::WriteStandInTool(tool, readLog());
    testkit::WriteFile(configPath(),
                       "{\"token\":\"tok-alice\",\"host\":\"" + platform.Origin() +
                           "\",\"courier\":{\"provider\":\"claude\",\"command\":\"" + tool +
                           "\",\"session\":\"brannox-alice\",\"tmux\":\"" + server.Setting() +
                           "\",\"cwd\":\"" + project +
                           "\",\"receipt_timeout_seconds\":86400,\"page_after_seconds\":172800}}\n");
    ASSERT_TRUE(tmux->Launch(bg, "brannox-alice", project, tool).ok());
    ASSERT_TRUE(testkit::PollUntil([&] {
      auto screen = tmux->Capture(bg, "brannox-alice", false);
      return screen.ok() && screen->find(testkit::kStandInComposer) != std::string::npos;
    }));
  }

  std::vector<std::string> env() const {
    return {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "SHELL=/bin/sh"};
  }
  std::string configPath() const { return project + "/.brannox/agents/alice.json"; }
  std::string readLog() const { return tmp / "alice.read"; }
  std::string errors() const { return testkit::ReadFile(tmp / "stderr"); }

  std::unique_ptr<Brannox> runAll() {
    return std::make_unique<Brannox>(
        std::vector<std::string>{"run", "--all", "--no-ws", "--dir", project, "--host", platform.Origin()},
        env(), tmp / "stderr");
  }

  void deliver(const std::string& id) {
    platform.Deliver("alice", testkit::FakePlatform::NewMessage(id, "c-" + id, "carol", "hello " + id));
  }

  // The release the run sends as it ends is held, so the run is still winding down meanwhile.
  void holdTheGoodbye() {
    platform.Handle("/api/v1/broadcasting/agent-release", [this](const testkit::HttpRequest&) {
      testkit::HttpReply r = testkit::HttpReply::Text(200, "{}");
      if (holdGoodbye) r.hold = 5s;
      return r;
    });
  }
  int goodbyes() const {
    int n = 0;
    for (const auto& r : platform.Requests()) n += r.path() == "/api/v1/broadcasting/agent-release";
    return n;
  }

  std::atomic<bool> holdGoodbye{false};

  e2e::NothingLeftBehind guard;  // goes last
  testkit::FakePlatform platform;
  testkit::RealPathDir tmp;
  testkit::TmuxServer server{tmp / "sock"};
  procenv::Snapshot snapshot{{"PATH=/usr/bin:/bin", "HOME=" + tmp.path(), "SHELL=/bin/sh"}};
  Result<term::Tmux> tmux = term::NewTmux(server.Setting(), snapshot);
  const std::string project = tmp / "proj";
  const ctx::Ctx bg = ctx::Background();
};

TEST_F(RunTest, NoAgentsAndNoTerminalIsRefusedWithoutAsking) {
  Brannox b({"--dir", project, "--host", platform.Origin()}, env(), tmp / "stderr");
  EXPECT_EQ(b.Wait(), 1);
  EXPECT_NE(
      errors().find("brannox: no agents in " + project +
                    "/.brannox/agents — authorize one from a terminal first: brannox add --host <origin>\n"),
      std::string::npos)
      << errors();
  EXPECT_TRUE(platform.Requests().empty());
}

// --all prints one JSON line per delivery event; the first interrupt, terminate or stop request
// ends the run with 0, keeping the terminal and releasing the lock; a second one during the
// wind-down exits 130 at once.
TEST_F(RunTest, AllPrintsEventsAndStopsOnTheFirstSignal) {
  addAlice();
  holdTheGoodbye();
  struct Case {
    const char* name;
    std::function<void(Brannox&)> stop;
    bool twice;
    int code;
  } cases[] = {
      {"interrupt", [](Brannox& b) { b.Signal(SIGINT); }, false, 0},
      {"stop request", [](Brannox& b) { ASSERT_TRUE(stopreq::Request(b.Pid()).ok()); }, false, 0},
      {"two interrupts", [](Brannox& b) { b.Signal(SIGINT); }, true, 130},
      {"terminate, then a stop request", [](Brannox& b) { b.Signal(SIGTERM); }, true, 130},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = runAll();
    ASSERT_NE(b->LineWith("brannox — pool of 1 agent in " + project), "") << errors();
    ASSERT_NE(b->LineWith("listening — one JSON line below per delivery event; Ctrl-C stops the couriers "
                          "(terminals stay)"),
              "")
        << errors();
    const std::string id = "m-" + std::to_string(++n);
    deliver(id);
    std::string line = b->LineWith("\"event\":\"delivered\"");
    EXPECT_TRUE(line.starts_with("{\"event\":\"delivered\"")) << line << "\n" << errors();
    EXPECT_NE(line.find("\"" + id + "\""), std::string::npos) << line;
    ASSERT_TRUE(
        testkit::PollUntil([&] { return testkit::ReadFile(readLog()).find(id) != std::string::npos; }));
    EXPECT_TRUE(lockfile::Read(courier::LockPath(configPath())).Exists);

    holdGoodbye = c.twice;
    const int before = goodbyes();
    c.stop(*b);
    if (c.twice) {
      ASSERT_TRUE(testkit::PollUntil([&] { return goodbyes() > before; }));
      if (std::string(c.name).find("stop request") != std::string::npos) {
        ASSERT_TRUE(stopreq::Request(b->Pid()).ok());
      } else {
        b->Signal(SIGINT);
      }
    }
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(b->Wait(), c.code) << errors();
    if (c.twice) {
      EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms) << "the second one does not wait";
    }
    EXPECT_TRUE(tmux->Exists(bg, "brannox-alice")) << "terminals stay";
    if (!c.twice) {
      EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath())).Exists);
    }
    // A run ended at once leaves its lock for reclaiming; the next run takes it over.
  }
}

// A signal or a stop request while the first courier's tool is still starting ends the run as
// asked, with 0: the run was stopped, not left without couriers.
TEST_F(RunTest, StoppedBeforeItsFirstCourierEndsWithZero) {
  // A tool that never shows its composer keeps the start waiting (a cold start).
  const std::string tool = tmp / "slow.sh";
  testkit::WriteFile(tool, "#!/bin/sh\nprintf 'loading\\n'\nexec sleep 60\n", 0700);
  testkit::WriteFile(configPath(), "{\"token\":\"tok-alice\",\"host\":\"" + platform.Origin() +
                                       "\",\"courier\":{\"provider\":\"claude\",\"command\":\"" + tool +
                                       "\",\"session\":\"brannox-alice\",\"tmux\":\"" + server.Setting() +
                                       "\",\"cwd\":\"" + project + "\"}}\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(Brannox&)> stop;
  } cases[] = {
      {"run, interrupt",
       {"run", "--all", "--no-ws", "--dir", project, "--host", platform.Origin()},
       [](Brannox& b) { b.Signal(SIGINT); }},
      {"run, stop request",
       {"run", "--all", "--no-ws", "--dir", project, "--host", platform.Origin()},
       [](Brannox& b) { ASSERT_TRUE(stopreq::Request(b.Pid()).ok()); }},
      {"start, stop request",
       {"start", "alice", "--no-ws", "--dir", project},
       [](Brannox& b) { ASSERT_TRUE(stopreq::Request(b.Pid()).ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Brannox b(c.args, env(), tmp / "stderr");
    ASSERT_TRUE(testkit::PollUntil([&] { return tmux->Exists(bg, "brannox-alice"); })) << errors();
    EXPECT_TRUE(lockfile::Read(courier::LockPath(configPath())).Exists);
    c.stop(b);
    EXPECT_EQ(b.Wait(), 0) << errors();
    EXPECT_EQ(errors().find("nothing to run"), std::string::npos) << errors();
    EXPECT_EQ(b.Seen().find("listening"), std::string::npos) << b.Seen();
    EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath())).Exists);
    ASSERT_TRUE(tmux->Kill(bg, "brannox-alice").ok());
  }
}

TEST_F(RunTest, AReaderThatGoesAwayEndsTheRun) {
  addAlice();
  auto b = runAll();
  ASSERT_NE(b->LineWith("listening — "), "") << errors();
  b->CloseOut();
  deliver("m-1");
  EXPECT_EQ(b->Wait(), 0) << errors();
  EXPECT_NE(errors().find("brannox: could not write to stdout (broken pipe)\n"), std::string::npos)
      << errors();
  EXPECT_TRUE(errors().ends_with("brannox: stdout closed — the reader went away\n")) << errors();
  EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath())).Exists);
  EXPECT_TRUE(tmux->Exists(bg, "brannox-alice"));
}

// The title, the manual refreshed from the first agent's platform, and nothing started.
TEST_F(RunTest, WithoutAllNothingStarts) {
  addAlice();
  platform.Handle(std::string(manual::kPlatformPath), [](const testkit::HttpRequest&) {
    return testkit::HttpReply::Text(200, "# the manual\n");
  });
  Brannox b({"--dir", project, "--host", platform.Origin()}, env(), tmp / "stderr");
  EXPECT_NE(b.LineWith("brannox — pool of 1 agent in " + project), "");
  EXPECT_EQ(b.Wait(), 1);
  EXPECT_NE(errors().find(
                "brannox: nothing started: agents no longer auto-start. Pass --all to run every agent, or "
                "use the interactive menu.\n"),
            std::string::npos)
      << errors();
  EXPECT_NE(errors().find("brannox: manual refreshed — " + std::string(manual::kMainCopy) + "\n"),
            std::string::npos)
      << errors();
  EXPECT_EQ(testkit::ReadFile(project + "/" + std::string(manual::kMainCopy)), "# the manual\n");
  EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath())).Exists);
}

// start reports a failed write of an event and keeps its courier: only a signal ends it. (With
// a delivery outstanding the courier rests 15 s before its next poll, so one event is enough.)
TEST_F(RunTest, StartKeepsRunningWhenStandardOutputCloses) {
  addAlice();
  Brannox b({"start", "alice", "--no-ws", "--dir", project}, env(), tmp / "stderr");
  ASSERT_NE(b.LineWith("listening as "), "") << errors();
  EXPECT_NE(b.Seen().find(" — one JSON line per delivery event; Ctrl-C stops the courier (terminal stays)\n"),
            std::string::npos)
      << b.Seen();
  b.CloseOut();
  deliver("m-1");
  ASSERT_TRUE(
      testkit::PollUntil([&] { return testkit::ReadFile(readLog()).find("m-1") != std::string::npos; }));
  ASSERT_TRUE(testkit::PollUntil([&] {
    return errors().find("brannox: could not write to stdout (broken pipe)\n") != std::string::npos;
  })) << errors();
  std::this_thread::sleep_for(1s);  // long enough for a run that stopped to have ended
  EXPECT_EQ(::waitpid(b.Pid(), nullptr, WNOHANG), 0) << "the courier stopped:\n" << errors();
  const std::string lock = testkit::ReadFile(courier::LockPath(configPath()));
  EXPECT_NE(lock.find("\"kind\":\"courier\""), std::string::npos) << lock;
  b.Signal(SIGINT);
  EXPECT_EQ(b.Wait(), 0) << errors();
  EXPECT_EQ(errors().find("stdout closed"), std::string::npos) << errors();
  EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath())).Exists);
}

TEST_F(RunTest, StartRefusesAnAgentThatIsNotListed) {
  addAlice();
  Brannox b({"start", "bob", "--dir", project}, env(), tmp / "stderr");
  EXPECT_EQ(b.Wait(), 64);
  EXPECT_NE(errors().find("brannox: start: no agent \"bob\" in this project's pool\n"), std::string::npos)
      << errors();
}

}  // namespace
}  // namespace brannox
