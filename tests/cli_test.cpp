// The built binary, run as a user runs it: a temporary HOME, real standard streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "procenv/command.h"
#include "procenv/procenv.h"
#include "testing/tempdir.h"

namespace brannox {
namespace {

namespace fs = std::filesystem;

class Cli : public ::testing::Test {
 protected:
  procenv::Outcome run(std::vector<std::string> args, procenv::Stdio out = procenv::Stdio::Capture(1 << 20)) {
    procenv::Cmd cmd;
    cmd.Program = BRANNOX_BINARY;
    cmd.Args = std::move(args);
    cmd.Env = {"HOME=" + home_, "PATH=/usr/bin:/bin"};
    cmd.Dir = home_;
    cmd.Stdout = out;
    cmd.Stderr = procenv::Stdio::Capture(1 << 20);
    cmd.Timeout = std::chrono::seconds(20);
    return cmd.Run();
  }

  testkit::TempDir tmp_{"brannox-cli"};
  const std::string home_ = tmp_.path();
};

TEST_F(Cli, VersionAndHelpLeaveNoState) {
  for (auto word : {"version", "-v", "help", "--help", "__unbuilt"}) {
    auto o = run({word});
    EXPECT_EQ(o.ExitCode, 0) << word << ": " << o.Stderr;
    EXPECT_FALSE(fs::exists(home_ + "/.config")) << word;
  }
  EXPECT_EQ(run({"version"}).Stdout, "brannox 0.4.9\n");
}

TEST_F(Cli, UnknownWordIsAUsageError) {
  auto o = run({"frobnicate"});
  EXPECT_EQ(o.ExitCode, 64);
  EXPECT_NE(o.Stderr.find("brannox: unknown command \"frobnicate\"\n"), std::string::npos) << o.Stderr;
  EXPECT_NE(o.Stdout.find("brannox version"), std::string::npos);
  EXPECT_TRUE(fs::exists(home_ + "/.config/brannox/host.json"));
}

// A host.json that is not a small regular file is reported and replaced by a temporary id; it
// never blocks the run (a FIFO's open waits for a writer) nor grows it without bound.
TEST_F(Cli, AHostFileThatIsNoPlainFileNeverStallsTheRun) {
  const std::string dir = home_ + "/.config/brannox", host = dir + "/host.json";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(host.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", host.c_str()), 0); },
       "not a regular file"},
      {"sparse 100 GB",
       [&] {
         int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, off_t{100} << 30), 0);
         ::close(fd);
       },
       "too large for a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(host, ec);
    c.plant();
    auto o = run({"nosuch"});
    EXPECT_EQ(o.Signal, 0);
    EXPECT_EQ(o.ExitCode, 64) << o.Stderr;
    EXPECT_NE(o.Stderr.find("could not read " + host), std::string::npos) << o.Stderr;
    EXPECT_NE(o.Stderr.find(c.reason), std::string::npos) << o.Stderr;
    EXPECT_NE(o.Stderr.find("unknown command \"nosuch\""), std::string::npos) << o.Stderr;
  }
}

TEST_F(Cli, ClosedStdoutIsReportedNotFatal) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[0]);  // the reader went away
  auto o = run({"version"}, procenv::Stdio::Fd(p[1]));
  close(p[1]);
  EXPECT_EQ(o.Signal, 0) << "killed by a signal";
  EXPECT_EQ(o.ExitCode, 1);
  EXPECT_EQ(o.Stderr, "brannox: could not write to stdout (broken pipe)\n");
}

}  // namespace
}  // namespace brannox
