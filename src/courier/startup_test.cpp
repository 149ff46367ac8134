/*
 * Runs a courier against a fake clock, terminal and platform to check what follows a tool's start:
 * the delayed look at its screen, the single message to the owner, and the approval Cursor must
 * give before a launch. The fixture's fields are inputs that make() puts into a new courier, so a
 * test sets them first. A peek test then calls reuse() to arm the timer and advance() to fire it
 * and wait for its task. Results are read from the sink's events and logs, from the backend's
 * recorded calls and from the messages the fake platform received.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "courier/courier.h"
#include "courier/internal.h"
#include "netx/client.h"
#include "run/run.h"
#include "testing/courierkit.h"
#include "testing/fakeclock.h"
#include "testing/fakeplatform.h"
#include "testing/fakeprogram.h"
#include "testing/faketerm.h"
#include "testing/json.h"
#include "testing/tempdir.h"
#include "version/version.h"
#include "wiring/wiring.h"

namespace brannox::courier {

// Reads the courier's internal counters for the tests. It stands outside the unnamed namespace
// below, since a friend declaration in a header can name a type of brannox::courier but not one
// private to this source file.
struct startupAccess {
  // Peeks whose task was started and has not ended.
  static int running(Courier& c) {
    // The two counters have different locks: this one is guarded by the mutex inside peekLife_,
    // the waiting count by peek_mu_. Taking the wrong one would make the read a data race with the
    // peek's thread.
    syncx::Lock l(c.peekLife_->mu);
    return c.peekLife_->running;
  }
  // Peeks waiting for the courier's mutex.
  static int waiting(Courier& c) {
    syncx::Lock l(c.peek_mu_);
    return c.peeksWaiting_;
  }
};

namespace {

using namespace std::chrono_literals;
using testkit::ObjectOf;
using testkit::ToolReply;

const std::string& kSession = testkit::kAliceSession;
const std::string& kPrefix = testkit::kCourierPrefix;
const std::string kDialog = "Do you trust the files in this folder?";
// Contains double quotes, so it has to be JSON-encoded before it can stand inside an expected
// event; launchFailed does that.
const std::string kNotFound = "the \"claude\" command is not installed on this machine (or not on PATH)";

// The reason is pasted in as it is, so pass only text that needs no JSON escaping.
std::string attention(const std::string& reason) {
  return R"({"event":"attention","session":"brannox-alice-abc123","reason":")" + reason + "\"}";
}
std::string attentionLine(const std::string& hint) {
  return "attention: alice's tool has not reached its composer — likely " + hint +
         ". Open its session and answer it once (menu option 3, or: brannox attach alice).";
}
// The three arguments are treated differently: command is pasted raw between quotes, reason is
// encoded as a JSON string with its own quotes, and screen must already be JSON text of an array,
// such as [] or ["words"].
std::string launchFailed(const std::string& command, const std::string& reason, const std::string& screen) {
  return R"({"event":"launch-failed","session":"brannox-alice-abc123","command":")" + command +
         R"(","reason":)" + testkit::Compact(jsonx::Value(reason)) + R"(,"screen":)" + screen + "}";
}

class StartupTest : public ::testing::Test {
 protected:
  // The temporary folder's path is made canonical because tests compare whole messages that
  // contain root; a symbolic link in the path could otherwise make two spellings of the same
  // folder differ.
  StartupTest() {
    root = std::filesystem::canonical(dir.path()).string() + "/proj";
    std::filesystem::create_directories(root + "/.brannox/agents");
    config_path = root + "/.brannox/agents/alice.json";
    agent = platform.AddAgent("alice");
    auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
    // A constructor cannot use the ASSERT macros, which return from the function they stand in, so
    // this is an EXPECT.
    EXPECT_TRUE(net.ok());
    mcp = mcpclient::New(*net, session::Session("s-1", "courier"));
    // The owner's direct chat has id 77.
    platform.OnTool("create_or_find_direct_chat", [](const testkit::ToolCall&) {
      return ToolReply::Ok(ObjectOf(R"({"conversation":{"id":77}})"));
    });
  }
  // The wait runs before any member is destroyed, so a task still in the group can use the
  // terminal, the sink and the platform until it ends.
  ~StartupTest() override { group->Wait(); }

  // Builds a courier from the fixture's current fields; later changes to settings or approver are
  // meant for the next call. With with_group false the options keep their default Group, and then
  // no peek is armed. The courier gets plain pointers to mcp and clock, which the fixture owns, so
  // it must not outlive the test.
  std::unique_ptr<Courier> make(bool with_group = true) {
    Options o;
    o.ConfigPath = config_path;
    o.Config.Path = config_path;
    o.Config.File =
        ObjectOf(R"({"token":")" + agent.Token + R"(","mcp_url":")" + platform.MCPURL() + R"("})");
    o.Settings = settings;
    o.Identity = {.Username = "alice", .Owner = "owner", .CanMessageOwner = true};
    o.Backend = term;
    o.MCP = mcp.get();
    o.Locator.GOOS = "linux";
    o.Executable = "/opt/brannox/bin/brannox";
    o.CursorApprove = approver;
    o.Clock = &clock;
    if (with_group) o.Group = group;
    sink.Attach(o);
    return New(std::move(o));
  }

  // EnsureTerminal on a live session: it reuses it at once and schedules the peek.
  void reuse(Courier& c) {
    // An existing session with a default pane state takes the reuse path. This also overwrites a
    // state set earlier, so a test that wants a dead pane has to set it after this call.
    term->SetExists(kSession, true);
    term->SetState(kSession, term::PaneState{});
    ASSERT_TRUE(c.EnsureTerminal(ctx::Background()).ok());
  }

  // Moves the clock on by d (a due peek timer starts its task on this thread) and waits for
  // every peek task of c to end.
  void advance(Courier& c, clock::Duration d) {
    // Because the timer starts its task within this call, the running count is already raised when
    // the loop below first reads it, and the loop cannot mistake a task not yet started for one
    // that has ended.
    clock.Advance(d);
    // The limit is in real time, as the fake clock stands still while the loop waits. A stuck peek
    // thus fails the check below after 10 seconds instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (startupAccess::running(c) > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(startupAccess::running(c), 0);
  }

  // The bodies of the messages sent since the last call of newCase, which also empties the sinks.
  std::vector<std::string> notices() const {
    // The platform's record of calls is not emptied between cases, so the calls before sent_mark
    // are skipped. With 2 calls at the last newCase and 3 now, the result holds one body.
    std::vector<std::string> out;
    const auto calls = platform.Calls("send_message");
    for (std::size_t i = sent_mark; i < calls.size(); ++i)
      out.push_back(calls[i].arguments.String("markdown_body"));
    return out;
  }
  // Call this before a case acts: it moves both marks to the present end of the platform's record
  // and empties the sink, so that later counts belong to the new case alone.
  void newCase() {
    sent_mark = platform.Calls("send_message").size();
    chats_mark = platform.Calls("create_or_find_direct_chat").size();
    sink.ClearLogs();
    sink.ClearEvents();
  }
  std::size_t chats() const { return platform.Calls("create_or_find_direct_chat").size() - chats_mark; }

  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    // Cuts the courier's prefix by length, without comparing it; a line shorter than the prefix
    // would make substr throw.
    for (const std::string& line : sink.Logs()) out.push_back(line.substr(kPrefix.size()));
    return out;
  }

  // A Git repository at root whose .cursor/mcp.json holds the brannox server.
  void cursorProject() {
    // The .git folder makes root a workspace of its own. Without it the check of the working
    // folder against the project would have no Git root to find here.
    std::filesystem::create_directories(root + "/.git");
    testkit::WriteFile(wiring::CursorServerPath(root), R"({"mcpServers":{"brannox":{"command":"brannox"}}})");
  }

  // Declared first and so destroyed last: the folder outlasts the members that were given paths
  // inside it.
  testkit::TempDir dir;
  std::string root;
  std::string config_path;
  testkit::FakePlatform platform;
  testkit::FakeAgent agent;
  std::shared_ptr<mcpclient::Client> mcp;
  Settings settings = testkit::AliceSettings(kSession);
  CursorApprover approver;
  // Shared by the couriers of one test, so its count of pending timers tells about one courier
  // only when earlier ones have been destroyed or stopped.
  testkit::FakeClock clock;
  std::shared_ptr<run::Group> group = run::Group::New(ctx::Background()).first;
  // Table tests put a new FakeTerm here before make(), which gives a case a backend without
  // scripted screens, states or recorded calls from the case before.
  std::shared_ptr<testkit::FakeTerm> term = std::make_shared<testkit::FakeTerm>();
  testkit::CourierSink sink;
  std::size_t sent_mark = 0, chats_mark = 0;
};

// Three conditions must hold together for a timer: a provider of the armed kind, a task group, and
// a courier that has not been stopped. The last two rows take claude, which is armed otherwise,
// and remove one condition each.
TEST_F(StartupTest, PeekIsScheduledOnlyForToolsWithReadyMarkers) {
  struct Case {
    const char* provider;
    bool group = true;
    bool stopped = false;
    bool want_armed;
  };
  const Case cases[] = {
      {.provider = "claude", .want_armed = true},
      {.provider = "codex", .want_armed = true},
      {.provider = "cursor", .want_armed = true},
      {.provider = "opencode", .want_armed = false},
      {.provider = "aider", .want_armed = false},
      {.provider = "claude", .group = false, .want_armed = false},
      {.provider = "claude", .stopped = true, .want_armed = false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.provider) + (tc.group ? "" : ", no group") + (tc.stopped ? ", stopped" : ""));
    settings.Provider = tc.provider;
    auto courier = make(tc.group);
    if (tc.stopped) courier->Stop();
    reuse(*courier);
    EXPECT_EQ(clock.Pending(), tc.want_armed ? 1 : 0);
    // Destroyed by hand inside the loop, so that the cancelled timer can be checked and the next
    // case starts its count from zero.
    courier.reset();
    EXPECT_EQ(clock.Pending(), 0) << "the courier's end cancels its pending peek";
  }
}

// The screen shows neither a composer nor a known dialog, which gives the general reason. At 11 s
// nothing has been said, at 12 s there is one event, and 60 s later still one, with no timer left:
// the peek does not repeat.
TEST_F(StartupTest, PeekLooksOnce12SecondsAfterTheStart) {
  term->SetScreens(kSession, {"Loading..."});
  auto courier = make();
  reuse(*courier);
  advance(*courier, 11s);
  EXPECT_TRUE(sink.Events().empty());
  advance(*courier, 1s);
  EXPECT_EQ(sink.Events(), std::vector<std::string>{attention("a startup question")});
  EXPECT_EQ(clock.Pending(), 0);
  advance(*courier, 60s);
  EXPECT_EQ(sink.Events().size(), 1u);
}

// The peek falls due while a long-poll holds the courier: it looks before the next poll, although
// a held poll is followed by the next one at once.
TEST_F(StartupTest, APeekDueDuringAPollGoesBeforeTheNextPoll) {
  term->SetScreens(kSession, {kDialog});
  auto courier = make();
  reuse(*courier);
  // Atomic because the poll handler changes these while the test's own thread reads them.
  std::atomic<int> polls{0};
  std::atomic<bool> peeked_before_second{false};
  platform.OnTool("await_messages", [&](const testkit::ToolCall&) {
    const int n = ++polls;
    if (n == 1) {
      // Held for 20 s: the peek's timer fires and its task waits for the courier.
      clock.Advance(20s);
      // The reply is held back until the peek is really queued for the courier's mutex. If the
      // handler returned sooner, the second poll could start before the peek was waiting, and the
      // test would not exercise the order it is about.
      EXPECT_TRUE(testkit::PollUntil([&] { return startupAccess::waiting(*courier) == 1; }));
    } else if (n == 2) {
      // Read at the start of the second poll: an event already in the sink shows that the peek got
      // the courier between the two polls.
      peeked_before_second = !sink.Events().empty();
    }
    return ToolReply::Ok(ObjectOf(R"({"messages":[]})"));
  });
  auto [run, cancel] = ctx::WithCancel(ctx::Background());
  // The context is captured by an init-capture of its own, giving the thread a copy that does not
  // depend on the structured binding.
  std::thread loop([&, run = run] { (void)courier->PollLoop(run); });
  EXPECT_TRUE(testkit::PollUntil([&] { return polls >= 2; }));
  // The loop ends through its context. The join has to come before the courier and the captured
  // locals go out of scope, since the thread refers to them.
  cancel();
  loop.join();
  EXPECT_TRUE(peeked_before_second);
  const auto events = sink.Events();
  ASSERT_FALSE(events.empty());
  // Only the first event is compared, because a dialog also leads to an owner notice, whose event
  // follows the peek's.
  EXPECT_EQ(events.front(), attention("a folder-trust question"));
}

TEST_F(StartupTest, StopBeforeThePeekMeansNoPeek) {
  term->SetScreens(kSession, {kDialog});
  auto courier = make();
  reuse(*courier);
  courier->Stop();
  EXPECT_EQ(clock.Pending(), 0);
  // Counts backend calls before the peek's time, so that the comparison after 12 s proves the
  // terminal was not even looked at, which an empty event list alone would not show.
  const std::size_t calls = term->Calls().size();
  advance(*courier, 12s);
  EXPECT_EQ(term->Calls().size(), calls);
  // A start after Stop arms nothing.
  reuse(*courier);
  EXPECT_EQ(clock.Pending(), 0);
  EXPECT_TRUE(sink.Events().empty());
}

// The delay counts from the latest start. The first is at 0 s and due at 12 s; the second at 6 s
// replaces it and is due at 18 s. So nothing is reported at 12 s and one event appears at 18 s.
TEST_F(StartupTest, AnotherStartReplacesThePendingPeek) {
  term->SetScreens(kSession, {"Loading..."});
  auto courier = make();
  reuse(*courier);
  advance(*courier, 6s);
  reuse(*courier);
  EXPECT_EQ(clock.Pending(), 1);
  advance(*courier, 6s);  // the first peek's time: it was cancelled
  EXPECT_TRUE(sink.Events().empty());
  advance(*courier, 6s);
  EXPECT_EQ(sink.Events(), std::vector<std::string>{attention("a startup question")});
}

// Shows which of three channels a screen reaches: log line, event and message to the owner. A
// merely unfinished screen stops at log and event, while a dialog or a dead tool also goes to the
// owner. A dialog wins over a composer marker left higher on the screen.
TEST_F(StartupTest, PeekByScreen) {
  struct Case {
    const char* name;
    std::string screen = {};
    bool dead = false;
    std::string history = {};  // what a capture with history shows of a dead pane
    std::string fail = {};     // the backend call that fails during the peek
    std::vector<std::string> want_logs = {};
    std::vector<std::string> want_events = {};
    std::vector<std::string> want_notices = {};
  };
  // Written out by hand, so this case also checks how the screen text is classified; the silent
  // death below takes its expected wording from ClassifyDeath itself.
  const DeathReport not_found{.NotFound = true, .Reason = kNotFound, .Tail = {"sh: 1: claude: not found"}};
  const DeathReport silent = ClassifyDeath("", true, "claude");
  const Case cases[] = {
      {.name = "the composer is ready", .screen = "╭─╮\n> \n? for shortcuts"},
      {.name = "an empty screen", .screen = ""},
      {.name = "still loading: a startup question, nobody told",
       .screen = "Loading...",
       .want_logs = {attentionLine("a startup question")},
       .want_events = {attention("a startup question")}},
      {.name = "a dialog: the owner is told",
       .screen = kDialog,
       .want_logs = {attentionLine("a folder-trust question")},
       .want_events = {attention("a folder-trust question")},
       .want_notices = {startupDialogBody("alice", "a folder-trust question")}},
      {.name = "a dialog below an old composer line",
       .screen = "? for shortcuts\n" + kDialog,
       .want_logs = {attentionLine("a folder-trust question")},
       .want_events = {attention("a folder-trust question")},
       .want_notices = {startupDialogBody("alice", "a folder-trust question")}},
      {.name = "the tool died: its screen is told",
       .dead = true,
       .history = "sh: 1: claude: not found",
       .want_logs = {"attention: alice's terminal exited right after start — " + kNotFound +
                     " (screen: sh: 1: claude: not found)"},
       .want_events = {launchFailed("claude", kNotFound, R"(["sh: 1: claude: not found"])")},
       .want_notices = {startupDeadBody("alice", not_found)}},
      {.name = "the tool died without a word",
       .dead = true,
       .want_logs = {"attention: alice's terminal exited right after start — " + silent.Reason},
       .want_events = {launchFailed("claude", silent.Reason, "[]")},
       .want_notices = {startupDeadBody("alice", silent)}},
      {.name = "an unreadable state gives up", .screen = kDialog, .fail = "State"},
      {.name = "an unreadable screen gives up", .screen = kDialog, .fail = "Capture"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    term = std::make_shared<testkit::FakeTerm>();
    newCase();
    term->SetScreens(kSession, {tc.screen});
    if (!tc.history.empty()) term->SetHistoryScreens(kSession, {tc.history});
    auto courier = make();
    reuse(*courier);
    // Drops what the start itself logged, leaving the peek's lines for the comparison.
    sink.ClearLogs();
    term::PaneState pane;
    // Set after reuse(), so the tool is alive at the start and dies before the peek looks.
    pane.Dead = tc.dead;
    term->SetState(kSession, pane);
    // The failure is armed after the start has finished, so that it meets the peek's call and not
    // one made by EnsureTerminal. Giving up means no log, no event and no message, although the
    // screen shows a dialog.
    if (!tc.fail.empty())
      term->FailNext(tc.fail, fault::Make({.Kind = fault::KindBusy, .Message = "scripted"}));
    advance(*courier, 12s);
    EXPECT_EQ(logLines(), tc.want_logs);
    std::vector<std::string> events = sink.Events();
    if (!tc.want_notices.empty()) {
      // The notice's own event follows the peek's.
      ASSERT_EQ(events.size(), tc.want_events.size() + 1);
      EXPECT_EQ(
          events.back(),
          R"({"event":"owner-notified","owner":"owner","conversation_id":77,"session":"brannox-alice-abc123"})");
      events.pop_back();
    }
    EXPECT_EQ(events, tc.want_events);
    EXPECT_EQ(notices(), tc.want_notices);
  }
}

// A refused start and a later dialog share one allowance of owner messages per courier. Events are
// not limited in this way: a repeated refusal is emitted again, and so is the dialog.
TEST_F(StartupTest, OneOwnerNoticeForARefusedStartThenADialog) {
  struct Case {
    const char* name;
    DeathReport report;
    std::string want_notice;
  };
  const DeathReport unapproved{
      .Unapproved = true, .Reason = "Cursor finds no brannox server", .Tail = {"words"}};
  const DeathReport unrecorded{.Unrecorded = true, .Reason = "the session could not be recorded", .Tail = {}};
  const Case cases[] = {
      {"Cursor has not approved the server", unapproved, unapprovedServerBody("alice", unapproved)},
      {"the session could not be recorded", unrecorded, unrecordedSessionBody("alice", unrecorded)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    newCase();
    term->SetScreens(kSession, {kDialog});
    // A new courier for each row brings a fresh allowance, which is why the second row gets its
    // message although the first already had one.
    auto courier = make();
    const LaunchError err(tc.report, "agent");
    courier->NotifyOwnerRefusedStart(ctx::Background(), err);
    // The report's tail becomes the event's screen array: ["words"] for the first row and [] for
    // the second.
    const std::string failed =
        launchFailed("agent", tc.report.Reason, testkit::Compact(jsonx::StringList(tc.report.Tail)));
    const std::string notified =
        R"({"event":"owner-notified","owner":"owner","conversation_id":77,"session":"brannox-alice-abc123"})";
    EXPECT_EQ(sink.Events(), (std::vector<std::string>{failed, notified}));
    EXPECT_EQ(notices(), std::vector<std::string>{tc.want_notice});

    // A second refusal and a dialog at the peek are told in events only.
    courier->NotifyOwnerRefusedStart(ctx::Background(), err);
    reuse(*courier);
    advance(*courier, 12s);
    // Four events, with a single owner-notified among them: the second refusal adds just its
    // launch-failed event, and the peek adds just its attention event.
    EXPECT_EQ(sink.Events(),
              (std::vector<std::string>{failed, notified, failed, attention("a folder-trust question")}));
    EXPECT_EQ(notices().size(), 1u);
    // The silent repeats do not look up the owner's chat again either.
    EXPECT_EQ(chats(), 1u);
  }
}

// Calls CursorStartCheck directly, without a courier. It yields a note for the log and an optional
// report; no report means the start may go on, even when no approver was given.
TEST_F(StartupTest, CursorStartCheckTable) {
  cursorProject();
  // nested has its own .git and so counts as another workspace, while sub has none and belongs to
  // root. The project called other is a repository without a server entry.
  std::filesystem::create_directories(root + "/nested/.git");
  std::filesystem::create_directories(root + "/sub");
  const std::string other = std::filesystem::canonical(dir.path()).string() + "/other";
  std::filesystem::create_directories(other + "/.git");
  const std::string not_approved =
      "Cursor did not confirm the brannox server's approval for " + root +
      " (brannox: needs approval) — run there: agent mcp enable brannox, then brannox doctor";
  struct Case {
    const char* name;
    std::string root;
    std::string cwd;
    std::string command = "agent --force";
    bool approver = true;
    wiring::CursorApproval approval = {};
    std::string error = {};         // the approver fails with this text
    std::string want_program = {};  // the word the approver was given; empty: not called
    std::string want_note = {};
    std::optional<DeathReport> want = std::nullopt;
  };
  // Shortens the rows: every report expected here is of the Unapproved kind, and they differ in
  // reason and tail.
  auto report = [](std::string reason, std::vector<std::string> tail = {}) {
    return DeathReport{.Unapproved = true, .Reason = std::move(reason), .Tail = std::move(tail)};
  };
  const wiring::CursorApproval approved{.Approved = true,
                                        .Words = "Enabled and approved MCP server: brannox"};
  const wiring::CursorApproval needs{.Words = "brannox: needs approval"};
  // Rows with a report but no want_program fail before Cursor is asked, even though their approver
  // would have said yes. In the rest, the approver's words become the report's tail, and an error
  // text goes into the reason. The program is the first word of the command line, leading blanks
  // skipped, or agent when the line is empty.
  const Case cases[] = {
      {.name = "approved",
       .root = root,
       .cwd = root,
       .approval = approved,
       .want_program = "agent",
       .want_note =
           "cursor: brannox server approved for " + root + " (Enabled and approved MCP server: brannox)"},
      {.name = "a relative working folder below the project, approved",
       .root = root,
       .cwd = "sub/../sub",
       .approval = approved,
       .want_program = "agent",
       .want_note =
           "cursor: brannox server approved for " + root + " (Enabled and approved MCP server: brannox)"},
      {.name = "the program word comes from the command line",
       .root = root,
       .cwd = root,
       .command = "  cursor-agent --model x",
       .approval = needs,
       .want_program = "cursor-agent",
       .want = report(
           "Cursor did not confirm the brannox server's approval for " + root +
               " (brannox: needs approval) — run there: cursor-agent mcp enable brannox, then brannox doctor",
           {"brannox: needs approval"})},
      {.name = "an empty command line asks agent",
       .root = root,
       .cwd = root,
       .command = "",
       .approval = needs,
       .want_program = "agent",
       .want = report(not_approved, {"brannox: needs approval"})},
      {.name = "no approver: only a note",
       .root = root,
       .cwd = root,
       .approver = false,
       .want_note = "cursor: no approval step in this start — Cursor may hold the brannox server at \"needs "
                    "approval\""},
      {.name = "the approver fails",
       .root = root,
       .cwd = root,
       .approval = {.Words = "boom"},
       .error = "agent is not on PATH",
       .want_program = "agent",
       .want = report("Cursor could not approve the brannox server for " + root + " — agent is not on PATH",
                      {"boom"})},
      {.name = "the approver fails without a word",
       .root = root,
       .cwd = root,
       .error = "agent is not on PATH",
       .want_program = "agent",
       .want = report("Cursor could not approve the brannox server for " + root + " — agent is not on PATH")},
      {.name = "Cursor finds no server",
       .root = root,
       .cwd = root,
       .approval = {.Missing = true, .Words = "MCP server 'brannox' not found in configuration"},
       .want_program = "agent",
       .want = report("Cursor finds no brannox server in " + root + "/.cursor/mcp.json — re-run brannox add",
                      {"MCP server 'brannox' not found in configuration"})},
      {.name = "a working folder inside another Git workspace",
       .root = root,
       .cwd = "nested",
       .approval = approved,
       .want = report(wiring::CursorWorkspaceMismatch(root, root + "/nested", root + "/nested", true))},
      {.name = "a project with no server entry",
       .root = other,
       .cwd = other,
       .approval = approved,
       .want = report("Cursor has no brannox server to approve: " + other +
                      "/.cursor/mcp.json is missing — re-run brannox add")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string program_seen, root_seen;
    // Stays empty when the row has no approver, which is the state the check must recognise.
    CursorApprover approve;
    if (tc.approver) {
      approve = [&](const ctx::Ctx&, const std::string& program, const std::string& r) {
        program_seen = program;
        root_seen = r;
        return std::pair{tc.approval, tc.error.empty() ? Err() : fault::Plain(tc.error)};
      };
    }
    auto [note, got] = CursorStartCheck(ctx::Background(), approve, tc.root, tc.cwd, tc.command);
    EXPECT_EQ(note, tc.want_note);
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(program_seen, tc.want_program);
    // The approver is given the project root, not the working folder: for sub/../sub it still
    // receives root.
    EXPECT_EQ(root_seen, tc.want_program.empty() ? "" : tc.root);
  }
}

// Takes the same approval through EnsureTerminal: without it the backend gets no Launch call, and
// the error is a LaunchError that carries the report and the program.
TEST_F(StartupTest, CursorLaunchNeedsTheApproval) {
  cursorProject();
  settings.Provider = "cursor";
  settings.Command = "agent";
  settings.ResumeCommand = "agent resume";
  settings.Cwd = root;
  struct Case {
    const char* name;
    wiring::CursorApproval approval;
    std::string error = {};
    bool want_launch;
  };
  const Case cases[] = {
      {"approved", {.Approved = true, .Words = "ok"}, "", true},
      {"needs approval", {.Words = "brannox: needs approval"}, "", false},
      {"not found in Cursor's configuration", {.Missing = true, .Words = ""}, "", false},
      {"the approval fails", {}, "agent mcp enable brannox exited 2", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    term = std::make_shared<testkit::FakeTerm>();
    newCase();
    int asked = 0;
    approver = [&](const ctx::Ctx&, const std::string&, const std::string&) {
      ++asked;
      return std::pair{tc.approval, tc.error.empty() ? Err() : fault::Plain(tc.error)};
    };
    auto courier = make(false);
    // The main thread polls this flag while the other works. The status and the asked counter need
    // no such care, as they are read after the join.
    std::atomic<bool> done{false};
    Status st;
    std::thread t([&] {
      st = courier->EnsureTerminal(ctx::Background());
      done = true;
    });
    // A launch waits on the fake clock, which nobody else moves, so this thread steps it by 8 s
    // whenever something is waiting. The short real timeout lets the loop notice a refusal that
    // ends without waiting.
    while (!done) {
      if (clock.BlockUntil(1, 20ms)) clock.Advance(8s);
    }
    t.join();
    EXPECT_EQ(asked, 1);
    bool launched = false;
    for (const auto& call : term->Calls()) launched |= call.op == "Launch";
    EXPECT_EQ(launched, tc.want_launch);
    if (tc.want_launch) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
      // The approval note has to be the first line logged; the text in brackets is what the
      // approver said.
      EXPECT_EQ(logLines().at(0), "cursor: brannox server approved for " + root + " (ok)");
      continue;
    }
    ASSERT_FALSE(st.ok());
    auto le = fault::As<LaunchError>(st.error());
    ASSERT_NE(le, nullptr) << st.error().Text();
    EXPECT_TRUE(le->Report.Unapproved);
    EXPECT_FALSE(le->Report.NotFound || le->Report.Unrecorded);
    EXPECT_EQ(le->Command, "agent");
    EXPECT_TRUE(sink.Events().empty()) << "a refused start emits nothing by itself";

    // What the pool does with it: one notice, however often it is told.
    courier->NotifyOwnerRefusedStart(ctx::Background(), *le);
    courier->NotifyOwnerRefusedStart(ctx::Background(), *le);
    EXPECT_EQ(notices(), std::vector<std::string>{unapprovedServerBody("alice", le->Report)});
  }
}

TEST_F(StartupTest, DefaultApproverRunsCursorsProgramInTheProject) {
  const std::string bin = dir.Join("bin");
  testkit::WriteFile(bin + "/agent",
                     "#!/bin/sh\n"
                     "echo \"$PWD $*\" > \"$FAKE_LOG\"\n"
                     "echo 'Enabled and approved MCP server: brannox'\n",
                     0755);
  ::chmod((bin + "/agent").c_str(), 0755);
  const std::string log = dir.Join("calls");
  // The given environment is what leads to the script: its folder comes first in PATH, and
  // FAKE_LOG tells it where to write.
  CursorApprover approve = CursorApproverFor({"PATH=" + bin + ":/usr/bin:/bin", "FAKE_LOG=" + log});
  auto [approval, err] = approve(ctx::Background(), "agent", root);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(approval.Approved);
  EXPECT_EQ(approval.Words, "Enabled and approved MCP server: brannox");
  // Proves both the arguments and the working folder. Since root is canonical, the shell's PWD has
  // one possible spelling.
  EXPECT_EQ(testkit::ReadFile(log), root + " mcp enable brannox\n");
}

}  // namespace
}  // namespace brannox::courier
