// The tmux backend's failures as callers see them: which operation and program an error names,
// that a failed step stops the steps after it, and how Type's own limit ends its pause.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "term/tmux.h"
#include "testing/fakeclock.h"
#include "testing/fakeprogram.h"

namespace brannox::term {
namespace {

using namespace std::chrono_literals;

constexpr clock::Duration kPause = 250ms;  // the common pause before Enter

// A program named wsl on a private PATH, so the setting "wsl tmux" reaches it the way a user's would.
class FakeWsl : public testkit::FakeProgram {
 public:
  explicit FakeWsl(const std::string& body) : FakeProgram("wsl", body) {}
  Tmux Make(clock::Clock* clk) const {
    auto t = NewTmux("wsl tmux", procenv::Snapshot({"PATH=" + dir.path() + ":/usr/bin:/bin"}), clk);
    EXPECT_TRUE(t.ok()) << t.error().Text();
    return *t;
  }
};

TEST(TmuxFailures, SettingWithTwoWordsRunsTheFirstWithTheSecond) {
  FakeWsl fake("echo '  no server running  ' >&2; exit 1");
  testkit::FakeClock clk;
  Tmux t = fake.Make(&clk);
  EXPECT_EQ(t.Program(), (std::vector<std::string>{"wsl", "tmux"}));
  EXPECT_FALSE(t.Exists(ctx::Background(), "s"));
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"[tmux][has-session][-t][=s]"}));
}

TEST(TmuxFailures, FailedRunsNameTheirOperationAndStopWhatFollows) {
  FakeWsl fake("exit 2");
  testkit::FakeClock clk;  // never advanced: a Type that got as far as its pause would hang
  Tmux t = fake.Make(&clk);
  auto c = ctx::Background();
  struct Case {
    const char* what;
    std::function<Err()> call;
    std::string op;  // the first argument of the run that failed
    std::size_t runs;
  } cases[] = {
      {"capture", [&] { return t.Capture(c, "s", true).error(); }, "capture-pane", 1},
      {"kill", [&] { return t.Kill(c, "s").error(); }, "kill-session", 1},
      // A failed new-session sets no detach key.
      {"launch", [&] { return t.Launch(c, "s", "/w", "tool").error(); }, "new-session", 1},
      {"respawn", [&] { return t.Respawn(c, "s", "/w", "tool").error(); }, "respawn-pane", 1},
      {"root pid", [&] { return t.RootPID(c, "s").error(); }, "display-message", 1},
      // State's run adds tmux's UTF-8 flag; the operation is still named by display-message.
      {"state", [&] { return t.State(c, "s").error(); }, "display-message", 1},
      // No semicolon keys, no pause and no Enter after a failed literal step.
      {"type", [&] { return t.Type(c, "s", "hi;", kPause).error(); }, "send-keys", 1},
      {"version", [&] { return t.Version(c).error(); }, "-V", 1},
  };
  for (const Case& k : cases) {
    fake.ClearLog();
    Err err = k.call();
    auto e = fault::As<fault::Error>(err);
    ASSERT_TRUE(e) << k.what;
    EXPECT_EQ(e->Kind, fault::KindCrashed) << k.what;
    EXPECT_EQ(e->Op, "tmux " + k.op) << k.what;
    EXPECT_EQ(e->Target, "wsl") << k.what;
    EXPECT_EQ(e->Message, "tmux " + k.op + " failed (exit 2)") << k.what;
    EXPECT_EQ(fake.Lines().size(), k.runs) << k.what;
  }
  // The ones that never fail say nothing is there.
  fake.ClearLog();
  t.EnsureDetachKey(c);
  EXPECT_EQ(t.HumanActivity(c, "s"), 0);
  EXPECT_EQ(fake.Lines().size(), 2u);
}

TEST(TmuxFailures, NulByteStartsNoRun) {
  FakeWsl fake("");
  testkit::FakeClock clk;
  Tmux t = fake.Make(&clk);
  auto c = ctx::Background();
  const std::string nul("a\0b", 3);
  struct Case {
    const char* what;
    std::function<Err()> call;
    std::string op;
  } cases[] = {
      // exec would cut the text at the NUL: "a" typed, then Enter, and success.
      {"typed text", [&] { return t.Type(c, "s", nul, kPause).error(); }, "send-keys"},
      // The name cut at the NUL would be another session.
      {"session name", [&] { return t.Kill(c, nul).error(); }, "kill-session"},
      {"command line", [&] { return t.Launch(c, "s", "/w", nul).error(); }, "new-session"},
      {"folder", [&] { return t.Respawn(c, "s", nul, "tool").error(); }, "respawn-pane"},
  };
  for (const Case& k : cases) {
    fake.ClearLog();
    Err err = k.call();
    auto e = fault::As<fault::Error>(err);
    ASSERT_TRUE(e) << k.what;
    EXPECT_EQ(e->Kind, fault::KindPermissionDenied) << k.what;
    EXPECT_EQ(e->Op, "tmux " + k.op) << k.what;
    EXPECT_EQ(e->Message, "could not run tmux as \"wsl\" (invalid argument)") << k.what;
    EXPECT_TRUE(fake.Lines().empty()) << k.what;
  }
  EXPECT_FALSE(t.Exists(c, nul));

  // A caller that has already ended is told so first.
  auto [done, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  EXPECT_EQ(fault::KindOf(t.Kill(done, nul).error()), fault::KindCanceled);
}

TEST(TmuxFailures, TypeWhoseLimitPassesInThePauseIsCanceled) {
  FakeWsl fake("");
  testkit::FakeClock clk;  // the pause only ends with Type's own limit
  // Long enough that starting the fake tmux never uses it up on a loaded machine: the limit must
  // pass in the pause, not in the run before it.
  Tmux t = fake.Make(&clk).WithTimeout(1500ms);
  Status s = t.Type(ctx::Background(), "s", "go", kPause);
  auto e = fault::As<fault::Error>(s.error());
  ASSERT_TRUE(e) << s.error().Text();
  EXPECT_EQ(e->Kind, fault::KindCanceled);
  EXPECT_EQ(e->Op, "tmux send-keys");
  EXPECT_EQ(e->Target, "s");
  EXPECT_EQ(e->Message, "");
  EXPECT_EQ(e->Err, ctx::DeadlineExceeded());
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"[tmux][send-keys][-t][=s:][-l][--][go]"}))
      << "no Enter after the pause failed";
}

}  // namespace
}  // namespace brannox::term
