/*
 * Runs real children through Cmd and checks the Outcome, mostly with one helper binary whose first
 * argument picks its behaviour. The fixture supplies a fixed environment and child() adds a
 * capture of both outputs, which a test then overrides as needed. Where timing matters, the child
 * gets a Pipe's write end as standard output, the test closes its own copy after Start, and the
 * child's first line is read before anything is cancelled, waited for or dropped. How processes
 * ended is then read from /proc, since grandchildren and detached children cannot be waited for
 * here. Some tests change the signal handling, working folder or standard descriptors of the whole
 * process and put them back, so they must not run beside others in one process.
 */
#include "procenv/command.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "procenv/procenv.h"
#include "testing/tempdir.h"

namespace brannox::procenv {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The path holds a "/", so it is used as it stands and the PATH values in these tests play no part
// in finding it.
const std::string kChild = std::string(BRANNOX_TEST_BINDIR) + "/helpers/procenv_child";

// The letters cycle every 26 bytes, so pattern(28) ends in "zab" and a lost or shifted byte shows
// in a comparison. A shorter pattern is a prefix of a longer one, which the capture test needs to
// check cut output.
std::string pattern(std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The process's state letter from /proc, or 0 when it is gone.
char state_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  // A process that is gone leaves the stream unopened and the text empty, which the check below
  // turns into 0.
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold spaces and ")", so only the last one ends it. In "12
  // (a) b) S 1" that is the one after "b", and two characters on, past the space, stands S.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

// Gone, or a zombie that is no longer anything but an entry: it holds no resources.
bool wait_dead(pid_t pid) {
  auto end = SteadyClock::now() + 5s;
  while (SteadyClock::now() < end) {
    char s = state_of(pid);
    // A zombie has to count as dead: a grandchild is reaped by whichever process inherited it, and
    // this process has no say in when.
    if (s == 0 || s == 'Z' || s == 'X') return true;
    ::poll(nullptr, 0, 5);
  }
  return false;
}

// One line from fd, waiting at most 10 s.
std::string read_line(int fd) {
  std::string out;
  auto end = SteadyClock::now() + 10s;
  while (SteadyClock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The short waits let the loop look at its deadline again. A wait that ran out and one broken
    // by a signal both simply go round.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    // One byte at a time, so nothing after the newline is taken from the pipe. At end of file, on
    // an error or when time runs out, the caller gets the part of the line read so far.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return out;
    out += c;
  }
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Both ends are close-on-exec, so a child holds only the copy that Stdio::Fd duplicates for it.
// Once CloseWrite has dropped our copy, the reader sees end of file when the last child holding
// the pipe ends.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseWrite();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  int Read() const { return fds_[0]; }
  int Write() const { return fds_[1]; }
  void CloseWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    // Makes a second call, such as the destructor's, do nothing. Otherwise it could close an
    // unrelated descriptor that has since been given the same number.
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

class CommandTest : public ::testing::Test {
 protected:
  // The helper child with output captured.
  Cmd child(std::vector<std::string> args, ctx::Ctx c = nullptr) const {
    Cmd cmd = snap_.Command(std::move(c), {}, kChild, std::move(args));
    cmd.Stdout = Stdio::Capture(1 << 20);
    cmd.Stderr = Stdio::Capture(1 << 20);
    return cmd;
  }

  Snapshot snap_{std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "A=from-snapshot", "B=b"}};
  // Must stay above dir_, which is initialised from it: members are constructed in the order of
  // their declaration.
  testkit::TempDir tmp_{"command_test"};
  const std::string dir_ = tmp_.path();
};

TEST_F(CommandTest, AnExtraEntryReplacesTheSnapshotOnce) {
  Cmd cmd = snap_.Command(nullptr, {"A=extra", "C=c"}, kChild, {"env"});
  cmd.Stdout = Stdio::Capture(1 << 20);
  Outcome o = cmd.Run();
  ASSERT_FALSE(o.Error) << o.Error.Text();
  int a_entries = 0;
  std::istringstream in(o.Stdout);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("A=", 0) == 0) ++a_entries;
  }
  EXPECT_EQ(a_entries, 1);
  // The leading newline ties the match to the start of a line, so "XA=extra" would not pass. It
  // also relies on A not being the first entry printed.
  EXPECT_NE(o.Stdout.find("\nA=extra\n"), std::string::npos) << o.Stdout;
  EXPECT_NE(o.Stdout.find("B=b\n"), std::string::npos);
  EXPECT_NE(o.Stdout.find("C=c\n"), std::string::npos);
}

