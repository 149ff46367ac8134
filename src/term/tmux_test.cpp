// The tmux backend against small fake tmux scripts: argument lists, answer reading and the
// classification of failed runs.
#include "term/tmux.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fakeclock.h"
#include "testing/fakeprogram.h"

namespace brannox::term {
namespace {

using namespace std::chrono_literals;

constexpr clock::Duration kPause = 250ms;  // the common pause before Enter
using testkit::PollUntil;
using testkit::ReadFile;
using testkit::RealPathDir;
using testkit::WriteFileWithMode;

// A fake tmux program.
class FakeTmux : public testkit::FakeProgram {
 public:
  explicit FakeTmux(const std::string& body = "") : FakeProgram("tmux", body) {}
  // A Tmux running this script with extra words before the arguments.
  Tmux Make(clock::Clock* clk, const std::string& words = "") const {
    // Empty words leave only a trailing space, which the split drops.
    auto t = NewTmux(path() + " " + words, procenv::Snapshot({"PATH=/usr/bin:/bin"}), clk);
    EXPECT_TRUE(t.ok()) << t.error().Text();
    return *t;
  }
};

// Unicode blanks separate words too: the no-break space before -L splits like a space or a tab,
// and the ideographic space below counts as blank.
TEST(NewTmux, SplitsTheSettingIntoWords) {
  auto t = NewTmux("  wsl \t tmux\u00a0-L x ", procenv::Snapshot(std::vector<std::string>{}), nullptr);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Program(), (std::vector<std::string>{"wsl", "tmux", "-L", "x"}));
  EXPECT_EQ(t->Kind(), "tmux");

