/*
 * Drives the menu through its two seams with a scripted pool and scripted answers, then compares
 * what the person saw, what the pool was asked and what the log kept. The fixture's make builds a
 * menu over a temporary project folder with a fixed clock; drive also runs it over a list of
 * answers. When the answers run out the prompt reports end of input, which is what ends Run in
 * tests that do not choose option 6. Output gathers in the fixture until it is cleared, and menus
 * made in one test share one cli.log.
 */
#include "menu/menu.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "menu/internal.h"
#include "syncx/mutex.h"
#include "testing/tempdir.h"

namespace brannox::menu {
namespace {

using testkit::ReadFile;
using testkit::TempDir;

// 2026-03-04 09:05:00 UTC.
const clock::Time kNow = clock::Time::FromUnix(1772615100);

// The expected text is read from the source tree, so the test needs that tree at the path it was
// built with.
std::string golden(const std::string& name) {
  return ReadFile(std::string(BRANNOX_SOURCE_DIR) + "/src/menu/testdata/" + name);
}

// A pool of scripted rows that notes every call.
class fakeRunner : public Runner {
 public:
  // Whether an agent joined is told by the key of added: a test that leaves added alone gets "no
  // agent was added".
  std::pair<Row, bool> AddAgent(const ctx::Ctx&) override {
    calls.push_back("add");
    return {added, !added.Key.empty()};
  }
  // Code and error are handed back together, so a test can set both and see which one the menu
  // heeds.
  std::pair<int, Err> Attach(const ctx::Ctx&, const std::string& key) override {
    calls.push_back("attach " + key);
    return {attachCode, attachErr};
  }
  void CloseTerminals(const ctx::Ctx&, const SayFunc& say) override {
    calls.push_back("close");
    say("  closing every terminal\n");
  }
  std::vector<Row> Rows() override { return rows; }
  bool Start(const ctx::Ctx&, const std::string& key, const std::string& permissions) override {
    // Noted before startWorks is looked at, so a failed start shows up in calls as well.
    calls.push_back("start " + key + " " + permissions);
    if (!startWorks) return false;
    for (Row& r : rows) {
      if (r.Key == key) {
        r.Running = true;
        // The session appears only on starting, so a test can tell whether the menu read the rows
        // again afterwards.
        r.Session = "brannox-" + key;
      }
    }
    return true;
  }
  // The row stops whatever stopCloses says; that flag only answers whether the terminal closed
  // too.
  bool Stop(const ctx::Ctx&, const std::string& key, const SayFunc&) override {
    calls.push_back("stop " + key);
    for (Row& r : rows) {
      if (r.Key == key) r.Running = false;
    }
    return stopCloses;
  }

  std::vector<Row> rows;
  std::vector<std::string> calls;
  Row added;
  int attachCode = 0;
  Err attachErr;
  bool startWorks = true;
  bool stopCloses = true;
};

// Answers from a script; at its end, end of input. A hook can run before an answer is given.
class scriptPrompt : public Prompter {
 public:
  Result<std::string> ReadLine(const ctx::Ctx&) override {
    // The hook gets the number of the read, counted from 0, and runs before the script is checked,
    // so it also runs for the read that meets end of input.
    if (before) before(asked++);
    if (answers.empty()) return fault::EndOfInput();
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
  std::deque<std::string> answers;
  std::function<void(int)> before;
  int asked = 0;
};

// Gathers written text. The lock is there because the menu may write from any task that logs, and
// Text hands back a copy so the caller can look at it without the lock.
class out {
 public:
  void Add(std::string_view t) {
    syncx::Lock l(mu_);
    text_ += t;
  }
  std::string Text() {
    syncx::Lock l(mu_);
    return text_;
  }
  void Clear() {
    syncx::Lock l(mu_);
    text_.clear();
  }

