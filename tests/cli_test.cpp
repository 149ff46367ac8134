// The built binary, run as a user runs it: a temporary HOME, real standard streams.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "procenv/command.h"
#include "procenv/procenv.h"
#include "testing/fakeprogram.h"
#include "testing/standinproc.h"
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

// Another account that can write the user's machine folder chooses nothing this user runs: its
// config.json (naming a tmux that leaves a marker) and host.json are not read, each is told once,
// and the host file is replaced by one of the user's own, or left alone where a sticky folder
// keeps it theirs. The user's own settings in the same open folder still count. The binary runs
// as the nobody account; the planted files belong to a third uid.
TEST_F(Cli, MachineFilesOnlyFromFilesNobodyElseCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the binary as one account among files of another";
  if (!fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "setpriv (util-linux) runs the binary as another account";
  constexpr uid_t kUser = 65534, kOther = 65533;
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  auto give = [](const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const std::string marks = home_ + "/marks";
  fs::create_directories(marks);
  give(marks, kUser, 0700);
  // A tmux that says it ran, then finds no session.
  const std::string tmux = home_ + "/their-tmux";
  testkit::WriteFile(tmux, "#!/bin/sh\necho \"$@\" >> " + marks + "/ran\nexit 1\n", 0755);
  give(tmux, kOther, 0755);
  const std::string settings = "{\"tmux\": \"" + tmux + "\"}\n";
  const std::string theirs_id = "{\"host_id\": \"theirs\"}\n";

  struct File {
    uid_t owner;
    mode_t mode;
  };
  struct Case {
    const char* name;
    uid_t dir_owner;
    mode_t dir_mode;
    std::optional<File> config, host;
    bool tmux_runs;
    std::vector<std::string> warnings;  // each exactly once; none else
    bool host_replaced;                 // else a planted host.json stays as it was
  } cases[] = {
      {"another account's files in a folder others can write",
       kUser,
       0777,
       File{kOther, 0644},
       File{kOther, 0644},
       false,
       {"WARNING: {dir}/config.json belongs to uid 65533, not to this user or root — not read, the built-in "
        "settings apply; remove it, and run: chmod o-w {dir}, which others can write",
        "WARNING: {dir}/host.json belongs to uid 65533, not to this user or root — not read, replaced with a "
        "host id of this user's own; run: chmod o-w {dir}, which others can write"},
       true},
      {"settings others can write",
       kUser,
       0700,
       File{kUser, 0666},
       std::nullopt,
       false,
       {"WARNING: other users can write {dir}/config.json — not read, the built-in settings apply; run: "
        "chmod o-w {dir}/config.json"},
       false},
      {"a sticky folder keeps their host file theirs",
       0,
       01777,
       std::nullopt,
       File{kOther, 0666},
       false,
       {"WARNING: {dir}/host.json belongs to uid 65533, not to this user or root — not read, this run uses a "
        "temporary host id; remove it, and run: chmod o-w {dir}, which others can write"},
       false},
      {"own settings in a folder others can write",
       kUser,
       0777,
       File{kUser, 0664},
       File{kUser, 0644},
       true,
       {},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = home_ + "/home" + std::to_string(++n), dir = home + "/.config/brannox";
    const std::string project = home + "/proj";
    // Two agents: the setting is read for each, and told of once.
    for (const char* agent : {"ann", "bob"}) {
      const std::string config = project + "/.brannox/agents/" + agent + ".json";
      testkit::WriteFile(config, R"({"token":"t","host":"http://127.0.0.1:9"})"
                                 "\n");
      give(config, kUser, 0600);
    }
    fs::create_directories(dir);
    for (const std::string& p :
         {home, home + "/.config", project, project + "/.brannox", project + "/.brannox/agents"}) {
      give(p, kUser, 0700);
    }
    give(dir, c.dir_owner, c.dir_mode);
    if (c.config) {
      testkit::WriteFile(dir + "/config.json", settings);
      give(dir + "/config.json", c.config->owner, c.config->mode);
    }
    if (c.host) {
      testkit::WriteFile(dir + "/host.json", theirs_id);
      give(dir + "/host.json", c.host->owner, c.host->mode);
    }
    std::error_code ec;
    fs::remove(marks + "/ran", ec);

    procenv::Cmd cmd;
    cmd.Program = "/usr/bin/setpriv";
    cmd.Args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                BRANNOX_BINARY,  "status",        "--dir",          project};
    cmd.Env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
    cmd.Dir = home;
    cmd.Stdout = procenv::Stdio::Capture(1 << 20);
    cmd.Stderr = procenv::Stdio::Capture(1 << 20);
    cmd.Timeout = std::chrono::seconds(20);
    procenv::Outcome o = cmd.Run();
    EXPECT_EQ(o.ExitCode, 0) << o.Stderr;
    EXPECT_EQ(o.Stdout, "  ann: courier stopped, terminal none\n  bob: courier stopped, terminal none\n");
    EXPECT_EQ(fs::exists(marks + "/ran"), c.tmux_runs) << o.Stderr;

    std::size_t told = 0;
    for (std::string line : c.warnings) {
      for (std::size_t at; (at = line.find("{dir}")) != std::string::npos;) line.replace(at, 5, dir);
      std::size_t times = 0;
      for (std::size_t at = 0; (at = o.Stderr.find("brannox: " + line + "\n", at)) != std::string::npos;
           ++at) {
        ++times;
      }
      EXPECT_EQ(times, 1u) << line << "\n" << o.Stderr;
      told += times;
    }
    std::size_t warned = 0;
    for (std::size_t at = 0; (at = o.Stderr.find("WARNING", at)) != std::string::npos; ++at) ++warned;
    EXPECT_EQ(warned, told) << o.Stderr;

    if (c.host) {
      struct stat st {};
      ASSERT_EQ(::stat((dir + "/host.json").c_str(), &st), 0);
      const std::string now = testkit::ReadFile(dir + "/host.json");
      if (c.host_replaced) {
        EXPECT_EQ(st.st_uid, kUser);
        EXPECT_EQ(now.find("theirs"), std::string::npos) << now;
      } else {
        EXPECT_EQ(st.st_uid, c.host->owner);
        EXPECT_EQ(now, theirs_id) << "written through";
      }
    }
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

// `as` ended by a terminate or hang-up signal passes it on to its tool, waits for the tool and
// what it started, removes its session record and ends with the tool's code.
TEST_F(Cli, AsPassesSignalsToItsTool) {
  const std::string project = home_ + "/proj";
  testkit::WriteFile(project + "/.brannox/agents/bob.json", R"({"token":"t","host":"http://127.0.0.1:9"})"
                                                            "\n");
  const std::string pids = home_ + "/pids";
  // The tool starts a child of its own and waits for it, as a tool's shell does.
  testkit::WriteFile(home_ + "/tool",
                     "#!/bin/sh\ntrap 'exit 5' HUP\nsleep 600 &\necho $$ $! > " + pids + ".new\nmv " + pids +
                         ".new " + pids + "\nwait\n",
                     0755);
  // A zombie is gone too; an orphan handed to this process (a subreaper in other tests) is reaped.
  auto alive = [](pid_t pid) {
    ::waitpid(pid, nullptr, WNOHANG);
    const std::string stat = e2e::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(") ");
    return close != std::string::npos && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
  };
  struct Case {
    const char* name;
    int sig;
    int want;  // the tool's code: 255 for one ended by the signal itself
  } cases[] = {{"terminate", SIGTERM, 255}, {"hang-up", SIGHUP, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(pids, ec);
    procenv::Cmd cmd;
    cmd.Program = BRANNOX_BINARY;
    cmd.Args = {"as", "bob", "--dir", project, "--", home_ + "/tool"};
    cmd.Env = {"HOME=" + home_, "PATH=/usr/bin:/bin"};
    cmd.Dir = home_;
    cmd.Stderr = procenv::Stdio::Capture(1 << 16);
    cmd.Timeout = std::chrono::seconds(20);
    auto as = cmd.Start();
    ASSERT_TRUE(as.ok()) << as.error().Text();
    const std::string record = home_ + "/.config/brannox/sessions/" + std::to_string(as->Pid()) + ".json";
    ASSERT_TRUE(testkit::PollUntil([&] { return fs::exists(pids) && fs::exists(record); }));
    pid_t tool = 0, child = 0;
    std::istringstream(testkit::ReadFile(pids)) >> tool >> child;
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(as->Pid(), c.sig), 0);
    procenv::Outcome o = as->Wait();
    EXPECT_EQ(o.Signal, 0) << "`as` itself was ended";
    EXPECT_EQ(o.ExitCode, c.want) << o.Stderr;
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(testkit::PollUntil([&] { return !alive(tool) && !alive(child); }))
        << "the tool outlived `as`";
    // What a failed run left behind.
    for (pid_t pid : {tool, child}) {
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// Started with standard output closed (`1>&-`), the commands whose output is their whole work end
// at once with their line, before anything reaches the platform: listen claims no message, mcp
// forwards no call. Output sent into /dev/null is the caller's choice, and mcp serves it.
TEST_F(Cli, ListenAndMcpWithStdoutClosedEndBeforeAnyWork) {
  e2e::NothingLeftBehind guard;
  testkit::StandinProcess standin;
  ASSERT_TRUE(standin.ok()) << standin.error();
  auto bob = standin.AddAgent("bob");
  ASSERT_TRUE(bob.ok()) << bob.error().Text();
  const std::string project = home_ + "/project";
  testkit::WriteFile(project + "/.brannox/agents/bob.json",
                     "{\"token\": \"" + bob->token + "\", \"host\": \"" + standin.Origin() + "\"}\n");
  ASSERT_TRUE(standin.Post("bob", "carol", "hello").ok());  // what a listener would take
  const std::string calls =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"test","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})"
      "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* stdout_to;  // the shell's redirection of descriptor 1
    std::string line;       // the last line on standard error; "" for none
    std::size_t whoami;     // whoami calls that reached the platform by then
  } cases[] = {
      {"listen --once",
       {"listen", "--agent", "bob", "--once"},
       "1>&-",
       "brannox-listen: stdout closed — the reader went away\n",
       0},
      {"listen",
       {"listen", "--agent", "bob"},
       "1>&-",
       "brannox-listen: stdout closed — the reader went away\n",
       0},
      {"mcp", {"mcp", "--agent", "bob"}, "1>&-", "brannox: stdout closed — the tool went away\n", 0},
      {"mcp into /dev/null", {"mcp", "--agent", "bob"}, ">/dev/null", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    procenv::Cmd cmd;
    cmd.Program = "/bin/sh";
    cmd.Args = {"-c", std::string("exec \"$0\" \"$@\" ") + c.stdout_to, BRANNOX_BINARY};
    cmd.Args.insert(cmd.Args.end(), c.args.begin(), c.args.end());
    cmd.Env = {"HOME=" + home_, "PATH=/usr/bin:/bin"};
    cmd.Dir = project;
    cmd.Stdin = procenv::Stdio::Input(calls);
    cmd.Stderr = procenv::Stdio::Capture(1 << 16);
    cmd.Timeout = std::chrono::seconds(10);
    auto o = cmd.Run();
    EXPECT_EQ(o.ExitCode, 0) << o.Stderr;
    EXPECT_TRUE(o.Stderr.ends_with(c.line)) << o.Stderr;
    if (c.line.empty()) {
      EXPECT_EQ(o.Stderr.find("stdout closed"), std::string::npos) << o.Stderr;
    }
    auto whoami = standin.Calls("whoami");
    ASSERT_TRUE(whoami.ok());
    EXPECT_EQ(whoami->size(), c.whoami);
    EXPECT_FALSE(fs::exists(project + "/.brannox/agents/.bob.listen.lock"));
  }
  auto awaited = standin.Calls("await_messages");
  ASSERT_TRUE(awaited.ok());
  EXPECT_EQ(awaited->size(), 0u) << "a listener took messages to print them to nobody";
}

}  // namespace
}  // namespace brannox
