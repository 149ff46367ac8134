/*
 * Checks how Codex rollout files are read, from single lines up to the running monitor. The first
 * tests call walkCodexRollout on small files; the next write crafted files below a temporary home
 * and run one findCodexPermissions scan on them; the last drive codexPermissionMonitor with a fake
 * clock and compare the logs, events and notices it hands back. Small builders make the JSON
 * records, stamped relative to kAt, so an offset in seconds decides whether a record lies before,
 * inside or after the scanned window. The monitor works beside the test's own thread, so its tests
 * wait with BlockUntil or PollUntil before they move the clock or compare results.
 */
#include "courier/codexmon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/fakeclock.h"
#include "testing/fakeprogram.h"
#include "testing/tempdir.h"

namespace brannox::courier {
namespace {

namespace stdfs = std::filesystem;
using testkit::WriteFile;

const clock::Time kAt = clock::Time::FromUnix(1767225600);  // the fake clock's start
const std::string kPointer = "[brannox] message 17 from bob - read it with your brannox tools";
const std::string kCwd = "/work/proj";
// It carries no network_access, and the scans below still expect Network to be true for it;
// kWorkspace has to say false outright.
const std::string kFull = R"({"type":"danger-full-access"})";
const std::string kWorkspace = R"({"type":"workspace-write","network_access":false})";

// Negative offsets are allowed and give times before the pointer was typed.
std::string stamp(int secs_after) {
  return kAt.Add(clock::seconds(secs_after)).ISOMillis();
}

// The payload goes in as raw JSON, so callers pass a complete value, and nothing is escaped. The
// closing line feed lets records be joined with + into a whole file.
std::string line(int secs_after, const std::string& type, const std::string& payload) {
  return fmt::format(R"({{"timestamp":"{}","type":"{}","payload":{}}})", stamp(secs_after), type, payload) +
         "\n";
}

// Source is raw JSON too: a string needs its own quotes, as in the default, and an object such as
// {"subagent":{...}} can be passed as it is. The record is an hour older than kAt, so a scan has
// to take a file's first line into account even though it lies before the window.
std::string meta(const std::string& source = R"("cli")") {
  return line(-3600, "session_meta", fmt::format(R"({{"id":"s1","cwd":"{}","source":{}}})", kCwd, source));
}

// Sandbox is a raw JSON object, while approval is bare text that gets its quotes here.
std::string context(int at, const std::string& turn, const std::string& sandbox, const std::string& approval,
                    const std::string& cwd = kCwd) {
  return line(
      at, "turn_context",
      fmt::format(R"({{"turn_id":"{}","cwd":"{}","approval_policy":"{}","sandbox_policy":{},"model":"m"}})",
                  turn, cwd, approval, sandbox));
}

// Whatever is given as extra lands right after the content array, inside the payload, so it must
// begin with a comma.
std::string message(int at, const std::string& role, const std::string& text,
                    const std::string& item = "input_text", const std::string& extra = "") {
  return line(at, "response_item",
              fmt::format(R"({{"type":"message","role":"{}","content":[{{"type":"{}","text":"{}"}}]{}}})",
                          role, item, text, extra));
}

// By default the message record names no turn. This event repeats its text beside a turn_id, which
// is what ties the text to the settings that context() wrote for the same id.
std::string event(int at, const std::string& turn, const std::string& text) {
  return line(
      at, "event_msg",
      fmt::format(
          R"({{"type":"item_completed","turn_id":"{}","item":{{"type":"UserMessage","content":[{{"type":"text","text":"{}"}}]}}}})",
          turn, text));
}

// One turn as Codex writes it: its settings, the user's message, the message's event.
std::string turn(int at, const std::string& id, const std::string& pointer,
                 const std::string& sandbox = kFull, const std::string& approval = "never",
                 const std::string& cwd = kCwd) {
  return context(at, id, sandbox, approval, cwd) + message(at, "user", pointer) + event(at, id, pointer);
}

// Sets the access and modification times alike. The division splits nanoseconds into whole seconds
// and a rest, which fits times from the epoch onwards; an earlier time would leave a negative
// rest. A failed ASSERT leaves this helper but not the test that called it.
void setMtime(const std::string& path, clock::Time t) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = t.UnixNanos() / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = t.UnixNanos() % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// The window runs from kAt to 240 s after it: a turn stamped 2 or 3 is inside, one stamped 300 is
// too late.
codexScan scanOf(const std::string& home) {
  return {
      .Home = home, .Cwd = kCwd, .Pointer = kPointer, .At = kAt, .Deadline = kAt.Add(clock::seconds(240))};
}

// --- the backward reader ---

TEST(CodexRollout, WalkGivesLinesNewestFirst) {
  const std::string big(100 * 1024, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    // How many bytes the walk fetches at a time. The result must not depend on it, so one case
    // uses 3, less than any of its longer lines.
    std::size_t block;
    std::int64_t budget;
    std::vector<std::string> want;  // newest first
    std::string_view reason;
  };
  // The budget cases show when a line counts as whole. "aaaa\nbbbb\n" has 10 bytes. With 5 the
  // walk sees "bbbb\n" but not what stands before it, so it cannot know that the line starts there
  // and gives nothing. With 6 it also sees the line feed in front and gives bbbb. With 10 it
  // reaches the start of the file and ends without a reason. The blank-line case keeps the tab of
  // "\tbb": lines of blanks are dropped, others are not trimmed.
  const Case cases[] = {
      {"lines end with line feeds", "a\nbb\nccc\n", kRolloutBlock, kRolloutBudget, {"ccc", "bb", "a"}, ""},
      {"a last line without a line feed",
       "a\nbb\nccc",
       kRolloutBlock,
       kRolloutBudget,
       {"ccc", "bb", "a"},
       ""},
      {"blank lines are passed over", "a\n\n \r\n\tbb\n\n", kRolloutBlock, kRolloutBudget, {"\tbb", "a"}, ""},
      {"an empty file", "", kRolloutBlock, kRolloutBudget, {}, ""},
      {"lines across small blocks",
       "abcdefghij\nxy\nklmnopq",
       3,
       kRolloutBudget,
       {"klmnopq", "xy", "abcdefghij"},
       ""},
      {"a line over 64 KiB",
       "first\n" + big + "\nlast\n",
       kRolloutBlock,
       kRolloutBudget,
       {"last", big, "first"},
       ""},
      {"a budget that ends inside a line", "aaaa\nbbbb\n", kRolloutBlock, 5, {}, kReasonCap},
      {"a budget that ends on a line feed", "aaaa\nbbbb\n", kRolloutBlock, 6, {"bbbb"}, kReasonCap},
      {"a budget of the whole file", "aaaa\nbbbb\n", 4, 10, {"bbbb", "aaaa"}, ""},
  };
  testkit::TempDir dir("codexmon_test");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = dir.Join("rollout-a.jsonl");
    stdfs::remove(path);
    WriteFile(path, tc.bytes);
    auto f = fsx::OpenRead(path);
    ASSERT_TRUE(f.ok());
    std::vector<std::string> got;
    // The walk lowers the budget it is given by reference, so the case's own value stays untouched
    // for the comparison below.
    std::int64_t budget = tc.budget;
    std::string reason = walkCodexRollout(
        ctx::Background(), *f, budget,
        [&](std::string_view l) {
          // The line arrives as a view, so it is copied rather than kept past the callback.
          got.emplace_back(l);
          return true;
        },
        tc.block);
    EXPECT_EQ(reason, tc.reason);
    EXPECT_EQ(got, tc.want);
    EXPECT_GE(budget, 0);
    // The bytes spent are the smaller of the budget and the file: 5 of 10 in the first budget
    // case, all 10 when the budget is large. Fetching in blocks of 3 must not charge a byte twice.
    EXPECT_EQ(tc.budget - budget,
              std::min<std::int64_t>(tc.budget, static_cast<std::int64_t>(tc.bytes.size())));
  }
}

// The file changes while the walk is under way. Appended lines must not show up, because the end
// was fixed at the start. A file cut to 2 bytes no longer holds the older lines, so the walk keeps
// the line already given and ends with a reason.
TEST(CodexRollout, WalkReadsTheFileAsItWasWhenItStarted) {
  testkit::TempDir dir("codexmon_test");
  const std::string path = dir.Join("rollout-a.jsonl");
  struct Case {
    const char* name;
    std::function<void()> change;  // done while the walk gives its first line
    std::vector<std::string> want;
    std::string_view reason;
  };
  const Case cases[] = {
      {"Codex appends meanwhile",
       [&] { std::ofstream(path, std::ios::app) << "later1\nlater2\n"; },
       {"cc", "bb", "aa"},
       ""},
      {"the file shrinks meanwhile",
       [&] { ASSERT_EQ(::truncate(path.c_str(), 2), 0); },
       {"cc"},
       kReasonUnreadable},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    stdfs::remove(path);
    WriteFile(path, "aa\nbb\ncc\n");
    auto f = fsx::OpenRead(path);
    ASSERT_TRUE(f.ok());
    std::vector<std::string> got;
    std::int64_t budget = kRolloutBudget;
    std::string reason = walkCodexRollout(
        ctx::Background(), *f, budget,
        [&](std::string_view l) {
          // got is still empty on the first call alone, so the change happens once. Blocks of 4
          // bytes matter here: with "cc" in hand, the walk has not yet read all of "bb" and must
          // go back to the changed file.
          if (got.empty()) tc.change();
          got.emplace_back(l);
          return true;
        },
        4);
    EXPECT_EQ(reason, tc.reason);
    EXPECT_EQ(got, tc.want);
  }
}

TEST(CodexRollout, WalkStopsWhenTheContextEnds) {
  testkit::TempDir dir("codexmon_test");
  WriteFile(dir.Join("r"), "a\nb\n");
  auto f = fsx::OpenRead(dir.Join("r"));
  ASSERT_TRUE(f.ok());
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // The context is ended before the walk begins, so the reason cannot depend on timing.
  cancel();
  std::int64_t budget = kRolloutBudget;
  EXPECT_EQ(walkCodexRollout(c, *f, budget, [](std::string_view) { return true; }), kReasonCanceled);
}

// --- one scan over crafted rollout files ---

struct rolloutFile {
  std::string rel;  // below <home>/.codex/sessions
  std::string bytes;
  // An old file gets a modification time before kAt, a fifo ignores bytes, and a link points to a
  // second file that holds them.
  enum { plain, old, fifo, link } kind = plain;
};

// Gives each test its own temporary home, in which write() lays out the sessions folder that a
// scan then reads.
class CodexScan : public ::testing::Test {
 protected:
  void write(const std::vector<rolloutFile>& files) {
    // The whole tree goes first, so one case's files cannot reach the next case's scan.
    stdfs::remove_all(home.Join(".codex"));
    stdfs::create_directories(sessions());
    for (const rolloutFile& f : files) {
      const std::string path = sessions() + "/" + f.rel;
      stdfs::create_directories(stdfs::path(path).parent_path());
      switch (f.kind) {
        case rolloutFile::fifo:
          // Opening a FIFO for reading normally blocks until a writer comes, so a scan that opened
          // this one like a plain file would hang the test.
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
          break;
        case rolloutFile::link:
          // The target's name does not end in .jsonl, so the scan can meet its content through the
          // link alone.
          WriteFile(path + ".target", f.bytes);
          stdfs::create_symlink(path + ".target", path);
          break;
        default:
          WriteFile(path, f.bytes);
          // A minute before kAt makes the file stale: the scan passes it over even when a turn
          // inside it matches.
          if (f.kind == rolloutFile::old) setMtime(path, kAt.Add(clock::seconds(-60)));
      }
    }
  }
  std::string sessions() const { return home.Join(".codex/sessions"); }