TEST(Snapshot, GetTakesTheFirstEntryOfExactlyThatName) {
  // PATHEXT stands before PATH so that a comparison by prefix alone would answer ".x" for PATH.
  // The second PATH must lose to the first, and an entry without "=" has no value to give.
  const Snapshot snap{
      std::vector<std::string>{"PATHEXT=.x", "EMPTY=", "PATH=/bin", "PATH=/second", "NOEQUALS"}};
  const struct {
    const char* name;
    const char* want;
  } cases[] = {{"PATH", "/bin"}, {"PATHEXT", ".x"}, {"PAT", ""}, {"EMPTY", ""}, {"NOEQUALS", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(snap.Get(c.name), c.want) << c.name;
}

TEST_F(CommandTest, ANulByteInAnyWordStartsNothing) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    void (*spoil)(Cmd&);
  };
  // The s suffix keeps the bytes after the NUL; a plain literal would already end at "touch".
  // Passed on as a C string, such a word would be cut short without notice and the child would run
  // with something else.
  const Case cases[] = {
      {"argument", [](Cmd& c) { c.Args.push_back("touch\0ed"s); }},
      {"program", [](Cmd& c) { c.Program += "\0x"s; }},
      {"variable", [](Cmd& c) { c.Env.push_back("X=a\0b"s); }},
      {"folder", [](Cmd& c) { c.Dir = "/tmp\0/x"s; }},
  };
  for (const auto& k : cases) {
    Cmd cmd = child({"exit", "0"});
    k.spoil(cmd);
    Outcome o = cmd.Run();
    ASSERT_TRUE(o.Error) << k.name;
    EXPECT_TRUE(fault::Is(o.Error, fault::FromErrno(EINVAL))) << k.name << ": " << o.Error.Text();
    // A pid of 0 shows that the word was refused before any child counted as started.
    EXPECT_EQ(o.Pid, 0) << k.name;
  }
}

TEST_F(CommandTest, ExitCodeOrMinusOneForASignal) {
  struct Case {
    std::vector<std::string> args;
    int code, signal;
    std::string text;  // empty: no error
  } cases[] = {
      {{"exit", "0"}, 0, 0, ""},
      {{"exit", "3"}, 3, 0, "exit status 3"},
      {{"raise", "15"}, -1, SIGTERM, "signal: terminated"},
      {{"raise", "9"}, -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Outcome o = child(c.args).Run();
    EXPECT_EQ(o.ExitCode, c.code);
    EXPECT_EQ(o.Signal, c.signal);
    EXPECT_GT(o.Pid, 0);
    // No error is expected to give an empty text, so this one line covers the successful case as
    // well.
    EXPECT_EQ(o.Error.Text(), c.text);
    if (!c.text.empty()) {
      auto e = fault::As<ExitError>(o.Error);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code, c.code);
    }
  }
}

TEST_F(CommandTest, CancellationKillsTheWholeGroupPromptly) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  Pipe ready;
  Cmd cmd = child({"tree"}, c);
  cmd.Stdout = Stdio::Fd(ready.Write());
  auto p = cmd.Start();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // From here only the child and its descendants hold the write end. Should they die early,
  // read_line gets end of file at once instead of waiting out its 10 s.
  ready.CloseWrite();
  // The helper's line has three words: a tag, its own pid and that of the grandchild it started.
  auto w = words(read_line(ready.Read()));
  ASSERT_EQ(w.size(), 3u);
  pid_t grandchild = std::stoi(w[2]);
  EXPECT_EQ(std::stoi(w[1]), p->Pid());

  auto t0 = SteadyClock::now();
  cancel();
  Outcome o = p->Wait();
  EXPECT_LT(SteadyClock::now() - t0, 3s);
  EXPECT_TRUE(fault::Is(o.Error, ctx::Canceled())) << o.Error.Text();
  EXPECT_EQ(o.ExitCode, -1);
  // TermGrace is zero here, so the kill is a SIGKILL straight away.
  EXPECT_EQ(o.Signal, SIGKILL);
  // The grandchild gets no signal of its own from the test, so its death shows that the kill
  // reached the whole group.
  EXPECT_TRUE(wait_dead(grandchild));
}

