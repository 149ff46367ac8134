/*
 * Runs the `as` command inside the test process against a throwaway project, machine home and
 * PATH, then checks the exit code, the text on stderr and the registry record. AsCommand builds
 * that world, and its run() calls runAs directly, so the command's folder change and signal
 * handling happen to the test process itself. ManagedCommand adds a tmux server and puts a shell
 * script in the place of this program, which lets a test choose how the courier behaves. Tools
 * under test report back through their exit code or through files they write.
 */
#include "app/as.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/test_support.h"
#include "machine/machine.h"
#include "registry/registry.h"
#include "signals/signals.h"
#include "testing/tmuxserver.h"

namespace brannox::app {
namespace {

using testsupport::BufferWriter;
using testsupport::Journal;
using testsupport::TempDir;

// The record's text without its layout.
std::string compact(std::string json) {
  std::string out;
  for (std::size_t i = 0; i < json.size(); ++i) {
    // Spaces are dropped only right after a newline, so those inside a value such as "brannox as
    // sh" survive.
    if (json[i] == '\n') {
      while (i + 1 < json.size() && json[i + 1] == ' ') ++i;
      continue;
    }
    out += json[i];
    // Matches a closing quote, colon and space, and keeps the first two: a newline, two spaces and
    // "pid": 7 come out as "pid":7.
    if (json.compare(i, 3, "\": ") == 0) {
      out += ':';
      i += 2;
    }
  }
  return out;
}

// Keeps the test process's working folder: `as` by hand enters the project folder.
struct KeepCwd {
  // The negation before the cast to void quiets compilers that warn about an ignored result even
  // when it is cast.
  KeepCwd() { (void)!::getcwd(dir, sizeof dir); }
  ~KeepCwd() { (void)!::chdir(dir); }
  char dir[PATH_MAX] = {};
};

// Fixture for a project folder, a registry and captured output, all under one temporary folder. A
// test sets the members it needs, then calls run(), which reads them at that moment.
class AsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Stdout = out;
    env.Stderr = err;
    proj = tmp.Join("proj");
    env.Cwd = proj;
    // The registry's folder is derived from this locator, so records land under the temporary home
    // and not in the real one.
    env.Locator = machine::Locator{"linux", tmp.Join("home"), ""};
    path = "/usr/bin:/bin";
    // Must be a live process, since runAs reads its start time from the system before it writes
    // the record. It also makes record() name the right file.
    env.PID = ::getpid();
    // A fixed clock: 1800000000 is 2027-01-15T08:00:00Z, the created_at that the record test
    // expects.
    env.Now = [] { return clock::Time::FromUnix(1800000000); };
    // Writing a file is what brings the project folder into being.
    testkit::WriteFile(tmp.Join("proj/.keep"), "");
  }

  std::string configOf(const std::string& name) const { return proj + "/.brannox/agents/" + name + ".json"; }
  // The file's name becomes the agent's username in the pool. It has no courier section, so tests
  // using it alone pass their own command after "--".
  void agent(const std::string& name) {
    testkit::WriteFile(configOf(name), R"({"token":"t","host":"http://127.0.0.1:9"})"
                                       "\n");
  }
  std::string record() const {
    return registry::Dir(env.Locator) + "/" + std::to_string(::getpid()) + ".json";
  }

  // Builds the environment snapshot and the context anew on each call, so a change to path, env or
  // proj between two calls takes effect. `separated` says whether "--" was given, which differs
  // from an empty command: "--" with nothing after it is a usage error, while no "--" selects the
  // agent's own tool.
  int run(const std::string& agent_word, std::vector<std::string> command, bool separated, Flags f = {}) {
    env.Snapshot = procenv::Snapshot({"PATH=" + path, "HOME=" + tmp.Join("home")});
    Args a;
    a.Command = "as";
    a.Agent = agent_word;
    a.Flags = f;
    context c(env, a, session::Session("s", "client"), std::move(command), separated);
    c.hostID = "host-1";
    return runAs(c);
  }

