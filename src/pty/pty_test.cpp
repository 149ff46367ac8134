/*
 * Runs real shell programs in pseudo-terminals and checks exit codes, sizes, start failures,
 * killing and closing. Most tests open a terminal, start a script and drop their own copy of the
 * program's side, so that the output can end with the program. They then read until an expected
 * text appears, with a watchdog thread against hanging, and wait for the child. The start-failure
 * test relies on the process having no children left over from other tests.
 */
#include "pty/pty.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "lockfile/alive.h"
#include "syncx/mutex.h"

namespace brannox::pty {
namespace {

using namespace std::chrono_literals;

// The environment given here is the program's whole environment and also where "sh" is looked up,
// so PATH has to be in it.
procenv::Cmd sh(std::string script, std::string dir = "") {
  procenv::Cmd c;
  c.Program = "sh";
  c.Args = {"-c", std::move(script)};
  c.Env = {"PATH=/usr/bin:/bin", "LANG=C"};
  c.Dir = std::move(dir);
  return c;
}

// Reads the program's output until it holds want; a watchdog closes the terminal after 20 s so
// a missing line fails the test instead of hanging it.
std::string read_until(const Terminal& t, const std::string& want) {
  syncx::Mutex mu;
  syncx::CondVar cv;
  bool done = false;
  std::thread dog([&] {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    syncx::Lock l(mu);
    // Loops because a condition variable may wake early. At the deadline done is checked again, so
    // a reader that has just finished does not lose its terminal.
    while (!done) {
      if (!cv.WaitUntil(l, deadline)) {
        if (!done) (void)t.Close();
        return;
      }
    }
  });
  std::string out;
  char buf[4096];
  Console con = t.Control;
  // Searches everything collected so far, since one line may arrive in pieces, such as "30 9" and
  // then "0\r\n".
  while (out.find(want) == std::string::npos) {
    auto n = con.Read(buf, sizeof buf);
    // Reached at the end of output or after the watchdog's Close; the caller gets the partial text
    // and its own check fails.
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  {
    syncx::Lock l(mu);
    done = true;
    cv.NotifyAll();
  }
  dog.join();
  return out;
}

// A program started in a new terminal whose side the test no longer holds.
struct Started {
  Terminal t;
  Child child;
};
Started start(const std::string& script, std::uint16_t cols = 0, std::uint16_t rows = 0) {
  auto t = Open(cols, rows);
  if (!t.ok()) ADD_FAILURE() << t.error().Text();
  auto child = t->Start(sh(script));
  if (!child.ok()) ADD_FAILURE() << child.error().Text();
  EXPECT_TRUE(t->CloseTerminalSide().ok());
  // An empty Child stands in after a failed start: its Pid is 0 and its Wait returns an error.
  return {*t, child.ok() ? *child : Child()};
}

// True when this process has no child at all, alive or unreaped.
bool no_children() {
  siginfo_t info{};
  // With WNOHANG, a running child makes the call return 0, so ECHILD means there is none of any
  // kind. WNOWAIT leaves a zombie it finds unreaped.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

TEST(Pty, ExitCodes) {
  struct Case {
    const char* name;
    const char* script;
    int code;
  } cases[] = {
      {"exit 3", "exit 3", 3},
      {"exit 0", "exit 0", 0},
      {"killed", "kill -9 $$", -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = Open(0, 0);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    auto child = t->Start(sh(tc.script));
    ASSERT_TRUE(child.ok()) << child.error().Text();
    ASSERT_TRUE(t->CloseTerminalSide().ok());
    EXPECT_GT(child->Pid(), 0);
    auto code = child->Wait();
    ASSERT_TRUE(code.ok()) << code.error().Text();
    EXPECT_EQ(*code, tc.code);
    // The first Wait used up the only turn, so this one fails at once instead of blocking on a pid
    // that is gone.
    auto again = child->Wait();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Text(), "pty: the program has already been waited for");
    // The program is already reaped, so both calls must succeed without sending a signal.
    EXPECT_TRUE(child->Kill().ok());
    EXPECT_TRUE(child->Kill().ok());
    EXPECT_TRUE(t->Close().ok());
    EXPECT_TRUE(t->Close().ok());
  }
}

TEST(Pty, KillEndsGrandchildren) {
  // $! is the pid of the background sleep. exec turns the shell itself into cat, so the session
  // leader stays alive until it is killed.
  auto [term, proc] = start("sleep 1000 & echo pid:$!:; exec cat");
  auto* t = &term;
  auto* child = &proc;
  // The terminal turns the newline of echo into "\r\n". Waiting for the closing colon as well
  // makes sure the whole number has arrived.
  std::string out = read_until(*t, ":\r\n");
  auto at = out.find("pid:");
  ASSERT_NE(at, std::string::npos) << out;
  // Skips the 4 characters of "pid:"; stoi stops at the second colon.
  int grandchild = std::stoi(out.substr(at + 4));
  ASSERT_TRUE(lockfile::ProcessAlive(grandchild));
  ASSERT_TRUE(child->Kill().ok());
  auto code = child->Wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, -1);
  // The grandchild was re-parented; it is gone once nothing shows it alive.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Whichever process adopted the grandchild has to reap it, and that happens at its own pace,
  // hence the polling with a limit.
  while (lockfile::ProcessAlive(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(lockfile::ProcessAlive(grandchild));
  (void)t->Close();
}

// stty prints rows first, so 90 columns by 30 rows read "30 90". Open replaces zeros but Resize
// does not: {0, 10} shows as "10 0". 5000 by 5000 is clamped to "1000 1000".
TEST(Pty, SizeSeenByTheProgram) {
  struct Case {
    std::uint16_t cols, rows;
    std::string first;
    Size resize;
    std::string second;
  } cases[] = {
      {90, 30, "30 90", {100, 40}, "40 100"},
      {0, 0, "24 80", {0, 10}, "10 0"},
      {0, 50, "50 80", {5000, 5000}, "1000 1000"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.first);
    auto t = Open(tc.cols, tc.rows);
    ASSERT_TRUE(t.ok());
    // Each read x holds the program until the test sends a newline, so the second stty cannot run
    // before the resize.
    auto child = t->Start(sh("stty size; read x; stty size; read x"));
    ASSERT_TRUE(child.ok()) << child.error().Text();
    ASSERT_TRUE(t->CloseTerminalSide().ok());
    EXPECT_NE(read_until(*t, tc.first + "\r\n").find(tc.first + "\r\n"), std::string::npos);
    ASSERT_TRUE(t->Resize(tc.resize).ok());
    ASSERT_TRUE(t->Control.WriteString("\n").ok());
    EXPECT_NE(read_until(*t, tc.second + "\r\n").find(tc.second + "\r\n"), std::string::npos);
    ASSERT_TRUE(t->Control.WriteString("\n").ok());
    auto code = child->Wait();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 0);
    t->ProgramExited();
    (void)t->Close();
  }
}

TEST(Pty, StartFailuresLeaveNoProcess) {
  struct Case {
    const char* name;
    procenv::Cmd cmd;
    std::string error;
  } cases[] = {
      {"missing folder", sh("true", "/nonexistent-brannox-folder"), "no such file or directory"},
      {"empty program", procenv::Cmd{}, "pty: a command with no program cannot be started"},
      {"missing program",
       [] {
         auto c = sh("");
         c.Program = "brannox-no-such-program";
         return c;
       }(),
       "executable file not found"},
      {"NUL in an environment entry",
       [] {
         auto c = sh("true");
         // The explicit length keeps the zero byte and what follows; built from the bare literal,
         // the string would end at "A=b".
         c.Env.push_back(std::string("A=b\0c", 5));
         return c;
       }(),
       R"(pty: an environment entry contains a zero byte: "A=b\x00c")"},
      {"NUL in the folder", sh("true", std::string("/tmp\0x", 6)),
       "pty: the working directory: the text holds a zero byte"},
      {"NUL in an argument", sh(std::string("tr\0ue", 5)),
       "pty: the command line: the text holds a zero byte"},
  };
  // A baseline: a child left by an earlier test would make the checks in the loop fail for the
  // wrong reason.
  ASSERT_TRUE(no_children());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = Open(0, 0);
    ASSERT_TRUE(t.ok());
    auto child = t->Start(tc.cmd);
    ASSERT_FALSE(child.ok());
    EXPECT_NE(child.error().Text().find(tc.error), std::string::npos) << child.error().Text();
    // Zombies count too, so a start that failed after the fork must also have reaped its child.
    EXPECT_TRUE(no_children());
    EXPECT_TRUE(t->Close().ok());
  }
}

TEST(Pty, ClosedTerminal) {
  auto [term, proc] = start("printf 'last words'");
  auto* t = &term;
  auto* child = &proc;
  // Waits before reading anything: the few bytes written fit in the terminal's buffer, so the
  // program can exit without a reader.
  ASSERT_TRUE(child->Wait().ok());
  t->ProgramExited();
  EXPECT_FALSE(t->Control.WriteString("x").ok());
  auto r = t->Resize({10, 10});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "pty: the terminal is closed");
  // What the program wrote before it ended is still read, then the output ends.
  std::string out;
  char buf[256];
  // Ends because both holders of the program's side are gone: start closed the test's copy, and
  // the program has exited.
  for (;;) {
    auto n = t->Control.Read(buf, sizeof buf);
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, "last words");
  ASSERT_TRUE(t->Close().ok());
  // Unlike ProgramExited, Close also refuses reads and new starts.
  EXPECT_FALSE(t->Control.Read(buf, sizeof buf).ok());
  EXPECT_FALSE(t->Start(sh("true")).ok());
}

TEST(Pty, CloseWakesABlockedRead) {
  auto [term, proc] = start("exec cat");
  auto* t = &term;
  auto* child = &proc;
  std::thread reader([&] {
    char buf[64];
    // cat has no input and prints nothing, so Read blocks. If Close wins the race instead, Read is
    // refused on entry; the loop ends either way.
    while (t->Control.Read(buf, sizeof buf).ok()) {
    }
  });
  ASSERT_TRUE(t->Close().ok());
  reader.join();
  ASSERT_TRUE(child->Kill().ok());
  auto code = child->Wait();
  ASSERT_TRUE(code.ok());
  // Closing the master hangs up the terminal, so cat may die of SIGHUP before the SIGKILL arrives;
  // a death by either signal gives -1.
  EXPECT_EQ(*code, -1);
}

}  // namespace
}  // namespace brannox::pty
