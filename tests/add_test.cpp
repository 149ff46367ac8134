// `add` and `register-endpoint` as a person runs them: the built binary against the fake
// platform, in a real pseudo terminal where the wait for approval is cancelled.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctx/wait.h"
#include "jsonx/jsonx.h"
#include "procenv/command.h"
#include "testing/fakeplatform.h"
#include "testing/tempdir.h"

namespace brannox {
namespace {

namespace fs = std::filesystem;
using testkit::FakeAgent;
using testkit::FakePlatform;
using testkit::ReadFile;

constexpr char kWaiting[] = "Waiting for approval (Esc cancels)";

// Compares field by field, so padding in termios cannot make equal settings differ. Line speeds
// take no part.
bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Runs the built binary against a fake platform of the test's own, with a home and a project
// folder under one temporary folder. A test queues the platform's replies first, then takes a Cmd
// from command(), which it may still change before running it. Only the project folder is made
// beforehand; home_ is just a path handed over as HOME.
class Add : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    // A platform that never approves: every poll is pending.
  }
  std::vector<std::string> args(std::vector<std::string> words) {
    std::vector<std::string> a = std::move(words);
    // Every run is pointed at the fake platform and the test's project: {"add"} becomes add --host
    // <origin> --dir <project>.
    a.insert(a.end(), {"--host", platform_.Origin(), "--dir", project_});
    return a;
  }
  procenv::Cmd command(std::vector<std::string> words) {
    procenv::Cmd cmd;
    cmd.Program = BRANNOX_BINARY;
    cmd.Args = args(std::move(words));
    cmd.Env = {"HOME=" + home_, "PATH=/usr/bin:/bin"};
    cmd.Dir = project_;
    cmd.Stdout = procenv::Stdio::Capture(1 << 20);
    cmd.Stderr = procenv::Stdio::Capture(1 << 20);
    cmd.Timeout = std::chrono::seconds(30);
    return cmd;
  }

  FakePlatform platform_;
  testkit::TempDir tmp_{"brannox-add"};
  // tmp_ has to stay declared above these two, because members are initialized in order of
  // declaration and both read its path. Links are resolved so that paths can be compared as text
  // with what the binary prints.
  const std::string home_ = fs::canonical(tmp_.path()).string() + "/home";
  const std::string project_ = fs::canonical(tmp_.path()).string() + "/proj";
};