  testkit::TempDir home{"codexmon_test"};
};

// Each case ends either in a reason or in exactly one turn. The turn wanted is t1 throughout, so
// the files and turns that must be passed over carry other ids, such as s1 or t2, and picking the
// wrong one shows up in TurnID.
TEST_F(CodexScan, FindsTheTurnThatTookThePointer) {
  const std::string day = "2026/01/01/";
  // It starts with a comma because it is handed to message() as extra. It names t1 in two places;
  // one case pairs it with an event of t1 and finds the turn, another with an event of t2 and gets
  // kReasonMissing.
  const std::string passthrough =
      R"(,"internal_chat_message_metadata_passthrough":{"turn_id":"t1"},"metadata":{"retained_source":{"id":{"turn_id":"t1"}}})";
  struct Case {
    const char* name;
    std::vector<rolloutFile> files;
    std::string_view reason;  // empty: a turn found
    std::string sandbox = "";
    std::string approval = "";
    bool network = false;
  };
  // Settings that cannot be judged, such as an unknown sandbox or approval policy, give
  // kReasonMissing and not a turn, so they are never reported as drift. Position decides about
  // broken lines: "{oops" after the turn spoils the scan, but in front of a record stamped -5 it
  // is not reached, since the backward walk stops at that older record. The pointer may stand
  // anywhere in the text: the long message has it after 70000 other characters, and its event has
  // it before them.
  const Case cases[] = {
      {"full access, no network_access given", {{day + "rollout-a.jsonl", meta() + turn(2, "t1", kPointer)}},
       "", "danger-full-access", "never", true},
      {"full sandbox that asks for approval",
       {{day + "rollout-a.jsonl", meta() + turn(2, "t1", kPointer, kFull, "on-request")}},
       "", "danger-full-access", "on-request", true},
      {"workspace-write without network",
       {{day + "rollout-a.jsonl", meta() + turn(2, "t1", kPointer, kWorkspace, "on-request")}},
       "", "workspace-write", "on-request", false},
      {"an unknown sandbox is no drift",
       {{day + "rollout-a.jsonl", meta() + turn(2, "t1", kPointer, R"({"type":"container"})")}},
       kReasonMissing},
      {"an unknown approval policy is no drift",
       {{day + "rollout-a.jsonl", meta() + turn(2, "t1", kPointer, kFull, "sometimes")}},
       kReasonMissing},
      {"read-only without network_access",
       {{day + "rollout-a.jsonl", meta() + turn(2, "t1", kPointer, R"({"type":"read-only"})")}},
       kReasonMissing},
      {"the turn ids agree across the message's records",
       {{day + "rollout-a.jsonl",
         meta() + context(2, "t1", kFull, "never") + message(2, "user", kPointer, "input_text", passthrough) +
             event(2, "t1", kPointer)}},
       "", "danger-full-access", "never", true},
      {"the message's turn id differs from its event's",
       {{day + "rollout-a.jsonl",
         meta() + context(2, "t1", kFull, "never") + message(2, "user", kPointer, "input_text", passthrough) +
             event(2, "t2", kPointer)}},
       kReasonMissing},
      {"the assistant quoting the pointer does not count",
       {{day + "rollout-a.jsonl",
         meta() + turn(2, "t1", "something else") + message(3, "assistant", kPointer, "output_text")}},
       kReasonNoTurn},
      {"the pointer in another kind of item of the user's message",
       {{day + "rollout-a.jsonl",
         meta() + context(2, "t1", kFull, "never") + message(2, "user", kPointer, "input_image") +
             event(2, "t1", "x")}},
       kReasonMissing},
      {"a sub-agent's file is skipped",
       {{day + "rollout-a.jsonl", meta(R"("subagent")") + turn(2, "s1", kPointer, kWorkspace, "on-request")},
        {day + "rollout-b.jsonl", meta(R"({"subagent":{"parent":"s0"}})") + turn(2, "s2", kPointer, kWorkspace, "on-request")},
        {day + "rollout-c.jsonl", meta() + turn(2, "t1", kPointer)}},
       "", "danger-full-access", "never", true},
      {"a source object without a sub-agent is unknown",
       {{day + "rollout-a.jsonl", meta(R"({"ide":"x"})") + turn(2, "t1", kPointer)}},
       kReasonMissing},
      {"two files with the pointer",
       {{day + "rollout-a.jsonl", meta() + turn(2, "t1", kPointer)},
        {"2026/01/02/rollout-b.jsonl", meta() + turn(3, "t2", kPointer)}},
       kReasonTwo},
      {"one file with the pointer in two turns",
       {{day + "rollout-a.jsonl", meta() + turn(2, "t1", kPointer) + turn(3, "t2", kPointer)}},
       kReasonTwo},
      {"a turn in another working folder",
       {{day + "rollout-a.jsonl", meta() + turn(2, "t1", kPointer, kFull, "never", "/work/other")}},
       kReasonNoTurn},
      {"the working folder compares cleaned",
       {{day + "rollout-a.jsonl", meta() + turn(2, "t1", kPointer, kFull, "never", "/work//proj/")}},
       "", "danger-full-access", "never", true},
      {"a user message without its settings",
       {{day + "rollout-a.jsonl", meta() + message(2, "user", kPointer) + event(2, "t1", kPointer)}},
       kReasonMissing},
      {"an unparseable line", {{day + "rollout-a.jsonl", meta() + turn(2, "t1", kPointer) + "{oops\n"}},
       kReasonUnparseable},
      {"lines older than the pointer are not read",
       {{day + "rollout-a.jsonl", meta() + "{oops\n" + event(-5, "t0", "old") + turn(2, "t1", kPointer)}},
       "", "danger-full-access", "never", true},
      {"a pointer written after the window", {{day + "rollout-a.jsonl", meta() + turn(300, "t1", kPointer)}},
       kReasonNoTurn},
      {"a last line without a line feed",
       {{day + "rollout-a.jsonl", [] {
           std::string s = meta() + turn(2, "t1", kPointer, kWorkspace, "never");
           // Drops the line feed that ends the last event, so the file stops right after the
           // closing brace; that record must still be read.
           s.pop_back();
           return s;
         }()}},
       "", "workspace-write", "never", false},
      {"a user message over 64 KiB",
       {{day + "rollout-a.jsonl",
         meta() + context(2, "t1", kFull, "never") + message(2, "user", std::string(70000, 'p') + kPointer) +
             event(2, "t1", kPointer + std::string(70000, 'q'))}},
       "", "danger-full-access", "never", true},
      {"a first line of another kind", {{day + "rollout-a.jsonl", line(-1, "compacted", "{}") + turn(2, "t1", kPointer)}},
       kReasonMissing},
      {"a file last changed before the pointer", {{day + "rollout-a.jsonl", meta() + turn(2, "t1", kPointer), rolloutFile::old}},
       kReasonNoTurn},
      {"a FIFO and a link named like rollouts are passed over",
       {{day + "rollout-f.jsonl", "", rolloutFile::fifo},
        {day + "rollout-l.jsonl", meta() + turn(2, "t2", kPointer), rolloutFile::link},
        {day + "rollout-z.jsonl", meta() + turn(2, "t1", kPointer)}},
       "", "danger-full-access", "never", true},
      {"other names are passed over",
       {{day + "rollout-a.json", meta() + turn(2, "t1", kPointer)}, {day + "session-a.jsonl", meta() + turn(2, "t2", kPointer)}},
       kReasonNoTurn},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    write(tc.files);
    codexFinding got = findCodexPermissions(ctx::Background(), scanOf(home.path()));
    EXPECT_EQ(got.Reason, tc.reason);
    // A reason and a turn exclude each other: a scan that gives a reason must hand over no turns,
    // not even those it had met before the problem.
    if (!tc.reason.empty()) {
      EXPECT_TRUE(got.Turns.empty());
      continue;
    }
    ASSERT_EQ(got.Turns.size(), 1u);
    EXPECT_EQ(got.Turns[0].Sandbox, tc.sandbox);
    EXPECT_EQ(got.Turns[0].Approval, tc.approval);
    EXPECT_EQ(got.Turns[0].Network, tc.network);
    EXPECT_EQ(got.Turns[0].TurnID, "t1");
  }
}

TEST_F(CodexScan, FolderAndInputProblems) {
  codexScan s = scanOf(home.path());
  // Order matters here. At this point nothing exists below home, so the folder is missing; the
  // next step puts a plain file at the same path, which must be told apart as unreadable.
  EXPECT_EQ(findCodexPermissions(ctx::Background(), s).Reason, kReasonNoSessions);
  WriteFile(home.Join(".codex/sessions"), "not a folder");
  EXPECT_EQ(findCodexPermissions(ctx::Background(), s).Reason, kReasonUnreadable);

  // Each entry spoils one input, and the last sets a deadline one second before At.
  const std::vector<std::function<void(codexScan&)>> broken = {
      [](codexScan& x) { x.Home.clear(); },
      [](codexScan& x) { x.Cwd.clear(); },
      [](codexScan& x) { x.Pointer.clear(); },
      [](codexScan& x) { x.At = {}; },
      [](codexScan& x) { x.Deadline = x.At.Add(clock::seconds(-1)); },
  };
  // The sessions path is still a plain file, which alone would give kReasonUnreadable. Getting
  // kReasonMissing shows that the inputs are checked before the folder is touched.
  for (const auto& breakIt : broken) {
    codexScan b = scanOf(home.path());
    breakIt(b);
    EXPECT_EQ(findCodexPermissions(ctx::Background(), b).Reason, kReasonMissing);
  }
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  // The canceled context likewise takes precedence over the unreadable folder.
  EXPECT_EQ(findCodexPermissions(c, s).Reason, kReasonCanceled);
}

TEST_F(CodexScan, ABigFileReachesTheBudget) {
  // With no files given, this just leaves an empty sessions folder.
  write({});
  const std::string path = sessions() + "/rollout-big.jsonl";
  // The pointer's turn near the start, then 40 MiB of later lines: the scan gives up before it.
  {
    std::ofstream out(path, std::ios::binary);
    out << meta() << turn(2, "t1", kPointer);
    // Valid lines, padded with blanks so the decoder skips their bulk quickly.
    std::string filler = line(3, "event_msg", R"({"type":"token_count"})");
    // The blanks go in before the final line feed and bring the line to exactly 1 MiB with it, so
    // 40 copies make 40 MiB. They follow the closing brace, where JSON allows them.
    filler.insert(filler.size() - 1, std::string(1024 * 1024 - filler.size(), ' '));
    // The filler is stamped 3 s after kAt, inside the window, so the walk cannot end early because
    // of a line's age.
    for (int i = 0; i < 40; ++i) out << filler;
  }
  EXPECT_EQ(findCodexPermissions(ctx::Background(), scanOf(home.path())).Reason, kReasonCap);

  // A sparse tail is one line without end: it is given up at the line cap, long before the budget.
  write({{"rollout-a.jsonl", meta() + turn(2, "t1", kPointer)}});
  // Growing a file with truncate fills it with zero bytes. They hold no line feed, so the walk
  // coming from the end sees one ever longer line.
  EXPECT_EQ(::truncate((sessions() + "/rollout-a.jsonl").c_str(), 40 * 1024 * 1024), 0);
  EXPECT_EQ(findCodexPermissions(ctx::Background(), scanOf(home.path())).Reason, kReasonUnparseable);
}

// --- the monitor ---

class CodexMonitor : public ::testing::Test {
 protected:
  // The defaults describe an agent the monitor does watch: Codex with full permissions and a
  // group. Tests change settings or group before they call start().
  CodexMonitor() {
    settings.Provider = "codex";
    settings.Permissions = "full";
    settings.Cwd = kCwd;
    settings.Session = "brannox-alice-abc123";
    settings.ReceiptTimeout = 30;
    auto [g, c] = run::Group::New(ctx::Background());
    group = g;
  }
  // The monitor goes first, while the group, the mutex and the lists its callbacks write to still
  // exist. Then the group is stopped and waited for, and the wait must give no error.
  ~CodexMonitor() override {
    monitor.reset();
    group->Stop();
    EXPECT_FALSE(group->Wait());
  }

