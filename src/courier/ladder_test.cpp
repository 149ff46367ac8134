/*
 * Drives a real Courier's receipt ladder against a fake platform, terminal and clock, and checks
 * what a step typed, sent, relaunched, logged, emitted and saved. ladderAccess sets the private
 * state under the courier's mutex and calls the private methods; the fixture builds the courier
 * from its settings and identity, so a test changes those before make() and the outstanding
 * message after it. drive runs a call on a second thread and moves the fake clock on while it
 * sleeps. The platform is shared by the cases of a table, so calls are counted from a mark taken
 * before each.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "courier/courier.h"
#include "courier/internal.h"
#include "courier/state.h"
#include "netx/client.h"
#include "syncx/mutex.h"
#include "testing/courierkit.h"
#include "testing/fakeclock.h"
#include "testing/fakeplatform.h"
#include "testing/faketerm.h"
#include "testing/json.h"
#include "testing/tempdir.h"
#include "version/version.h"

namespace brannox::courier {

// Reaches the ladder's state, which only a delivery cycle sets up.
struct ladderAccess {
  using message = Courier::message;
  // Makes m outstanding, with its delivery record.
  static void outstanding(Courier& c, const message& m) {
    // The record and the outstanding message are set together under one lock, because
    // persistLadder looks the record up by the message's key and saves nothing when it finds none.
    syncx::Lock l(c.mu_);
    delivery d;
    d.DeliveredAt = m.deliveredAt;
    d.ConversationID = m.conversationID;
    d.RemindedAt = m.remindedAt;
    d.PagedAt = m.pagedAt;
    c.state_->Deliveries[m.key] = d;
    c.outstanding_ = m;
  }
  // Returns a copy taken under the lock, so a test can compare the marks before and after a step.
  // A message must have been made outstanding first: the optional is dereferenced unchecked.
  static message outstanding(Courier& c) {
    syncx::Lock l(c.mu_);
    return *c.outstanding_;
  }
  static Status step(Courier& c, const ctx::Ctx& cx, const poll::AwaitAnswer& answer) {
    syncx::Lock l(c.mu_);
    // The courier's own message is passed by reference, so the marks that the step sets stay in
    // outstanding_ and can be read back afterwards. The lock is held for the whole step, sleeps
    // included.
    return c.stepLadder(cx, *c.outstanding_, answer);
  }
  static Result<bool> typeReminder(Courier& c, const ctx::Ctx& cx) {
    syncx::Lock l(c.mu_);
    return c.typeReminder(cx, *c.outstanding_);
  }
  static bool page(Courier& c, const ctx::Ctx& cx, std::int64_t age) {
    syncx::Lock l(c.mu_);
    return c.page(cx, *c.outstanding_, age);
  }
  // given: page for this message instead of the outstanding one.
  static void pageLaunchFailure(Courier& c, const LaunchError& err, const message* given) {
    // With given null, the courier falls back to its outstanding message, and does nothing when it
    // has none.
    syncx::Lock l(c.mu_);
    c.pageLaunchFailure(ctx::Background(), err, given);
  }
  static void dropRecord(Courier& c, const std::string& key) {
    syncx::Lock l(c.mu_);
    // Leaves outstanding_ alone, so the message and its saved record can be made to disagree.
    c.state_->Deliveries.erase(key);
  }
  static bool launchFailurePaged(Courier& c) {
    syncx::Lock l(c.mu_);
    return c.launchFailurePaged_;
  }
  static void composerSeen(Courier& c, bool seen) {
    syncx::Lock l(c.mu_);
    c.composerSeen_ = seen;
  }
  static void notify(Courier& c, const ctx::Ctx& cx, const std::string& text, const std::string& label) {
    // Runs without mu_, unlike the helpers above: the method is const and works from the options
    // and its arguments.
    c.notifyOwnerTrouble(cx, text, label);
  }
};

namespace {

using namespace std::chrono_literals;
using testkit::Compact;
using testkit::FakePlatform;
using testkit::ObjectOf;
using testkit::ToolCall;
using testkit::ToolReply;
using message = ladderAccess::message;

const std::string& kSession = testkit::kAliceSession;
const std::string& kPrefix = testkit::kCourierPrefix;

// The expected event as compact JSON. Events are compared as text, so the order of the members
// matters as well as their values, and the session written here must be the one in kSession.
std::string reminded(int after) {
  return R"({"event":"reminded","message_id":12,"after_seconds":)" + std::to_string(after) +
         R"(,"session":"brannox-alice-abc123"})";
}
// owner is spliced in as raw JSON, which is why the default carries its own quotes.
std::string paged(int after, const std::string& owner = "\"owner\"") {
  return R"({"event":"paged","message_id":12,"owner":)" + owner + R"(,"after_seconds":)" +
         std::to_string(after) + R"(,"session":"brannox-alice-abc123"})";
}
std::string relaunched(const std::string& reason) {
  return R"({"event":"relaunched","session":"brannox-alice-abc123","command":"claude --continue","reason":")" +
         reason + "\"}";
}

// thinking is the JSON text of an object from conversation id to the users thinking there, such as
// {"c-1":[{"username":"alice"}]}; empty text leaves the answer with nobody thinking.
poll::AwaitAnswer answer(std::string_view thinking = "") {
  poll::AwaitAnswer a;
  if (!thinking.empty()) a.Thinking = jsonx::Value(ObjectOf(thinking));
  return a;
}

// Holds the fakes and the inputs of a courier. The courier gets bare pointers to the clock and the
// client and shares the terminal, so it must not outlive the fixture, and a replaced terminal
// reaches just the couriers made after it.
class LadderTest : public ::testing::Test {
 protected:
  LadderTest() {
    std::filesystem::create_directories(dir.Join("proj/.brannox/agents"));
    config_path = dir.Join("proj/.brannox/agents/alice.json");
    agent = platform.AddAgent("alice");
    auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
    EXPECT_TRUE(net.ok());
    mcp = mcpclient::New(*net, session::Session("s-1", "courier"));
    // The numbers that the tests reckon with: a reminder after 240 s, a page after 720 s, and no
    // silent relaunch unless a test asks for one.
    settings.ReceiptTimeout = 240;
    settings.PageAfter = 720;
    settings.RelaunchAfter = 0;
    alive(0);
  }

  // settings and identity are copied into the options here, so a later change to the fixture's
  // members does not reach a courier already made. The config is handed over parsed, with the fake
  // platform's own address and the agent's token.
  std::unique_ptr<Courier> make() {
    Options o;
    o.ConfigPath = config_path;
    o.Config.Path = config_path;
    o.Config.File =
        ObjectOf(R"({"token":")" + agent.Token + R"(","mcp_url":")" + platform.MCPURL() + R"("})");
    o.Settings = settings;
    o.Identity = identity;
    o.Backend = term;
    o.MCP = mcp.get();
    o.Locator.GOOS = "linux";
    o.Executable = "/opt/brannox/bin/brannox";
    o.Clock = &clock;
    sink.Attach(o);
    return New(std::move(o));
  }

  // Message 12 of conversation c-1, its pointer typed age seconds ago.
  message outstanding(std::int64_t age) {
    // deliveredAt is in milliseconds, hence the factor 1000, while the reminder and page marks
    // that tests add are in seconds. Those marks start at 0, meaning not reminded and not paged.
    return message{.id = jsonx::Value(12),
                   .key = "12",
                   .conversationID = "c-1",
                   .deliveredAt = (clock.Now().Unix() - age) * 1000};
  }

  // A live pane whose last output was ago seconds back (ago < 0: unknown).
  void alive(std::int64_t ago) {
    term->SetExists(kSession, true);
    term::PaneState st;
    // 0 is how the ladder gets an unknown activity time; it then counts as silent for very long.
    st.Activity = ago < 0 ? 0 : clock.Now().Unix() - ago;
    term->SetState(kSession, st);
  }

  // Runs f on a thread of its own and moves the fake clock on by step whenever f sleeps on it.
  template <class F>
  auto drive(F f, clock::Duration step = 100ms) {
    using R = decltype(f());
    // The result travels through an optional, so R need not be default constructible, but it
    // cannot be void; a call without a result returns true instead. done is set after the result
    // is stored, and the result is read after the join.
    std::atomic<bool> done{false};
    std::optional<R> out;
    std::thread t([&] {
      out.emplace(f());
      done = true;
    });
    while (!done) {
      // The clock moves just when something sleeps on it, so a call that does not sleep ends at
      // the time it began. The 20 ms limit lets the loop look at done again once the call has
      // returned.
      if (clock.BlockUntil(1, 20ms)) clock.Advance(step);
    }
    t.join();
    return std::move(*out);
  }

  // The log lines without their prefix.
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    // Cutting by length relies on each line starting with the prefix; a line shorter than the
    // prefix would throw out_of_range.
    for (const std::string& line : sink.Logs()) out.push_back(line.substr(kPrefix.size()));
    return out;
  }
  std::vector<std::string> eventLines() { return sink.Events(); }
  void clearSinks() {
    sink.ClearLogs();
    sink.ClearEvents();
  }
  std::size_t respawns() const {
    std::size_t n = 0;
    for (const auto& call : term->Calls()) n += call.op == "Respawn";
    return n;
  }
  // The arguments of the calls of tool from the from-th on: compact, or their member key.
  std::vector<std::string> sentSince(const std::string& tool, std::size_t from,
                                     const std::string& key = "") const {
    // The platform keeps the calls of earlier cases, so from is the count that the test took
    // before its own case began.
    std::vector<std::string> out;
    const auto calls = platform.Calls(tool);
    for (std::size_t i = from; i < calls.size(); ++i) {
      out.push_back(key.empty() ? Compact(calls[i].arguments) : calls[i].arguments.String(key));
    }
    return out;
  }
  // Reads the state file from disk rather than the courier's memory, so it shows what was really
  // saved. at() throws when message 12 has no record, and loading drops records over an hour old
  // by the fake clock.
  delivery record() { return loadState(StatePath(config_path), clock.Now().UnixMilli()).Deliveries.at("12"); }

  testkit::TempDir dir;
  std::string config_path;
  FakePlatform platform;
  testkit::FakeAgent agent;
  std::shared_ptr<mcpclient::Client> mcp;
  Settings settings = testkit::AliceSettings(kSession);
  Identity identity{.Username = "alice", .Owner = "owner", .CanMessageOwner = true};
  testkit::FakeClock clock;
  std::shared_ptr<testkit::FakeTerm> term = std::make_shared<testkit::FakeTerm>();
  testkit::CourierSink sink;
};

// The full line for message 12. It is compared with the typed text whole, so a change to the
// wording of Reminder must be made here too.
const std::string kReminder =
    "Brannox reminder: message #12 is still unread on the server — mark_read it if you handled it, else "
    "handle it now.";
// A screen that reads as a question for a person, which holds the reminder.
const std::string kDialog = "Do you trust the files in this folder?";

// Each row describes one moment of the ladder and runs a single step from it. A row names just
// what differs from the defaults: a message 300 s old, output 1000 s ago, nobody attached, nothing
// done yet. Those defaults alone would make the reminder due, so a row that expects nothing has to
// name what stops it.
TEST_F(LadderTest, OneStepTable) {
  struct Row {
    const char* name;
    int age = 300;          // seconds since the pointer was typed
    int output_ago = 1000;  // since the pane's last output; -1: unknown
    int person_ago = -1;    // since a person's keystroke; -1: nobody attached
    bool thinking = false;
    int reminded_ago = -1, paged_ago = -1, page_tried_ago = -1;
    double receipt = 240, page_after = 720, relaunch_after = 0;
    bool no_page = false;
    bool dead = false;
    bool state_fails = false;
    std::string screen = {};
    // What the step did: reminder typed, page sent, relaunch.
    bool want_reminder = false, want_page = false, want_relaunch = false;
    bool want_suppressed = false;  // --no-page counted the message as paged
    std::vector<std::string> want_events = {};
    std::vector<std::string> want_logs = {};
  };
  // The keystroke rows lower the timeout to 100 s to keep two rules apart. At 119 s the person
  // still counts as typing and the step stops; at 120 s that gate opens and 120 s of quiet passes
  // a 100 s timeout. With the usual 240 s the gate opens too, but the quiet is too short.
  const Row rows[] = {
      {.name = "output 100 s ago: too busy for a reminder", .output_ago = 100},
      {.name = "output 250 s ago, nobody attached: the reminder",
       .output_ago = 250,
       .want_reminder = true,
       .want_events = {reminded(300)}},
      {.name = "a message younger than the timeout waits", .age = 200},
      {.name = "the agent thinking in the conversation stops the ladder", .age = 1000, .thinking = true},
      {.name = "a keystroke 119 s ago stops the ladder", .age = 1000, .person_ago = 119, .receipt = 100},
      {.name = "a keystroke 120 s ago is 120 s of quiet",
       .age = 1000,
       .person_ago = 120,
       .receipt = 100,
       .want_reminder = true,
       .want_events = {reminded(1000)}},
      {.name = "a keystroke 120 s ago is less quiet than the timeout", .age = 1000, .person_ago = 120},
      {.name = "a dead pane is relaunched even while the agent thinks, and reminded again",
       .thinking = true,
       .reminded_ago = 60,
       .dead = true,
       .want_reminder = true,
       .want_relaunch = true,
       .want_events = {relaunched("exited")},
       .want_logs = {"terminal exited — relaunching with: claude --continue"}},
      {.name = "an unreadable pane state counts as alive and silent",
       .state_fails = true,
       .want_reminder = true,
       .want_events = {reminded(300)},
       .want_logs = {"pane state unavailable: scripted"}},
      {.name = "a reminder held by a dialog lets the page go out in the same step",
       .age = 800,
       .screen = kDialog,
       .want_page = true,
       .want_events = {paged(800)},
       .want_logs =
           {"attention: reminder for #12 held — alice's terminal is showing a question that needs a person "
            "(menu option 3, or: brannox attach alice); it is typed once the composer appears"}},
      {.name = "a held reminder on a young message: nothing",
       .screen = kDialog,
       .want_logs =
           {"attention: reminder for #12 held — alice's terminal is showing a question that needs a person "
            "(menu option 3, or: brannox attach alice); it is typed once the composer appears"}},
      {.name = "reminded and 800 s old: the page",
       .age = 800,
       .reminded_ago = 500,
       .want_page = true,
       .want_events = {paged(800)}},
      {.name = "reminded and 700 s old: no page yet", .age = 700, .reminded_ago = 400},
      {.name = "page after 0 with the reminder due: only the reminder this step",
       .page_after = 0,
       .want_reminder = true,
       .want_events = {reminded(300)}},
      {.name = "page after 0, reminded: the page",
       .reminded_ago = 10,
       .page_after = 0,
       .want_page = true,
       .want_events = {paged(300)}},
      {.name = "the page waits for a quiet terminal", .age = 800, .output_ago = 100, .reminded_ago = 500},
      {.name = "a page tried 119 s ago waits", .age = 800, .reminded_ago = 500, .page_tried_ago = 119},
      {.name = "a page tried 120 s ago goes again",
       .age = 800,
       .reminded_ago = 500,
       .page_tried_ago = 120,
       .want_page = true,
       .want_events = {paged(800)}},
      {.name = "paged with relaunches off: nothing more",
       .age = 2000,
       .reminded_ago = 1500,
       .paged_ago = 900},
      {.name = "paged and quiet for the relaunch time: silent relaunch and a new reminder",
       .age = 2000,
       .output_ago = 700,
       .reminded_ago = 1500,
       .paged_ago = 900,
       .relaunch_after = 600,
       .want_reminder = true,
       .want_relaunch = true,
       .want_events = {relaunched("silent")},
       .want_logs = {"terminal silent — relaunching with: claude --continue"}},
      {.name = "paged, not yet quiet for the relaunch time",
       .age = 2000,
       .output_ago = 500,
       .reminded_ago = 1500,
       .paged_ago = 900,
       .relaunch_after = 600},
      {.name = "--no-page counts the message as paged, without an event",
       .age = 800,
       .reminded_ago = 500,
       .no_page = true,
       .want_suppressed = true,
       .want_logs = {"page suppressed (--no-page) for #12"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh terminal and no state file, so nothing typed, respawned or saved by the row before
    // is counted in this one.
    term = std::make_shared<testkit::FakeTerm>();
    std::filesystem::remove(StatePath(config_path));
    clearSinks();
    alive(row.output_ago);
    if (row.dead) {
      // Replaces the live state set above, output time included; the dead flag alone decides the
      // step.
      term::PaneState st;
      st.Dead = true;
      term->SetState(kSession, st);
    }
    if (row.state_fails)
      term->FailNext("State", fault::Make({.Kind = fault::KindUnreachable, .Message = "scripted"}));
    if (row.person_ago >= 0) term->SetHumanActivity(kSession, clock.Now().Unix() - row.person_ago);
    if (!row.screen.empty()) term->SetScreens(kSession, {row.screen});
    settings.ReceiptTimeout = row.receipt;
    settings.PageAfter = row.page_after;
    settings.RelaunchAfter = row.relaunch_after;
    settings.NoPage = row.no_page;
    auto courier = make();
    const std::int64_t now = clock.Now().Unix();
    message m = outstanding(row.age);
    // Turns a row's -1 into 0, the ladder's mark for not done yet. For the failed try, 0 lies so
    // far back that the 120 s retry wait has long passed.
    auto ago = [&](int x) -> std::int64_t { return x < 0 ? 0 : now - x; };
    m.remindedAt = ago(row.reminded_ago);
    m.pagedAt = ago(row.paged_ago);
    m.pageTriedAt = ago(row.page_tried_ago);
    ladderAccess::outstanding(*courier, m);
    // The platform lives through the whole table, so pages are counted as the difference from
    // here.
    const std::size_t pages_before = platform.Calls("send_message").size();

    // Driven, because a relaunch waits on the fake clock before its new reminder is typed.
    Status st = drive([&] {
      return ladderAccess::step(*courier, ctx::Background(),
                                answer(row.thinking ? R"({"c-1":[{"username":"alice"}]})" : ""));
    });

    ASSERT_TRUE(st.ok()) << st.error().Text();
    const message after = ladderAccess::outstanding(*courier);
    EXPECT_EQ(term->Typed(kSession),
              row.want_reminder ? std::vector<std::string>{kReminder} : std::vector<std::string>{});
    // A row counts calls and not just events, so a page that went out without its event, or twice,
    // would show.
    EXPECT_EQ(platform.Calls("send_message").size() - pages_before, row.want_page ? 1u : 0u);
    EXPECT_EQ(respawns(), row.want_relaunch ? 1u : 0u);
    EXPECT_EQ(eventLines(), row.want_events);
    EXPECT_EQ(logLines(), row.want_logs);
    if (row.want_reminder) {
      // After a relaunch the reminder is stamped when it was typed, after the settle wait.
      EXPECT_GE(after.remindedAt, now);
      // The mark must also be on disk, or a restarted courier would remind the agent again.
      EXPECT_EQ(record().RemindedAt, after.remindedAt);
    } else {
      EXPECT_EQ(after.remindedAt, m.remindedAt);
    }
    const bool counts_as_paged = row.want_page || row.want_suppressed;
    // Equality holds because the step reads the time once at its start and stamps the page with
    // it. A suppressed page gets the same stamp as one that was sent.
    EXPECT_EQ(after.pagedAt, counts_as_paged ? now : m.pagedAt);
    if (counts_as_paged) {
      EXPECT_EQ(record().PagedAt, now);
    }
    // The failed-try mark is written on a page that did not go out, and no row has one.
    EXPECT_EQ(after.pageTriedAt, m.pageTriedAt);
  }
}

// Walks an hour in steps of a minute. At 240 s both age and quiet reach the timeout and the
// reminder goes out; at 720 s the page follows; after that the marks are set and relaunches are
// off, so the 48 steps left do nothing.
TEST_F(LadderTest, DefaultSettingsRemindThenPageThenNothing) {
  alive(0);  // the pane's last output came with the pointer
  auto courier = make();
  ladderAccess::outstanding(*courier, outstanding(0));
  std::vector<std::string> want;
  for (int t = 60; t <= 3600; t += 60) {
    clock.Advance(60s);
    // Called on the test's own thread without drive: with the composer in view, neither the
    // reminder nor the page sleeps on the clock.
    ASSERT_TRUE(ladderAccess::step(*courier, ctx::Background(), answer()).ok()) << t;
    if (t == 240) want.push_back(reminded(240));
    if (t == 720) want.push_back(paged(720));
  }
  EXPECT_EQ(eventLines(), want);
  EXPECT_EQ(term->Typed(kSession).size(), 1u);
  EXPECT_EQ(platform.Calls("send_message").size(), 1u);
  EXPECT_EQ(respawns(), 0u);
}

// A suppressed page must still move the ladder on. If page returned false for it, pagedAt would
// stay 0 and the silent relaunch could not come.
TEST_F(LadderTest, NoPageStillLetsTheSilentRelaunchCome) {
  settings.NoPage = true;
  settings.RelaunchAfter = 300;
  alive(0);
  auto courier = make();
  ladderAccess::outstanding(*courier, outstanding(0));
  // The reminder at 240 s and the suppressed page at 720 s; at the next step the terminal has been
  // quiet for 300 s and more, and the silent relaunch comes.
  clock.Advance(240s);
  ASSERT_TRUE(ladderAccess::step(*courier, ctx::Background(), answer()).ok());
  EXPECT_EQ(eventLines(), std::vector<std::string>{reminded(240)});
  clock.Advance(480s);
  clearSinks();
  // At 720 s the quiet already exceeds the 300 s for a relaunch, but the page branch returns, so
  // the relaunch has to wait for the next step.
  ASSERT_TRUE(ladderAccess::step(*courier, ctx::Background(), answer()).ok());
  EXPECT_EQ(logLines(), std::vector<std::string>{"page suppressed (--no-page) for #12"});
  EXPECT_TRUE(eventLines().empty());
  EXPECT_EQ(record().PagedAt, clock.Now().Unix());
  clock.Advance(60s);
  clearSinks();
  // This step sleeps while the relaunched tool settles, so it needs drive, unlike the two before
  // it.
  ASSERT_TRUE(drive([&] { return ladderAccess::step(*courier, ctx::Background(), answer()); }).ok());
  EXPECT_EQ(logLines(), std::vector<std::string>{"terminal silent — relaunching with: claude --continue"});
  EXPECT_EQ(eventLines(), std::vector<std::string>{relaunched("silent")});
  EXPECT_TRUE(platform.Calls("send_message").empty());
  // Two reminders: the one at 240 s and the one typed again after the relaunch.
  EXPECT_EQ(term->Typed(kSession), (std::vector<std::string>{kReminder, kReminder}));
}

// held goes by truthiness, so "yes" holds and 0 does not. The pause accepts numeric text, falls
// back to 5 s for null or words, is 0 for 0 and below, and ends at 30 s for 45000 as well as for
// 1e400, which is beyond a double's range.
TEST(HeldPause, Table) {
  struct Case {
    const char* answer;
    bool held;
    clock::Duration pause;
  };
  const Case cases[] = {
      {R"({"message":{"id":"m-1"}})", false, 0s},
      {R"({"held":false,"retry_after_ms":900})", false, 0s},
      {R"({"held":0})", false, 0s},
      {R"({"held":true})", true, 5s},
      {R"({"held":true,"retry_after_ms":null})", true, 5s},
      {R"({"held":true,"retry_after_ms":"soon"})", true, 5s},
      {R"({"held":"yes","retry_after_ms":1500})", true, 1500ms},
      {R"({"held":true,"retry_after_ms":"2500"})", true, 2500ms},
      {R"({"held":true,"retry_after_ms":45000})", true, 30s},
      {R"({"held":true,"retry_after_ms":1e400})", true, 30s},
      {R"({"held":true,"retry_after_ms":0})", true, 0s},
      {R"({"held":true,"retry_after_ms":-1})", true, 0s},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.answer);
    const floorPause got = heldPause(ObjectOf(tc.answer));
    EXPECT_EQ(got.held, tc.held);
    EXPECT_EQ(got.pause, tc.pause);
  }
}

// Upper and lower case are the same and the word may sit inside a longer one, as in "mentions"; a
// word broken by a blank does not match.
TEST(MentionRefusal, Table) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"owner is not a Participant of this conversation", true},
      {"cannot MENTION that user", true},
      {"mentions are limited to 5", true},
      {"the platform refused the call", false},
      {"HTTP 500: part icipant", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(mentionRefusal(fault::Make({.Kind = fault::KindRefused, .Message = tc.text})), tc.want)
        << tc.text;
  }
}

// Compares the whole arguments as compact JSON, so their order counts too. The 800 s of age read
// as 13 min in the text, since 800 / 60 is cut toward zero, while the event keeps the exact 800.
TEST_F(LadderTest, PageArgumentsAndMentionRetry) {
  const std::string body_800 =
      "[courier] @owner alice has not acknowledged message #12 after 13 min — its terminal may be waiting on "
      "an "
      "approval or a prompt, or the agent cannot reach Brannox (a sandbox without network). Attach with: "
      "tmux attach "
      "-t brannox-alice-abc123";
  const std::string with_mention = R"({"conversation_id":"c-1","message_type":"text","markdown_body":")" +
                                   body_800 +
                                   R"(","reply_to_id":12,"category":"progress_update","mentions":["owner"]})";
  // The same arguments with the mention taken out of the member list; the text still names the
  // owner.
  const std::string without_mention = R"({"conversation_id":"c-1","message_type":"text","markdown_body":")" +
                                      body_800 + R"(","reply_to_id":12,"category":"progress_update"})";
  struct Case {
    const char* name;
    std::string owner = "owner";
    std::vector<ToolReply> replies = {};  // then the platform's own answer
    std::vector<std::string> want_args = {};
    bool want_sent = true;
    std::vector<std::string> want_events = {};
    std::vector<std::string> want_logs = {};
  };
  // The rows separate what is resent from what is not: just an error about the mention, and just
  // with an owner to leave out, leads to a second send. When that one fails as well, its error is
  // the one logged.
  const Case cases[] = {
      {.name = "the page mentions the owner", .want_args = {with_mention}, .want_events = {paged(800)}},
      {.name = "a participant refusal is sent again at once without the mention",
       .replies = {ToolReply::Refusal({"owner is not a Participant here"})},
       .want_args = {with_mention, without_mention},
       .want_events = {paged(800)}},
      {.name = "a JSON-RPC error about the mention counts too",
       .replies = {ToolReply::RpcError(-32000, "cannot mention owner")},
       .want_args = {with_mention, without_mention},
       .want_events = {paged(800)}},
      {.name = "the second refusal counts",
       .replies = {ToolReply::Refusal({"not a participant"}), ToolReply::Refusal({"conversation closed"})},
       .want_args = {with_mention, without_mention},
       .want_sent = false,
       .want_logs = {"page failed for #12: conversation closed"}},
      {.name = "another refusal is not sent again",
       .replies = {ToolReply::Http(500, "boom")},
       .want_args = {with_mention},
       .want_sent = false,
       .want_logs = {"page failed for #12: HTTP 500: boom"}},
      {.name = "without an owner there is no mention to drop",
       .owner = "",
       .replies = {ToolReply::Refusal({"not a participant"})},
       .want_args =
           {R"({"conversation_id":"c-1","message_type":"text","markdown_body":")"
            "[courier] alice has not acknowledged message #12 after 13 min — its terminal may be waiting on "
            "an approval or a prompt, or the agent cannot reach Brannox (a sandbox without network). Attach "
            "with: tmux attach -t brannox-alice-abc123"
            R"(","reply_to_id":12,"category":"progress_update"})"},
       .want_sent = false,
       .want_logs = {"page failed for #12: not a participant"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    clearSinks();
    identity.Owner = tc.owner;
    // Replies are queued on the shared platform, so a case has to use up what it queues; one left
    // over would answer the next case's first send.
    for (const ToolReply& r : tc.replies) platform.QueueTool("send_message", r);
    const std::size_t before = platform.Calls("send_message").size();
    auto courier = make();
    ladderAccess::outstanding(*courier, outstanding(800));
    // page is called directly, which skips the ladder's timing rules. No answer here is held, so
    // nothing sleeps and drive is not needed.
    EXPECT_EQ(ladderAccess::page(*courier, ctx::Background(), 800), tc.want_sent);
    EXPECT_EQ(sentSince("send_message", before), tc.want_args);
    EXPECT_EQ(eventLines(), tc.want_events);
    EXPECT_EQ(logLines(), tc.want_logs);
  }
}

// Follows a page through three holds, then checks when the ladder tries again. The handler answers
// from the list while held_left lasts and accepts the message after that.
TEST_F(LadderTest, ThreeHeldAnswersGiveUpForTwoMinutes) {
  // The handler may run on a thread other than the test's, so the times are written and read under
  // this lock.
  syncx::Mutex at_mu;
  std::vector<std::int64_t> at_ms;  // fake time of each send_message
  int held_left = 3;
  const char* held[] = {R"({"held":true,"retry_after_ms":1500})", R"({"held":true})",
                        R"({"held":true,"retry_after_ms":45000})"};
  platform.OnTool("send_message", [&](const ToolCall&) {
    syncx::Lock l(at_mu);
    at_ms.push_back(clock.Now().UnixMilli());
    // held_left counts down from 3, so the index runs 0, 1, 2 through the held answers.
    if (held_left > 0) return ToolReply::Ok(ObjectOf(held[3 - held_left--]));
    return ToolReply::Ok(ObjectOf(R"({"message":{"id":"sent-1"}})"));
  });
  auto calls = [&] {
    syncx::Lock l(at_mu);
    return at_ms;
  };
  alive(1000);
  auto courier = make();
  message m = outstanding(800);
  // Already reminded, so the step goes straight to the page; 800 s is past the 720 s limit.
  m.remindedAt = clock.Now().Unix() - 500;
  ladderAccess::outstanding(*courier, m);
  const std::int64_t start = clock.Now().UnixMilli();

  ASSERT_TRUE(drive([&] { return ladderAccess::step(*courier, ctx::Background(), answer()); }).ok());
  // Held, paused 1.5 s; held, paused the default 5 s; held, paused at most 30 s; given up.
  const auto first = calls();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], start);
  EXPECT_EQ(first[1], start + 1500);
  // The sum of the first two pauses, 1500 + 5000 ms.
  EXPECT_EQ(first[2], start + 6500);
  // 6500 + 30000 ms: the asked 45 s were cut to 30 s, and the pause is slept out even though no
  // fourth send follows.
  EXPECT_EQ(clock.Now().UnixMilli(), start + 36500);
  EXPECT_EQ(logLines(),
            std::vector<std::string>{"page for #12 held by the floor three times — will not retry"});
  EXPECT_TRUE(eventLines().empty());
  const message after = ladderAccess::outstanding(*courier);
  EXPECT_EQ(after.pagedAt, 0);
  // The mark is the step's start and not its end, so the 36.5 s of pauses are already part of the
  // 120 s wait.
  EXPECT_EQ(after.pageTriedAt, start / 1000);

  // No new try until 120 s after the failed one began.
  clock.Advance(std::chrono::milliseconds(start + 119000 - clock.Now().UnixMilli()));
  // 119 s after the failed try began: one second short, so the count of sends stays at 3.
  ASSERT_TRUE(ladderAccess::step(*courier, ctx::Background(), answer()).ok());
  EXPECT_EQ(calls().size(), 3u);
  clock.Advance(1s);
  ASSERT_TRUE(ladderAccess::step(*courier, ctx::Background(), answer()).ok());
  EXPECT_EQ(calls().size(), 4u);
  // The event gives the message's age at this step, 920 s, and not the time since the failed try.
  EXPECT_EQ(eventLines(), std::vector<std::string>{paged(800 + 120)});
  EXPECT_EQ(ladderAccess::outstanding(*courier).pagedAt, clock.Now().Unix());
}

// A shutdown must not be kept waiting by a hold. The answer names no time, so page sleeps the
// default 5 s, and the fake clock is never moved here: the cancelled context alone can end the
// sleep.
TEST_F(LadderTest, TheContextEndingDuringAHeldPauseEndsThePage) {
  platform.OnTool("send_message",
                  [](const ToolCall&) { return ToolReply::Ok(ObjectOf(R"({"held":true})")); });
  auto courier = make();
  ladderAccess::outstanding(*courier, outstanding(800));
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::optional<bool> sent;
  std::thread t([&, c = c] { sent = ladderAccess::page(*courier, c, 800); });
  // Waits until page really sleeps, so the cancel falls into the pause and not before the send.
  // page keeps mu_ meanwhile, so a ladderAccess call before the join would block.
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  t.join();
  // sent starts empty, so this also shows that page returned at all.
  EXPECT_EQ(sent, false);
  EXPECT_EQ(platform.Calls("send_message").size(), 1u);
  EXPECT_TRUE(logLines().empty());
}

// Checks where the page finds its message, and that it goes out once: each case asks twice in a
// row and expects the effects of a single call.
TEST_F(LadderTest, PageLaunchFailure) {
  const LaunchError err(
      DeathReport{.NotFound = true, .Reason = "the \"claude\" command is not installed", .Tail = {}},
      "claude");
  const std::string body =
      "[courier] @owner alice cannot start: the \"claude\" command is not installed. Message #12 is waiting. "
      "Install "
      "or fix the tool on that machine, then run: brannox";
  struct Case {
    const char* name;
    bool outstanding = true;
    bool given = false;  // a message of the delivery instead
    bool no_page = false;
    bool refuse = false;
    std::vector<std::string> want_bodies = {};
    std::vector<std::string> want_events = {};
    std::vector<std::string> want_logs = {};
    bool want_paged = false;
  };
  // want_paged tells the two quiet endings apart. A sent or suppressed page sets the flag for
  // good; a refused one leaves it unset, and just the 120 s wait keeps the second call silent.
  const Case cases[] = {
      {.name = "the outstanding message's conversation",
       .want_bodies = {body},
       .want_events = {paged(0)},
       .want_paged = true},
      {.name = "a message of the delivery that found the tool gone",
       .outstanding = false,
       .given = true,
       .want_bodies = {body},
       .want_events = {paged(0)},
       .want_paged = true},
      {.name = "no message: no conversation to write in", .outstanding = false},
      {.name = "--no-page counts it as sent",
       .no_page = true,
       .want_logs = {"launch-failure page suppressed (--no-page)"},
       .want_paged = true},
      {.name = "a refused page is tried again later",
       .refuse = true,
       .want_bodies = {body},
       .want_logs = {"page failed for #12: no"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    clearSinks();
    settings.NoPage = tc.no_page;
    if (tc.refuse) platform.QueueTool("send_message", ToolReply::Refusal({"no"}));
    const std::size_t before = platform.Calls("send_message").size();
    // The paged flag and the time of the last try belong to the courier, so each case needs a new
    // one.
    auto courier = make();
    if (tc.outstanding) ladderAccess::outstanding(*courier, outstanding(0));
    // Made for each case but passed on just where given is set; elsewhere null is passed and the
    // courier looks for its own outstanding message.
    const message given = outstanding(0);
    ladderAccess::pageLaunchFailure(*courier, err, tc.given ? &given : nullptr);
    // Again at once: sent, suppressed or tried less than 120 s ago, nothing more goes out.
    ladderAccess::pageLaunchFailure(*courier, err, tc.given ? &given : nullptr);
    EXPECT_EQ(sentSince("send_message", before, "markdown_body"), tc.want_bodies);
    EXPECT_EQ(eventLines(), tc.want_events);
    EXPECT_EQ(logLines(), tc.want_logs);
    EXPECT_EQ(ladderAccess::launchFailurePaged(*courier), tc.want_paged);
    if (tc.refuse) {
      // Exactly the retry wait, which is enough because a try is put off just while less than 120
      // s have passed. The queued refusal is used up, so the platform now accepts the page.
      clock.Advance(120s);
      ladderAccess::pageLaunchFailure(*courier, err, nullptr);
      // The refused send and this one; the second call of the pair above added none.
      EXPECT_EQ(platform.Calls("send_message").size(), before + 2);
      EXPECT_TRUE(ladderAccess::launchFailurePaged(*courier));
    }
  }
}

// Goes through the notice's ways out in the order the code meets them: no owner, --no-page, a
// platform that does not take the chat, then failures of the chat and of the send.
TEST_F(LadderTest, OwnerNoticeGates) {
  const std::string label = "startup-trouble";
  const std::string backstop = " — the receipt ladder remains the backstop";
  struct Case {
    const char* name;
    std::string owner = "owner";
    bool no_page = false;
    bool can_message = true;
    std::vector<ToolReply> chat = {};  // create_or_find_direct_chat's answers
    std::vector<ToolReply> sends = {};
    std::size_t want_chats = 1;
    std::vector<std::string> want_sends = {};
    std::vector<std::string> want_events = {};
    std::vector<std::string> want_logs = {};
  };
  // The id is the number 77 here although the chat below gives the text "77": the notice converts
  // it before sending.
  const std::string sent =
      R"({"conversation_id":77,"message_type":"text","markdown_body":"the tool is stuck","category":"progress_update"})";
  const std::string notified =
      R"({"event":"owner-notified","owner":"owner","conversation_id":77,"session":"brannox-alice-abc123"})";
  const ToolReply chat77 = ToolReply::Ok(ObjectOf(R"({"conversation":{"id":"77"}})"));
  // The 10 ms pause matches the step given to drive below, so one move of the clock ends one hold.
  const ToolReply held = ToolReply::Ok(ObjectOf(R"({"held":true,"retry_after_ms":10})"));
  // want_chats of 0 in the first three rows shows that the gates stand before the first platform
  // call. The last two rows show the limit: the third send may still succeed, and after a third
  // hold no fourth is made.
  const Case cases[] = {
      {.name = "no owner",
       .owner = "",
       .want_chats = 0,
       .want_logs = {label + " DM skipped: this agent has no recorded owner"}},
      {.name = "--no-page",
       .no_page = true,
       .want_chats = 0,
       .want_logs = {label + " DM suppressed (--no-page)"}},
      {.name = "the platform does not take the chat",
       .can_message = false,
       .want_chats = 0,
       .want_logs = {label +
                     " DM skipped: this platform does not accept an agent's chat with its owner, and a "
                     "refused ask counts against the agent" +
                     backstop}},
      {.name = "the chat cannot be had",
       .chat = {ToolReply::Refusal({"no such user"})},
       .want_logs = {label + " DM failed: no such user" + backstop}},
      {.name = "a chat without an id",
       .chat = {ToolReply::Ok(ObjectOf(R"({"conversation":{}})"))},
       .want_logs = {label + " DM failed: the direct chat came back without an id"}},
      {.name = "a chat whose id is no number",
       .chat = {ToolReply::Ok(ObjectOf(R"({"conversation":{"id":"c-77"}})"))},
       .want_logs = {label + " DM failed: the direct chat came back without an id"}},
      {.name = "sent into the chat by its numeric id",
       .chat = {chat77},
       .want_sends = {sent},
       .want_events = {notified}},
      {.name = "a refused send",
       .chat = {chat77},
       .sends = {ToolReply::Refusal({"blocked"})},
       .want_sends = {sent},
       .want_logs = {label + " DM failed: blocked" + backstop}},
      {.name = "held twice, then sent",
       .chat = {chat77},
       .sends = {held, held},
       .want_sends = {sent, sent, sent},
       .want_events = {notified}},
      {.name = "held three times",
       .chat = {chat77},
       .sends = {held, held, held},
       .want_sends = {sent, sent, sent},
       .want_logs = {label + " DM held by the floor three times — not retrying"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    clearSinks();
    identity.Owner = tc.owner;
    identity.CanMessageOwner = tc.can_message;
    settings.NoPage = tc.no_page;
    for (const ToolReply& r : tc.chat) platform.QueueTool("create_or_find_direct_chat", r);
    for (const ToolReply& r : tc.sends) platform.QueueTool("send_message", r);
    const std::size_t chats_before = platform.Calls("create_or_find_direct_chat").size();
    const std::size_t sends_before = platform.Calls("send_message").size();
    auto courier = make();
    // The notice has no result, so the lambda returns true to give drive a value to carry.
    drive(
        [&] {
          ladderAccess::notify(*courier, ctx::Background(), "the tool is stuck", label);
          return true;
        },
        10ms);
    // The vector repeats the expected arguments want_chats times, and so is empty for the gated
    // rows.
    EXPECT_EQ(sentSince("create_or_find_direct_chat", chats_before),
              std::vector<std::string>(tc.want_chats, R"({"username":"owner"})"));
    EXPECT_EQ(sentSince("send_message", sends_before), tc.want_sends);
    EXPECT_EQ(eventLines(), tc.want_events);
    EXPECT_EQ(logLines(), tc.want_logs);
  }
}

// Takes one courier through four screens in turn; each part relies on what the one before left
// behind, namely whether the composer was seen and whether the held line has been logged.
TEST_F(LadderTest, ReminderWaitsForTheComposer) {
  const std::string held_line =
      "attention: reminder for #12 held — alice's terminal is not at its composer yet; it is typed once the "
      "composer "
      "appears";
  const std::string footer_line =
      "attention: reminder for #12 typed without the composer's marker — alice's footer changed state (a "
      "background "
      "task, a mode); the composer was seen earlier and no question is on screen";
  auto courier = make();
  ladderAccess::outstanding(*courier, outstanding(300));

  // A tool that has not shown its composer since its launch: held after 30 s of looking, logged once.
  term->SetScreens(kSession, {"Starting…"});
  for (int i = 0; i < 2; ++i) {
    const clock::Time start = clock.Now();
    auto typed = drive([&] { return ladderAccess::typeReminder(*courier, ctx::Background()); });
    ASSERT_TRUE(typed.ok());
    EXPECT_FALSE(*typed);
    // The clock moves by 100 ms at a time, and the wait for a composer must end after exactly 30 s
    // of it.
    EXPECT_EQ(clock.Now().Sub(start), 30s);
  }
  // One line for two held tries: the first sets the flag and the second finds it set.
  EXPECT_EQ(logLines(), std::vector<std::string>{held_line});
  EXPECT_TRUE(term->Typed(kSession).empty());

  // The composer comes up after a few looks: typed, and the held line may come again later.
  term->SetScreens(kSession, {"Starting…", "Starting…", "? for shortcuts"});
  // The reminder that gets through also clears the flag of the held line, which the last part of
  // the test depends on.
  auto typed = drive([&] { return ladderAccess::typeReminder(*courier, ctx::Background()); });
  ASSERT_TRUE(typed.ok());
  EXPECT_TRUE(*typed);
  EXPECT_EQ(term->Typed(kSession), std::vector<std::string>{kReminder});

  // Seen before, now a footer without the marker: typed after the wait, with the footer line once.
  term->SetScreens(kSession, {"Working…"});
  // With the composer seen earlier and no question on screen, a missing marker no longer holds the
  // reminder. Both rounds type it, but the footer line is logged just the first time.
  for (int i = 0; i < 2; ++i) {
    typed = drive([&] { return ladderAccess::typeReminder(*courier, ctx::Background()); });
    ASSERT_TRUE(typed.ok());
    EXPECT_TRUE(*typed);
  }
  EXPECT_EQ(logLines(), (std::vector<std::string>{held_line, footer_line}));
  // One reminder from the composer part and two from the footer part.
  EXPECT_EQ(term->Typed(kSession).size(), 3u);

  // A relaunch forgets the composer: held again, and the held line is logged anew.
  ladderAccess::composerSeen(*courier, false);
  // The screen is the same as before, and just the forgotten composer turns typing into holding.
  typed = drive([&] { return ladderAccess::typeReminder(*courier, ctx::Background()); });
  ASSERT_TRUE(typed.ok());
  EXPECT_FALSE(*typed);
  EXPECT_EQ(logLines().back(), held_line);
  // Held, footer, held: the first held line, the footer line and the new held line.
  EXPECT_EQ(logLines().size(), 3u);
}

// A failed Type must come out of the step as its error and leave no trace of a reminder: no mark
// and no event. Otherwise the agent would count as reminded without having seen the line.
TEST_F(LadderTest, AReminderThatCannotBeTypedEndsTheStep) {
  alive(1000);
  auto courier = make();
  ladderAccess::outstanding(*courier, outstanding(300));
  // Fails a single call, so the second step below meets a working terminal.
  term->FailNext("Type", fault::Make({.Kind = fault::KindUnreachable, .Message = "no server"}));
  Status st = ladderAccess::step(*courier, ctx::Background(), answer());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(fault::KindOf(st.error()), fault::KindUnreachable);
  // Still 0, which is what lets the next step try the reminder again.
  EXPECT_EQ(ladderAccess::outstanding(*courier).remindedAt, 0);
  EXPECT_TRUE(eventLines().empty());
  EXPECT_TRUE(platform.Calls("send_message").empty());
  // The next step tries again.
  ASSERT_TRUE(ladderAccess::step(*courier, ctx::Background(), answer()).ok());
  EXPECT_EQ(eventLines(), std::vector<std::string>{reminded(300)});
}

// The message can outlive its record. The step must then still succeed and emit its event, while
// persistLadder returns before saving, so no file is written for a record that is not there.
TEST_F(LadderTest, AReminderForAMessageWhoseRecordIsGoneSavesNothing) {
  alive(1000);
  auto courier = make();
  ladderAccess::outstanding(*courier, outstanding(300));
  // Removed before the step, so a file found afterwards could come just from the step itself.
  std::filesystem::remove(StatePath(config_path));
  ladderAccess::dropRecord(*courier, "12");
  ASSERT_TRUE(ladderAccess::step(*courier, ctx::Background(), answer()).ok());
  EXPECT_EQ(eventLines(), std::vector<std::string>{reminded(300)});
  EXPECT_FALSE(std::filesystem::exists(StatePath(config_path)));
}

}  // namespace
}  // namespace brannox::courier