 private:
  syncx::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// Running keeps its default of false, and key and name are the same until a test sets them apart.
Row stopped(std::string key) {
  Row r;
  r.Key = key;
  r.Name = key;
  return r;
}

class MenuTest : public ::testing::Test {
 protected:
  // A max_lines of 0 leaves the menu its own default. The callbacks hold the fixture's address, so
  // a menu must not outlive the test.
  std::unique_ptr<Menu> make(std::size_t max_lines = 0) {
    Options o;
    o.Runner = &runner;
    o.Prompt = &prompt;
    o.Stdout = [this](std::string_view t) { stdout_.Add(t); };
    o.Stderr = [this](std::string_view t) { stderr_.Add(t); };
    // Each call uses the same folder, and making a menu empties the cli.log of the one made before
    // it.
    o.Project = dir.path();
    // Reads the member at each call, so stamps and ages follow it if a test moves the time.
    o.Now = [this] { return now; };
    o.MaxLines = max_lines;
    return New(std::move(o));
  }
  // Runs the menu over the answers; the result and what the person saw.
  std::pair<bool, std::string> drive(std::vector<std::string> answers) {
    auto m = make();
    prompt.answers.assign(answers.begin(), answers.end());
    bool closed = m->Run(ctx::Background());
    // Holds everything written since the last Clear, not just this run's text, so a test that
    // drives twice clears in between.
    return {closed, stdout_.Text()};
  }