  // Builds the monitor from the fixture's current settings and group, so later changes to them
  // need another start(). The callbacks can run on the monitor's task while the test reads, so
  // each takes mu before it adds to its list.
  void start() {
    monitor = std::make_unique<codexPermissionMonitor>(codexMonitorOptions{
        .Settings = settings,
        .Username = "alice",
        .Home = home.path(),
        .Group = group,
        .Clock = &clk,
        .Log =
            [this](const std::string& text) {
              syncx::Lock l(mu);
              logs.push_back(text);
            },
        .Emit =
            [this](const jsonx::Object& ev) {
              syncx::Lock l(mu);
              // Events are kept as encoded text, so comparing them also checks the order of the
              // keys.
              events.push_back(jsonx::Encode(ev, "").value());
            },
        .NotifyOwnerTrouble =
            [this](const ctx::Ctx&, const std::string& text, const std::string& label) {
              syncx::Lock l(mu);
              notices.push_back(label + ": " + text);
            },
    });
  }

  void rollout(const std::string& bytes) {
    stdfs::create_directories(home.Join(".codex/sessions/2026/01/01"));
    WriteFile(home.Join(".codex/sessions/2026/01/01/rollout-a.jsonl"), bytes);
  }

  // Takes mu itself, as logLines() does, so a test that already holds the lock reads the lists
  // directly.
  std::size_t noticeCount() {
    syncx::Lock l(mu);
    return notices.size();
  }
  // Returns a copy made under the lock, which the caller can compare while the monitor goes on
  // logging.
  std::vector<std::string> logLines() {
    syncx::Lock l(mu);
    return logs;
  }