TEST_F(CommandTest, ContextEndedBeforeStartRunsNothing) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  Outcome o = child({"exit", "0"}, c).Run();
  EXPECT_TRUE(fault::Is(o.Error, ctx::Canceled()));
  EXPECT_EQ(o.Pid, 0);
}

// A zero switches the limit in question off. In "polite first" the child must die of SIGTERM: with
// a grace of 10 s, waiting for the SIGKILL would break the 5 s bound below. In "polite, then firm"
// it outlives SIGTERM, so the SIGKILL comes about 200 + 200 = 400 ms after the start.
TEST_F(CommandTest, TimeLimitsKill) {
  struct Case {
    const char* name;
    const char* mode;
    Duration timeout, term_grace, ctx_timeout;
    Err want;
    int signal;
  } cases[] = {
      {"own time limit", "sleep", 200ms, 0ms, 0ms, ErrTimeout(), SIGKILL},
      {"context deadline", "sleep", 0ms, 0ms, 200ms, ctx::DeadlineExceeded(), SIGKILL},
      {"polite first", "sleep", 200ms, 10s, 0ms, ErrTimeout(), SIGTERM},
      {"polite, then firm", "stubborn", 200ms, 200ms, 0ms, ErrTimeout(), SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = SteadyClock::now();
    ctx::Ctx context = ctx::Background();
    // Does nothing, so that the call at the end of the loop is valid in the cases without a
    // context deadline too.
    ctx::CancelFunc cancel = [] {};
    if (c.ctx_timeout.count() > 0) std::tie(context, cancel) = ctx::WithTimeout(context, c.ctx_timeout);
    Pipe ready;
    Cmd cmd = child({c.mode}, context);
    cmd.Stdout = Stdio::Fd(ready.Write());
    cmd.Timeout = c.timeout;
    cmd.TermGrace = c.term_grace;
    auto p = cmd.Start();
    ASSERT_TRUE(p.ok()) << p.error().Text();
    ready.CloseWrite();
    // Limits are enforced while Wait runs, so the child's handlers are in place by then.
    ASSERT_EQ(read_line(ready.Read()).rfind("ready ", 0), 0u);
    Outcome o = p->Wait();
    auto took = SteadyClock::now() - t0;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(fault::Is(o.Error, c.want)) << o.Error.Text();
    // Both errors, the command's own and the context's, must match the common kind, so callers can
    // ask for a timeout without knowing whose it was.
    EXPECT_TRUE(fault::Is(o.Error, fault::KindTimeout));
    EXPECT_EQ(o.Signal, c.signal);
    cancel();
  }
}

TEST_F(CommandTest, AGrandchildHoldingTheOutputCannotHangTheCaller) {
  Cmd cmd = child({"linger"});
  // The helper exits at once but leaves a grandchild holding the output pipe, so end of file does
  // not come. Only this grace ends the reading, and running out of it is not an error.
  cmd.Grace = 200ms;
  auto t0 = SteadyClock::now();
  Outcome o = cmd.Run();
  EXPECT_LT(SteadyClock::now() - t0, 5s);
  EXPECT_FALSE(o.Error) << o.Error.Text();
  EXPECT_EQ(o.ExitCode, 0);
  auto w = words(o.Stdout);
  ASSERT_EQ(w.size(), 2u) << o.Stdout;
  pid_t grandchild = std::stoi(w[1]);
  // Taken before the kill below. Had the grandchild already ended, the pipe would have closed by
  // itself and the test would have shown nothing about the grace.
  char state = state_of(grandchild);
  EXPECT_TRUE(state != 0 && state != 'Z') << state;  // it really was still there
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(wait_dead(grandchild));
}

// Restores what the test changed in this process's signal handling.
class SignalsChanged {
 public:
  // With a null new action, sigaction only reports the current one, so the constructor just
  // records. It therefore has to run before the test's first change.
  SignalsChanged() {
    ::sigaction(SIGPIPE, nullptr, &pipe_);
    ::sigaction(SIGINT, nullptr, &int_);
    ::sigaction(SIGHUP, nullptr, &hup_);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
  }
  ~SignalsChanged() {
    ::sigaction(SIGPIPE, &pipe_, nullptr);
    ::sigaction(SIGINT, &int_, nullptr);
    ::sigaction(SIGHUP, &hup_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  struct sigaction pipe_, int_, hup_;
  sigset_t mask_;
};

TEST_F(CommandTest, ChildrenStartWithDefaultSignals) {
  // Ignored signals and the signal mask both survive an exec, whereas handlers are reset by it.
  // That is why the test ignores and blocks signals: only the runner can undo these for the child.
  SignalsChanged restore;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);

  Outcome o = child({"signals"}).Run();
  ASSERT_FALSE(o.Error) << o.Error.Text() << o.Stderr;
  EXPECT_EQ(o.Stdout, "pipe=dfl int=dfl ignored=none blocked=none\n");
}

TEST_F(CommandTest, NoDescriptorBeyondTheStandardThreeReachesTheChild) {
  // Descriptors made without close-on-exec, as a careless library would.
  int null_fd = ::open("/dev/null", O_RDONLY);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Outcome o = child({"fds"}).Run();
  ::close(null_fd);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(o.Error) << o.Error.Text() << o.Stderr;
  // Any descriptor leaked from above would appear as a further number in this list.
  EXPECT_EQ(o.Stdout, "0 1 2\n");
}

TEST_F(CommandTest, PathEntriesNamingTheCurrentFolderAreNeverRun) {
  std::ofstream(dir_ + "/dot-tool") << "#!/bin/sh\necho ran\n";
  ::chmod((dir_ + "/dot-tool").c_str(), 0755);
  stdfs::path old_cwd = stdfs::current_path();
  // Both this process and the child (through Dir) stand in the folder holding the tool, so a
  // relative entry would find it whichever of the two resolved it.
  stdfs::current_path(dir_);
  struct Case {
    std::string path;
    bool runs;
  } cases[] = {
      {".", false},  {"", false},     {":", false}, {"/usr/bin:", false},
      {"./", false}, {"x/..", false}, {dir_, true},
  };
  // An empty entry traditionally means the current folder: ":" holds two of them and "/usr/bin:"
  // ends in one. The absolute dir_ is the counter-check that the tool can be run at all.
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    Cmd cmd = snap_.Command(nullptr, {"PATH=" + c.path}, "dot-tool");
    cmd.Dir = dir_;
    cmd.Stdout = Stdio::Capture(1024);
    Outcome o = cmd.Run();
    if (c.runs) {
      EXPECT_FALSE(o.Error) << o.Error.Text();
      EXPECT_EQ(o.Stdout, "ran\n");
      continue;
    }
    EXPECT_TRUE(fault::Is(o.Error, ErrNotFound())) << o.Error.Text();
    EXPECT_EQ(o.Pid, 0);
    EXPECT_EQ(o.Stdout, "");
  }
  // The loop uses EXPECT, not ASSERT, so a failed case still gets here and later tests do not
  // start in a removed folder.
  stdfs::current_path(old_cwd);
}

TEST_F(CommandTest, MissingProgramsAreNotFound) {
  std::ofstream(dir_ + "/plain") << "data\n";
  ::chmod((dir_ + "/plain").c_str(), 0644);
  // A bare name fails in the PATH lookup, while one with "/" goes straight to the exec, hence the
  // two wordings. The plain file exists but has no execute bit, so it is refused without counting
  // as missing.
  struct Case {
    std::string program, text;
    bool not_found;
  } cases[] = {
      {"brannox-no-such-program", "exec: \"brannox-no-such-program\": executable file not found in $PATH",
       true},
      {"/nonexistent/prog", "fork/exec /nonexistent/prog: no such file or directory", true},
      {dir_ + "/plain", "fork/exec " + dir_ + "/plain: permission denied", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Outcome o = snap_.Command(nullptr, {}, c.program).Run();
    EXPECT_EQ(o.Error.Text(), c.text);
    EXPECT_EQ(fault::Is(o.Error, ErrNotFound()), c.not_found);
    EXPECT_EQ(o.ExitCode, -1);
  }
}

TEST_F(CommandTest, CapturesKeepTheirLimits) {
  // Filling the limit exactly is no overflow: 1000 bytes of 1000 pass, and only a further byte
  // sets the flag. The 300000 bytes are more than a pipe holds by default (64 KiB), so the child
  // is still writing when the limit is reached.
  struct Case {
    const char* name;
    const char* mode;
    std::size_t bytes;
    bool head;
    std::size_t limit;
    bool overflow;
  } cases[] = {
      {"under the cap", "spew", 500, false, 1000, false},
      {"exactly the cap", "spew", 1000, false, 1000, false},
      {"past the cap", "spew", 300000, false, 1000, true},
      {"head under its size", "spew-err", 50, true, 100, false},
      {"head past its size", "spew-err", 300000, true, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd cmd = child({c.mode, std::to_string(c.bytes)});
    Stdio sink = c.head ? Stdio::Head(c.limit) : Stdio::Capture(c.limit);
    bool err = std::string(c.mode) == "spew-err";
    (err ? cmd.Stderr : cmd.Stdout) = sink;
    Outcome o = cmd.Run();
    const std::string& got = err ? o.Stderr : o.Stdout;
    EXPECT_EQ(err ? o.StderrOverflow : o.StdoutOverflow, c.overflow);
    // With 300000 bytes and a limit of 1000 this expects pattern(1000): what was kept is the
    // beginning of the output, with nothing beyond the limit.
    EXPECT_EQ(got, pattern(std::min(c.bytes, c.limit)));
    // A head reads on, so the child never notices; a refused capture closes the pipe, and the
    // child's next write ends it.
    if (c.head || !c.overflow) {
      EXPECT_FALSE(o.Error) << o.Error.Text();
    } else {
      EXPECT_EQ(o.Signal, SIGPIPE);
    }
  }
}

TEST_F(CommandTest, InputIsFedWhileOutputIsRead) {
  // Far more than a pipe holds, both ways at once.
  std::string big = pattern(3 << 20);
  // Feeding all 3 MiB before reading would deadlock: cat blocks on its full output pipe, stops
  // reading, and our write then blocks too. The capture limit of 4 MiB leaves room for the whole
  // answer.
  Cmd cat = child({"cat"});
  cat.Stdin = Stdio::Input(big);
  cat.Stdout = Stdio::Capture(4 << 20);
  Outcome o = cat.Run();
  ASSERT_FALSE(o.Error) << o.Error.Text();
  // Compared as a bool so that a failure does not print megabytes of text.
  EXPECT_EQ(o.Stdout == big, true);

  // A child that never reads: the refused input is no signal for this process.
  Cmd quits = child({"exit", "0"});
  quits.Stdin = Stdio::Input(big);
  o = quits.Run();
  // Input the child did not take is no failure of the run; its exit status alone decides.
  EXPECT_FALSE(o.Error) << o.Error.Text();
}

TEST_F(CommandTest, StreamsGoWhereTheyAreSent) {
  Outcome o;
  Cmd merged = child({"both"});
  merged.Stderr = Stdio::Stdout();
  o = merged.Run();
  // The order holds because both streams share one pipe; two separate captures could not tell
  // which line came first.
  EXPECT_EQ(o.Stdout, "out\nerr\n");
  EXPECT_EQ(o.Stderr, "");

  std::string log = dir_ + "/log";
  // The second run shows that the file is appended to, not truncated.
  for (int i = 0; i < 2; ++i) {
    Cmd to_file = child({"both"});
    to_file.Stdout = Stdio::File(log);
    to_file.Stderr = Stdio::Stdout();
    ASSERT_FALSE(to_file.Run().Error);
  }
  std::string text = testkit::ReadFile(log);
  EXPECT_EQ(text, "out\nerr\nout\nerr\n");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Cmd from_file = child({"cat"});
  from_file.Stdin = Stdio::File(log);
  EXPECT_EQ(from_file.Run().Stdout, text);

  // Standard output and error swapped through each other's descriptors.
  Pipe a, b;
  Cmd swapped = child({"both"});
  swapped.Stdout = Stdio::Fd(b.Write());
  swapped.Stderr = Stdio::Fd(a.Write());
  ASSERT_FALSE(swapped.Run().Error);
  // Our own write ends are still open, so there would be no end of file to wait for; read_line
  // returns at the newline.
  EXPECT_EQ(read_line(a.Read()), "err");
  EXPECT_EQ(read_line(b.Read()), "out");

  Cmd wrong = child({"cat"});
  // A capture makes sense for output only, so as standard input it must be refused as invalid.
  wrong.Stdin = Stdio::Capture(10);
  EXPECT_TRUE(fault::Is(wrong.Run().Error, fault::KindInvalid));
}

TEST_F(CommandTest, WorkingFolder) {
  Cmd pwd = child({"pwd"});
  pwd.Dir = dir_;
  Outcome o = pwd.Run();
  ASSERT_FALSE(o.Error) << o.Error.Text();
  // The child reports its folder with symbolic links resolved, and the temporary folder may be
  // reached through one.
  EXPECT_EQ(o.Stdout, stdfs::canonical(dir_).string() + "\n");

  pwd.Dir = dir_ + "/missing";
  o = pwd.Run();
  EXPECT_EQ(o.Error.Text(), "chdir " + dir_ + "/missing: no such file or directory");
  // The missing folder gives the same "no such file" as a missing program would. It must not match
  // ErrNotFound, or callers would blame the program.
  EXPECT_FALSE(fault::Is(o.Error, ErrNotFound()));
  EXPECT_EQ(o.Pid, 0);
}

TEST_F(CommandTest, StartsWhileThisProcessHasItsStandardStreamsClosed) {
  // The first descriptors made now are 0, 1 and 2; none of the runner's own may stay there, or
  // the child takes them for its streams (a report pipe as standard output hangs the start).
  int saved[3];
  // The copies are placed at 10 or above, clear of the three slots about to be emptied, and are
  // close-on-exec so that the children do not get them.
  for (int i = 0; i < 3; ++i) saved[i] = ::fcntl(i, F_DUPFD_CLOEXEC, 10);
  for (int i = 0; i < 3; ++i) ::close(i);
  Cmd inherits = child({"sleep"});
  inherits.Stdin = Stdio::Inherit();
  inherits.Stdout = Stdio::Inherit();
  inherits.Stderr = Stdio::Inherit();
  auto t0 = SteadyClock::now();
  Outcome closed = inherits.Run();
  auto took = SteadyClock::now() - t0;
  Outcome captured = child({"fds"}).Run();
  // The streams are put back before the first check, because a failed check prints to standard
  // output.
  for (int i = 0; i < 3; ++i) {
    ::dup2(saved[i], i);
    ::close(saved[i]);
  }
  EXPECT_LT(took, 5s);
  // The closed slots stay closed in the child: its first write fails and it exits 3.
  EXPECT_EQ(closed.ExitCode, 3) << closed.Error.Text();
  // Standard input on the null device, the two outputs on their pipes, nothing else.
  EXPECT_EQ(captured.Stdout, "0 1 2\n");
  EXPECT_FALSE(captured.Error) << captured.Error.Text();
}

TEST_F(CommandTest, DroppingAnUnwaitedProcessKillsAndReapsIt) {
  Pipe ready;
  Cmd cmd = child({"sleep"});
  cmd.Stdout = Stdio::Fd(ready.Write());
  pid_t pid;
  {
    // Leaving this block without a Wait destroys the Process, which is what the test is about;
    // only the pid is carried out.
    auto p = cmd.Start();
    ASSERT_TRUE(p.ok());
    ready.CloseWrite();
    ASSERT_EQ(read_line(ready.Read()).rfind("ready ", 0), 0u);
    pid = p->Pid();
  }
  // Asked once, without waiting: the destructor must have reaped the child by the time it returns.
  EXPECT_EQ(state_of(pid), 0);  // reaped, not a zombie
}

// Our children that are zombies.
std::vector<pid_t> our_zombies() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (auto* e = d ? ::readdir(d) : nullptr) {
    // Names that are not numbers, such as "self", give 0 and are skipped.
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // A process can end between the listing and the read: then it is simply not ours to count.
    std::string text;
    int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    text.assign(buf, static_cast<std::size_t>(n));
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    auto w = words(text.substr(close + 1));
    // After the ")" come the state and then the parent's pid, so " Z 4711" counts only when 4711
    // is this process.
    if (w.size() > 1 && w[0] == "Z" && std::stoi(w[1]) == ::getpid()) out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}

TEST_F(CommandTest, DetachedChildLeavesInItsOwnSession) {
  std::string log = dir_ + "/detached.log";
  Cmd cmd = snap_.Command(nullptr, {}, kChild, {"session"});
  cmd.Stdout = Stdio::File(log);
  cmd.Stderr = Stdio::Stdout();
  auto pid = cmd.StartDetached();
  ASSERT_TRUE(pid.ok()) << pid.error().Text();

  std::string line;
  for (auto end = SteadyClock::now() + 10s; line.empty() && SteadyClock::now() < end;) {
    std::ifstream in(log);
    std::getline(in, line);
    // Reaching end of file means that the line had no newline yet and may be half written, so it
    // is dropped and read again.
    if (line.empty() || in.eof()) {
      line.clear();
      ::poll(nullptr, 0, 10);
    }
  }
  auto w = words(line);
  // The words are the child's pid, session, process group and parent, then its terminal, where "0"
  // stands for none.
  ASSERT_EQ(w.size(), 5u) << line;
  EXPECT_EQ(std::stoi(w[0]), *pid);
  pid_t sid = std::stoi(w[1]), pgid = std::stoi(w[2]);
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_NE(pgid, ::getpgrp());
  EXPECT_NE(sid, *pid);  // not a session leader: it can never gain a controlling terminal
  EXPECT_EQ(w[4], "0");  // and has none
  EXPECT_NE(std::stoi(w[3]), ::getpid());
  errno = 0;
  // ECHILD says that the pid is no child of ours. The check for zombies after it covers the
  // process in between, which StartDetached must have reaped itself.
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(our_zombies().empty());

  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(wait_dead(*pid));

  struct Case {
    const char* name;
    Cmd cmd;
    Err want;
  } refused[] = {
      {"missing program", snap_.Command(nullptr, {}, "brannox-no-such-program"), ErrNotFound()},
      {"captured output", child({"exit", "0"}), fault::KindInvalid},
  };
  // A capture needs this process to stay and read, which a detached child rules out. Both refusals
  // must also leave no half-started process behind.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = c.cmd.StartDetached();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(fault::Is(r.error(), c.want)) << r.error().Text();
  }
  EXPECT_TRUE(our_zombies().empty());
}

// A watched detached child: its watcher reports how it ended and holds none of our descriptors,
// so a pipe of ours still closes when we close our end.
TEST_F(CommandTest, WatchedDetachedChildReportsItsEnd) {
  struct Case {
    std::vector<std::string> args;
    int code;    // -1: ended by a signal
    int signal;  // 0: exited
  } cases[] = {
      {{"exit", "0"}, 0, 0},
      {{"exit", "7"}, 7, 0},
      {{"raise", "15"}, -1, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto w = snap_.Command(nullptr, {}, kChild, c.args).StartDetachedWatched();
    ASSERT_TRUE(w.ok()) << w.error().Text();
    // DetachedEnd blocks, so the wait is bounded here first; a silent watcher then fails the test
    // instead of hanging it.
    pollfd p{w->End, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    auto end = DetachedEnd(w->End);
    ::close(w->End);
    ASSERT_TRUE(end.has_value());
    // There are two levels: the optional holds a value because a report came, and the error inside
    // is none because the status was 0.
    if (c.code == 0) {
      EXPECT_FALSE(*end) << end->Text();
      continue;
    }
    auto e = fault::As<ExitError>(*end);
    ASSERT_NE(e, nullptr) << end->Text();
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Signal, c.signal);
  }

  int ours[2];
  // Close-on-exec does not help against a watcher that is forked and does not exec, so it has to
  // close these itself. If it does, closing our write end below leaves none open and the poll sees
  // the hang-up.
  ASSERT_EQ(::pipe2(ours, O_CLOEXEC), 0);
  Cmd sleeper = snap_.Command(nullptr, {}, kChild, {"session"});
  sleeper.Stdout = Stdio::File(dir_ + "/watched.log");
  auto w = sleeper.StartDetachedWatched();
  ASSERT_TRUE(w.ok()) << w.error().Text();
  ::close(ours[1]);
  pollfd p{ours[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the watcher holds our pipe";
  ::close(ours[0]);
  errno = 0;
  EXPECT_EQ(::waitpid(w->Pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A watcher gone without a word reports nothing.
  std::string line;
  for (auto until = SteadyClock::now() + 10s; line.empty() && SteadyClock::now() < until;
       ::poll(nullptr, 0, 10)) {
    std::ifstream in(dir_ + "/watched.log");
    std::getline(in, line);
  }
  auto fields = words(line);
  ASSERT_EQ(fields.size(), 5u) << line;
  ::kill(std::stoi(fields[3]), SIGKILL);
  // The fourth word was the child's parent, the watcher. Killed, it closes its end of the pipe
  // without writing, and the end of file becomes an empty optional. The child itself lives on and
  // has to be killed separately.
  EXPECT_FALSE(DetachedEnd(w->End).has_value());
  ::close(w->End);
  ::kill(w->Pid, SIGKILL);
  EXPECT_TRUE(wait_dead(w->Pid));
  EXPECT_TRUE(our_zombies().empty());
}

}  // namespace
}  // namespace brannox::procenv