  // A setting of blanks alone fails like an empty one, and the error's target is the setting as
  // given, not trimmed.
  for (std::string setting : {"", "   ", "\t\n\u3000"}) {
    auto bad = NewTmux(setting, procenv::Snapshot(std::vector<std::string>{}), nullptr);
    ASSERT_FALSE(bad.ok());
    auto e = fault::As<fault::Error>(bad.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Kind, fault::KindInvalid);
    EXPECT_EQ(e->Op, "tmux");
    EXPECT_EQ(e->Target, setting);
    EXPECT_EQ(e->Message, "the tmux command names no program");
  }
}

// A client started inside a tmux pane goes without TMUX, to the server TMUX named unless the
// words choose one themselves.
TEST(Unnested, DropsTmuxAndKeepsItsServer) {
  // TMUX holds the socket path, the server's pid and a session number, separated by commas; only
  // the part before the first comma is used for -S.
  const std::vector<std::string> inside = {"PATH=/usr/bin", "TMUX=/tmp/s/default,41,0", "HOME=/h"};
  const std::vector<std::string> outside = {"PATH=/usr/bin", "HOME=/h"};
  using Words = std::vector<std::string>;
  // A server choice counts in each form tmux accepts: as its own word, joined to its value as in
  // -Lwork, or at the end of grouped flags as in -uL. After -f the next word is that option's
  // value, so "-f -S" chooses no server and the socket is still added. An empty socket part in
  // TMUX adds nothing, yet the variable is still removed.
  struct Case {
    const char* name;
    Words words;
    std::vector<std::string> env;
    Words want;
  } cases[] = {
      {"outside tmux", {"tmux"}, outside, {"tmux"}},
      {"the server of TMUX", {"tmux"}, inside, {"tmux", "-S", "/tmp/s/default"}},
      {"after the other options",
       {"tmux", "-f", "/dev/null"},
       inside,
       {"tmux", "-f", "/dev/null", "-S", "/tmp/s/default"}},
      {"a socket path of its own", {"tmux", "-S", "/x/sock"}, inside, {"tmux", "-S", "/x/sock"}},
      {"a socket name of its own", {"tmux", "-Lwork"}, inside, {"tmux", "-Lwork"}},
      {"joined with other flags", {"tmux", "-uL", "work"}, inside, {"tmux", "-uL", "work"}},
      {"behind a wrapper", {"wsl", "tmux", "-L", "x"}, inside, {"wsl", "tmux", "-L", "x"}},
      {"a value that looks like one",
       {"tmux", "-f", "-S"},
       inside,
       {"tmux", "-f", "-S", "-S", "/tmp/s/default"}},
      {"TMUX without a socket", {"tmux"}, {"TMUX=,41,0"}, {"tmux"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientStart got = Unnested(c.words, c.env);
    EXPECT_EQ(got.Words, c.want);
    EXPECT_EQ(std::count_if(got.Env.begin(), got.Env.end(),
                            [](const std::string& e) { return e.starts_with("TMUX="); }),
              0);
    // Apart from TMUX no variable may be lost: the outside environment keeps its size and the
    // others shrink by exactly one.
    EXPECT_EQ(got.Env.size(), c.env.size() - (c.env == outside ? 0 : 1));
  }
}

// Pins the exact runs of each operation, in order. In the log each argument stands in its own
// brackets, so a wrongly split or joined argument shows up.
TEST(Tmux, RunsEachOperationWithItsArguments) {
  FakeTmux fake;
  testkit::InstantClock clk;
  Tmux t = fake.Make(&clk, "-S /x/sock");
  auto c = ctx::Background();
  const std::string pre = "[-S][/x/sock]";
  // The key is bound without a prefix, for the whole server. The condition therefore limits
  // detaching to sessions whose names begin with brannox-; elsewhere the key is passed on to the
  // program in the pane.
  const std::string bind =
      pre + "[bind-key][-n][C-]][if][-F][#{m:brannox-*,#{session_name}}][detach-client][send-keys C-]]";
  // One byte short of a full piece of 8192 bytes, so the next character decides the cut. The two
  // bytes of "é" do not fit and start the second piece, which takes 8190 of the 9000 b's and
  // leaves 810 for the third. A semicolon does fit, and so ends the first piece.
  const std::string a8191(8191, 'a');
  // Results are dropped, since the fake answers nothing and some calls fail on that; only the
  // logged runs count. Semicolons at the end of a piece go as hex 3b, because tmux would take them
  // for a command separator, while "a;b" is sent as it is. Launch and Respawn quote the command
  // line for sh -c, where an apostrophe becomes '\''.
  struct Case {
    const char* what;
    std::function<void()> call;
    std::vector<std::string> want;
  } cases[] = {
      {"capture", [&] { (void)t.Capture(c, "s", false); }, {pre + "[capture-pane][-p][-t][=s:]"}},
      {"capture history",
       [&] { (void)t.Capture(c, "s", true); },
       {pre + "[capture-pane][-p][-S][-200][-t][=s:]"}},
      {"exists", [&] { (void)t.Exists(c, "s"); }, {pre + "[has-session][-t][=s]"}},
      {"human activity",
       [&] { (void)t.HumanActivity(c, "s"); },
       {pre + "[list-clients][-t][=s][-F][#{client_activity}]"}},
      // The fake answers nothing, so no marker: the activity is asked on its own.
      {"look",
       [&] { (void)t.LookAt(c, "s"); },
       {pre + "[list-clients][-t][=s][-F][#{client_activity}][;][display-message][-p][-t][=s:][brannox: the "
              "screen "
              "follows][;][capture-pane][-p][-t][=s:]",
        pre + "[list-clients][-t][=s][-F][#{client_activity}]"}},
      {"kill", [&] { (void)t.Kill(c, "s"); }, {pre + "[kill-session][-t][=s]"}},
      {"launch",
       [&] { (void)t.Launch(c, "a#b", "/w/x#y;", "run it's"); },
       {pre +
            "[new-session][-d][-s][a##b][-c][/w/x##y;/][-x][200][-y][50][sh -c 'run it'\\''s'][;][set-option]"
            "[-t][=a#b:][remain-on-exit][on]",
        bind}},
      {"respawn",
       [&] { (void)t.Respawn(c, "s", "/w;", "tool --go"); },
       {pre + "[respawn-pane][-k][-t][=s:][-c][/w;/][sh -c 'tool --go']"}},
      {"root pid", [&] { (void)t.RootPID(c, "s"); }, {pre + "[display-message][-p][-t][=s:][#{pane_pid}]"}},
      {"state",
       [&] { (void)t.State(c, "s"); },
       {pre +
        "[-u][display-message][-p][-t][=s:][#{pane_dead}\t#{window_activity}\t#{pane_current_command}]"}},
      {"version", [&] { (void)t.Version(c); }, {pre + "[-V]"}},
      {"detach key", [&] { t.EnsureDetachKey(c); }, {bind}},
      {"type with semicolons",
       [&] { (void)t.Type(c, "s", "ab;;", kPause); },
       {pre + "[send-keys][-t][=s:][-l][--][ab]", pre + "[send-keys][-t][=s:][-H][3b][3b]",
        pre + "[send-keys][-t][=s:][Enter]"}},
      {"type only semicolons",
       [&] { (void)t.Type(c, "s", ";;;", kPause); },
       {pre + "[send-keys][-t][=s:][-H][3b][3b][3b]", pre + "[send-keys][-t][=s:][Enter]"}},
      {"type nothing", [&] { (void)t.Type(c, "s", "", kPause); }, {pre + "[send-keys][-t][=s:][Enter]"}},
      {"type dashes",
       [&] { (void)t.Type(c, "s", "-x -- a;b", kPause); },
       {pre + "[send-keys][-t][=s:][-l][--][-x -- a;b]", pre + "[send-keys][-t][=s:][Enter]"}},
      {"type past 8 KiB: pieces, none cut inside a character",
       [&] { (void)t.Type(c, "s", a8191 + "é" + std::string(9000, 'b'), kPause); },
       {pre + "[send-keys][-t][=s:][-l][--][" + a8191 + "]",
        pre + "[send-keys][-t][=s:][-l][--][é" + std::string(8190, 'b') + "]",
        pre + "[send-keys][-t][=s:][-l][--][" + std::string(810, 'b') + "]",
        pre + "[send-keys][-t][=s:][Enter]"}},
      {"a piece that ends in a semicolon",
       [&] { (void)t.Type(c, "s", a8191 + ";end", kPause); },
       {pre + "[send-keys][-t][=s:][-l][--][" + a8191 + "]", pre + "[send-keys][-t][=s:][-H][3b]",
        pre + "[send-keys][-t][=s:][-l][--][end]", pre + "[send-keys][-t][=s:][Enter]"}},
  };
  for (const Case& k : cases) {
    // The log grows with each run, so it is emptied to hold this case's runs alone.
    fake.ClearLog();
    k.call();
    EXPECT_EQ(fake.Lines(), k.want) << k.what;
  }
}

TEST(Tmux, ReadsAnswers) {
  FakeTmux fake;
  // The script prints whatever the answer file holds at that moment, so each case only rewrites
  // the file before its call.
  fake.Script("cat '" + (fake.dir / "answer") + "'");
  Tmux t = fake.Make(nullptr);
  auto c = ctx::Background();
  auto answer = [&](const std::string& s) { WriteFileWithMode(fake.dir / "answer", s); };

  // Only a first field of exactly "1" means dead, so "10" does not. The activity is read from its
  // leading digits, 17 from "17x", and fields that are absent read as 0 or empty.
  struct StateCase {
    std::string answer;
    bool dead;
    std::int64_t activity;
    std::string command;
  } states[] = {
      {"1\t42\tbash\n", true, 42, "bash"},
      {"0", false, 0, ""},
      {"0\t\tvim", false, 0, "vim"},
      {"10\t17x\tnode", false, 17, "node"},
      {"0\t1700000000\tclaude code\n", false, 1700000000, "claude code"},
  };
  for (const StateCase& s : states) {
    answer(s.answer);
    auto st = t.State(c, "s");
    ASSERT_TRUE(st.ok()) << s.answer << ": " << st.error().Text();
    EXPECT_EQ(st->Dead, s.dead) << s.answer;
    EXPECT_EQ(st->Activity, s.activity) << s.answer;
    EXPECT_EQ(st->CurrentCommand, s.command) << s.answer;
  }
  // tmux answers nothing, and succeeds, when the session is gone: that is no live pane.
  answer("\n");
  // The answer is empty after trimming, which sets it apart from the "0" above: that one is still
  // a live pane with its other fields missing.
  auto gone = t.State(c, "s");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(fault::KindOf(gone.error()), fault::KindNotFound);

  // tmux prints one line per attached client and the largest number wins, wherever it stands.
  // Without a client, or with only a negative number, the result is 0.
  struct IntCase {
    std::string answer;
    std::int64_t want;
  } activities[] = {{"100\n50\n", 100}, {"50\n100", 100}, {"", 0}, {"-5\n", 0}, {"  77 x\nabc", 77}};
  for (const IntCase& a : activities) {
    answer(a.answer);
    EXPECT_EQ(t.HumanActivity(c, "s"), a.want) << a.answer;
  }

  // The first marker line divides the answer: client activity before it, the screen after it. A
  // second marker line is therefore screen text, and the 9 after it does not raise the activity
  // above 7. A marker with nothing behind it is a successful look at an empty screen. The byte ff
  // is not valid UTF-8 and becomes the replacement character.
  struct LookCase {
    std::string answer;
    std::int64_t activity;
    std::string screen;
  } looks[] = {
      {"100\n50\nbrannox: the screen follows\n\n  $ tool\n> x\n\n", 100, "$ tool\n> x"},
      {"brannox: the screen follows\n> \xff", 0, "> \xef\xbf\xbd"},
      {"brannox: the screen follows", 0, ""},
      {"7\nbrannox: the screen follows\nbrannox: the screen follows\n9", 7, "brannox: the screen follows\n9"},
  };
  for (const LookCase& l : looks) {
    answer(l.answer);
    Backend::Look look = t.LookAt(c, "s");
    EXPECT_EQ(look.HumanActivity, l.activity) << l.answer;
    // The "?" tells a failed screen from an empty one.
    EXPECT_EQ(look.Screen().value_or("?"), l.screen) << l.answer;
  }

  answer(" 4242\n");
  auto pid = t.RootPID(c, "s");
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  EXPECT_EQ(*pid, 4242);
  // A pid has to be a whole positive number that fits an int. cause is false where the text was a
  // number but not a positive one, and true where reading it as a number failed: no text, letters
  // after the digits, or a value above 2147483647.
  struct PidCase {
    std::string answer, message;
    bool cause;
  } bad_pids[] = {
      {"0", "tmux gave no pane pid for s (\"0\")", false},
      {"-12", "tmux gave no pane pid for s (\"-12\")", false},
      {"", "tmux gave no pane pid for s (\"\")", true},
      {"12ab", "tmux gave no pane pid for s (\"12ab\")", true},
      {"99999999999", "tmux gave no pane pid for s (\"99999999999\")", true},
  };
  for (const PidCase& b : bad_pids) {
    answer(b.answer);
    auto r = t.RootPID(c, "s");
    ASSERT_FALSE(r.ok()) << b.answer;
    auto e = fault::As<fault::Error>(r.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Kind, fault::KindProtocolError);
    EXPECT_EQ(e->Op, "tmux display-message");
    EXPECT_EQ(e->Target, "s");
    EXPECT_EQ(e->Message, b.message);
    EXPECT_EQ(static_cast<bool>(e->Err), b.cause) << b.answer;
  }

  // Blank lines around the screen are trimmed together with the first line's indentation; the line
  // break inside stays.
  answer("\n\n  $ tool\n> \xff\n\n");
  EXPECT_EQ(t.Capture(c, "s", false).value_or("?"), "$ tool\n> \xef\xbf\xbd");
  answer("tmux 3.3a\n");
  EXPECT_EQ(t.Version(c).value_or("?"), "tmux 3.3a");
}

TEST(Tmux, ClassifiesFailedRuns) {
  FakeTmux fake;
  RealPathDir other;
  // Without an execute bit the file exists but cannot be started, which must be told apart from a
  // missing program.
  WriteFileWithMode(other / "noexec", "#!/bin/sh\n", 0644);
  // One byte past the limit of 1048576 for an answer.
  const std::string big = std::to_string(1048576 + 1);
  // A program that cannot be found gives KindMissing with advice on installing it. The detail
  // after the exit code is the first line of the error output that is not blank, trimmed, and a
  // long one ends at 65536 bytes. A run ended by a signal reports exit -1. Too much output is a
  // failure even when the program then exits with 0.
  struct Case {
    const char* what;
    std::string setting;  // empty: the fake
    std::string body;
    fault::Kind kind;
    std::string message;
    std::string op = "tmux has-session";
  } cases[] = {
      {"not on PATH", "brannox-no-such-tmux -S x", "", fault::KindMissing,
       "tmux is not installed (or not on PATH as \"brannox-no-such-tmux\") — install tmux, or on Windows run "
       "inside "
       "WSL / set \"tmux\" to \"wsl tmux\" in the machine config"},
      {"no such file", other / "absent", "", fault::KindMissing,
       "tmux is not installed (or not on PATH as \"" + (other / "absent") +
           "\") — install tmux, or on Windows run inside WSL / set \"tmux\" to \"wsl tmux\" in the machine "
           "config"},
      {"not executable", other / "noexec", "", fault::KindPermissionDenied,
       "could not run tmux as \"" + (other / "noexec") + "\" (permission denied)"},
      {"exit with a line", "", "printf '\\n  \\n  no server running on /x  \\nsecond\\n' >&2; exit 1",
       fault::KindCrashed, "tmux has-session failed (exit 1): no server running on /x"},
      {"exit quietly", "", "exit 3", fault::KindCrashed, "tmux has-session failed (exit 3)"},
      {"killed", "", "kill -9 $$", fault::KindCrashed, "tmux has-session failed (exit -1)"},
      {"long error output", "", "head -c 100000 /dev/zero | tr '\\0' e >&2; exit 1", fault::KindCrashed,
       "tmux has-session failed (exit 1): " + std::string(65536, 'e')},
      {"too much output", "", "head -c " + big + " /dev/zero", fault::KindProtocolError,
       "tmux has-session answered with more than 1048576 bytes"},
      {"too much output, then success", "", "head -c " + big + " /dev/zero 2>/dev/null; exit 0",
       fault::KindProtocolError, "tmux has-session answered with more than 1048576 bytes"},
  };
  for (const Case& k : cases) {
    fake.Script(k.body);
    auto t = NewTmux(k.setting.empty() ? fake.path() : k.setting, procenv::Snapshot({"PATH=/usr/bin:/bin"}),
                     nullptr);
    // NewTmux accepts a program that does not exist; the failure first shows when a run is
    // started.
    ASSERT_TRUE(t.ok());
    // Exists and HumanActivity have no way to return an error and answer false and 0, so the error
    // itself is read from Capture below.
    EXPECT_FALSE(t->Exists(ctx::Background(), "s")) << k.what;
    EXPECT_EQ(t->HumanActivity(ctx::Background(), "s"), 0) << k.what;
    auto r = t->Capture(ctx::Background(), "s", false);
    ASSERT_FALSE(r.ok()) << k.what;
    auto e = fault::As<fault::Error>(r.error());
    ASSERT_TRUE(e) << k.what;
    std::string message = k.message;
    // The table words its messages for has-session, but the error comes from Capture. Messages
    // that name no operation, such as the one for a missing program, stay as they are.
    if (auto at = message.find("has-session"); at != std::string::npos)
      message.replace(at, 11, "capture-pane");
    EXPECT_EQ(e->Kind, k.kind) << k.what;
    EXPECT_EQ(e->Message, message) << k.what;
    EXPECT_EQ(e->Op, "tmux capture-pane") << k.what;
    EXPECT_EQ(e->Target, t->Program().front()) << k.what;
    EXPECT_TRUE(e->Err) << k.what << ": the run's error is kept";
  }
}

TEST(Tmux, AnswerOfExactlyTheLimitIsKept) {
  // The zero bytes become x, which trimming leaves alone, so the size of the result can be
  // compared with the limit.
  FakeTmux fake("head -c 1048576 /dev/zero | tr '\\0' x");
  auto r = fake.Make(nullptr).Capture(ctx::Background(), "s", false);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->size(), 1048576u);
}

TEST(Tmux, RunThatHangsTimesOut) {
  FakeTmux fake("sleep 30");
  Tmux t = fake.Make(nullptr).WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = t.Capture(ctx::Background(), "s", false);
  // The script would sleep for 30 s, so ending within 5 s proves the 300 ms limit worked and still
  // leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fault::KindOf(r.error()), fault::KindTimeout);
  // The message gives the limit in whole seconds, and 300 ms comes out as 0.
  EXPECT_EQ(r.error().Text(), "tmux capture-pane did not answer within 0s");
}

TEST(Tmux, ChildHoldingTheOutputDoesNotHoldTheRun) {
  FakeTmux fake;
  // The background sleep inherits the output pipe and keeps it open after the script has ended. A
  // run that waited for the end of the output would take 20 s.
  fake.Script("sleep 20 & echo $! > '" + (fake.dir / "bg") + "'; echo answer");
  auto start = std::chrono::steady_clock::now();
  auto r = fake.Make(nullptr).Capture(ctx::Background(), "s", false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The leftover sleep is killed before the assertions, which may leave the test early. The check
  // for a positive pid matters: an empty file reads as 0, and kill with pid 0 would signal the
  // test's own process group.
  if (int bg = std::atoi(ReadFile(fake.dir / "bg").c_str()); bg > 0) ::kill(bg, SIGKILL);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "answer");
}

TEST(Tmux, CallerCancellationEndsARun) {
  FakeTmux fake;
  fake.Script("touch '" + (fake.dir / "started") + "'; sleep 30");
  Tmux t = fake.Make(nullptr);
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // The starting value is only a placeholder; the thread overwrites it, and it is read after join.
  Result<std::string> r = std::string();
  std::thread th([&, c = c] { r = t.Capture(c, "s", false); });
  // The cancel has to hit a program that is already running; before that, it would only test that
  // no run is started.
  EXPECT_TRUE(PollUntil([&] { return std::filesystem::exists(fake.dir / "started"); }));
  auto start = std::chrono::steady_clock::now();
  cancel();
  th.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r.ok());
  auto e = fault::As<fault::Error>(r.error());
  ASSERT_TRUE(e);
  // Cancellation is kept apart from a timeout or a crash: it has its own kind, carries no message
  // and keeps the context's error as its cause.
  EXPECT_EQ(e->Kind, fault::KindCanceled);
  EXPECT_EQ(e->Message, "");
  EXPECT_EQ(e->Err, ctx::Canceled());
}

TEST(Tmux, TypePausesOnTheClockAndOutlivesItsCaller) {
  FakeTmux fake;
  testkit::FakeClock clk;
  Tmux t = fake.Make(&clk);
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  Status s;
  std::thread th([&, c = c] { s = t.Type(c, "s", "go;", kPause); });
  // Waits until Type is sleeping on the clock. Both send-keys runs are over by then, so the log
  // can be read while the thread still lives.
  ASSERT_TRUE(clk.BlockUntil(1));
  EXPECT_EQ(fake.Lines(),
            (std::vector<std::string>{"[send-keys][-t][=s:][-l][--][go]", "[send-keys][-t][=s:][-H][3b]"}));
  cancel();  // the caller gives up; the started typing still ends with Enter
  // Exactly the length of the pause; time on this clock moves only here, so Enter cannot have been
  // sent earlier.
  clk.Advance(250ms);
  th.join();
  EXPECT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(fake.Lines().back(), "[send-keys][-t][=s:][Enter]");

  // A caller that has already ended types nothing.
  fake.ClearLog();
  // The same context, now canceled before the call. Typing that has started is finished, but
  // typing that has not is refused without a single run.
  Status ended = t.Type(c, "s", "x", kPause);
  auto e = fault::As<fault::Error>(ended.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind, fault::KindCanceled);
  EXPECT_EQ(e->Op, "tmux send-keys");
  EXPECT_EQ(e->Target, "s");
  EXPECT_TRUE(fake.Lines().empty());
}

TEST(Tmux, TypeStopsAtAFailedStep) {
  // Only the literal step has -l among its arguments and fails. The semicolon and Enter runs would
  // succeed, so going on after the failure would show as further lines in the log.
  FakeTmux fake("case \"$*\" in *' -l '*) echo 'not a terminal' >&2; exit 1;; esac");
  testkit::InstantClock clk;
  Status s = fake.Make(&clk).Type(ctx::Background(), "s", "hello;", kPause);
  EXPECT_EQ(s.error().Text(), "tmux send-keys failed (exit 1): not a terminal");
  EXPECT_EQ(fake.Lines().size(), 1u) << "no semicolons and no Enter after a failed literal step";
}

TEST(Tmux, TypeEndsOnItsOwnLimitNotTheRunLimit) {
  // Runs may take 600 ms, typing 850 ms: the literal step takes 300 ms, the pause 250 ms, and
  // the working limit passes inside the Enter run, well before that run's own limit.
  FakeTmux fake("case \"$*\" in *' -l '*) sleep 0.3;; *Enter*) sleep 30;; esac");
  // Counted from the start, the pause ends at about 550 ms and Enter begins. Typing's limit falls
  // at 850 ms, the Enter run's own limit only at about 1150 ms.
  Tmux t = fake.Make(nullptr).WithTimeout(600ms);
  auto start = std::chrono::steady_clock::now();
  Status s = t.Type(ctx::Background(), "s", "x", kPause);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(s.ok());
  // The kind shows which limit ended the run: its own would have given KindTimeout.
  EXPECT_EQ(fault::KindOf(s.error()), fault::KindCanceled) << s.error().Text();
}

}  // namespace
}  // namespace brannox::term
