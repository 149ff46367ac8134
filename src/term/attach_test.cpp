/*
 * Tests attaching at three levels: the scanner and the mode observer on plain byte strings, Attach
 * over pipes, and the client inside a tmux pane whose modes and settings can be compared. The
 * table tests give each case a fresh object but feed it piece by piece, since state carried
 * between pieces is part of the check. Pipe tests that reach a session run Attach on a second
 * thread, wait for program output before acting, and join before reading the status. The tmux
 * tests wait for the modes to show in the pane, end the attach, then look for the old state.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ctx/wait.h"
#include "jsonx/jsonx.h"
#include "lockfile/alive.h"
#include "procenv/command.h"
#include "run/run.h"
#include "term/internal.h"
#include "term/native.h"
#include "termd/termd.h"
#include "testing/nativeattach.h"
#include "testing/tempdir.h"

namespace brannox::term {
namespace {

using namespace std::chrono_literals;

// Builds a key record as the console sends it: the fields between ESC [ and an underscore.
std::string rec(const std::string& fields) {
  return "\x1b[" + fields + "_";
}

TEST(DetachScanner, Reads) {
  struct Step {
    std::string in;
    bool detach;
    std::string forward;
  };
  // Steps of one case share a scanner, so a later one sees what an earlier one held. The 40-byte
  // case is ESC, [ and 38 ones, above the 32 bytes that may be held.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"ctrl-] alone", {{"\x1d", true, ""}}},
      {"letters before the key are not sent", {{"ab\x1d", true, ""}}},
      {"plain text", {{"hello", false, "hello"}}},
      {"win32 key record of ctrl-]", {{rec("221;27;29;1;8;1"), true, ""}}},
      {"the record with key up", {{rec("221;27;29;0;8;1"), false, rec("221;27;29;0;8;1")}}},
      {"a letter's record", {{rec("65;30;97;1;0;1"), false, rec("65;30;97;1;0;1")}}},
      {"three fields", {{rec("221;27;29"), false, rec("221;27;29")}}},
      {"esc [ held for the next read", {{"x\x1b[", false, "x"}, {"A", false, "\x1b[A"}}},
      {"a split record", {{"\x1b[221;27;", false, ""}, {"29;1;8;1_", true, ""}}},
      {"40 bytes unfinished go at once",
       {{"\x1b[" + std::string(38, '1'), false, "\x1b[" + std::string(38, '1')}}},
      {"a broken sequence resumes at the breaking byte", {{"\x1b[1\x1d", true, ""}}},
      {"esc at the end", {{"a\x1b", false, "a\x1b"}}},
      {"esc then another byte", {{"\x1bO\x1d", true, ""}}},
      {"a cursor key", {{"\x1b[A\x1b[B", false, "\x1b[A\x1b[B"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    detachScanner s;
    for (const auto& step : tc.steps) {
      auto [detach, forward] = s.scan(step.in);
      EXPECT_EQ(detach, step.detach);
      EXPECT_EQ(forward, step.forward);
    }
  }
}

TEST(DetachScanner, Helpers) {
  EXPECT_EQ(decimal(""), 0);
  EXPECT_EQ(decimal("1048576"), 1048576);
  EXPECT_EQ(decimal("1048577"), -1);
  // Refused at the seventh nine, when the value first passes the limit, so the other digits never
  // overflow the int.
  EXPECT_EQ(decimal("99999999999999999999"), -1);
  EXPECT_EQ(decimal("1a"), -1);
  EXPECT_EQ(csiEnd("12;3m"), std::make_pair(4, true));
  // Index 2 is the byte that broke the sequence, which is where the scanner resumes.
  EXPECT_EQ(csiEnd("12\x1d"), std::make_pair(2, false));
  EXPECT_EQ(csiEnd("12;"), std::make_pair(-1, false));
  // Only the third and fourth fields and the final byte decide; the leading zeros are ignored.
  EXPECT_TRUE(isWin32DetachKeyDown("0;0;29;1_"));
  EXPECT_FALSE(isWin32DetachKeyDown("0;0;29;1~"));
  // Without the x, 029 would read as 29 and match.
  EXPECT_FALSE(isWin32DetachKeyDown("0;0;029x;1_"));
}

// The resets come in ascending mode number, whatever order the program used. Ten nines are kept as
// 9999999, which is not in the table, and the x in the broken sequence turns the 00h after it into
// plain text.
TEST(ModeObserver, Resets) {
  struct Case {
    const char* name;
    std::vector<std::string> output;
    std::string resets;
  } cases[] = {
      {"set then reset", {"\x1b[?1049h", "text", "\x1b[?1049l"}, ""},
      {"two in one", {"\x1b[?1;1049h"}, "\x1b[?1l\x1b[?1049l"},
      {"a mode not in the table", {"\x1b[?12h"}, ""},
      {"sorted, each to its power-on value",
       {"\x1b[?9001h\x1b[?25l\x1b[?1049h"},
       "\x1b[?25h\x1b[?1049l\x1b[?9001l"},
      {"split across writes", {"\x1b[", "?10", "00h"}, "\x1b[?1000l"},
      {"ten nines are seven", {"\x1b[?9999999999h"}, ""},
      {"empty parameters are skipped", {"\x1b[?;;2004;h"}, "\x1b[?2004l"},
      {"not a private mode", {"\x1b[25l\x1b[1049h"}, ""},
      {"a broken sequence", {"\x1b[?10x00h"}, ""},
      {"auto-wrap off", {"\x1b[?7l"}, "\x1b[?7h"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    modeObserver o;
    for (const auto& piece : tc.output) o.observe(piece);
    EXPECT_EQ(o.resets(), tc.resets);
  }
  // Twenty parameters: the first sixteen count.
  std::string seq = "\x1b[?";
  // 2031 is the fourteenth parameter and 9001 first appears as the seventeenth, so the first must
  // be reset and the second must not.
  std::vector<int> modes = {1,    1000, 1002, 1003, 1004, 1005, 1006, 1015, 1016, 1047,
                            1049, 2004, 2026, 2031, 47,   1,    9001, 9001, 9001, 9001};
  for (std::size_t i = 0; i < modes.size(); ++i) seq += (i ? ";" : "") + std::to_string(modes[i]);
  modeObserver o;
  o.observe(seq + "h");
  EXPECT_EQ(o.resets().find("9001"), std::string::npos) << o.resets();
  EXPECT_NE(o.resets().find("\x1b[?2031l"), std::string::npos);
}

// ---- attach against a real daemon, through pipes in place of the console

class AttachTest : public testkit::NativeAttachTest {};

// Nothing was launched, so the attach fails while connecting, with a different kind from the one
// an unknown session gives.
TEST_F(AttachTest, NoDaemonIsNotRunning) {
  auto st = native_->Attach(ctx::Background(), "s", in_[0], out_[1], nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(fault::Is(st.error(), fault::KindMissing));
}

TEST_F(AttachTest, UnknownSessionIsNotFound) {
  // Another session keeps a daemon running, so the refusal comes from its answer and not from a
  // failed connection.
  ASSERT_TRUE(native_->Launch(ctx::Background(), "other", dir_.path(), "cat").ok());
  auto st = native_->Attach(ctx::Background(), "s", in_[0], out_[1], nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(fault::Is(st.error(), fault::KindNotFound));
  EXPECT_NE(st.error().Text().find("no such session"), std::string::npos);
}

TEST_F(AttachTest, DetachKeyEndsAndRestoresModes) {
  auto c = ctx::Background();
  // READY is printed after the three mode changes, so once it arrives the observer has already
  // seen them.
  ASSERT_TRUE(
      native_->Launch(c, "s", dir_.path(), "printf '\\033[?1049h\\033[?25l\\033[?1000hREADY'; exec cat")
          .ok());
  Status result;
  // A size of 0 by 0 counts as unknown, so no resize is sent.
  std::thread t(
      [&] { result = native_->Attach(c, "s", in_[0], out_[1], [] { return std::make_pair(0, 0); }); });
  EXPECT_TRUE(outputHolds("READY"));
  // The text must come back before the key is written: letters read together with Ctrl-] are
  // dropped.
  ASSERT_EQ(::write(in_[1], "typed\r", 6), 6);
  EXPECT_TRUE(outputHolds("typed"));
  ASSERT_EQ(::write(in_[1], "\x1d", 1), 1);
  t.join();
  EXPECT_TRUE(result.ok()) << result.error().Text();
  drain();
  // Ordered by mode number, not by when each was set; being last also shows that no program output
  // followed the resets.
  EXPECT_TRUE(output_.ends_with("\x1b[?25h\x1b[?1000l\x1b[?1049l")) << output_;
  EXPECT_TRUE(native_->Exists(c, "s"));  // detaching leaves the session running
}

TEST_F(AttachTest, ProgramExitEndsTheAttach) {
  auto c = ctx::Background();
  // The program waits for one line, so the attach is in place before it exits.
  ASSERT_TRUE(native_->Launch(c, "s", dir_.path(), "printf '\\033[?2004hGO'; read x; exit 0").ok());
  Status result;
  // A null size function is allowed and skips the resize.
  std::thread t([&] { result = native_->Attach(c, "s", in_[0], out_[1], nullptr); });
  EXPECT_TRUE(outputHolds("GO"));
  // Completes the line that read x waits for, so the program exits while the client is attached.
  ASSERT_EQ(::write(in_[1], "\r", 1), 1);
  t.join();  // no key after the program's end: the 200 ms input wait notices it
  EXPECT_TRUE(result.ok()) << result.error().Text();
  drain();
  EXPECT_TRUE(output_.ends_with("\x1b[?2004l")) << output_;
}

TEST_F(AttachTest, ContextEndEndsTheAttach) {
  ASSERT_TRUE(native_->Launch(ctx::Background(), "s", dir_.path(), "printf HELLO; exec cat").ok());
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  Status result;
  // The init-capture gives the thread its own copy of the context, as c is a structured binding.
  std::thread t([&, c = c] { result = native_->Attach(c, "s", in_[0], out_[1], nullptr); });
  EXPECT_TRUE(outputHolds("HELLO"));
  cancel();
  t.join();
  // A cancelled context is a normal end of an attach, not an error.
  EXPECT_TRUE(result.ok()) << result.error().Text();
}

// A tmux pane is the person's terminal: the attach client runs in it.
class AttachInTmux : public AttachTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from here, so the base set-up does not run without tmux.
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    AttachTest::SetUp();
  }
  // The server goes first, because its socket and the folder the pane's client works on lie in
  // dir_.
  void TearDown() override {
    (void)tmux({"kill-server"});
    AttachTest::TearDown();
  }
  // Runs one command on a private server, with its own socket, an empty configuration and a fixed
  // environment, so a tmux the person already uses plays no part. Line ends are cut from the
  // answer so it can be compared exactly.
  std::string tmux(std::vector<std::string> args) {
    procenv::Cmd cmd;
    cmd.Program = "/usr/bin/tmux";
    cmd.Args = {"-S", dir_.Join("sock"), "-f", "/dev/null"};
    cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
    cmd.Env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "SHELL=/bin/sh", "TERM=xterm"};
    cmd.Stdout = procenv::Stdio::Capture(1 << 20);
    cmd.Timeout = 10s;
    auto out = cmd.Run();
    std::string text = out.Stdout;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  // Asks again until the format expands to exactly want. The deadline is looked at only after a
  // mismatch, so a match that comes late still counts.
  bool paneShows(const std::string& format, const std::string& want) {
    auto deadline = ctx::Steady::now() + 10s;
    while (tmux({"display-message", "-p", "-t", "outer", format}) != want) {
      if (ctx::Steady::now() > deadline) return false;
      ctx::Background()->WaitFor(20ms);
    }
    return true;
  }
  // Like paneShows, but want may stand anywhere on the visible screen.
  bool paneHolds(const std::string& want) {
    auto deadline = ctx::Steady::now() + 10s;
    while (tmux({"capture-pane", "-p", "-t", "outer"}).find(want) == std::string::npos) {
      if (ctx::Steady::now() > deadline) return false;
      ctx::Background()->WaitFor(20ms);
    }
    return true;
  }
  // The pane's shell saves the terminal settings, runs the client, saves them again, prints ENDED
  // and then sleeps. The sleep keeps the pane open, so its modes can still be read after the
  // client has gone.
  void attachInPane() {
    std::string helper = std::string(BRANNOX_TEST_BINDIR) + "/helpers/term_attach";
    std::string line = "TERM_ATTACH_PID='" + dir_.Join("pid") + "' " + helper + " '" + dir_.path() + "' '" +
                       testkit::kTermDaemon + "' s; stty -g > '" + dir_.Join("after") +
                       "'; printf ENDED; exec sleep 600";
    std::string before = "stty -g > '" + dir_.Join("before") + "'; ";
    tmux({"new-session", "-d", "-s", "outer", "-x", "80", "-y", "24", before + line});
  }
  // A session whose program switches on the alternate screen and mouse reporting and hides the
  // cursor, then runs rest; attached in the pane once the pane shows those modes.
  void attachToModes(const std::string& rest) {
    ASSERT_TRUE(native_
                    ->Launch(ctx::Background(), "s", dir_.path(),
                             "printf '\\033[?1049h\\033[?1000h\\033[?25l'; " + rest)
                    .ok());
    attachInPane();
    ASSERT_TRUE(paneShows(modes, "110"));
  }
  // The attach client has ended, and the pane's modes and terminal settings are as before.
  void expectTerminalBack() {
    // ENDED is printed after the second settings file is written, so waiting for it keeps the
    // comparison below from reading that file too early.
    ASSERT_TRUE(paneHolds("ENDED"));
    EXPECT_TRUE(paneShows(modes, "001"));
    EXPECT_EQ(testkit::ReadFile(dir_.Join("after")), testkit::ReadFile(dir_.Join("before")));
  }
  // Three flags in a row: 110 is alternate screen and mouse on with the cursor hidden, 001 is the
  // state before the program ran.
  const std::string modes = "#{alternate_on}#{mouse_any_flag}#{cursor_flag}";
};

TEST_F(AttachInTmux, DetachGivesTheTerminalBack) {
  auto c = ctx::Background();
  // An ASSERT inside the helper leaves only the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(attachToModes("exec cat"));
  // With -l tmux types the text literally, so Enter has to go separately as a key name.
  tmux({"send-keys", "-t", "outer", "-l", "typed-keys"});
  tmux({"send-keys", "-t", "outer", "Enter"});
  auto deadline = ctx::Steady::now() + 10s;
  // Waits for the keys to reach the session before detaching. A failed capture counts as an empty
  // screen and is tried again.
  while (native_->Capture(c, "s", false).value_or("").find("typed-keys") == std::string::npos) {
    ASSERT_LT(ctx::Steady::now(), deadline) << "the keys never reached the session";
    c->WaitFor(20ms);
  }
  tmux({"send-keys", "-t", "outer", "C-]"});
  expectTerminalBack();
  EXPECT_TRUE(native_->Exists(c, "s"));
}

TEST_F(AttachInTmux, ProgramExitGivesTheTerminalBack) {
  auto c = ctx::Background();
  // The program waits for a line, so it cannot exit before the pane has shown its modes.
  ASSERT_NO_FATAL_FAILURE(attachToModes("read x; exit 0"));
  tmux({"send-keys", "-t", "outer", "Enter"});
  expectTerminalBack();
}

TEST_F(AttachInTmux, TerminateGivesTheTerminalBack) {
  auto c = ctx::Background();
  ASSERT_NO_FATAL_FAILURE(attachToModes("exec cat"));
  int pid = std::atoi(testkit::ReadFile(dir_.Join("pid")).c_str());
  // atoi gives 0 for an empty file, and kill with 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  expectTerminalBack();
}

TEST_F(AttachInTmux, DaemonDeathGivesTheTerminalBack) {
  auto c = ctx::Background();
  ASSERT_NO_FATAL_FAILURE(attachToModes("exec cat"));
  // The daemon's process id comes from its state file, read while the daemon still runs.
  auto state = jsonx::DecodeObject(testkit::ReadFile(termd::StatePath(dir_.path())));
  ASSERT_TRUE(state.ok());
  int pid = static_cast<int>(value(*state, "pid"));
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  // The daemon can send no farewell after SIGKILL, so the client has to restore the terminal from
  // what it observed itself.
  expectTerminalBack();
  EXPECT_FALSE(native_->Exists(c, "s"));
}

}  // namespace
}  // namespace brannox::term