  Settings settings;
  testkit::TempDir home{"codexmon_test"};
  testkit::FakeClock clk;
  std::shared_ptr<run::Group> group;
  syncx::Mutex mu;
  std::vector<std::string> logs GUARDED_BY(mu);
  std::vector<std::string> events GUARDED_BY(mu);
  std::vector<std::string> notices GUARDED_BY(mu);
  std::unique_ptr<codexPermissionMonitor> monitor;
};

TEST_F(CodexMonitor, OnlyACodexAgentWithFullPermissionsIsWatched) {
  struct Case {
    const char* name;
    std::string provider, permissions;
    bool group, watched;
  };
  const Case cases[] = {
      {"claude with full permissions", "claude", "full", true, false},
      {"codex with normal permissions", "codex", "normal", true, false},
      {"codex without a task group", "codex", "full", false, false},
      {"codex with full permissions", "codex", "full", true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    settings.Provider = tc.provider;
    settings.Permissions = tc.permissions;
    // The destructor stops and waits for the group, so it has to be put back after the case that
    // runs without one.
    auto keep = group;
    if (!tc.group) group = nullptr;
    start();
    monitor->queuePermissionCheck(kPointer, kAt);
    EXPECT_EQ(monitor->watching(), tc.watched);
    // The monitor of this case must be gone before the next start() builds another.
    monitor.reset();
    group = keep;
  }
}

// The turns run full, drift, drift, full, drift. t1 is reported, t2 is silent because nothing
// changed since t1, t3 confirms full access again, and that makes the drift of t4 a new one. So
// five checks give four log lines, two events and two notices.
TEST_F(CodexMonitor, ReportsEachDriftOnce) {
  const char* const kinds[] = {"full", "drift", "drift", "full", "drift"};
  std::string bytes = meta();
  for (int i = 0; i < 5; ++i) {
    bool full = std::string(kinds[i]) == "full";
    // Turn i is stamped i + 1 seconds and carries a pointer text of its own, so each check can
    // match one turn and no other.
    bytes += turn(i + 1, fmt::format("t{}", i), fmt::format("pointer {}", i), full ? kFull : kWorkspace,
                  full ? "never" : "on-request");
  }
  rollout(bytes);
  start();
  for (int i = 0; i < 5; ++i) monitor->queuePermissionCheck(fmt::format("pointer {}", i), kAt);
  // The second notice belongs to t4, the last check. The test then reads logs and events without
  // waiting again, so it relies on both being written before the notice of the same drift.
  ASSERT_TRUE(testkit::PollUntil([&] { return noticeCount() == 2; }));

  const std::string text =
      "alice lost the full access it was started with: Codex now runs it in workspace-write, network off, "
      "approval "
      "on-request. Its Brannox tools may be refused. In its terminal: /permissions → Full Access (no restart "
      "needed), or restart it.";
  syncx::Lock l(mu);
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "debug: codex full access confirmed for alice (turn t0)", "attention: " + text,
                      "debug: codex full access confirmed for alice (turn t3)", "attention: " + text}));
  // The % stands for the digit of the turn id; evFor puts in 1 or 4.
  const std::string ev =
      R"({"event":"permissions_drift","agent":"alice","session":"brannox-alice-abc123","turn_id":"t%",)"
      R"("sandbox":"workspace-write","network_access":false,"approval_policy":"on-request"})";
  auto evFor = [&](char t) {
    std::string s = ev;
    s[s.find('%')] = t;
    return s;
  };
  EXPECT_EQ(events, (std::vector<std::string>{evFor('1'), evFor('4')}));
  EXPECT_EQ(notices, (std::vector<std::string>{"permissions-drift: " + text, "permissions-drift: " + text}));
}