  // Declared first, so it notes the working folder before the other members exist and restores it
  // after they are gone.
  KeepCwd keep;
  TempDir tmp;
  Env env;
  std::string path;
  std::string proj;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<BufferWriter> out = std::make_shared<BufferWriter>(journal, 'o');
  std::shared_ptr<BufferWriter> err = std::make_shared<BufferWriter>(journal, 'e');
};

// Each row stops runAs at a different check, in a project with agents ann and bob or with none.
// `says` is a format string whose {} stands for the agents folder; rows without {} ignore that
// argument.
TEST_F(AsCommand, RefusalsBeforeAnythingStarts) {
  const std::string usage =
      "brannox: usage: brannox as <agent> [--managed | -- <command> [arguments…]]   for example: brannox as "
      "claude-brannox\n";
  struct Case {
    const char* name;
    bool with_agents;
    std::string agent_word;
    std::vector<std::string> command;
    bool separated;
    bool managed;
    int want;
    std::string says;
  } cases[] = {
      {"no agent word", true, "", {"sh"}, true, false, 64, usage},
      {"-- and nothing after it", true, "bob", {}, true, false, 64, usage},
      {"--managed with --",
       true,
       "bob",
       {"sh"},
       true,
       true,
       64,
       "brannox: --managed starts the agent's own tool, the one its courier knows — a command of your "
       "choosing runs "
       "unmanaged: brannox as bob -- <command>; nothing was started\n"},
      {"an agent the project lacks",
       true,
       "zed",
       {"sh"},
       true,
       false,
       1,
       "brannox: zed is not an agent of this project ({}) — its agents are ann, bob; nothing was started\n"},
      {"a project without agents",
       false,
       "bob",
       {"sh"},
       true,
       false,
       1,
       "brannox: {} holds no agents — `brannox add` authorizes one; nothing was started\n"},
      {"a program that is nowhere",
       true,
       "bob",
       {"brannox-no-such-tool"},
       true,
       false,
       127,
       "brannox: brannox-no-such-tool: not found on PATH — nothing was started\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a project of its own.
    proj = tmp.Join(std::string(c.name) + "/proj");
    env.Cwd = proj;
    testkit::WriteFile(proj + "/.keep", "");
    if (c.with_agents) {
      agent("ann");
      agent("bob");
    }
    // Output accumulates in a writer, so an exact comparison needs a new one for each case, and
    // env must be pointed at it again.
    err = std::make_shared<BufferWriter>(journal = std::make_shared<Journal>(), 'e');
    env.Stderr = err;
    Flags f;
    f.Managed = c.managed;
    EXPECT_EQ(run(c.agent_word, c.command, c.separated, f), c.want);
    EXPECT_EQ(err->Text(), fmt::format(fmt::runtime(c.says), proj + "/.brannox/agents"));
    EXPECT_EQ(testkit::ReadFile(record()), "<absent>");
    struct stat st {};
    // openCourierLog makes this folder when it is missing, so its absence shows that no courier
    // start got that far.
    EXPECT_NE(::stat((proj + "/.brannox/logs").c_str(), &st), 0) << "a managed start began";
  }
}

// A tool found only through the current folder never runs: its name is looked up on the
// absolute PATH entries alone.
TEST_F(AsCommand, CurrentFolderIsNeverSearched) {
  agent("bob");
  const std::string marker = tmp.Join("ran");
  const std::string tool = fmt::format("#!/bin/sh\ntouch {}\n", marker);
  testkit::WriteFile(tmp.Join("proj/mytool"), tool, 0755);
  // This second copy is what the relative entry "bin" would find; the first is what "." and empty
  // entries would find.
  testkit::WriteFile(tmp.Join("proj/bin/mytool"), tool, 0755);
  // Without this the relative entries would point at some other folder, and the test would pass
  // without proving anything.
  ASSERT_EQ(::chdir(tmp.Join("proj").c_str()), 0);
  // An empty PATH entry traditionally means the current folder, so the leading colon and the
  // double colon are tried along with "." and "bin".
  for (const char* entries : {".", ":/usr/bin", "/usr/bin::/bin", "bin:/usr/bin"}) {
    SCOPED_TRACE(entries);
    path = entries;
    err = std::make_shared<BufferWriter>(journal = std::make_shared<Journal>(), 'e');
    env.Stderr = err;
    EXPECT_EQ(run("bob", {"mytool"}, true), 127);
    EXPECT_EQ(err->Text(), "brannox: mytool: not found on PATH — nothing was started\n");
    EXPECT_EQ(testkit::ReadFile(marker), "<absent>");
  }
}

// A relative command runs the program it names where `as` was started, not the one of the same
// name in the project folder that `as` enters before the tool starts.
TEST_F(AsCommand, RelativeCommandIsTheOneThatWasChecked) {
  agent("bob");
  const std::string marker = tmp.Join("ran");
  // Both folders hold a tool at the same relative path, and each writes its own folder's name, so
  // the marker tells which one ran.
  for (const char* where : {"here", "proj"}) {
    testkit::WriteFile(tmp.Join(std::string(where) + "/bin/tool"),
                       fmt::format("#!/bin/sh\necho {} > {}\n", where, marker), 0755);
  }
  ASSERT_EQ(::chdir(tmp.Join("here").c_str()), 0);
  // runAs resolves "./bin/tool" against env.Cwd, not the process's folder, so the two are set to
  // agree.
  env.Cwd = tmp.Join("here");
  Flags f;
  f.Dir = proj;
  EXPECT_EQ(run("bob", {"./bin/tool"}, true, f), 0);
  EXPECT_EQ(testkit::ReadFile(marker), "here\n");
  // The message shows the words as typed, although the program started is the absolute path.
  EXPECT_EQ(err->Text(), "brannox: bob → ./bin/tool\n");
}

// The record holds while the tool runs and goes when it ends; the tool's code comes back.
TEST_F(AsCommand, RunsTheToolByHandWithItsRecord) {
  agent("bob");
  const std::string seen = tmp.Join("seen.json");
  // The script's codes tell the failures apart: 3 means the record was not there to copy, 4 that
  // the tool was not in the project folder, and 7 that both held.
  const std::string script = fmt::format("cp {} {} || exit 3; [ \"$(pwd)\" = {} ] || exit 4; exit 7",
                                         record(), seen, tmp.Join("proj"));
  // Starts outside the project, so the script's pwd check can pass only if runAs changed folder.
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(run("bob", {"sh", "-c", script}, true), 7);
  EXPECT_EQ(err->Text(), "brannox: bob → sh -c " + script + "\n");
  EXPECT_EQ(testkit::ReadFile(record()), "<absent>");
  const std::string rec = compact(testkit::ReadFile(seen));
  std::size_t at = 0;
  // Each search begins where the last match was found, so the fields must appear in this order as
  // well as be present.
  for (const std::string& part :
       {fmt::format("\"pid\":{}", ::getpid()), std::string("\"start\":\"linux:"),
        std::string("\"agent\":\"bob\""), "\"config_path\":\"" + configOf("bob") + "\"",
        std::string("\"session\":\"brannox as sh\""), std::string("\"backend\":\"direct\""),
        std::string("\"created_at\":\"2027-01-15T08:00:00.000Z\"")}) {
    std::size_t next = rec.find(part, at);
    ASSERT_NE(next, std::string::npos) << part << " in " << rec;
    at = next;
  }
}

// A session name in the flags changes three things: the record carries that name, the working
// folder is left alone, and the arrow line is not printed. The backend is matched without regard
// to case, and an empty or unknown word is recorded as tmux.
TEST_F(AsCommand, SessionStartedByTheCourier) {
  agent("bob");
  const std::string seen = tmp.Join("seen.json");
  struct Case {
    const char* backend;
    const char* want;
  } cases[] = {
      {"NATIVE", "\"backend\":\"native\""}, {"", "\"backend\":\"tmux\""}, {"odd", "\"backend\":\"tmux\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    ASSERT_EQ(::chdir("/"), 0);
    err = std::make_shared<BufferWriter>(journal = std::make_shared<Journal>(), 'e');
    env.Stderr = err;
    Flags f;
    f.Session = "brannox-bob-abc123";
    f.Backend = c.backend;
    // Either failure makes the script's code nonzero: a missing record, or a folder other than the
    // root set above.
    const std::string script = fmt::format("cp {} {} && [ \"$(pwd)\" = / ]", record(), seen);
    EXPECT_EQ(run("bob", {"sh", "-c", script}, true, f), 0);
    EXPECT_EQ(err->Text(), "");  // no arrow line
    const std::string rec = compact(testkit::ReadFile(seen));
    EXPECT_NE(rec.find("\"session\":\"brannox-bob-abc123\""), std::string::npos) << rec;
    EXPECT_NE(rec.find(c.want), std::string::npos) << rec;
    EXPECT_EQ(testkit::ReadFile(record()), "<absent>");
  }
}

// Without "--" the tool is the one the agent's courier settings name, run through the shell.
TEST_F(AsCommand, ToolOfTheCourierSettings) {
  testkit::WriteFile(configOf("bob"),
                     R"({"token":"t","host":"http://127.0.0.1:9","courier":{"command":"exit 5"}})"
                     "\n");
  // The command "exit 5" becomes the words sh, -c, "exit 5", so the shell's own code 5 comes back.
  EXPECT_EQ(run("bob", {}, false), 5);
  EXPECT_EQ(err->Text(), "brannox: bob → sh -c exit 5\n");

  // A config that does not load starts nothing.
  testkit::WriteFile(configOf("bob"), "{not json");
  err = std::make_shared<BufferWriter>(journal = std::make_shared<Journal>(), 'e');
  env.Stderr = err;
  EXPECT_EQ(run("bob", {}, false), 1);
  // Only the ending is compared, since what comes before it is the loader's own error text.
  EXPECT_TRUE(err->Text().ends_with(" — nothing was started\n")) << err->Text();
  EXPECT_EQ(testkit::ReadFile(record()), "<absent>");
}

// `as` ignores the interrupt while the tool runs; the tool does not inherit that.
TEST_F(AsCommand, ToolKeepsTheDefaultInterrupt) {
  agent("bob");
  // The shell interrupts itself. With the default disposition it dies by the signal, reported as
  // -1; had it inherited the ignore, it would go on to exit 0.
  EXPECT_EQ(run("bob", {"sh", "-c", "kill -INT $$; exit 0"}, true), -1);
  EXPECT_EQ(testkit::ReadFile(record()), "<absent>");
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  // Checks the other half: runAs put the test process's earlier disposition back.
  EXPECT_NE(now.sa_handler, SIG_IGN);
}

// Rotation happens only above the limit, so a file of exactly 1048576 bytes is still appended to.
// The later parts cover the modes of new folders and symbolic links planted at either log name.
TEST_F(AsCommand, CourierLogRotationAndPlantedLinks) {
  const std::string logs = tmp.Join("proj/.brannox/logs");
  struct Case {
    const char* name;
    std::int64_t size;
    bool rotated;
  } cases[] = {{"one byte past the limit", kCourierLogLimit + 1, true},
               {"exactly the limit", kCourierLogLimit, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::WriteFile(logs + "/bob.log", std::string(static_cast<std::size_t>(c.size), 'x'));
    (void)::unlink((logs + "/bob.previous.log").c_str());
    auto log = openCourierLog(tmp.Join("proj"), "bob");
    ASSERT_TRUE(log.ok()) << log.error().Text();
    ASSERT_EQ(::write(log->Fd, "new\n", 4), 4);
    ::close(log->Fd);
    struct stat st {};
    ASSERT_EQ(::stat(log->Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // After rotation the log holds just the 4 bytes of "new\n"; at exactly the limit it grows to
    // 1048576 + 4 = 1048580.
    EXPECT_EQ(st.st_size, c.rotated ? 4 : c.size + 4);
    EXPECT_EQ(::stat((logs + "/bob.previous.log").c_str(), &st) == 0, c.rotated);
  }
  // A missing folder is made private.
  testkit::WriteFile(tmp.Join("fresh/.keep"), "");
  auto fresh = openCourierLog(tmp.Join("fresh"), "bob");
  ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
  ::close(fresh->Fd);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join("fresh/.brannox/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link at the log is refused; one at the previous log is replaced, never written through.
  const std::string target = tmp.Join("target");
  testkit::WriteFile(target, "keep");
  (void)::unlink((logs + "/bob.log").c_str());
  ASSERT_EQ(::symlink(target.c_str(), (logs + "/bob.log").c_str()), 0);
  auto refused = openCourierLog(tmp.Join("proj"), "bob");
  ASSERT_FALSE(refused.ok());
  // This is the system's text for ELOOP.
  EXPECT_EQ(reason(refused.error()), "too many levels of symbolic links");
  EXPECT_EQ(testkit::ReadFile(target), "keep");

  (void)::unlink((logs + "/bob.log").c_str());
  // The log must be past the limit again, or no rotation would touch the link at the previous
  // log's name.
  testkit::WriteFile(logs + "/bob.log", std::string(static_cast<std::size_t>(kCourierLogLimit + 1), 'x'));
  (void)::unlink((logs + "/bob.previous.log").c_str());
  ASSERT_EQ(::symlink(target.c_str(), (logs + "/bob.previous.log").c_str()), 0);
  auto log = openCourierLog(tmp.Join("proj"), "bob");
  ASSERT_TRUE(log.ok()) << log.error().Text();
  ::close(log->Fd);
  EXPECT_EQ(testkit::ReadFile(target), "keep");
}

// The phrase counts only at the very start of a line and with something after it, so indented text
// and a bare "listening as" do not match.
TEST(CourierLogText, ListeningAndLastLines) {
  struct Case {
    const char* text;
    bool listening;
  } cases[] = {
      {"listening as bob\n", true},
      {"{\"event\":\"x\"}\nlistening as bob", true},
      {"listening as\n", false},
      {"  listening as bob\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(saysListening(c.text), c.listening) << c.text;

  std::string many;
  for (int i = 1; i <= 14; ++i) many += fmt::format("line {}\r\n \t\n\n", i);
  auto lines = lastLines(many + "tail\r\r", 12);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.front(), "line 4");
  EXPECT_EQ(lines.back(), "tail");

  EXPECT_EQ(exitDescription(nullptr), "exit 0");
  EXPECT_EQ(exitDescription(Err(procenv::ExitError(1, 0, false))), "exit 1");
  EXPECT_EQ(exitDescription(fault::Plain("gone")), "gone");
}

// `as --managed` over a stand-in for this program: a script in the place of `start`.
class ManagedCommand : public AsCommand {
 protected:
  void SetUp() override {
    // Comes first because the lines below use the locator and paths it sets.
    AsCommand::SetUp();
    tmux.sock = tmp.Join("tmux.sock");
    // Makes the machine's tmux setting point at the test's own server, so sessions do not reach
    // the one a person is using.
    ASSERT_TRUE(machine::WriteConfig(env.Locator, {{"tmux", jsonx::Value(tmux.Setting())}}).ok());
    agent("bob");
    log = tmp.Join("proj/.brannox/logs/bob.log");
  }
  void TearDown() override {
    // The stand-in courier is detached: end it by the pid its start line names.
    const std::string text = err->Text();
    auto at = text.find("courier (pid ");
    // "courier (pid " is 13 characters long, so the number starts there, and stoi stops at the
    // closing parenthesis.
    if (at != std::string::npos) ::kill(std::stoi(text.substr(at + 13)), SIGKILL);
  }
  // Replaces the executable that the managed start runs. The script receives the `start`
  // arguments, and what it prints goes to the courier log.
  void courier(const std::string& body) {
    env.Executable = tmp.Join("brannox-standin");
    testkit::WriteFile(env.Executable, "#!/bin/sh\n" + body, 0755);
  }
  int managed(Flags f = {}) {
    f.Managed = true;
    return run("bob", {}, false, f);
  }
  // Gives 0 until the start line has been printed, so it can be polled while the command runs.
  int pidOf() const {
    const std::string text = err->Text();
    auto at = text.find("courier (pid ");
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + 13));
  }

  testkit::TmuxServer tmux;
  std::string log;
};

// Old runs' lines in the log do not count: only what this start wrote after its banner.
TEST_F(ManagedCommand, CourierThatEndsAtOnce) {
  // A leftover line that would pass for success if the whole log were read.
  testkit::WriteFile(log, "listening as bob\n");
  // Writes to both streams, to show that each reaches the log, and echoes its arguments, to show
  // that the port and no-ws flags are passed on.
  courier("echo \"args: $*\"\necho boom >&2\nexit 1\n");
  Flags f;
  f.NoWs = true;
  f.Port = "9000";
  EXPECT_EQ(managed(f), 1);
  const int pid = pidOf();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(
      err->Text(),
      fmt::format("brannox: starting bob's courier (pid {0}) — its log is {1}\n"
                  "brannox: bob's courier ended before it was listening (exit 1) — the end of its log, {1}:\n"
                  "  args: start --agent bob --dir {2} --port 9000 --no-ws\n"
                  "  boom\n",
                  pid, log, tmp.Join("proj")));
  const std::string text = testkit::ReadFile(log);
  // The old line is still first, so the log was appended to, with a blank line before the new
  // banner.
  EXPECT_TRUE(text.starts_with("listening as bob\n\n=== ")) << text;
  EXPECT_NE(text.find("  brannox as bob --managed ===\nargs: "), std::string::npos) << text;
}

// The end is the courier's own, as its watcher saw it, also when a signal ended it.
TEST_F(ManagedCommand, CourierEndedBySignal) {
  courier("echo going\nkill -KILL $$\n");
  EXPECT_EQ(managed(), 1);
  EXPECT_NE(err->Text().find(
                "brannox: bob's courier ended before it was listening (signal: killed) — the end of its "
                "log, " +
                log + ":\n  going\n"),
            std::string::npos)
      << err->Text();
}

// Covers a port that is not a number, a usage error with code 64, and then an environment without
// a program path, which gives 1. The second call uses default flags, so the port cannot be what
// stops it.
TEST_F(ManagedCommand, RefusedBeforeTheStart) {
  courier("exit 0\n");
  Flags f;
  f.Port = "not-a-port";
  EXPECT_EQ(managed(f), 64);
  env.Executable.clear();
  EXPECT_EQ(managed(), 1);
  EXPECT_NE(err->Text().find(
                "brannox: cannot find this program to start bob's courier with — nothing was started\n"),
            std::string::npos)
      << err->Text();
  EXPECT_EQ(testkit::ReadFile(log), "<absent>");
}

// An interrupt during the wait stops the courier that has not yet listened.
TEST_F(ManagedCommand, InterruptDuringTheWait) {
  // With exec, sleep takes over the shell's pid, so the pid in the start line is the process that
  // must be stopped.
  courier("exec sleep 30\n");
  // Holds the interrupt for this test process, so one that comes early is not its end.
  signals::Queue held(8);
  signals::Subscription keep(held);
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      // Waits for the start line, then repeats every 50 ms, because an interrupt that arrives
      // before the command watches for it would go only to the queue held here.
      if (pidOf() > 0) ::kill(::getpid(), SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const int code = managed();
  // Must come before the join, or the thread would loop forever.
  done = true;
  interrupter.join();
  // 130 is the shell convention for an interrupt: 128 plus signal number 2.
  EXPECT_EQ(code, 130);
  EXPECT_NE(err->Text().find("brannox: interrupted — stopped bob's courier\n"), std::string::npos)
      << err->Text();
  registry::SystemProcesses procs;
  // The process can no longer be looked up, so the courier was really ended and not just reported
  // as stopped.
  EXPECT_FALSE(procs.Info(pidOf()).ok());
}

// Once the courier listens its terminal is joined; after the attach the closing line follows.
TEST_F(ManagedCommand, JoinsTheTerminalOnceListening) {
  // Announces itself at once and then stays alive, so the wait ends by the log line and not by the
  // courier's exit.
  courier("echo listening as bob\nexec sleep 30\n");
  const int code = managed();
  const std::string text = err->Text();
  EXPECT_NE(text.find("brannox: starting bob's courier"), std::string::npos) << text;
  EXPECT_EQ(text.find("ended before"), std::string::npos) << text;
  // The exit code is not asserted, only printed when this check fails.
  EXPECT_TRUE(text.ends_with(
      fmt::format("brannox: bob's courier has stopped — its log is {}; `brannox as bob --managed` "
                  "starts it again\n",
                  log)))
      << text << " code " << code;
}

}  // namespace
}  // namespace brannox::app