  TempDir dir{"menu_test"};
  fakeRunner runner;
  scriptPrompt prompt;
  out stdout_, stderr_;
  clock::Time now = kNow;
};

// A copy of the menu's wording on purpose separate from menu.cpp, whose constant is out of reach
// here: changing one without the other fails these tests.
constexpr std::string_view kClosing =
    "couriers stopped — terminals stay (brannox attach <agent> reconnects; brannox stop closes them)\n";

TEST_F(MenuTest, RenderGoldens) {
  auto m = make();
  EXPECT_EQ(m->Render(), golden("render_empty.txt")) << "no lines: the logs entry padded like the others";

  runner.rows = {stopped("alice"), stopped("bob"), stopped("carol")};
  runner.rows[1].Running = true;
  for (int i = 0; i < 1234; ++i) m->Log(i == 7 ? "brannox: alice — could not read it — skipped" : "fine");
  EXPECT_EQ(m->Render(), golden("render_busy.txt"));

  runner.rows.resize(1);
  runner.rows[0].Running = true;
  // A new menu starts its counts at zero, so the 1234 earlier lines do not show in the next
  // golden.
  m = make();
  m->Log("brannox: attention: paged");
  EXPECT_EQ(m->Render(), golden("render_one.txt")) << "one agent, one warning: no s";
}

TEST_F(MenuTest, ListViewGolden) {
  auto m = make();
  EXPECT_EQ(m->ListView(), "  no agents yet — option 4 adds the first one\n");

  Row quiet = stopped("alice");
  Row refused = stopped("bob");
  refused.StoppedReason = "token refused";
  refused.ByHand = "claude (pid 4120), codex (pid 4388)";
  Row elsewhere = stopped("carol");
  elsewhere.Elsewhere = 777;
  // No provider and no delivery: the row falls back to "?" and leaves out the part about the last
  // delivery.
  Row fresh = stopped("dave");
  fresh.Running = true;
  fresh.Session = "brannox-dave";
  // The copies keep the key "dave", which does no harm because the list prints names.
  Row awaiting = fresh;
  awaiting.Name = "erin";
  awaiting.Provider = "codex";
  awaiting.Permissions = "full";
  awaiting.Session = "brannox-erin";
  awaiting.Last.At = kNow.Add(-clock::milliseconds(2500));  // rounds half up to 3
  awaiting.Last.From = "frank";
  awaiting.Last.ReceiptAt = kNow.Add(-clock::seconds(60));  // older than the delivery
  awaiting.Held = "holding a pointer: the tool asks a question";
  Row receipt = fresh;
  receipt.Name = "gina";
  receipt.Provider = "claude";
  receipt.Session = "brannox-gina";
  receipt.Last.At = kNow.Add(-clock::seconds(90));
  // Delivered 90 s ago, receipt 80 s ago: the receipt is the later one, so it belongs to this
  // delivery.
  receipt.Last.ReceiptAt = kNow.Add(-clock::seconds(80));
  // The 10 is printed as the event gave it; the list does not work it out from the two times.
  receipt.Last.Seconds = jsonx::Value(10);
  receipt.ByHand = "a session (pid 9)";
  runner.rows = {quiet, refused, elsewhere, fresh, awaiting, receipt};
  EXPECT_EQ(m->ListView(), golden("list.txt"));
}

// A sender's name or a refusal's reason from the platform cannot start an escape sequence or
// a line of its own in the list.
TEST_F(MenuTest, ListRowsCleanWhatCameFromOutside) {
  auto m = make();
  Row refused = stopped("bob");
  // ESC stands alone and becomes one mark. BEL, CR and LF follow each other and share one, so the
  // forged row stays inside bob's line.
  refused.StoppedReason = "refused\x1b]0;PWNED\x07\r\n  ● forged";
  Row awaiting = stopped("erin");
  awaiting.Running = true;
  awaiting.Session = "brannox-erin";
  awaiting.Last.At = kNow.Add(-clock::seconds(3));
  // The last two bytes are U+009B in UTF-8, the single-character form of ESC [, which a filter
  // looking only for ESC would let through.
  awaiting.Last.From = "frank\x1b[2J\xc2\x9b";
  runner.rows = {refused, awaiting};
  const std::string list = m->ListView();
  EXPECT_EQ(list.find('\x1b'), std::string::npos) << list;
  EXPECT_EQ(list.find("\xc2\x9b"), std::string::npos) << list;
  // Two rows give two line ends; a third would mean that the break in the reason came through.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
  EXPECT_NE(list.find("refused\uFFFD]0;PWNED\uFFFD  ● forged (option 2 starts it)"), std::string::npos)
      << list;
  EXPECT_NE(list.find("from @frank\uFFFD[2J\uFFFD →"), std::string::npos) << list;
}

// Each case goes through the JSON decoder, so members reach HumanEvent with their real types: a
// null and a missing sender read the same, while an array or an object is turned into text as
// JavaScript would do it.
TEST(HumanEvent, OneLinePerKind) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"event":"paged","message_id":12,"session":"s1"})", "brannox: paged the owner about #12 — s1"},
      {R"({"event":"receipt","message_id":"m-1","seconds":4.5,"session":"s1"})",
       "brannox: receipt for #m-1 after 4.5s — s1"},
      {R"({"event":"launched","session":"s1","command":"claude --resume"})",
       "brannox: terminal started — s1 (claude --resume)"},
      {R"({"event":"reminded","message_id":3,"after_seconds":600,"session":"s1"})",
       "brannox: reminded about #3 (600s waiting) — s1"},
      {R"({"event":"delivered","message_id":3,"sender":"carol","session":"s1"})",
       "brannox: delivered message #3 from @carol → s1"},
      {R"({"event":"delivered","message_id":3,"sender":null,"session":"s1"})",
       "brannox: delivered message #3 → s1"},
      {R"({"event":"delivered","message_id":3,"session":"s1"})", "brannox: delivered message #3 → s1"},
      {R"({"event":"relaunched","session":"s1","command":"codex","reason":"tool exited"})",
       "brannox: terminal restarted — s1 (codex, tool exited)"},
      {R"({"event":"held","session":"s1"})", R"({"event":"held","session":"s1"})"},
      {R"({"session":"s1"})", R"({"session":"s1"})"},
      {R"({"event":"delivered","message_id":[1,2],"sender":true,"session":{}})",
       "brannox: delivered message #1,2 from @true → [object Object]"},
      // Text from outside never breaks the line or reaches the terminal as an escape.
      {"{\"event\":\"delivered\",\"message_id\":1,\"sender\":\"eve\\n\\u001b[2J\",\"session\":\"s\\r\\n1\"}",
       "brannox: delivered message #1 from @eve\uFFFD[2J → s\uFFFD1"},
      // A kind shown as its line: DEL and C1 are escaped like every other control.
      {R"({"event":"held","session":"s\u007f\u009b1","reason":"\u001b[2J"})",
       R"({"event":"held","session":"s\u007f\u009b1","reason":"\u001b[2J"})"},
  };
  for (const Case& c : cases) {
    auto ev = jsonx::DecodeObject(c.json);
    ASSERT_TRUE(ev.ok()) << c.json;
    EXPECT_EQ(HumanEvent(*ev), c.want) << c.json;
  }
}

// Seven rows, so 7 is the last valid number and 8 is one too many. "07" is decimal, "0x2" stops at
// the x and reads as 0, and the 23-digit number checks that the range is tested before any cast to
// an index.
TEST(Pick, LeadingNumberPicksARow) {
  std::vector<Row> rows;
  for (const char* k : {"a", "b", "c", "d", "e", "f", "g"}) rows.push_back(stopped(k));
  struct Case {
    const char* answer;
    const char* key;  // nullptr: nothing picked
  } cases[] = {
      {"2", "b"},         {" 2", "b"},
      {"+2", "b"},        {"2x", "b"},
      {"07", "g"},        {"1.9", "a"},
      {"\u00a0\t3", "c"}, {"x", nullptr},
      {"0", nullptr},     {"-1", nullptr},
      {"", nullptr},      {"8", nullptr},
      {"+", nullptr},     {"99999999999999999999999", nullptr},
      {"0x2", nullptr},
  };
  for (const Case& c : cases) {
    auto got = pick(rows, c.answer);
    if (c.key == nullptr) {
      // got->Key is evaluated only when the expectation fails, which is just when got holds a row.
      EXPECT_FALSE(got) << "\"" << c.answer << "\" picked " << got->Key;
    } else {
      // Has to be an ASSERT: the next line reads through got.
      ASSERT_TRUE(got) << "\"" << c.answer << "\"";
      EXPECT_EQ(got->Key, c.key) << "\"" << c.answer << "\"";
    }
  }
}

TEST(Yes, TrimmedAndLowerCased) {
  for (const char* a : {"y", "Y", " yes ", "YES"}) EXPECT_TRUE(yes(a)) << a;
  // "ye" and "yess" show that the whole word is compared, not a prefix in either direction.
  for (const char* a : {"", "n", "no", "yess", "ye"}) EXPECT_FALSE(yes(a)) << a;
}

TEST_F(MenuTest, TheRingKeepsMaxLinesAndTheWarningsCount) {
  auto m = make();
  for (int i = 1; i <= 2001; ++i) m->Log("line " + std::to_string(i));
  EXPECT_EQ(menuAccess::lines(*m), 2000u);
  EXPECT_EQ(menuAccess::first(*m), "09:05:00  line 2");

  // Two matches in one line, the second in mixed case, still add one to the count.
  m->Log("could not reach it? no: it Cannot Reach the platform");
  jsonx::Object ev = jsonx::NewObject();
  ev.Set("event", "held");
  ev.Set("note", "unpaged");  // anywhere in the compact JSON
  m->Event(ev);
  m->Log("all fine");
  // One warning from the Log line and one from the event; "all fine" adds none.
  EXPECT_NE(m->Render().find("· 2 warnings ──"), std::string::npos) << m->Render();

  // Opens the log view and leaves it with Enter; the next read at the main prompt finds no answer
  // and ends Run.
  prompt.answers = {"5", ""};
  m->Run(ctx::Background());
  const std::string seen = stdout_.Text();
  // 2004 lines were logged by now, but the total is what the ring still holds.
  EXPECT_NE(
      seen.find("── logs — last 40 of 2000 this run · full file " + dir.Join(".brannox/cli.log") + " ──\n"),
      std::string::npos)
      << seen;
  // The newest line comes last, directly above the prompt.
  EXPECT_NE(seen.find("09:05:00  all fine\n[Enter] back"), std::string::npos);
  // Seen in the menu that is printed after the view was left; the one before it still said 2
  // warnings.
  EXPECT_NE(seen.find("· 0 warnings ──\n"), std::string::npos) << "the log view resets the counts";
  EXPECT_NE(seen.find("5  logs (0 new)"), std::string::npos);

  auto small = make(3);
  for (int i = 0; i < 5; ++i) small->Log("x");
  EXPECT_EQ(menuAccess::lines(*small), 3u);
}

TEST_F(MenuTest, LinesEchoUntilTheLoopStartsAndTheFileKeepsThem) {
  // Left over from an earlier run, to show that making the menu empties the file instead of
  // appending to it.
  testkit::WriteFile(dir.Join(".brannox/cli.log"), "the previous run\n");
  auto m = make();
  EXPECT_EQ(ReadFile(dir.Join(".brannox/cli.log")), "") << "emptied when the menu is made";
  m->Log("brannox: alice — starting");
  jsonx::Object ev = jsonx::NewObject();
  ev.Set("event", "delivered");
  ev.Set("message_id", 5);
  ev.Set("session", "s1");
  m->Event(ev);
  // The Log line goes to Stderr and the event to Stdout; neither shows up in the other.
  EXPECT_EQ(stderr_.Text(), "brannox: alice — starting\n");
  EXPECT_EQ(stdout_.Text(), "brannox: delivered message #5 → s1\n");

  prompt.before = [&](int n) {
    // Logs from inside the first read, when Run has already turned the echo off. It also shows
    // that mu_ is not held while the prompt waits, as record has to take it here.
    if (n == 0) m->Log("while the prompt waits");
  };
  prompt.answers = {""};
  m->Run(ctx::Background());
  EXPECT_EQ(stderr_.Text(), "brannox: alice — starting\n") << "the loop ends the echo";
  EXPECT_EQ(stdout_.Text().find("while the prompt waits"), std::string::npos);
  // The file holds the event as JSON, not as the human line that was echoed, and goes on taking
  // lines after the echo has ended.
  EXPECT_EQ(ReadFile(dir.Join(".brannox/cli.log")),
            "09:05:00  brannox: alice — starting\n"
            "09:05:00  {\"event\":\"delivered\",\"message_id\":5,\"session\":\"s1\"}\n"
            "09:05:00  while the prompt waits\n");
}

// A line is cleaned once where it is kept: the echo, cli.log and the log view show the same
// line, one mark for each run of controls, a mark that came with the text left as it is.
TEST_F(MenuTest, ALineFromOutsideIsCleanedOnceForEveryView) {
  // The cases cover ESC, DEL with a C1 character, bytes that are not UTF-8, marks already in the
  // text, and a tab, which is kept. The two marks side by side must stay two: only runs of
  // controls are folded into one.
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"brannox: a\x1b]0;PWNED\x07\r\nb", "brannox: a\uFFFD]0;PWNED\uFFFDb"},
      {"brannox: c\x7f\xc2\x9b[31md", "brannox: c\uFFFD[31md"},
      {"brannox: bad \xff\xfe bytes", "brannox: bad \uFFFD bytes"},
      {"brannox: e\uFFFD\uFFFDf\tg", "brannox: e\uFFFD\uFFFDf\tg"},
      {"brannox: plain", "brannox: plain"},
  };
  auto m = make();
  std::string echoed, kept;
  for (const Case& c : cases) {
    m->Log(c.in);
    echoed += c.shown + "\n";
    kept += "09:05:00  " + c.shown + "\n";
  }
  EXPECT_EQ(stderr_.Text(), echoed);
  EXPECT_EQ(ReadFile(dir.Join(".brannox/cli.log")), kept);
  prompt.answers = {"5", ""};
  m->Run(ctx::Background());
  // Header, kept lines and prompt must follow each other with nothing between. The five lines are
  // fewer than the view's limit of 40, so none is missing.
  EXPECT_NE(stdout_.Text().find(" ──\n" + kept + "[Enter] back"), std::string::npos) << stdout_.Text();
}