TEST_F(CodexMonitor, FindsATurnWrittenAfterTheFirstScans) {
  stdfs::create_directories(home.Join(".codex/sessions"));
  start();
  monitor->queuePermissionCheck(kPointer, kAt);
  // Codex writes the turn 5 s after the pointer; until then each scan finds nothing and waits 1 s.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clk.BlockUntil(1));
    clk.Advance(clock::seconds(1));
  }
  // Waits until the monitor sleeps again before the file is written, so the turn cannot appear in
  // the middle of a scan. The clock stands at 5 s here, and the next step wakes the monitor at 6
  // s.
  ASSERT_TRUE(clk.BlockUntil(1));
  rollout(meta() + turn(5, "t1", kPointer));
  clk.Advance(clock::seconds(1));
  ASSERT_TRUE(testkit::PollUntil([&] { return !logLines().empty(); }));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"debug: codex full access confirmed for alice (turn t1)"}));
}

TEST_F(CodexMonitor, GivesUpWhenTheWindowCloses) {
  // With a window of 3 s, three steps of 1 s reach its end. The scans that find nothing on the way
  // must stay silent; one line comes when the window closes.
  settings.ReceiptTimeout = 3;
  stdfs::create_directories(home.Join(".codex/sessions"));
  start();
  monitor->queuePermissionCheck(kPointer, kAt);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clk.BlockUntil(1));
    clk.Advance(clock::seconds(1));
  }
  ASSERT_TRUE(testkit::PollUntil([&] { return !logLines().empty(); }));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"codex: cannot check delivered turn permissions: " +
                                                  std::string(kReasonNoTurn)}));
}

