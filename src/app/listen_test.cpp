// `listen` through its command function: the exit table, the listener lock (taken, reused,
// reclaimed, skipped with --once, released) and the refusal while the courier runs.

#include "app/listen.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/internal.h"
#include "app/test_support.h"
#include "courier/state.h"
#include "lockfile/lockfile.h"
#include "registry/processes.h"
#include "testing/fakeplatform.h"
#include "testing/twin.h"

namespace brannox::app {
namespace {

using testsupport::BufferWriter;
using testsupport::Journal;
using testsupport::TempDir;

// An error changes the result for the same outcome: OutcomeStopped gives 0 with no error but 1
// with boom, and the text of that error becomes the closing line.
TEST(ListenExit, Table) {
  const Err boom = fault::Plain("boom");
  struct Case {
    listen::Outcome outcome;
    Err err;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {listen::OutcomeOnceFailed, nullptr, 1, ""},
      {listen::OutcomeOutdated, nullptr, 3, ""},
      {listen::OutcomeStdoutClosed, nullptr, 0, "stdout closed — the reader went away"},
      {listen::OutcomeHubFailed, boom, 1, "unexpected error: boom"},
      {listen::OutcomeStopped, nullptr, 0, ""},
      {listen::OutcomeOnceDrained, nullptr, 0, ""},
      {listen::OutcomePushWake, nullptr, 0, ""},
      {listen::OutcomeStopped, boom, 1, "unexpected error: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    EXPECT_EQ(listenExit(c.outcome, c.err), std::make_pair(c.code, c.message));
  }
}

// A pid that has ended: a child that was reaped.
int ended_pid() {
  pid_t pid = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the buffers it
  // inherited from the test process.
  if (pid == 0) ::_exit(0);
  // Until it is reaped, an ended child stays a zombie and its pid still answers a liveness probe,
  // so the wait has to come before the pid is used as a dead one.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Standard output that fails, after noting what the lock file held when the first line came.
class closed_stdout : public Writer {
 public:
  explicit closed_stdout(std::string lock) : lock_(std::move(lock)) {}
  Status Write(std::string_view text) override {
    syncx::Lock lk(mu_);
    lines_.emplace_back(text);
    // A missing file reads as "<absent>", which is not empty, so even that finding is kept and
    // later writes leave it alone.
    if (seen_.empty()) seen_ = testkit::ReadFile(lock_);
    // EPIPE is what a write gets when the reader has gone. A listener run without --once ends on
    // it, with OutcomeStdoutClosed's closing line and exit code 0.
    return fault::PathErr("write", "stdout", EPIPE);
  }
  std::string Seen() {
    syncx::Lock lk(mu_);
    return seen_;
  }
  std::size_t Lines() {
    syncx::Lock lk(mu_);
    return lines_.size();
  }

 private:
  std::string lock_;
  syncx::Mutex mu_;
  std::string seen_ GUARDED_BY(mu_);
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Runs the listen command against a fake platform for one agent, alice, with the project and the
// home in temporary folders that each test gets afresh.
class ListenCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.AddAgent("alice");
    testkit::WriteFile(config,
                       "{\n  \"token\": \"tok-alice\",\n  \"mcp_url\": \"" + platform.MCPURL() + "\"\n}\n");
    // A message is waiting before the run starts, so the listener has a line to print; the failure
    // of that write is what lets Run return.
    platform.Deliver("alice", testkit::FakePlatform::NewMessage("m1", "c1", "bob", "hello"));
  }

  // Calls runListen on a context built by hand, so none of the checks and steps that dispatch
  // takes before a command happen here.
  int Run(Flags flags, std::shared_ptr<Writer> out, std::string cwd = "") {
    Env e;
    e.Stdout = std::move(out);
    e.Stderr = err;
    e.Cwd = cwd.empty() ? project.path() : cwd;
    e.Locator = machine::Locator{"linux", home.path(), ""};
    // The real pid, since the lock record is compared with ::getpid() and the start token is
    // looked up for it.
    e.PID = ::getpid();
    // 1769850902118 ms after the epoch is 2026-01-31T09:15:02.118Z, the started_at that the lock
    // test expects.
    e.Now = [] { return clock::Time::FromUnixMilli(1769850902118); };
    Args a;
    a.Command = "listen";
    a.Agent = "alice";
    a.Flags = std::move(flags);
    context c(std::move(e), a, session::Session("sess-1", "listener"), {}, false);
    c.hostID = "host-1";
    return runListen(c);
  }

  // Members are initialised in this order: project has to come before config and lock, which are
  // built from its path, and journal before err.
  TempDir project;
  TempDir home;
  testkit::FakePlatform platform;
  const std::string config = project.Join(".brannox/agents/alice.json");
  const std::string lock = project.Join(".brannox/agents/.alice.listen.lock");
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<BufferWriter> err = std::make_shared<BufferWriter>(journal, 'e');
};

TEST_F(ListenCommand, HoldsTheLockWhileItRunsAndReleasesIt) {
  auto out = std::make_shared<closed_stdout>(lock);
  EXPECT_EQ(Run({}, out), 0);
  // The record carries its writer's start token: a pid reused after a crash is not this listener.
  registry::SystemProcesses facts;
  EXPECT_EQ(out->Seen(), fmt::format(R"({{"pid":{},"started_at":"2026-01-31T09:15:02.118Z","start":"{}"}})",
                                     ::getpid(), facts.Info(::getpid())->Start));
  EXPECT_TRUE(err->Text().ends_with("brannox-listen: stdout closed — the reader went away\n")) << err->Text();
  EXPECT_EQ(testkit::ReadFile(lock), "<absent>");
}

// As a tool starts it: in a subfolder of the project, which holds no .brannox of its own.
TEST_F(ListenCommand, StartedInASubfolderServesTheProjectsAgent) {
  std::filesystem::create_directories(project.Join("src/lib"));
  auto out = std::make_shared<closed_stdout>(lock);
  EXPECT_EQ(Run({}, out, project.Join("src/lib")), 0) << err->Text();
  // The comma after the pid keeps a longer number from matching: pid 12 is not found in "pid":123.
  EXPECT_NE(out->Seen().find(fmt::format(R"("pid":{},)", ::getpid())), std::string::npos) << err->Text();
}

// The old record names a process that no longer exists, so the listener puts its own in that place
// and removes it at the end.
TEST_F(ListenCommand, AStaleLockIsReclaimedWithTheNewPid) {
  testkit::WriteFile(
      lock, fmt::format(R"({{"pid":{},"started_at":"2020-01-01T00:00:00.000Z"}})", ended_pid()), 0666);
  auto out = std::make_shared<closed_stdout>(lock);
  EXPECT_EQ(Run({}, out), 0);
  EXPECT_NE(out->Seen().find(fmt::format(R"("pid":{},)", ::getpid())), std::string::npos) << out->Seen();
  EXPECT_EQ(testkit::ReadFile(lock), "<absent>");
}

TEST_F(ListenCommand, OnceTakesNoLock) {
  auto out = std::make_shared<closed_stdout>(lock);
  Flags f;
  f.Once = true;
  Run(f, out);
  // Needed before the next check: with no write at all, Seen() would be "" rather than "<absent>".
  ASSERT_EQ(out->Lines(), 1u);
  EXPECT_EQ(out->Seen(), "<absent>");
}

TEST_F(ListenCommand, ASecondListenerReusesTheFirst) {
  testkit::Twin first;  // another process of this program
  // This record has no start token, so the live pid alone has to be enough for the lock to count
  // as held.
  const std::string held =
      fmt::format(R"({{"pid":{},"started_at":"2026-01-31T09:00:00.000Z"}})", first.pid());
  testkit::WriteFile(lock, held, 0666);
  auto out = std::make_shared<closed_stdout>(lock);
  EXPECT_EQ(Run({}, out), 0);
  EXPECT_EQ(err->Text(),
            fmt::format("brannox-listen: listener already running for this agent (pid {}) — reusing "
                        "it, exiting cleanly\n",
                        first.pid()));
  EXPECT_EQ(out->Lines(), 0u);
  EXPECT_EQ(testkit::ReadFile(lock), held) << "the first keeps its lock";
}

TEST_F(ListenCommand, ARunningCourierKeepsTheListenerAway) {
  testkit::Twin holder;  // another process of this program
  // The courier's lock path is derived from the config's path and is a different file from the
  // listener's lock, which stays absent below.
  testkit::WriteFile(courier::LockPath(config), fmt::format(R"({{"pid":{}}})", holder.pid()));
  auto out = std::make_shared<closed_stdout>(lock);
  EXPECT_EQ(Run({}, out), 0);
  EXPECT_EQ(err->Text(),
            fmt::format("brannox-listen: alice's courier is running (pid {}) and types its messages into "
                        "its terminal — a listener would deliver them twice; exiting cleanly\n",
                        holder.pid()));
  EXPECT_EQ(testkit::ReadFile(lock), "<absent>") << "the lock untouched";
}

TEST_F(ListenCommand, NoConfigFound) {
  testkit::WriteFile(project.Join(".brannox/agents/bob.json"), "{\"token\": \"tok-bob\"}\n");
  // Built apart from Run, which fixes the agent to alice; here the agent is left empty while
  // alice.json and bob.json both exist.
  Env e;
  auto out = std::make_shared<closed_stdout>(lock);
  Flags none;
  // No --agent and two agents: nothing to choose from.
  e.Stdout = out;
  e.Stderr = err;
  e.Cwd = project.path();
  e.Locator = machine::Locator{"linux", home.path(), ""};
  e.PID = ::getpid();
  Args a;
  a.Command = "listen";
  context c(std::move(e), a, session::Session("sess-1", "listener"), {}, false);
  EXPECT_EQ(runListen(c), 1);
  EXPECT_EQ(err->Text(),
            "brannox-listen: no agent config found; pass --agent <username> or --config <path> to a "
            ".brannox/agents/<username>.json\n");
}

}  // namespace
}  // namespace brannox::app