// Reads the terminal until text shows or the deadline passes.
bool read_until(int master, std::string& seen, std::string_view text, std::chrono::seconds max) {
  auto deadline = ctx::DeadlineIn(max);
  // The whole of seen is searched, not just the newest bytes, because a read may end in the middle
  // of text. Text that an earlier call already collected returns at once.
  while (seen.find(text) == std::string::npos) {
    // One deadline covers all the reads together. It is also what ends the wait if the program
    // exits early: the test holds the slave side open, so the master reports no hang-up.
    auto ready = ctx::WaitReadable(ctx::Background(), master, deadline);
    if (!ready.ok() || !*ready) return false;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Esc, or a signal, during the wait: the console is given back as it was and nothing is left.
TEST_F(Add, CancelledInATerminalGivesTheConsoleBack) {
  struct Case {
    const char* name;
    int signal;  // 0: press Esc
  } cases[] = {{"Esc", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  // Each case gets a fresh terminal, but all four share one project folder, so a run that left
  // files there would also fail the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);

    procenv::Cmd cmd = command({"add"});
    auto pid = cmd.StartInTerminal(slave);
    ASSERT_TRUE(pid.ok()) << pid.error().Text();
    std::string seen;
    ASSERT_TRUE(read_until(master, seen, kWaiting, std::chrono::seconds(20))) << seen;
    // The key is read once the console is raw.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    termios now{};
    while (::tcgetattr(slave, &now) == 0 && (now.c_lflag & ICANON) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop may also have ended on its deadline. A console still in line mode would hold back a
    // lone Esc until a newline, so the test stops here.
    ASSERT_FALSE(now.c_lflag & ICANON);
    // Esc goes in through the master, as if typed. Signals go straight to the process, so SIGINT
    // does not depend on how the terminal treats Ctrl-C.
    if (c.signal == 0) {
      ASSERT_EQ(::write(master, "\x1b", 1), 1);
    } else {
      ASSERT_EQ(::kill(*pid, c.signal), 0);
    }
    EXPECT_TRUE(read_until(master, seen, "that code will simply expire unused", std::chrono::seconds(20)))
        << seen;
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    // A process killed by the signal would fail WIFEXITED, so all four cases must end through the
    // program's own exit with code 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // Dots of the polls so far, then the end of the line.
    std::size_t at = seen.find(kWaiting);
    ASSERT_NE(at, std::string::npos);
    // The number of dots depends on timing, so they are skipped, not compared. The prompt has 34
    // characters: if it starts at 100 and two dots follow, at ends on 136, the space before
    // "cancelled".
    at += std::strlen(kWaiting);
    while (at < seen.size() && seen[at] == '.') ++at;
    const std::string end =
        " cancelled.\r\nbrannox: authorization cancelled — that code will simply expire unused";
    EXPECT_EQ(seen.substr(at, end.size()), end) << seen;

    termios after{};
    // The settings can still be read after the program has gone because the test kept its slave
    // descriptor open.
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_TRUE(same_modes(before, after));
    EXPECT_FALSE(fs::exists(project_ + "/.brannox"));
    ::close(master);
    ::close(slave);
  }
}

TEST_F(Add, SavesWiresAndNeverShowsATokenOrSecret) {
  FakeAgent alpha;
  alpha.Username = "alpha";
  alpha.Token = "tok-9f2c-secret-alpha";
  // The first poll is told to keep waiting and the next one brings the grant, so the run has to go
  // on polling after a pending answer.
  platform_.QueueDeviceToken(FakePlatform::DeviceTokenError(400, "authorization_pending"));
  platform_.QueueDeviceToken(platform_.DeviceGrants({alpha}));
  platform_.Handle("/website-assets/kit/brannox-messaging/SKILL.md",
                   [](const testkit::HttpRequest&) { return testkit::HttpReply::Text(200, "# manual\n"); });
  const std::string secret = "whsec-77aa-never-shown";
  // By value: the platform's threads call it, and may still hold it when this test's locals go.
  platform_.OnTool("register_endpoint", [secret](const testkit::ToolCall& call) {
    // The reply carries the secret into the program, which gives the search of its output below
    // something to find. The URL is sent back as the program passed it.
    jsonx::Object endpoint = jsonx::NewObject();
    endpoint.Set("url", call.arguments.String("url"));
    jsonx::Object out = jsonx::NewObject();
    out.Set("secret", secret);
    out.Set("endpoint", endpoint);
    return testkit::ToolReply::Ok(out);
  });

  auto added = command({"add"}).Run();
  EXPECT_EQ(added.ExitCode, 0) << added.Stdout << added.Stderr;
  EXPECT_NE(added.Stdout.find("brannox: wrote " + project_ + "/.brannox/agents/alpha.json"),
            std::string::npos)
      << added.Stdout;
  // The blanks around the URL are deliberate: the message expected below has the address without
  // them.
  auto registered =
      command({"register-endpoint", "--agent", "alpha", "--url", " https://hook.test/wake "}).Run();
  EXPECT_EQ(registered.ExitCode, 0) << registered.Stderr;
  EXPECT_EQ(registered.Stderr,
            "brannox: alpha: registered https://hook.test/wake — it now holds nothing between messages\n");
  // Here the agent is a bare word instead of the value of --agent, so both ways of naming it are
  // run.
  auto removed = command({"register-endpoint", "alpha", "--url", ""}).Run();
  EXPECT_EQ(removed.ExitCode, 0) << removed.Stderr;

  // Six texts are searched, both streams of three runs. The token is allowed in the agent's own
  // file, which is compared in full at the end.
  for (const auto* o : {&added, &registered, &removed}) {
    for (const std::string* text : {&o->Stdout, &o->Stderr}) {
      EXPECT_EQ(text->find(alpha.Token), std::string::npos) << *text;
      EXPECT_EQ(text->find(secret), std::string::npos) << *text;
    }
  }

  // Claude Code reads the bridge back from .mcp.json: this very program, bound to the agent.
  auto mcp = jsonx::DecodeObject(ReadFile(project_ + "/.mcp.json"));
  ASSERT_TRUE(mcp.ok());
  jsonx::Object entry = mcp->ObjectAt("mcpServers").ObjectAt("brannox");
  EXPECT_EQ(entry.String("command"), fs::canonical(BRANNOX_BINARY).string());
  // Encoding the list back to text checks the count, order and values of the arguments in one
  // comparison.
  EXPECT_EQ(jsonx::Encode(*entry.Find("args"), "").value_or(""), R"(["mcp","--agent","alpha"])");
  EXPECT_EQ(ReadFile(project_ + "/.brannox/agents/alpha.json"),
            "{\n  \"host\": \"" + platform_.Origin() + "\",\n  \"token\": \"tok-9f2c-secret-alpha\"\n}\n");
}

TEST_F(Add, StandardOutputClosedIsExitOneEvenWhenSaved) {
  FakeAgent alpha;
  alpha.Username = "alpha";
  // A grant is ready, so a run that got as far as asking would save the agent; the missing folder
  // at the end therefore shows that it stopped earlier.
  platform_.QueueDeviceToken(platform_.DeviceGrants({alpha}));
  int fds[2];
  // The read end must be closed before the run, and close-on-exec keeps stray copies out of the
  // child. With a reader still open, the write would succeed into the pipe's buffer.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  procenv::Cmd cmd = command({"add"});
  cmd.Stdout = procenv::Stdio::Fd(fds[1]);
  auto o = cmd.Run();
  ::close(fds[1]);
  // By default, writing to a pipe without a reader kills the process with SIGPIPE, so an exit code
  // of 1 with a message means the program handled the failed write itself.
  EXPECT_EQ(o.ExitCode, 1);
  // The first line already fails, so nothing was asked of the platform.
  EXPECT_TRUE(o.Stderr.ends_with("\nbrannox: could not write to stdout (broken pipe)\n")) << o.Stderr;
  EXPECT_FALSE(fs::exists(project_ + "/.brannox"));
}

}  // namespace
}  // namespace brannox