TEST_F(CodexMonitor, LogsEachReasonOnce) {
  // rollout-a is broken and read by the checks of pointers typed before it last changed;
  // rollout-b holds the third pointer's turn.
  stdfs::create_directories(home.Join(".codex/sessions"));
  WriteFile(home.Join(".codex/sessions/rollout-a.jsonl"), meta() + "{oops\n");
  // The broken file last changed 1 s after kAt. The first two checks start at kAt and have to read
  // it; the third starts at 2 s, so the file is too old for it and cannot spoil its scan.
  setMtime(home.Join(".codex/sessions/rollout-a.jsonl"), kAt.Add(clock::seconds(1)));
  WriteFile(home.Join(".codex/sessions/rollout-b.jsonl"), meta() + turn(3, "t9", "the third pointer"));
  start();
  monitor->queuePermissionCheck(kPointer, kAt);
  monitor->queuePermissionCheck(kPointer, kAt);
  monitor->queuePermissionCheck("the third pointer", kAt.Add(clock::seconds(2)));
  // The checks run in order: when the third is done, so are the two before it.
  ASSERT_TRUE(testkit::PollUntil([&] { return logLines().size() == 2; }));
  // Two checks failed for the same reason, yet one line stands for both; the third check still
  // logs its own result.
  EXPECT_EQ(logLines(), (std::vector<std::string>{"codex: cannot check delivered turn permissions: " +
                                                      std::string(kReasonUnparseable),
                                                  "debug: codex full access confirmed for alice (turn t9)"}));
}