TEST_F(MenuTest, FollowShowsNewLinesLiveUntilEnter) {
  auto m = make();
  // The reads are 0 at the menu, 1 in the log view, 2 while following and 3 back at the menu, so
  // one line is logged during the follow and one after it.
  prompt.before = [&](int n) {
    if (n == 2) m->Log("live line");  // at "(following — press Enter to stop)"
    if (n == 3) m->Log("after the follow");
  };
  // " F " shows that the answer is trimmed and its case ignored.
  prompt.answers = {"5", " F ", "", ""};
  m->Run(ctx::Background());
  const std::string text = stdout_.Text();
  EXPECT_NE(text.find("(following — press Enter to stop)\n09:05:00  live line\n"), std::string::npos) << text;
  // The late line is in the ring but must not be on the screen, because follow_ was cleared when
  // Enter came.
  EXPECT_EQ(text.find("after the follow"), std::string::npos) << text;
}

TEST_F(MenuTest, MainPromptAnswers) {
  // Main answers are compared whole, so "12" is not taken as option 1 the way pick would read a
  // leading number. Blanks alone just print the menu again, which is why the refusal after "a" is
  // followed by a fresh header.
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool closed;
    std::vector<std::string> seen;
    std::vector<std::string> calls;
  } cases[] = {
      {"two characters and a letter", {"12", "a", "  "}, false, {">   pick 1–6\n\n──"}, {}},
      {"end of input", {}, false, {"> " + std::string(kClosing)}, {}},
      {"exit, closing",
       {"6", "Y"},
       true,
       {"also close the agent terminals? [y/N]   closing every terminal\n"},
       {"close"}},
      {"exit, closing with yes", {" 6 ", " yes "}, true, {}, {"close"}},
      {"exit, keeping", {"6", "n"}, false, {"[y/N] " + std::string(kClosing)}, {}},
      {"exit, empty answer", {"6", ""}, false, {"[y/N] " + std::string(kClosing)}, {}},
      {"exit, no answer", {"6"}, false, {"[y/N] " + std::string(kClosing)}, {}},
      {"list", {"1"}, false, {"> " + std::string("  no agents yet — option 4 adds the first one\n")}, {}},
      {"add nothing", {"4"}, false, {"  no agent was added\n"}, {"add"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture; without the two clears a case could pass on the text or calls
    // of an earlier one.
    stdout_.Clear();
    runner.calls.clear();
    auto [closed, seen] = drive(c.answers);
    EXPECT_EQ(closed, c.closed);
    for (const auto& s : c.seen) EXPECT_NE(seen.find(s), std::string::npos) << s << "\nin:\n" << seen;
    EXPECT_EQ(runner.calls, c.calls);
    // The two endings exclude each other: when the terminals are closed the pool has the last word
    // and the line saying that they stay is not printed.
    EXPECT_TRUE(seen.ends_with(c.closed ? "  closing every terminal\n" : std::string(kClosing))) << seen;
  }
}

TEST_F(MenuTest, AddShowsTheNewRow) {
  runner.added = stopped("zoe");
  // Name and key differ here so that the test can tell which of them the menu prints.
  runner.added.Name = "Zoe";
  auto [closed, seen] = drive({"4"});
  EXPECT_NE(seen.find("  Zoe is authorized and in the pool — option 2 starts it\n"), std::string::npos)
      << seen;
}

TEST_F(MenuTest, CancellingTheRunEndsThePromptWithTheClosingLine) {
  auto m = make();
  auto [c, cancel_run] = ctx::WithCancel(ctx::Background());
  ctx::CancelFunc cancel = cancel_run;
  prompt.before = [&](int) { cancel(); };  // the read "succeeds" after the run was cancelled
  // The first "1" is handed out after the cancel and must be dropped: no list is printed, and the
  // second is never asked for.
  prompt.answers = {"1", "1"};
  EXPECT_FALSE(m->Run(c));
  const std::string seen = stdout_.Text();
  // The prompt is followed at once by the closing line, so nothing was done in between.
  EXPECT_TRUE(seen.ends_with(std::string("> ") + std::string(kClosing))) << seen;
  EXPECT_EQ(seen.find("no agents yet"), std::string::npos);
}

TEST_F(MenuTest, StartAndStopFromOptionTwo) {
  Row alice = stopped("alice");
  alice.Name = "Alice";
  Row bob = stopped("bob");
  bob.Elsewhere = 4242;
  Row carol = stopped("carol");
  carol.Running = true;
  carol.ByHand = "claude (pid 12)";
  runner.rows = {alice, bob, carol};
  // The stop works but the terminal stays, which picks the wording that points to option 3.
  runner.stopCloses = false;
  // "2" opens the list, "1" and "yes" start Alice with full permissions, the next "2" meets bob's
  // outside courier, "3" stops carol, "9" is out of range and the empty line goes back to the
  // menu.
  auto [closed, seen] = drive({"2", "1", "yes", "2", "3", "9", ""});
  EXPECT_FALSE(closed);
  // bob is missing here: an agent running outside the pool is neither started nor stopped.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start alice full", "stop carol"}));
  for (std::string want : {
           "  1  ○ Alice\n  2  ○ bob\n  3  ● carol — running\nstart/stop which? (number, Enter returns to "
           "the menu) ",
           "  With full permissions, Alice works without asking you first.\n"
           "  Without them, it stops before some actions and waits for your OK in its terminal (menu option "
           "3).\n"
           "  start Alice with full permissions? [y/N]   starting Alice with FULL permissions ...\n"
           "  ● Alice is listening with FULL permissions — terminal brannox-alice\n\n  1  ● Alice — "
           "running\n",
           "  bob: its courier runs outside this pool (pid 4242) — brannox stop bob ends it, and then it can "
           "start "
           "here\n\n",
           "  carol: stopped — its terminal is still open (option 3 attaches)\n"
           "  carol: left running — claude (pid 12), started with brannox as: yours to close\n\n",
           "  no such number\n",
       }) {
    EXPECT_NE(seen.find(want), std::string::npos) << want << "\nin:\n" << seen;
  }

  stdout_.Clear();
  runner.calls.clear();
  // The runner changed its own copies, so this alice is still stopped and can be started again.
  runner.rows = {alice};
  runner.startWorks = false;
  std::tie(closed, seen) = drive({"2", "1", "n", ""});
  // "n" is passed on as "normal", and the start was tried before the failure was reported.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start alice normal"}));
  EXPECT_NE(
      seen.find("  starting Alice normally ...\n  Alice: start failed — the logs (option 5) say why\n\n"),
      std::string::npos)
      << seen;

  stdout_.Clear();
  runner.rows.clear();
  // With no rows the submenu returns without a question, so the single answer is enough.
  std::tie(closed, seen) = drive({"2"});
  EXPECT_NE(seen.find("  no agents yet — option 4 adds one\n"), std::string::npos);
}

TEST_F(MenuTest, OpenAttachesAndSaysHowItEnded) {
  Row native = stopped("nat");
  native.Running = true;
  native.Backend = "native";
  native.Provider = "codex";
  Row tmux = stopped("tmx");
  tmux.Running = true;
  // The idle row comes first but is not offered, so "1" is nat and "2" is tmx.
  runner.rows = {stopped("idle"), native, tmux};
  runner.attachCode = 2;
  // Attaches to both, then "x" picks nothing and the empty line goes back. The list is printed
  // again after each attach.
  auto [closed, seen] = drive({"3", "1", "2", "x", ""});
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"attach nat", "attach tmx"}));
  for (std::string want : {
           "  to leave an agent's terminal later: press Ctrl-] — you'll come back to this list\n"
           "  1  nat (codex)\n  2  tmx (?)\nopen which?",
           "brannox: attaching to nat — to detach: press Ctrl-]\n"
           "brannox: attach ended with code 2 (is the terminal still there? option 1 shows it)\n",
           "brannox: attaching to tmx — to detach: press Ctrl-] (tmux's Ctrl-b then d also works)\n",
           "  no such number\n",
       }) {
    EXPECT_NE(seen.find(want), std::string::npos) << want << "\nin:\n" << seen;
  }

  stdout_.Clear();
  runner.rows = {tmux};
  // attachCode is still 2 from above, so this also shows that the error is reported in place of
  // the code. No Reason is set, so its own text is used.
  runner.attachErr = fault::Errorf("exec: \"tmux\": not found");
  std::tie(closed, seen) = drive({"3", "1", ""});
  EXPECT_NE(seen.find("press Ctrl-] (tmux's Ctrl-b then d also works) — you'll come back"),
            std::string::npos);
  EXPECT_NE(seen.find("brannox: attach could not start (exec: \"tmux\": not found)\n"), std::string::npos)
      << seen;

  stdout_.Clear();
  // The pool has an agent, but none that runs, so the submenu ends without asking.
  runner.rows = {stopped("idle")};
  std::tie(closed, seen) = drive({"3"});
  EXPECT_NE(seen.find("  no running agents to open — option 2 starts one\n"), std::string::npos);
}

