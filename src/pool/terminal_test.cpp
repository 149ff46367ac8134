#include "pool/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "courier/settings.h"
#include "procenv/command.h"
#include "term/native.h"
#include "testing/fakeprogram.h"
#include "testing/nativeattach.h"
#include "testing/tempdir.h"

namespace brannox::pool {
namespace {

using namespace std::chrono_literals;

const procenv::Snapshot kSnapshot({"PATH=/usr/bin:/bin", "MARK=snap"});

TEST(Backend, NativeOnlyByItsExactName) {
  struct Case {
    const char* name;
    courier::Terminal t;
    std::string want_kind;  // "": an error
    // The tmux setting split at runs of blanks: " tmux  -L  work " gives three words, while "  "
    // gives none and must be an error. It stays empty for native, where the cast below yields null
    // and skips the comparison.
    std::vector<std::string> want_program;
  } cases[] = {
      {"native", {"/p", "s", "native", "tmux"}, "native", {}},
      {"tmux", {"/p", "s", "tmux", "tmux"}, "tmux", {"tmux"}},
      {"tmux with arguments", {"/p", "s", "tmux", " tmux  -L  work "}, "tmux", {"tmux", "-L", "work"}},
      {"any other name is tmux", {"/p", "s", "Native", "tmux"}, "tmux", {"tmux"}},
      {"an empty name is tmux", {"/p", "s", "", "tmux"}, "tmux", {"tmux"}},
      {"a tmux setting without a program", {"/p", "s", "tmux", "  "}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Backend(c.t, AttachOptions{.Snapshot = kSnapshot});
    if (c.want_kind.empty()) {
      ASSERT_FALSE(b.ok());
      EXPECT_TRUE(fault::Is(b.error(), fault::KindInvalid)) << b.error().Text();
      continue;
    }
    ASSERT_TRUE(b.ok()) << b.error().Text();
    EXPECT_EQ((*b)->Kind(), c.want_kind);
    if (auto* tmux = dynamic_cast<term::Tmux*>(b->get())) {
      EXPECT_EQ(tmux->Program(), c.want_program);
    }
  }
}

TEST(Backend, TmuxWatchesShareTheCensusLookOfTheirServer) {
  // A stand-in tmux whose list-sessions shows two live panes; every other run fails.
  testkit::FakeProgram tmux(
      "tmux",
      "case \"$*\" in *list-sessions*) printf '0\\t1\\tsh\\tpool-a\\n0\\t1\\tsh\\tpool-b\\n';; "
      "*) exit 1;; esac");
  const courier::Terminal t{"/p", "s", "tmux", tmux.path()};
  // Counts the runs whose log line contains op. The log puts each argument in brackets, so
  // "[has-session]" matches a whole argument and not part of a longer one.
  auto lines_with = [&](const std::string& op) {
    auto lines = tmux.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(op) != l.npos; });
  };
  struct Case {
    const char* name;
    bool census;
    std::string want;  // of pool-a, then pool-b
    long looks, exact;
  } cases[] = {
      {"shared census: one look for both", true, "alive alive", 1, 0},
      {"no census: the exact runs, which fail here", false, "none none", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmux.ClearLog();
    AttachOptions o{.Snapshot = kSnapshot};
    if (c.census) o.Census = std::make_shared<term::Census>(term::kCensusMaxAge);
    auto one = Backend(t, o), two = Backend(t, o);
    ASSERT_TRUE(one.ok() && two.ok());
    std::string got;
    for (auto [b, name] : {std::pair{&*one, "pool-a"}, std::pair{&*two, "pool-b"}}) {
      auto w = (*b)->Watch(ctx::Background(), name);
      ASSERT_TRUE(w.ok()) << w.error().Text();
      got += std::string(got.empty() ? "" : " ") + (*w ? "alive" : "none");
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(lines_with("[list-sessions]"), c.looks);
    EXPECT_EQ(lines_with("[has-session]"), c.exact);
  }
}

TEST(Backend, NativeDaemonOfTheProjectElseOfTheTerminalsFolder) {
  courier::Terminal t{"/work/p", "s", "native", ""};
  auto own = Backend(t, AttachOptions{.Project = "/work/q", .Executable = "/bin/brannox"});
  ASSERT_TRUE(own.ok());
  auto* native = dynamic_cast<term::Native*>(own->get());
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->Options().Project, "/work/q");
  EXPECT_EQ(native->Options().Executable, "/bin/brannox");
  // GOOS was left empty, which means this system, so this expectation holds only where the tests
  // run on Linux.
  EXPECT_EQ(native->Options().GOOS, "linux");
  auto fallback = Backend(t, AttachOptions{});
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(dynamic_cast<term::Native*>(fallback->get())->Options().Project, "/work/p");
}

class TerminalOfTest : public ::testing::Test {
 protected:
  std::string configPath() const { return dir.Join(".brannox/agents/alice.json"); }
  // The Log callback captures the fixture and appends to lines, so a query must not outlive the
  // test that made it.
  TerminalQuery query(const std::string& fallback = "tmux") {
    return TerminalQuery{.Username = "alice",
                         .ConfigPath = configPath(),
                         .HostID = "host-1",
                         .Fallback = fallback,
                         .Log = [this](const std::string& line) { lines.push_back(line); },
                         .GOOS = "linux",
                         .Cwd = dir.path()};
  }
  testkit::TempDir dir{"pool_terminal_test"};
  std::vector<std::string> lines;
};

// The fallback serves only a config that does not load or resolve: the machine's tmux case loads
// without a courier block and gets tmux although its fallback is native. A rejected config
// contributes nothing, so the cases without a token or with a bad block lose their session "work"
// too.
TEST_F(TerminalOfTest, ConfigDecidesElseTheFallback) {
  // The session expected wherever the config names none or is rejected; it depends on the config
  // path, so it has to be computed for this run's temporary folder.
  const std::string session = courier::DefaultSession("alice", configPath(), "linux");
  struct Case {
    const char* name;
    std::string config;  // "": no config file
    std::string override_backend;
    std::string fallback;
    std::string machine_tmux;
    courier::Terminal want;
  } cases[] = {
      {"from the courier block",
       R"({"token":"t","courier":{"session":"work","backend":"native","tmux":"tmux -L x"}})",
       "",
       "tmux",
       "",
       {dir.path(), "work", "native", "tmux -L x"}},
      {"the override wins",
       R"({"token":"t","courier":{"backend":"native"}})",
       "tmux",
       "native",
       "",
       {dir.path(), session, "tmux", "tmux"}},
      {"the machine's tmux",
       R"({"token":"t"})",
       "",
       "native",
       "tmux -S /s",
       {dir.path(), session, "tmux", "tmux -S /s"}},
      {"no config: the fallback backend", "", "", "native", "", {dir.path(), session, "native", "tmux"}},
      {"no token: the fallback",
       R"({"courier":{"session":"work"}})",
       "",
       "tmux",
       "",
       {dir.path(), session, "tmux", "tmux"}},
      {"a bad block: the fallback",
       R"({"token":"t","courier":{"backend":"screen","session":"work"}})",
       "",
       "native",
       "",
       {dir.path(), session, "native", "tmux"}},
      {"an unknown fallback: the system's", "", "", "screen", "", {dir.path(), session, "tmux", "tmux"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(configPath().c_str());
    // Mode 0600 keeps the permission notice from firing, which the check that lines is empty
    // relies on after the loop.
    if (!c.config.empty()) testkit::WriteFile(configPath(), c.config, 0600);
    TerminalQuery q = query(c.fallback);
    q.Backend = c.override_backend;
    q.MachineTmux = c.machine_tmux;
    courier::Terminal got = TerminalOf(q);
    EXPECT_EQ(got.Cwd, c.want.Cwd);
    EXPECT_EQ(got.Session, c.want.Session);
    EXPECT_EQ(got.Backend, c.want.Backend);
    EXPECT_EQ(got.Tmux, c.want.Tmux);
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(TerminalOfTest, ConfigOpenToOthersIsTightenedAndSaid) {
  // 0644 lets the group and others read the file, which is what triggers the notice. Reading the
  // settings also changes the file on disk, so the mode is checked below as well as the message.
  testkit::WriteFileWithMode(configPath(), R"({"token":"t"})", 0644);
  courier::Terminal got = TerminalOf(query());
  EXPECT_EQ(got.Backend, "tmux");
  EXPECT_EQ(lines, std::vector<std::string>{"brannox-courier: " + configPath() +
                                            " was readable by other users — tightened to 0600 (it holds this "
                                            "agent's token)"});
  struct stat st;
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- the tmux client

class AttachTmux : public ::testing::Test {
 protected:
  // O_CLOEXEC closes these descriptors at exec, so the client keeps the files only through the
  // standard streams that Attach gives it.
  void SetUp() override {
    in_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    out_ = ::open(dir_.Join("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    err_ = ::open(dir_.Join("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  }
  void TearDown() override {
    for (int fd : {in_, out_, err_}) ::close(fd);
  }
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. A
  // program that does not exist still passes here; that failure appears when Attach tries to start
  // it.
  term::Tmux tmux(const std::string& setting) {
    auto t = term::NewTmux(setting, kSnapshot);
    EXPECT_TRUE(t.ok());
    return *t;
  }
  testkit::TempDir dir_{"pool_attach_test"};
  int in_ = -1, out_ = -1, err_ = -1;
};

TEST_F(AttachTmux, RunsTheClientOnTheExactSessionAndPassesItsCode) {
  testkit::FakeProgram fake("tmux");
  // The script adds its own line to the log, since its environment can only be seen from inside
  // the client. A nonzero exit is a result and not an error, so 3 must arrive with an empty Err.
  fake.Script("printf 'mark=%s home=%s\\n' \"$MARK\" \"$HOME\" >> '" + fake.log() +
              "'\necho out\necho err >&2\nexit 3");
  auto [code, err] =
      Attach(ctx::Background(), tmux(fake.path() + " -L sock"), "agent-1", kSnapshot, in_, out_, err_);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(code, 3);
  // The snapshot is the whole environment: nothing of this process's own (HOME) comes through.
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"[-L][sock][attach][-t][=agent-1]", "mark=snap home="}));
  EXPECT_EQ(testkit::ReadFile(dir_.Join("out")), "out\n");
  EXPECT_EQ(testkit::ReadFile(dir_.Join("err")), "err\n");
}

TEST_F(AttachTmux, ClientThatCannotStartGivesZeroAndWhy) {
  auto [code, err] = Attach(ctx::Background(), tmux("brannox-no-such-tmux"), "s", kSnapshot, in_, out_, err_);
  // Zero is also the code of a client that ended well, so callers have to look at the error before
  // they trust the code.
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(StartReason(err), "executable file not found in $PATH");
}

// A cancel first asks the client to go (SIGTERM: a tmux client detaches and the server puts the
// console back), and kills one that is still there a second later.
TEST_F(AttachTmux, CancellingAsksTheClientToGoThenKillsIt) {
  // The first script keeps sleep in the background because a shell runs a trap only after its
  // foreground command ends, whereas wait is interrupted at once; its exit 0 gives code 0. In the
  // second, exec replaces the shell with sleep, which dies of SIGTERM. In the third, the ignored
  // signal stays ignored across exec, so only the later SIGKILL ends it.
  struct Case {
    const char* name;
    std::string script;  // says "ready" once it handles SIGTERM as the case wants
    int want;
  } cases[] = {
      {"a client that goes when asked", "trap 'kill $!; exit 0' TERM\nsleep 30 &\necho ready\nwait", 0},
      {"a client ended by the request", "echo ready\nexec sleep 30", -1},
      {"a client that stays", "trap '' TERM\necho ready\nexec sleep 30", -1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The braces send all of the script's output to the ready file, which the test can poll while
    // Attach is still blocked.
    testkit::FakeProgram fake("tmux", "{\n" + tc.script + "\n} >> '" + dir_.Join("ready") + "'");
    // The script appends, so a file left by the previous case would read "ready" before this
    // client is prepared, and then hold the word twice and never equal what the poll expects.
    std::filesystem::remove(dir_.Join("ready"));
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    const ctx::Ctx attach_ctx = c;  // a lambda may not capture a structured binding (clang 14)
    std::atomic<bool> done{false};
    int code = 0;
    Err err;
    std::thread t([&] {
      std::tie(code, err) = Attach(attach_ctx, tmux(fake.path()), "s", kSnapshot, in_, out_, err_);
      done = true;
    });
    EXPECT_TRUE(testkit::PollUntil([&] { return testkit::ReadFile(dir_.Join("ready")) == "ready\n"; }));
    // Cancelling before "ready" could deliver SIGTERM before the trap is set, which would end the
    // first client by signal and give -1 instead of 0.
    cancel();
    EXPECT_TRUE(testkit::PollUntil([&] { return done.load(); }));
    t.join();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(code, tc.want);  // -1: ended by a signal
  }
}

TEST(StartReason, CauseOfLookupAndFileFailures) {
  testkit::TempDir dir("pool_reason_test");
  // Without execute bits the lookup answers EACCES from the mode alone, so the case holds even
  // when the tests run as root.
  testkit::WriteFile(dir.Join("not-executable"), "#!/bin/sh\n", 0644);
  ::chmod(dir.Join("not-executable").c_str(), 0644);
  struct Case {
    const char* name;
    // Each error buries its cause differently: in a lookup's text, under a further wrap, or behind
    // an operation and a path. The reason drops all of that, so the ENOENT on /usr/bin/tmux
    // becomes "no such file or directory"; a plain error has no cause beneath it and keeps its
    // text.
    Err err;
    std::string want;
  } cases[] = {
      {"not on the search path", procenv::LookPathIn("brannox-no-such", "/usr/bin").error(),
       "executable file not found in $PATH"},
      {"a path that cannot run", procenv::LookPathIn(dir.Join("not-executable"), "").error(),
       "permission denied"},
      {"a wrapped lookup", fault::Wrap(procenv::LookPathIn("x-none", "/usr/bin").error(), "tmux"),
       "executable file not found in $PATH"},
      {"a file failure", fault::PathErr("fork/exec", "/usr/bin/tmux", ENOENT), "no such file or directory"},
      {"anything else", fault::Plain("the pty is gone"), "the pty is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StartReason(c.err), c.want);
  }
}

TEST(AttachHint, NamesTheDetachKeys) {
  EXPECT_EQ(AttachHint("native"), "brannox: attaching — to detach: press Ctrl-]");
  // Only the exact name "native" gets the short hint; an empty or differently cased name is
  // treated as tmux, just as Backend does.
  for (const char* b : {"tmux", "", "Native"}) {
    EXPECT_EQ(AttachHint(b),
              "brannox: attaching — to detach: press Ctrl-] (tmux's Ctrl-b then d also works)");
  }
}

// ---- the native attach

class AttachNativeTest : public testkit::NativeAttachTest {
 protected:
  // The group is made in SetUp, so the options are made when asked for.
  AttachOptions opts() const {
    return {
        .Project = dir_.path(), .Snapshot = snapshot_, .Group = group_, .Executable = testkit::kTermDaemon};
  }
  // Cwd is empty, so the daemon is found through the Project that opts() supplies.
  const courier::Terminal terminal_{"", "s", "native", ""};
};

TEST_F(AttachNativeTest, RefusesWhatCannotAttach) {
  struct Case {
    const char* name;
    courier::Terminal t;
    // -1 and 12345 stand for descriptors that are not open; each is paired with a good one, so the
    // refusal can only come from the bad side.
    int input, output;
    std::string want;
  } cases[] = {
      {"a tmux terminal",
       {dir_.path(), "s", "tmux", "tmux"},
       in_[0],
       out_[1],
       "not supported on this system yet"},
      {"no input", terminal_, -1, out_[1], "a terminal is needed to attach"},
      {"no output", terminal_, in_[0], 12345, "a terminal is needed to attach"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = AttachNative(ctx::Background(), c.t, c.input, c.output, opts());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // A blank tmux setting fails while the backend is being built, so that error comes through
  // instead of the refusal of tmux terminals.
  Status bad = AttachNative(ctx::Background(), {dir_.path(), "s", "tmux", " "}, in_[0], out_[1], opts());
  EXPECT_TRUE(fault::Is(bad.error(), fault::KindInvalid)) << bad.error().Text();
}

TEST_F(AttachNativeTest, RedirectedInputAttachesWithoutRawMode) {
  // The session must exist before the attach. READY marks the moment output flows, and cat then
  // keeps the session alive, so the attach ends through the detach key and not because the program
  // finished.
  ASSERT_TRUE(native_->Launch(ctx::Background(), "s", dir_.path(), "printf READY; exec cat").ok());
  Status result;
  std::thread t([&] { result = AttachNative(ctx::Background(), terminal_, in_[0], out_[1], opts()); });
  EXPECT_TRUE(outputHolds("READY"));
  // Ctrl-] as a byte: ']' is 0x5D and Ctrl keeps its low five bits, 0x5D & 0x1F = 0x1D. Detaching
  // counts as success.
  ASSERT_EQ(::write(in_[1], "\x1d", 1), 1);
  t.join();
  EXPECT_TRUE(result.ok()) << result.error().Text();
}

TEST_F(AttachNativeTest, ConsoleIsRawWhileAttachedAndRestoredAfter) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto lflag = [&] {
    termios tio{};
    ::tcgetattr(slave, &tio);
    return tio.c_lflag;
  };
  const tcflag_t before = lflag();
  // The console must start in line mode, or finding ICANON cleared later would prove nothing.
  ASSERT_NE(before & ICANON, 0u);
  ASSERT_TRUE(native_->Launch(ctx::Background(), "s", dir_.path(), "printf READY; exec cat").ok());
  Status result;
  // Input is the pseudo-terminal but output goes to the fixture's descriptor, where outputHolds
  // can see it.
  std::thread t([&] { result = AttachNative(ctx::Background(), terminal_, slave, out_[1], opts()); });
  EXPECT_TRUE(outputHolds("READY"));
  // READY has come through by now, so the attach is running and raw mode must already be set.
  EXPECT_EQ(lflag() & (ICANON | ECHO), 0u);
  ASSERT_EQ(::write(master, "\x1d", 1), 1);
  t.join();
  EXPECT_TRUE(result.ok()) << result.error().Text();
  // The whole flag word is compared, so a restore that brought back only ICANON and ECHO would
  // fail.
  EXPECT_EQ(lflag(), before);
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace brannox::pool