TEST_F(CodexMonitor, DropsChecksBeyondTheQueueLimit) {
  stdfs::create_directories(home.Join(".codex/sessions"));
  start();
  monitor->queuePermissionCheck(kPointer, kAt);
  ASSERT_TRUE(clk.BlockUntil(1));  // the task holds the first check
  // The check that the task holds no longer counts against the queue, so kPermissionQueueCap more
  // fit in without a log line.
  for (std::size_t i = 0; i < kPermissionQueueCap; ++i) monitor->queuePermissionCheck(kPointer, kAt);
  EXPECT_TRUE(logLines().empty());
  // Both of these are dropped, and the reason is logged for the first alone.
  monitor->queuePermissionCheck(kPointer, kAt);
  monitor->queuePermissionCheck(kPointer, kAt);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"codex: cannot check delivered turn permissions: " +
                                                  std::string(kReasonQueueFull)}));
}

TEST_F(CodexMonitor, StopEndsTheTask) {
  stdfs::create_directories(home.Join(".codex/sessions"));
  start();
  monitor->queuePermissionCheck(kPointer, kAt);
  ASSERT_TRUE(clk.BlockUntil(1));
  // The task is asleep on the fake clock, which nobody moves any more, so canceling is all that
  // can end its wait.
  monitor->stopPermissionChecks();
  EXPECT_FALSE(group->Wait());  // the task ended without the group being stopped
  monitor->queuePermissionCheck(kPointer, kAt);
  EXPECT_TRUE(logLines().empty());  // a canceled check is not a reason to log
}

}  // namespace
}  // namespace brannox::courier