// The log file may be taken away or made unwritable under the menu; it goes on from its ring.
TEST_F(MenuTest, ALogFileThatGoesOrFillsNeverStopsTheMenu) {
  const std::string log = dir.Join(".brannox/cli.log");
  auto m = make();
  m->Log("first");
  std::filesystem::remove(log);
  m->Log("after the removal");
  EXPECT_FALSE(std::filesystem::exists(log)) << "an append never creates the file";

  // Making a menu creates the missing file again; only appends refuse to.
  auto full = make();
  // A file-size limit of what is there stands in for a full disk: every append fails.
  full->Log("kept");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // A write past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with EFBIG, an error the menu can pass over.
  auto* was = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  // Only the soft limit is lowered, so it can be raised again without privileges. It equals the 15
  // bytes of the one line there, leaving no room for another byte.
  tight.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(log));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  full->Log("not written");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, was);
  // Checked after the limit and the signal handler are put back, because both hold for the whole
  // process and would affect whatever writes next.
  EXPECT_EQ(ReadFile(log), "09:05:00  kept\n");
  // The line that failed on disk is still in the ring, and the log view below shows it.
  EXPECT_EQ(menuAccess::lines(*full), 2u);

  prompt.answers = {"5", ""};
  full->Run(ctx::Background());
  EXPECT_NE(stdout_.Text().find("09:05:00  not written\n"), std::string::npos);
}

TEST_F(MenuTest, ALinkPlantedAsTheLogIsRefusedAndLeftAlone) {
  const std::string target = dir.Join("precious.txt");
  testkit::WriteFile(target, "keep me\n");
  std::filesystem::create_directories(dir.Join(".brannox"));
  // The link is in place before the menu is made, so the constructor's own open has to refuse it.
  ASSERT_EQ(::symlink(target.c_str(), dir.Join(".brannox/cli.log").c_str()), 0);
  auto m = make();
  m->Log("a line");
  EXPECT_EQ(ReadFile(target), "keep me\n");
  // With no path set, later lines do not try the file at all.
  EXPECT_EQ(m->LogPath(), "");
  // The warning comes before "a line" because the constructor logs it, and it is echoed like any
  // line logged before Run.
  EXPECT_EQ(stderr_.Text(),
            "brannox: WARNING: " + dir.Join(".brannox/cli.log") +
                " is a symbolic link — left alone; this run's log stays in the menu (option 5)\na line\n");

  // A link planted later is not written through either.
  std::filesystem::remove(dir.Join(".brannox/cli.log"));
  auto later = make();
  // Must hold before the swap below: with an empty path the append would be skipped and the last
  // check would prove nothing.
  ASSERT_EQ(later->LogPath(), dir.Join(".brannox/cli.log"));
  std::filesystem::remove(dir.Join(".brannox/cli.log"));
  ASSERT_EQ(::symlink(target.c_str(), dir.Join(".brannox/cli.log").c_str()), 0);
  // The path was accepted at the start, so this append does try to open it; refusing the link is
  // left to the open itself.
  later->Log("through the link?");
  EXPECT_EQ(ReadFile(target), "keep me\n");
}

TEST_F(MenuTest, NoProjectFolderMeansNoLogFile) {
  testkit::WriteFile(dir.Join("plain"), "");
  // Built by hand instead of through make, to set another project. Without Stdout, Stderr and Now,
  // the line is written nowhere on screen and stamped by the system clock.
  Options o;
  o.Runner = &runner;
  o.Prompt = &prompt;
  o.Project = dir.Join("plain");  // a file: .brannox cannot be made under it
  auto m = New(std::move(o));
  EXPECT_EQ(m->LogPath(), "");
  m->Log("kept in memory");
  // The missing folder costs only the file: the ring takes the line as usual.
  EXPECT_EQ(menuAccess::lines(*m), 1u);
}

}  // namespace
}  // namespace brannox::menu
