/*
 * Tests the courier's cycle: one poll of await_messages, the receipts and pointers that follow
 * from the answer, and the traces these leave. A test sets up settings, hooks and the terminal,
 * builds a courier with make, queues an answer or delivers a message to the fake platform, and
 * runs a cycle. It then reads the typed lines, the log and event sinks, the state file and the
 * claim files. The courier sleeps on a fake clock, so cycles run through drive, which moves that
 * clock from the test's thread. The first tests check the pure helpers for keys, order, groups and
 * hold times; those at the end run the same road against a real tmux server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "courier/courier.h"
#include "courier/internal.h"
#include "courier/state.h"
#include "netx/client.h"
#include "run/run.h"
#include "syncx/mutex.h"
#include "term/tmux.h"
#include "testing/courierkit.h"
#include "testing/fakeclock.h"
#include "testing/fakeplatform.h"
#include "testing/fakeprogram.h"
#include "testing/faketerm.h"
#include "testing/json.h"
#include "testing/standin.h"
#include "testing/tempdir.h"
#include "testing/tmuxserver.h"
#include "version/version.h"

namespace brannox::courier {

// Reaches the delivery state that only a cycle changes.
struct cycleAccess {
  // The accessors that touch fields take mu_ and copy values out, so a test holds no reference
  // into the courier once the lock is gone. The struct stands outside the unnamed namespace below,
  // so a declaration elsewhere can name it.
  static std::optional<std::string> outstanding(Courier& c) {
    syncx::Lock l(c.mu_);
    if (!c.outstanding_) return std::nullopt;
    return c.outstanding_->key;
  }
  static std::vector<std::string> deliveries(Courier& c) {
    syncx::Lock l(c.mu_);
    std::vector<std::string> keys;
    for (const auto& [key, d] : c.state_->Deliveries) keys.push_back(key);
    return keys;
  }
  // Plants a delivery as if this courier had typed it at delivered_ms, without typing anything.
  // The record is saved under the same lock, so memory and the state file agree before the next
  // cycle compares records with the answer.
  static void seed(Courier& c, const std::string& key, const jsonx::Value& conversation,
                   std::int64_t delivered_ms) {
    syncx::Lock l(c.mu_);
    c.state_->Deliveries[key] = delivery{.DeliveredAt = delivered_ms, .ConversationID = conversation};
    c.saveState();
  }
  // Sets directly what a cycle learns from a screen with the composer on it. The flag decides what
  // a waiting screen means: unseen, the pointer is held; seen, it is typed after the wait.
  static void setComposerSeen(Courier& c, bool seen) {
    syncx::Lock l(c.mu_);
    c.composerSeen_ = seen;
  }
  static bool composerSeen(Courier& c) {
    syncx::Lock l(c.mu_);
    return c.composerSeen_;
  }
  // Puts the courier in the state of a tool that cannot be launched, without trying to launch one.
  // The flag and the failure are set together because the page to the owner quotes the reason:
  // "claude is not installed" turns up in the text that test expects.
  static void launchImpossible(Courier& c) {
    syncx::Lock l(c.mu_);
    c.launchImpossible_ = true;
    DeathReport report;
    report.Reason = "claude is not installed";
    c.launchFailure_ = std::make_shared<LaunchError>(report, "claude");
  }
  // Deliveries first, receipts second: one typed message that is still unread gives {1, 0}.
  static std::pair<std::int64_t, std::int64_t> counts(Courier& c) {
    syncx::Lock l(c.mu_);
    return {c.deliveredCount_, c.receiptCount_};
  }
  // From here on the calls go to the courier's own methods and take no lock here.
  static bool hasOutstanding(Courier& c) { return c.hasOutstanding(); }
  static bool isHeld(Courier& c) { return c.isHeld(); }
  static int holdSeconds(Courier& c) { return c.holdSeconds(); }
  // The duration is the poll_after of the last answer that was taken, zero when it had none. The
  // flag tells whether such an answer has come at all, so {0, false} is a new courier and {0,
  // true} one whose last answer named no pace.
  static std::pair<clock::Duration, bool> pace(Courier& c) { return c.pace(); }
  static bool screenTakesPointer(Courier& c) { return c.screenTakesPointer(ctx::Background()); }
};

namespace {

using namespace std::chrono_literals;
using testkit::Compact;
using testkit::FakePlatform;
using testkit::ObjectOf;
using testkit::ToolReply;

const std::string& kSession = testkit::kAliceSession;
const std::string& kPrefix = testkit::kCourierPrefix;

// Three screens for the three readings that matter: kReady shows the composer, kDialog is a
// question that holds the pointer, and kWaiting is neither, so the courier looks again for a
// while.
const std::string& kReady = testkit::kClaudeReady;
const std::string kDialog = " Do you trust the files in this folder?\n";
const std::string kWaiting = " Loading the tool...\n";

// Builds a message as the platform lists it. The ids are JSON values rather than texts, so a test
// can send 12 or "12". An empty sender leaves the sender field out altogether instead of sending
// an empty name.
jsonx::Object message(const jsonx::Value& id, const jsonx::Value& conversation,
                      const std::string& sender = "bob", const std::string& body = "hello") {
  jsonx::Object m = jsonx::NewObject();
  m.Set("id", id);
  m.Set("conversation_id", conversation);
  if (!sender.empty()) {
    jsonx::Object from = jsonx::NewObject();
    from.Set("username", sender);
    m.Set("sender", from);
  }
  m.Set("body", body);
  m.Set("message_type", "text");
  return m;
}

// Puts the messages into an answer whose other fields, such as shed or poll_after_ms, come from
// extra_json. With the default the answer carries a message list and nothing else, which teaches
// the courier no pace and no maximum.
jsonx::Object answerOf(const std::vector<jsonx::Object>& messages, const std::string& extra_json = "{}") {
  jsonx::Object a = ObjectOf(extra_json);
  jsonx::List list;
  for (const jsonx::Object& m : messages) list.push_back(m);
  a.Set("messages", list);
  return a;
}

// Holds the fakes that one test shares among the couriers it makes. A courier gets raw pointers to
// the MCP client, the claims and the clock, so it must be destroyed before the fixture; the tests
// keep theirs in local variables.
class CycleTest : public ::testing::Test {
 protected:
  CycleTest() {
    std::filesystem::create_directories(dir.Join("proj/.brannox/agents"));
    config_path = dir.Join("proj/.brannox/agents/alice.json");
    auto a = platform.AddAgent("alice");
    token = a.Token;
    auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
    EXPECT_TRUE(net.ok());
    mcp = mcpclient::New(*net, run_session);
    claims =
        std::make_shared<claims::Claims>(claims::Options{.Root = dir.Join("claims"),
                                                         .SessionID = "run-1",
                                                         .PID = ::getpid(),
                                                         .Alive = [this](int pid, std::string_view) {
                                                           // Claims may ask this from the thread that drive
                                                           // starts while the test's thread owns the fixture,
                                                           // hence the lock. The test process counts as live,
                                                           // as do the pids a test puts in live; to the claims,
                                                           // other processes have ended.
                                                           syncx::Lock l(mu);
                                                           return pid == ::getpid() || live.contains(pid);
                                                         }});
    // The alice session is there from the start, so a cycle finds a terminal to type into without
    // a launch before it.
    term->SetExists(kSession, true);
  }

  // Builds a courier from the fixture's present settings, hooks and term, so a test changes those
  // first; a courier made earlier keeps the terminal it was given. Calling make again on the same
  // config path is how a test starts the next courier on the state file the last one left. The
  // tweak runs last and can override any option set here.
  std::unique_ptr<Courier> make(const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.ConfigPath = config_path;
    o.Config.Path = config_path;
    o.Config.HostID = "host-1";
    o.Config.File = jsonx::NewObject();
    o.Config.File.Set("token", token);
    o.Config.File.Set("mcp_url", platform.MCPURL());
    o.Settings = settings;
    o.Identity.Username = "alice";
    o.Backend = term;
    o.MCP = mcp.get();
    o.Session = run_session;
    // The earlier run's id, which the polls carry as "supersedes" until a first answer comes.
    o.Supersedes = "old-run";
    o.Claims = claims.get();
    o.Locator.GOOS = "linux";
    o.Executable = "/opt/brannox/bin/brannox";
    o.Clock = &clock;
    sink.Attach(o);
    o.Hooks = hooks;
    if (tweak) tweak(o);
    return New(std::move(o));
  }

  // Queues the platform's next answer of await_messages.
  void answer(const std::vector<jsonx::Object>& messages, const std::string& extra_json = "{}") {
    platform.QueueTool("await_messages", ToolReply::Ok(answerOf(messages, extra_json)));
  }

  // Runs f on its own thread, letting each sleep on the fake clock pass (a composer poll, a
  // settle wait) until f returns; the time advanced is added to *advanced.
  template <class F>
  auto drive(F f, clock::Duration step = 1500ms) {
    using R = decltype(f());
    // R need not be default constructible, so the result lives in an optional until f returns. The
    // worker fills it before it sets done, and the join comes before the read, so the two threads
    // never touch it at once.
    std::optional<R> result;
    std::atomic<bool> done{false};
    std::thread t([&] {
      result.emplace(f());
      done = true;
    });
    while (!done) {
      // Waits up to 20 ms of real time for a sleeper. Without one the clock stays put and the loop
      // looks at done again, so work that waits on real I/O, such as a request to the fake
      // platform, costs no fake time.
      if (!clock.BlockUntil(1, 20ms)) continue;
      // One step per sleep found. With the default step a composer watch of 30 s takes 20 steps of
      // 1500 ms, which is why the tables below expect 21 captures: the first look and one after
      // each step.
      clock.Advance(step);
      advanced += step;
    }
    t.join();
    return std::move(*result);
  }

  // Runs one cycle to its end and returns its result: the delay before the next poll, or the error
  // that cut the cycle short. An answer must be queued or a message delivered beforehand for it to
  // find anything.
  Result<clock::Duration> cycle(Courier& c, int wait = 0) {
    return drive([&] { return c.Cycle(ctx::Background(), wait); });
  }

  // A claim of message id by another live run.
  void claimedElsewhere(const std::string& file, const std::string& conversation) {
    {
      // The other run's pid has to be in live, or the claims would ask about it and hear that the
      // process has ended.
      syncx::Lock l(mu);
      live.insert(424242);
    }
    // The directory is made by hand because these claim files are written before a courier has
    // claimed anything for alice.
    std::filesystem::create_directories(dir.Join("claims/alice"));
    testkit::WriteFile(dir.Join("claims/alice/" + file),
                       R"({"pid":424242,"session_id":"run-2","conversation_id":")" + conversation + "\"}");
  }

  std::vector<std::string> logLines() { return sink.Logs(); }
  std::vector<std::string> eventLines() { return sink.Events(); }
  // Compares whole lines, with the courier's prefix put in front, so a test that uses it pins the
  // exact wording. Tests that count lines search for a part of the text instead.
  bool logged(const std::string& line) {
    for (const std::string& l : logLines()) {
      if (l == kPrefix + line) return true;
    }
    return false;
  }
  // The arguments of the polls in the order they were made, failed ones included, so the last
  // entry belongs to the latest cycle.
  std::vector<jsonx::Object> awaitArgs() {
    std::vector<jsonx::Object> out;
    for (const auto& call : platform.Calls("await_messages")) out.push_back(call.arguments);
    return out;
  }
  // Counts the looks at the screen on the present term. A table case that puts in a new FakeTerm
  // therefore starts from zero.
  int captures() const {
    int n = 0;
    for (const auto& call : term->Calls()) n += call.op == "Capture";
    return n;
  }

  testkit::TempDir dir;
  std::string config_path;
  // Tests change these before make. Fields such as Provider decide which screen markers apply, and
  // so whether a pointer is held at all.
  Settings settings = testkit::AliceSettings(kSession);
  Hooks hooks;
  FakePlatform platform;
  std::string token;
  session::Session run_session{"run-1", "courier"};
  std::shared_ptr<mcpclient::Client> mcp;
  std::shared_ptr<claims::Claims> claims;
  testkit::FakeClock clock;
  std::shared_ptr<testkit::FakeTerm> term = std::make_shared<testkit::FakeTerm>();
  // Fake time passed inside drive since the fixture was made or a test last set it to zero. Time a
  // test adds with clock.Advance does not count, so it measures what the courier itself waited.
  clock::Duration advanced{0};
  syncx::Mutex mu;
  // Pids that count as running besides the test's own. Guarded, because the Alive callback reads
  // it from the worker thread.
  std::set<int> live GUARDED_BY(mu);
  testkit::CourierSink sink;
};

// Delivery records are looked up by this key, so one id must give one key however the platform
// writes it. The numbers 12 and 12.0 and the text "12" all give 12, and 1e3 is written out as
// 1000; a text that is no number stays as it is.
TEST(MessageKey, NumbersAndTextsShareKeys) {
  struct Case {
    const char* id_json;
    std::string want_key;
  } cases[] = {
      {"12", "12"}, {"12.0", "12"}, {R"("12")", "12"}, {"1e3", "1000"}, {R"("x7")", "x7"}, {"-3", "-3"},
  };
  for (const Case& c : cases) {
    auto id = jsonx::Decode(c.id_json);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(messageKey(*id), c.want_key) << c.id_json;
  }
}

// The way back from a key to an id. A key becomes a number only if that number would print as the
// same text: "12.0" would come back as "12" and "012" as "12", so both stay texts. This keeps an
// event from naming an id the platform never sent.
TEST(MessageIDOf, PlainShortestDecimalsAreNumbers) {
  struct Case {
    std::string key;
    std::string want_json;  // the id as an event carries it
  } cases[] = {
      {"12", "12"},
      {"0", "0"},
      {"-5", "-5"},
      {"1.5", "1.5"},
      {"1e3", R"("1e3")"},
      {"012", R"("012")"},
      {"x7", R"("x7")"},
      {"12.0", R"("12.0")"},
      {"", R"("")"},
      {"+1", R"("+1")"},
      {"inf", R"("inf")"},
      {"NaN", R"("NaN")"},
      {"9007199254740993", R"("9007199254740993")"},  // not exact as a double
      {"9007199254740992", "9007199254740992"},
  };
  for (const Case& c : cases) EXPECT_EQ(Compact(messageIDOf(c.key)), c.want_json) << c.key;
}

// Numeric keys compare by value, so "9" comes before "10" although its bytes are greater. A key
// that is no plain number makes the comparison one of bytes: "012" goes before "3" because '0' is
// less than '3', not because of its value.
TEST(SortMessageKeys, NumbersByValueOthersByBytes) {
  struct Case {
    std::vector<std::string> keys, want;
  } cases[] = {
      {{"10", "9"}, {"9", "10"}},
      {{"a", "10"}, {"10", "a"}},
      {{"b", "a", "2", "10", "1.5"}, {"1.5", "2", "10", "a", "b"}},
      {{"x", "012", "3"}, {"012", "3", "x"}},
      // Not a strict order ("2" < "10" < "1a" < "2"): sorted without fault, every key kept.
      {{"1a", "10", "2"}, {"10", "1a", "2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys = c.keys;
    sortMessageKeys(keys);
    EXPECT_EQ(keys, c.want);
  }
}

// Groups follow the order in which their conversations first appear, and messages keep their order
// within a group. The ids 1 to 5 fall into c2 with 1 and 3, 7 with 2 and 4, and c1 with 5. Each
// group later becomes one pointer, so this order is also the order of typing.
TEST(GroupByConversation, FirstNamedConversationFirst) {
  std::vector<jsonx::Object> msgs = {message(1, "c2"), message(2, 7), message(3, "c2"), message(4, "7"),
                                     message(5, "c1")};
  auto groups = groupByConversation(msgs);
  ASSERT_EQ(groups.size(), 3u);
  std::vector<std::string> got;
  for (const auto& g : groups) {
    std::string ids;
    for (const auto& m : g.messages) ids += jsonx::ToString(m.Get("id").first);
    got.push_back(Compact(g.conversationID) + ":" + ids);
  }
  // 7 and "7" are one conversation, named by its first message.
  EXPECT_EQ(got, (std::vector<std::string>{R"("c2":13)", "7:24", R"("c1":5)"}));
}

// Both units are cut off, not rounded: 59.9 s is still "59s" and 119 s still "1 min". Minutes are
// not turned into hours, so 3600 s reads "60 min".
TEST(HeldFor, SecondsThenWholeMinutes) {
  struct Case {
    clock::Duration held;
    std::string want;
  } cases[] = {
      {0s, "0s"}, {59900ms, "59s"}, {60s, "1 min"}, {119s, "1 min"}, {120s, "2 min"}, {3600s, "60 min"},
  };
  for (const Case& c : cases) EXPECT_EQ(heldFor(c.held), c.want);
}

// The first poll asks for 30 and sends 25, the limit used before an answer has named one. That
// answer names 40, so the polls for 50 and 60 both send 40. The log line comes with the first cut
// and is not repeated, even though the limit has changed by then.
TEST_F(CycleTest, WaitIsCutToThePlatformsMaximumWithOneLine) {
  auto c = make();
  const std::string line25 = "courier.wait_seconds is more than the platform's 25 — polling with 25";
  answer({}, R"({"max_wait_seconds":40})");
  ASSERT_TRUE(cycle(*c, 30).ok());
  answer({});
  ASSERT_TRUE(cycle(*c, 50).ok());
  answer({});
  ASSERT_TRUE(cycle(*c, 60).ok());
  auto args = awaitArgs();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(jsonx::ToNumber(args[0].Get("wait_seconds").first, true), 25);
  EXPECT_EQ(jsonx::ToNumber(args[1].Get("wait_seconds").first, true), 40);
  EXPECT_EQ(jsonx::ToNumber(args[2].Get("wait_seconds").first, true), 40);
  int lines = 0;
  for (const std::string& l : logLines()) lines += l.find("courier.wait_seconds") != std::string::npos;
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(logged(line25));
}

// A failed request is not an answer, so the next poll still names the old run. A shed answer is
// one, even though it is otherwise left unused, and the poll after it no longer carries the field.
TEST_F(CycleTest, SupersedesIsSentUntilTheFirstAnswerOfAnyKind) {
  auto c = make();
  platform.QueueTool("await_messages", ToolReply::Http(500, "down"));
  EXPECT_FALSE(cycle(*c).ok());
  answer({}, R"({"shed":true})");
  ASSERT_TRUE(cycle(*c).ok());
  answer({});
  ASSERT_TRUE(cycle(*c).ok());
  auto args = awaitArgs();
  // The number of recorded polls is only checked from below, so the later checks count from the
  // end: the last entry is the poll after the shed answer and the one before it got that answer.
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(
      Compact(args[0]),
      R"({"wait_seconds":0,"limit":25,"oldest_first":true,"addressed_only":true,"host_id":"host-1","transport":"idle","session_id":"run-1","client_kind":"courier","client_version":")" +
          std::string(version::ClientVersion) + R"(","supersedes":"old-run"})");
  EXPECT_EQ(args[args.size() - 2].String("supersedes"), "old-run");  // the shed answer's poll
  EXPECT_FALSE(args.back().Has("supersedes"));
}

// A shed answer is the platform asking to be left alone for a while. Its message is not typed, and
// its poll_after and maximum are not learnt; what counts is retry_after_ms. An explicit 0 is
// honoured as 0, while a missing field gives 2500 ms, not the 500 of poll_after_ms.
TEST_F(CycleTest, ShedAnswersReturnTheirDelayAndLeaveEverythingAlone) {
  struct Case {
    const char* name;
    std::string answer;
    clock::Duration want;
  } cases[] = {
      {"retry 0", R"({"shed":true,"retry_after_ms":0,"poll_after_ms":500,"max_wait_seconds":5})", 0ms},
      {"no retry", R"({"shed":true,"poll_after_ms":500})", 2500ms},
      {"retry 1200", R"({"shed":true,"retry_after_ms":1200})", 1200ms},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = make();
    platform.QueueTool("await_messages", ToolReply::Ok(answerOf({message(1, "c1")}, k.answer)));
    auto got = cycle(*c, 30);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, k.want);
    EXPECT_TRUE(term->Typed(kSession).empty());
    EXPECT_EQ(cycleAccess::pace(*c), std::make_pair(clock::Duration(0), false));
    // 20 s is the value with neither a setting nor a learnt maximum. It would be another number if
    // the 5 in the first case's answer had been taken in.
    EXPECT_EQ(cycleAccess::holdSeconds(*c), 20);  // no maximum learnt
  }
}

// The hold time starts from the configured wait, cut to whole seconds: 12.9 gives 12. A maximum
// from the platform replaces it unless WaitSet says the value was chosen on purpose. MayIdle needs
// a poll_after from the latest answer, and the Idle setting must allow it.
TEST_F(CycleTest, AnAnswerTeachesPaceAndMaximum) {
  settings.Wait = 12.9;
  auto c = make();
  EXPECT_EQ(cycleAccess::holdSeconds(*c), 12);
  EXPECT_FALSE(c->MayIdle());  // no poll_after yet
  answer({}, R"({"poll_after_ms":1500,"max_wait_seconds":33})");
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(cycleAccess::pace(*c), std::make_pair(clock::Duration(1500ms), true));
  EXPECT_EQ(cycleAccess::holdSeconds(*c), 33);
  EXPECT_TRUE(c->MayIdle());
  // A later answer without poll_after replaces it; the maximum is never forgotten.
  answer({});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(cycleAccess::pace(*c), std::make_pair(clock::Duration(0), true));
  EXPECT_EQ(cycleAccess::holdSeconds(*c), 33);
  EXPECT_FALSE(c->MayIdle());

  // With WaitSet the configured 12 stands, though the same answer names 33. A new courier is made
  // because the settings are handed over in make.
  settings.WaitSet = true;
  auto set = make();
  answer({}, R"({"poll_after_ms":1500,"max_wait_seconds":33})");
  ASSERT_TRUE(cycle(*set).ok());
  EXPECT_EQ(cycleAccess::holdSeconds(*set), 12);

  settings.Idle = false;
  auto busy = make();
  answer({}, R"({"poll_after_ms":1500})");
  ASSERT_TRUE(cycle(*busy).ok());
  EXPECT_FALSE(busy->MayIdle());
}

// A typed pointer leaves its message outstanding until an answer no longer lists it. The second,
// empty answer is that receipt, and only then may the courier idle; both answers carry the same
// poll_after, so the outstanding message alone makes the difference.
TEST_F(CycleTest, MayIdleIsFalseWhileAMessageIsOutstanding) {
  auto c = make();
  term->SetScreens(kSession, {kReady});
  answer({message(1, "c1")}, R"({"poll_after_ms":1500})");
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_TRUE(cycleAccess::hasOutstanding(*c));
  EXPECT_FALSE(c->MayIdle());
  answer({}, R"({"poll_after_ms":1500})");
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_FALSE(cycleAccess::hasOutstanding(*c));
  EXPECT_TRUE(c->MayIdle());
}

// Follows one delivery through all its traces: the typed line, the event, the permission hook, the
// counters and the state file. The composer is ready at the first look, so no fake time passes and
// the recorded times can be compared with the clock after the cycle.
TEST_F(CycleTest, DeliveredPointerIsTypedRecordedAndAnnounced) {
  std::vector<std::pair<std::string, clock::Time>> checks;
  hooks.CheckPermissions = [&](const std::string& pointer, clock::Time at) {
    checks.emplace_back(pointer, at);
  };
  auto c = make();
  term->SetScreens(kSession, {kReady});
  const jsonx::Object m = message(7, 70, "bob", "see the PR");
  answer({m});
  ASSERT_TRUE(cycle(*c).ok());
  ASSERT_EQ(term->Typed(kSession), std::vector<std::string>{Pointer(m, "alice")});
  EXPECT_EQ(eventLines(),
            std::vector<std::string>{
                R"({"event":"delivered","message_id":7,"conversation_id":70,"sender":"bob","session":")" +
                kSession + "\"}"});
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].first, Pointer(m, "alice"));
  EXPECT_EQ(checks[0].second, clock.Now());
  EXPECT_EQ(cycleAccess::outstanding(*c), std::optional<std::string>("7"));
  EXPECT_EQ(cycleAccess::counts(*c), std::make_pair(std::int64_t(1), std::int64_t(0)));
  EXPECT_TRUE(cycleAccess::composerSeen(*c));
  // The record is on disk for the next courier.
  auto state = loadState(StatePath(config_path), clock.Now().UnixMilli());
  ASSERT_EQ(state.Deliveries.count("7"), 1u);
  EXPECT_EQ(state.Deliveries["7"].DeliveredAt, clock.Now().UnixMilli());
  EXPECT_EQ(Compact(state.Deliveries["7"].ConversationID), "70");
  // The same message in the next answer is not typed again.
  answer({m});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(term->Typed(kSession).size(), 1u);
}

TEST_F(CycleTest, ACodexPointerThatRanWithoutFullAccessIsReported) {
  // The courier hands every typed pointer to its permission monitor; a Codex turn that took the
  // pointer in a narrower sandbox is reported as a drift.
  settings.Provider = "codex";
  settings.Command = "codex";
  settings.Permissions = "full";
  const jsonx::Object m = message(7, 70, "bob", "see the PR");
  const std::string pointer = Pointer(m, "alice");
  // One second after the clock's present time, which is when the pointer gets typed, so the turn
  // in the session log lies after the delivery it answers.
  const std::string at = clock.Now().Add(clock::seconds(1)).ISOMillis();
  // The text goes through fmt, so doubled braces stand for single ones; {0} is the time, {1} the
  // working directory and {2} the pointer already encoded as a JSON string. The turn ran as
  // workspace-write while the settings ask for full, and that difference is the drift.
  const std::string rollout = fmt::format(
      R"({{"timestamp":"{0}","type":"session_meta","payload":{{"id":"s1","cwd":"{1}","source":"cli"}}}})"
      "\n"
      R"({{"timestamp":"{0}","type":"turn_context","payload":{{"turn_id":"t1","cwd":"{1}",)"
      R"("approval_policy":"on-request","sandbox_policy":{{"type":"workspace-write","network_access":false}}}}}})"
      "\n"
      R"({{"timestamp":"{0}","type":"response_item","payload":{{"type":"message","role":"user",)"
      R"("content":[{{"type":"input_text","text":{2}}}]}}}})"
      "\n"
      R"({{"timestamp":"{0}","type":"event_msg","payload":{{"type":"item_completed","turn_id":"t1",)"
      R"("item":{{"type":"UserMessage","content":[{{"type":"text","text":{2}}}]}}}}}})"
      "\n",
      at, settings.Cwd, jsonx::Encode(jsonx::Value(pointer), "").value());
  std::filesystem::create_directories(dir.Join("home/.codex/sessions/2026"));
  testkit::WriteFile(dir.Join("home/.codex/sessions/2026/rollout-1.jsonl"), rollout);
  auto [group, group_ctx] = run::Group::New(ctx::Background());
  // Home points the locator at the session file written above, and the group is where the courier
  // can run work beside the cycle. Both are needed here because the drift is found outside Cycle.
  auto c = make([&, g = group](Options& o) {
    o.Locator.Home = dir.Join("home");
    o.Group = g;
  });
  term->SetScreens(kSession, {"› Ask Codex to do anything\n"});
  answer({m});
  ASSERT_TRUE(cycle(*c).ok());
  ASSERT_EQ(term->Typed(kSession), std::vector<std::string>{pointer});
  // The report may come after Cycle has returned, so the test polls the event sink in real time
  // instead of checking it once.
  EXPECT_TRUE(testkit::PollUntil([&] {
    for (const std::string& e : eventLines()) {
      if (e.find(R"("event":"permissions_drift")") != std::string::npos) return true;
    }
    return false;
  })) << testing::PrintToString(logLines());
  // The courier goes first, then the group is stopped and waited for, so nothing still runs on the
  // fixture's fakes when they are destroyed.
  c.reset();
  group->Stop();
  EXPECT_FALSE(group->Wait());
}

// Covers both ways to have no name: no sender at all, and a sender object without a username. The
// event keeps the field and sets it to null, so its shape does not depend on the message. With
// opencode no composer marker is needed, so the test sets no screens.
TEST_F(CycleTest, SenderIsNullWithoutAUsername) {
  settings.Provider = "opencode";
  auto open = make();
  jsonx::Object no_sender = message("m1", "c1", "");
  jsonx::Object nameless = message("m2", "c2", "");
  nameless.Set("sender", ObjectOf(R"({"id":3})"));
  answer({no_sender, nameless});
  ASSERT_TRUE(cycle(*open).ok());
  auto ev = eventLines();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_NE(ev[0].find(R"("sender":null)"), std::string::npos) << ev[0];
  EXPECT_NE(ev[1].find(R"("sender":null)"), std::string::npos) << ev[1];
}

// Receipts: which records the answer no longer lists, in which order, with which values.
TEST_F(CycleTest, ReceiptTable) {
  struct Record {
    std::string key;
    std::string conversation_json;
    std::int64_t ago_ms;
  };
  struct Case {
    const char* name;
    std::vector<Record> records = {};
    std::optional<std::string> outstanding = {};  // the record to make outstanding by a first answer
    std::vector<jsonx::Object> unread = {};       // the answer that follows
    std::vector<std::string> want_events = {};    // "id conversation seconds"
    std::vector<std::string> want_left = {};      // records that stay
    std::optional<std::string> want_outstanding = {};
  };
  // The seconds are rounded to the nearest, with halves going up: 1500 ms gives 2, 1499 gives 1,
  // 500 gives 1 and 499 gives 0. The outstanding record reports first and the rest follow by key,
  // so "10" comes before "9" in the first case, and "m-10" before "m-2" by bytes.
  const Case cases[] = {
      {.name = "empty answer: outstanding first, then by key",
       .records = {{"10", "1", 3000}, {"9", "1", 1500}, {"a", R"("c")", 1499}},
       .outstanding = "10",
       .unread = {},
       .want_events = {"10 1 3", "9 1 2", R"("a" "c" 1)"},
       .want_left = {}},
      {.name = "number 12 and text 12 are one record",
       .records = {{"12", R"("c1")", 0}},
       .unread = {message(12, "c1")},
       .want_events = {},
       .want_left = {"12"},
       .want_outstanding = "12"},
      {.name = "text id still unread",
       .records = {{"12", R"("c1")", 0}},
       .unread = {message("12", "c1")},
       .want_events = {},
       .want_left = {"12"},
       .want_outstanding = "12"},
      {.name = "oldest unread record becomes outstanding",
       .records = {{"5", "1", 10000}, {"6", "1", 9000}, {"7", "1", 8000}},
       .unread = {message(6, 1), message(7, 1)},
       .want_events = {"5 1 10"},
       .want_left = {"6", "7"},
       .want_outstanding = "6"},
      {.name = "text keys stay texts",
       .records = {{"m-2", R"("c")", 500}, {"m-10", R"("c")", 499}},
       .unread = {},
       .want_events = {R"("m-10" "c" 0)", R"("m-2" "c" 1)"},
       .want_left = {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The courier takes its records from this file, so those of the previous case must be gone
    // before make.
    std::filesystem::remove(StatePath(config_path));
    auto c = make();
    const std::int64_t now = clock.Now().UnixMilli();
    std::vector<jsonx::Object> listed;  // every record's message, still unread
    for (const Record& r : k.records) {
      const jsonx::Value conversation = jsonx::Decode(r.conversation_json).value();
      cycleAccess::seed(*c, r.key, conversation, now - r.ago_ms);
      // The claim is made as a delivery would have made it, so the end of the case can check that
      // a receipt removes the file and that a message still unread keeps it.
      claims->ClaimMessage("alice", jsonx::Value(r.key), conversation);
      jsonx::Object m = message(messageIDOf(r.key), conversation);
      if (k.outstanding == r.key) {
        // The first record found in the unread list becomes outstanding, so the one the case wants
        // has to lead the list.
        listed.insert(listed.begin(), m);
      } else {
        listed.push_back(m);
      }
    }
    if (k.outstanding) {
      answer(listed);
      ASSERT_TRUE(cycle(*c).ok());
      ASSERT_EQ(cycleAccess::outstanding(*c), k.outstanding);
    }
    // Drops what the preparing answer may have caused, so only the events of the answer under test
    // are compared.
    sink.ClearEvents();
    answer(k.unread);
    ASSERT_TRUE(cycle(*c).ok());
    std::vector<std::string> got;
    for (const std::string& line : eventLines()) {
      jsonx::Object ev = ObjectOf(line);
      EXPECT_EQ(ev.Keys(),
                (std::vector<std::string>{"event", "message_id", "conversation_id", "seconds", "session"}));
      EXPECT_EQ(ev.String("event"), "receipt");
      got.push_back(Compact(ev.Get("message_id").first) + " " + Compact(ev.Get("conversation_id").first) +
                    " " + Compact(ev.Get("seconds").first));
    }
    EXPECT_EQ(got, k.want_events);
    EXPECT_EQ(cycleAccess::deliveries(*c), k.want_left);
    EXPECT_EQ(cycleAccess::outstanding(*c), k.want_outstanding);
    EXPECT_EQ(cycleAccess::counts(*c).second, static_cast<std::int64_t>(k.want_events.size()));
    // Seeded records count as delivered, so neither the preparing answer nor the one under test
    // may type anything.
    EXPECT_TRUE(term->Typed(kSession).empty());
    // Receipts give up their message claims.
    for (const Record& r : k.records) {
      const bool left = std::find(k.want_left.begin(), k.want_left.end(), r.key) != k.want_left.end();
      EXPECT_EQ(std::filesystem::exists(dir.Join("claims/alice/message-" + r.key + ".json")), left) << r.key;
    }
    auto saved = loadState(StatePath(config_path), clock.Now().UnixMilli());
    EXPECT_EQ(saved.Deliveries.size(), k.want_left.size());
  }
}

// What one delivery does for a screen sequence: typed or held, and how long it waited.
TEST_F(CycleTest, HoldOrTypeByScreenSequence) {
  struct Case {
    const char* name;
    std::string provider = "claude";
    bool composer_seen = false;
    std::vector<std::string> screens = {};
    bool capture_fails = false;
    bool want_typed = false;
    bool want_question = false;  // when held
    int want_captures = 0;
    clock::Duration want_waited{0};
    bool want_footer_line = false;
    // Reads of a person's activity before the pointer is typed: again only after a look that waited.
    int want_activity_reads = 1;
  };
  // A screen list is played look by look and its last entry stays on. A single waiting screen
  // therefore gives 21 looks, the first at once and then one every 1500 ms for 30 s. A dialog ends
  // the watch at once, and a provider without markers is not looked at.
  const Case cases[] = {
      {.name = "no markers: typed at once",
       .provider = "opencode",
       .screens = {kWaiting},
       .want_typed = true},
      {.name = "ready", .screens = {kReady}, .want_typed = true, .want_captures = 1},
      {.name = "dialog holds with a question",
       .screens = {kDialog},
       .want_question = true,
       .want_captures = 1},
      {.name = "dialog holds even after the composer was seen",
       .composer_seen = true,
       .screens = {kDialog},
       .want_question = true,
       .want_captures = 1},
      {.name = "waiting, composer never seen: held after 30 s",
       .screens = {kWaiting},
       .want_captures = 21,
       .want_waited = 30s},
      {.name = "waiting, then ready on the third look",
       .screens = {kWaiting, kWaiting, kReady},
       .want_typed = true,
       .want_captures = 3,
       .want_waited = 3s,
       .want_activity_reads = 2},
      {.name = "waiting, then a dialog",
       .screens = {kWaiting, kDialog},
       .want_question = true,
       .want_captures = 2,
       .want_waited = 1500ms},
      {.name = "waiting, composer seen before: typed after 30 s with the footer line",
       .composer_seen = true,
       .screens = {kWaiting},
       .want_typed = true,
       .want_captures = 21,
       .want_waited = 30s,
       .want_footer_line = true,
       .want_activity_reads = 2},
      {.name = "capture fails: unknown, typed",
       .capture_fails = true,
       .want_typed = true,
       .want_captures = 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    settings.Provider = k.provider;
    // A new terminal per case resets the typed lines, the call list and the screen position
    // together. It must be in place before make, since the courier keeps the one it is given.
    term = std::make_shared<testkit::FakeTerm>();
    term->SetExists(kSession, true);
    term->SetScreens(kSession, k.screens);
    if (k.capture_fails)
      term->FailNext("Capture", fault::Make({.Kind = fault::KindMissing, .Message = "gone"}));
    sink.ClearLogs();
    sink.ClearEvents();
    // The cases share message 1 and conversation c1. A claim or delivery record left by the case
    // before would change what this one does with them, so both are cleared before the courier is
    // made.
    std::filesystem::remove_all(dir.Join("claims"));
    std::filesystem::remove(StatePath(config_path));
    auto c = make();
    cycleAccess::setComposerSeen(*c, k.composer_seen);
    answer({message(1, "c1")});
    advanced = 0s;
    ASSERT_TRUE(cycle(*c).ok());
    EXPECT_EQ(captures(), k.want_captures);
    EXPECT_EQ(advanced, k.want_waited);
    EXPECT_EQ(term->Typed(kSession).size(), k.want_typed ? 1u : 0u);
    int activity_reads = 0;
    for (const auto& call : term->Calls()) {
      // Stops at the typing, so only the reads that could still have held the pointer are counted.
      // After a watch that waited there is a second one, because a person may have begun to type
      // in the meantime.
      if (call.op == "Type") break;
      activity_reads += call.op == "HumanActivity";
    }
    EXPECT_EQ(activity_reads, k.want_activity_reads);
    EXPECT_EQ(cycleAccess::isHeld(*c), !k.want_typed);
    auto view = c->HeldView();
    EXPECT_EQ(view != nullptr, !k.want_typed);
    const std::string footer =
        "attention: pointer for #1 typed without the composer's marker — alice's footer changed state (a "
        "background "
        "task, a mode); the composer was seen earlier and no question is on screen";
    EXPECT_EQ(logged(footer), k.want_footer_line);
    if (k.want_typed) {
      EXPECT_EQ(cycleAccess::outstanding(*c), std::optional<std::string>("1"));
      EXPECT_TRUE(std::filesystem::exists(dir.Join("claims/alice/message-1.json")));
      continue;
    }
    // Question tells a person must answer something from a tool that merely has not shown its
    // composer. The log line and the saved record must say the same as the view.
    EXPECT_EQ(view->Question, k.want_question);
    EXPECT_EQ(Compact(view->ID), "1");
    EXPECT_EQ(view->Since, clock.Now());  // the hold begins when the wait gave up
    EXPECT_TRUE(logged("attention: pointer for #1 held — alice's terminal is " +
                       HeldReason(k.want_question, "alice") + "; it is typed once the composer appears"));
    // Held messages are free for another session; the conversation stays this one's.
    EXPECT_FALSE(std::filesystem::exists(dir.Join("claims/alice/message-1.json")));
    EXPECT_TRUE(std::filesystem::exists(dir.Join("claims/alice/conversation-c1.json")));
    auto saved = ReadHeld(config_path);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->Question, k.want_question);
    EXPECT_EQ(saved->Since, view->Since.UnixMilli());
    EXPECT_TRUE(eventLines().empty());
  }
}

// The attention line marks the change to a screen without the marker, not each pointer typed
// there. Messages 1 and 2 share one line; the ready screen at message 3 ends that state, and
// message 4 brings the second line.
TEST_F(CycleTest, FooterLineOnceUntilTheScreenIsNotWaiting) {
  auto c = make();
  cycleAccess::setComposerSeen(*c, true);
  const std::string footer_of = " typed without the composer's marker";
  auto footers = [&] {
    int n = 0;
    for (const std::string& l : logLines()) n += l.find(footer_of) != std::string::npos;
    return n;
  };
  term->SetScreens(kSession, {kWaiting});
  answer({message(1, "c1")});
  ASSERT_TRUE(cycle(*c).ok());
  // Messages already typed stay in the answers. Left out, they would count as read and give
  // receipts. The waits of this test also stay well below the five minutes after which a reminder
  // would add a typed line.
  answer({message(1, "c1"), message(2, "c2")});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(term->Typed(kSession).size(), 2u);
  EXPECT_EQ(footers(), 1);
  term->SetScreens(kSession, {kReady});
  answer({message(1, "c1"), message(2, "c2"), message(3, "c3")});
  ASSERT_TRUE(cycle(*c).ok());
  term->SetScreens(kSession, {kWaiting});
  answer({message(1, "c1"), message(2, "c2"), message(3, "c3"), message(4, "c4")});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(term->Typed(kSession).size(), 4u);
  EXPECT_EQ(footers(), 2);
}

// Takes one hold through its life: it begins at a dialog, stays the same while the screen still
// blocks, changes its reason without starting over, and ends when the composer takes the pointer.
// Since must stay fixed throughout, as the closing line reports the time from it.
TEST_F(CycleTest, HoldLifecycle) {
  auto c = make();
  term->SetScreens(kSession, {kDialog});
  answer({message(42, "c1")});
  ASSERT_TRUE(cycle(*c).ok());
  ASSERT_TRUE(cycleAccess::isHeld(*c));
  const clock::Time since = c->HeldView()->Since;

  // The same hold seen again: nothing changes, no second attention line.
  clock.Advance(5s);
  answer({message(42, "c1")});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(c->HeldView()->Since, since);
  int held_lines = 0;
  for (const std::string& l : logLines())
    held_lines += l.find("attention: pointer for #42 held") != std::string::npos;
  EXPECT_EQ(held_lines, 1);

  // The question gives way to a tool that has not shown its composer: the same hold, new flag.
  term->SetScreens(kSession, {kWaiting});
  // Keeps the old view alive, so the test can show that a change makes a new object. A reader on
  // another thread can go on using the view it has without a lock.
  auto before = c->HeldView();
  answer({message(42, "c1")});
  ASSERT_TRUE(cycle(*c).ok());
  auto after = c->HeldView();
  ASSERT_TRUE(after);
  EXPECT_NE(before.get(), after.get());  // a fresh copy, the old one untouched
  EXPECT_TRUE(before->Question);
  EXPECT_FALSE(after->Question);
  EXPECT_EQ(after->Since, since);
  EXPECT_FALSE(ReadHeld(config_path)->Question);

  // The composer appears: typed, and the hold ends with its line.
  const clock::Duration held = clock.Now().Sub(since);
  term->SetScreens(kSession, {kReady});
  answer({message(42, "c1")});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(term->Typed(kSession).size(), 1u);
  EXPECT_FALSE(c->HeldView());
  EXPECT_FALSE(ReadHeld(config_path).has_value());
  EXPECT_TRUE(logged("pointer for #42 typed after " + heldFor(held) + " held"));
}

// A hold belongs to one message, so it ends when the platform stops listing that message, even
// though nothing was typed and the dialog is still up. It closes with its own wording, and the
// time since the hold began, here 12 s, is part of the line.
TEST_F(CycleTest, HeldMessageReadByOtherMeansEndsTheHold) {
  auto c = make();
  term->SetScreens(kSession, {kDialog});
  answer({message(42, "c1")});
  ASSERT_TRUE(cycle(*c).ok());
  ASSERT_TRUE(c->HeldView());
  clock.Advance(12s);
  answer({});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_FALSE(c->HeldView());
  EXPECT_FALSE(cycleAccess::isHeld(*c));
  EXPECT_FALSE(ReadHeld(config_path).has_value());
  EXPECT_TRUE(logged("pointer for #42 read without its pointer after 12s held"));
  // A later hold is a new one and says so again.
  answer({message(43, "c1")});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_TRUE(logged("attention: pointer for #43 held — alice's terminal is " + HeldReason(true, "alice") +
                     "; it is typed once the composer appears"));
}

// Message 2 is claimed by the live run-2, so this session gets 1 and 3 and types one pointer for
// both. Claims are taken message by message; the lost one does not cost the others in its
// conversation. The events still come one per message.
TEST_F(CycleTest, GroupPointerForTheMessagesThisSessionClaimed) {
  claimedElsewhere("message-2.json", "c1");
  auto c = make();
  term->SetScreens(kSession, {kReady});
  const auto m1 = message(1, "c1"), m2 = message(2, "c1"), m3 = message(3, "c1");
  answer({m1, m2, m3});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(term->Typed(kSession), std::vector<std::string>{GroupPointer({m1, m3}, "alice")});
  EXPECT_EQ(cycleAccess::deliveries(*c), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(eventLines().size(), 2u);
}

// A claim on the conversation shuts out all of its messages, and before the screen is looked at:
// the single capture belongs to c2. Message 1 gets no record, so it remains undelivered as far as
// this courier knows.
TEST_F(CycleTest, ConversationOfAnotherLiveSessionIsSkipped) {
  claimedElsewhere("conversation-c1.json", "c1");
  auto c = make();
  term->SetScreens(kSession, {kReady});
  const auto m1 = message(1, "c1"), m2 = message(2, "c2");
  answer({m1, m2});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(term->Typed(kSession), std::vector<std::string>{Pointer(m2, "alice")});
  EXPECT_EQ(cycleAccess::deliveries(*c), std::vector<std::string>{"2"});
  EXPECT_EQ(captures(), 1);
}

// A hold stops the cycle's remaining groups, since they would go to the same blocked terminal. The
// second conversation is not even claimed, which leaves it open to another session in the
// meantime.
TEST_F(CycleTest, SecondGroupWaitsWhileTheFirstIsHeld) {
  auto c = make();
  term->SetScreens(kSession, {kDialog});
  const auto m1 = message(1, "c1"), m2 = message(2, "c2");
  answer({m1, m2});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_TRUE(term->Typed(kSession).empty());
  EXPECT_EQ(captures(), 1);
  EXPECT_EQ(Compact(c->HeldView()->ID), "1");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("claims/alice/conversation-c2.json")));
  // Once the dialog is answered both go out, one pointer per conversation.
  term->SetScreens(kSession, {kReady});
  answer({m1, m2});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(term->Typed(kSession), (std::vector<std::string>{Pointer(m1, "alice"), Pointer(m2, "alice")}));
  // Both messages are delivered now, but only one is outstanding at a time, and that is the first
  // typed.
  EXPECT_EQ(cycleAccess::outstanding(*c), std::optional<std::string>("1"));
}

// The record is written after the typing, so a failure leaves the message undelivered and the next
// poll tries again. The error is also returned from Cycle as it came, so the caller sees why the
// cycle ended early.
TEST_F(CycleTest, FailedTypeWritesNoRecordAndIsRetried) {
  auto c = make();
  term->SetScreens(kSession, {kReady});
  const auto m = message(1, "c1");
  term->FailNext("Type", fault::Make({.Kind = fault::KindUnreachable, .Message = "tmux went away"}));
  answer({m});
  auto got = cycle(*c);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "tmux went away");
  EXPECT_TRUE(cycleAccess::deliveries(*c).empty());
  EXPECT_FALSE(cycleAccess::hasOutstanding(*c));
  EXPECT_TRUE(eventLines().empty());
  EXPECT_TRUE(std::filesystem::exists(dir.Join("claims/alice/message-1.json")));  // kept for the retry
  answer({m});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(term->Typed(kSession), std::vector<std::string>{Pointer(m, "alice")});
  EXPECT_EQ(cycleAccess::deliveries(*c), std::vector<std::string>{"1"});
}

// What was seen of the old process says nothing about the new one. If the flag outlived the
// relaunch, the waiting screen would count as a changed footer and the pointer would go to a tool
// that is still starting.
TEST_F(CycleTest, RelaunchForgetsTheComposer) {
  auto c = make();
  term->SetScreens(kSession, {kReady});
  answer({message(1, "c1")});
  ASSERT_TRUE(cycle(*c).ok());
  ASSERT_TRUE(cycleAccess::composerSeen(*c));
  term::PaneState dead;
  dead.Dead = true;
  term->SetState(kSession, dead);
  // The relaunched tool has not come up: the reminder typed after a relaunch waits too.
  term->SetScreens(kSession, {kWaiting});
  // The watch sleeps on the fake clock as it brings the tool back, so it needs drive too; the 8 s
  // step gets it past longer sleeps in fewer rounds.
  ASSERT_TRUE(drive([&] { return c->WatchTerminal(ctx::Background()); }, 8s).ok());
  EXPECT_FALSE(cycleAccess::composerSeen(*c));
  answer({message(1, "c1"), message(2, "c2")});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_TRUE(cycleAccess::isHeld(*c));
  EXPECT_FALSE(c->HeldView()->Question);
}

// The outstanding message is dealt with before new groups. FailNext makes just the next Type fail,
// and that is the reminder: nothing else is typed in that cycle, and message 2 has to wait for the
// next one.
TEST_F(CycleTest, LadderStepsTheOutstandingMessage) {
  auto c = make();
  term->SetScreens(kSession, {kReady});
  answer({message(1, "c1")});
  ASSERT_TRUE(cycle(*c).ok());
  // Five quiet minutes on, the reminder is due; one that cannot be typed ends the cycle before
  // any new group.
  clock.Advance(300s);
  term->FailNext("Type", fault::Make({.Kind = fault::KindUnreachable, .Message = "tmux went away"}));
  answer({message(1, "c1"), message(2, "c2")});
  auto got = cycle(*c);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "tmux went away");
  EXPECT_EQ(term->Typed(kSession).size(), 1u);
  // The next cycle types the reminder, then the new group's pointer.
  answer({message(1, "c1"), message(2, "c2")});
  ASSERT_TRUE(cycle(*c).ok());
  const auto typed = term->Typed(kSession);
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[1], Reminder(jsonx::Value(1)));
}

// A held pointer normally waits for someone at the terminal, but here no tool can come up to take
// it. The courier then writes to the conversation itself, with the launch failure's reason and the
// waiting message's id, so the owner learns of it elsewhere.
TEST_F(CycleTest, HeldPointerPagesTheOwnerWhenTheToolCannotStart) {
  auto c = make();
  cycleAccess::launchImpossible(*c);
  term->SetScreens(kSession, {kDialog});
  answer({message("m9", "c1")});
  ASSERT_TRUE(cycle(*c).ok());
  // In the held message's conversation, as a reply to it.
  const auto pages = platform.Calls("send_message");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(
      Compact(pages[0].arguments),
      R"({"conversation_id":"c1","message_type":"text","markdown_body":"[courier] alice cannot start: claude is )"
      R"(not installed. Message #m9 is waiting. Install or fix the tool on that machine, then run: brannox",)"
      R"("reply_to_id":"m9","category":"progress_update"})");
  // Once per courier: a later held cycle does not page again.
  answer({message("m9", "c1")});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(platform.Calls("send_message").size(), 1u);
}

// One look at the screen, without the 30 s watch. It is called outside drive, so a sleep on the
// fake clock would hang the test. A ready screen also marks the composer as seen; a waiting one is
// accepted only if it was seen before, and an empty one is unknown and accepted.
TEST_F(CycleTest, ScreenTakesPointerTable) {
  struct Case {
    std::string provider;
    std::string screen;
    bool seen;
    bool want;
    bool want_seen;
  } cases[] = {
      {"opencode", kDialog, false, true, false}, {"claude", kReady, false, true, true},
      {"claude", kDialog, true, false, true},    {"claude", kWaiting, false, false, false},
      {"claude", kWaiting, true, true, true},    {"claude", "", false, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.provider + ":" + k.screen);
    settings.Provider = k.provider;
    term->SetScreens(kSession, {k.screen});
    auto c = make();
    cycleAccess::setComposerSeen(*c, k.seen);
    EXPECT_EQ(cycleAccess::screenTakesPointer(*c), k.want);
    EXPECT_EQ(cycleAccess::composerSeen(*c), k.want_seen);
  }
}

// The inner scope ends the first courier with its hold still on disk. The next one starts without
// that hold in memory, and the save that goes with its first delivery writes the file without it,
// so readers of the file stop seeing a hold nobody keeps.
TEST_F(CycleTest, ANewCourierDropsTheHeldRecordAtItsFirstSave) {
  {
    auto c = make();
    term->SetScreens(kSession, {kDialog});
    answer({message(1, "c1")});
    ASSERT_TRUE(cycle(*c).ok());
    ASSERT_TRUE(ReadHeld(config_path).has_value());
  }
  auto next = make();
  EXPECT_FALSE(next->HeldView());
  term->SetScreens(kSession, {kReady});
  answer({message(2, "c2")});
  ASSERT_TRUE(cycle(*next).ok());
  EXPECT_FALSE(ReadHeld(config_path).has_value());
}

// A typing mark in the state file: the courier before this one ended while it typed the pointer.
TEST_F(CycleTest, APointerLeftByAnEndedCourierIsTypedOnce) {
  const jsonx::Object m = message(5, "c1", "bob", "please look");
  const std::string line = Pointer(m, "alice");
  // The composer wraps the line and indents its rows; the capture drops the blanks at row ends.
  std::string wrapped = "  › ";
  // Cuts the pointer into rows of 30 bytes, each followed by a line break and an indent; a line of
  // 70 bytes gives rows of 30, 30 and 10. To find it again the courier has to compare without
  // regard to these breaks and blanks.
  for (std::size_t i = 0; i < line.size(); i += 30) wrapped += line.substr(i, 30) + "\n    ";
  struct Case {
    const char* name;
    std::string screen;
    std::vector<std::string> want_typed;
  };
  // An empty typed line means that Type was called with no text, which sends just Enter. Typing
  // the whole line again in the first case would put the pointer in the composer twice.
  const Case cases[] = {
      {"the line waits in the composer: Enter only", kReady + wrapped, {""}},
      {"the composer is empty: typed anew", kReady, {line}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    term = std::make_shared<testkit::FakeTerm>();
    term->SetExists(kSession, true);
    term->SetScreens(kSession, {k.screen});
    sink.ClearLogs();
    sink.ClearEvents();
    std::filesystem::remove_all(dir.Join("claims"));
    // Writes the state an interrupted courier leaves: a typing mark and no delivery. It has to be
    // on disk before make, and it also replaces the record of message 5 that the case before it
    // saved.
    deliveryState before;
    before.Typing = typingRecord{.Line = line,
                                 .ConversationID = jsonx::Value("c1"),
                                 .Messages = {{jsonx::Value(5), jsonx::Value("bob")}},
                                 .At = clock.Now().UnixMilli()};
    ASSERT_TRUE(writeState(StatePath(config_path), *before.encode()).ok());
    auto c = make();
    answer({m});
    ASSERT_TRUE(cycle(*c).ok());
    EXPECT_EQ(term->Typed(kSession), k.want_typed);
    EXPECT_EQ(cycleAccess::deliveries(*c), std::vector<std::string>{"5"});
    EXPECT_EQ(cycleAccess::outstanding(*c), std::optional<std::string>("5"));
    // However the pointer got there, the delivery is recorded and announced as usual, with the
    // sender taken along in the mark, and the mark is cleared.
    ASSERT_EQ(eventLines().size(), 1u);
    EXPECT_EQ(eventLines()[0],
              R"({"event":"delivered","message_id":5,"conversation_id":"c1","sender":"bob","session":")" +
                  kSession + "\"}");
    EXPECT_TRUE(std::filesystem::exists(dir.Join("claims/alice/message-5.json")));
    EXPECT_FALSE(loadState(StatePath(config_path), clock.Now().UnixMilli()).Typing);
    // The next poll finds it delivered: nothing more is typed.
    answer({m});
    ASSERT_TRUE(cycle(*c).ok());
    EXPECT_EQ(term->Typed(kSession), k.want_typed);
  }
}

// The mark is on disk while Type runs, and gone once the delivery is recorded.
TEST_F(CycleTest, TheTypingMarkIsSavedBeforeTyping) {
  auto c = make();
  term->SetScreens(kSession, {kReady});
  std::optional<deliveryState> during;
  // Runs inside Type, on the thread that drive started, and reads the file as another process
  // would at that moment. The test looks at the copy only after the cycle has ended and the thread
  // is joined.
  term->OnType([&](const std::string&, const std::string&) {
    during = loadState(StatePath(config_path), clock.Now().UnixMilli());
  });
  answer({message(1, "c1"), message(2, "c1")});
  ASSERT_TRUE(cycle(*c).ok());
  ASSERT_TRUE(during && during->Typing);
  EXPECT_EQ(during->Typing->Line, term->Typed(kSession).at(0));
  // Both messages are in one conversation and share one pointer, so the one mark has to name both
  // for both to be recorded later.
  EXPECT_EQ(during->Typing->Messages.size(), 2u);
  EXPECT_TRUE(during->Deliveries.empty());
  EXPECT_FALSE(loadState(StatePath(config_path), clock.Now().UnixMilli()).Typing);
}

// A person typed in the terminal lately: the pointer waits like one at a question, without the
// 30 s look, and goes once they have left the terminal alone for 120 s. Codex reads "waiting"
// while its composer holds their draft.
TEST_F(CycleTest, APersonTypingHoldsThePointer) {
  settings.Provider = "codex";
  const std::string draft = testkit::ReadFile(std::string(BRANNOX_SOURCE_DIR) +
                                              "/src/courier/testdata/screens/codex-0.177.3-typed.txt");
  const std::string composer = testkit::ReadFile(std::string(BRANNOX_SOURCE_DIR) +
                                                 "/src/courier/testdata/screens/codex-0.177.3-composer.txt");
  // The test rests on this reading. With the composer counted as seen, a waiting screen alone
  // would lead to the 30 s watch and then to typing; that neither happens shows the person's
  // activity is asked about first.
  ASSERT_EQ(ClassifyComposer(draft, true, "codex"), kComposerWaiting);
  auto c = make();
  cycleAccess::setComposerSeen(*c, true);
  term->SetScreens(kSession, {draft});
  // Ten seconds ago, in whole Unix seconds. Later advances bring the idle time to 110 s, which
  // still holds the pointer, and then to exactly 120 s, which lets it go.
  term->SetHumanActivity(kSession, clock.Now().Unix() - 10);
  answer({message(1, "c1")});
  advanced = 0s;
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_TRUE(term->Typed(kSession).empty());
  // No fake time passed and the screen was not read: a person at the keyboard settles the matter
  // before the composer is looked at.
  EXPECT_EQ(advanced, 0s);
  EXPECT_EQ(captures(), 0);
  ASSERT_TRUE(c->HeldView());
  EXPECT_TRUE(c->HeldView()->Question);
  // What status and the menu read says who holds it.
  EXPECT_TRUE(c->HeldView()->Person);
  ASSERT_TRUE(ReadHeld(config_path));
  EXPECT_TRUE(ReadHeld(config_path)->Person);
  const std::string held_line =
      "attention: pointer for #1 held — a person is typing in alice's terminal; it is typed once they have "
      "left it alone for 120 s";
  EXPECT_TRUE(logged(held_line));
  // Still within the 120 s: held, and the attention line is not repeated.
  clock.Advance(100s);
  answer({message(1, "c1")});
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_TRUE(term->Typed(kSession).empty());
  int lines = 0;
  for (const std::string& l : logLines()) lines += l == kPrefix + held_line;
  EXPECT_EQ(lines, 1);
  // Idle for 120 s, and the person sent their draft: typed, with Codex's pause before Enter.
  clock.Advance(10s);
  term->SetScreens(kSession, {composer});
  answer({message(1, "c1")});
  ASSERT_TRUE(cycle(*c).ok());
  ASSERT_EQ(term->Typed(kSession).size(), 1u);
  EXPECT_FALSE(c->HeldView());
  EXPECT_FALSE(ReadHeld(config_path));
  for (const auto& call : term->Calls()) {
    if (call.op == "Type") {
      // The pause between the text and Enter as the fake terminal recorded it.
      EXPECT_EQ(call.b, "1000ms");
    }
  }
  // A person at the terminal also keeps a held pointer from the push-wake loops' second chance.
  term->SetHumanActivity(kSession, clock.Now().Unix());
  // The screen now shows an empty composer, so the fresh activity alone makes this false.
  EXPECT_FALSE(cycleAccess::screenTakesPointer(*c));
}

// The whole road on a real tmux server: the stand-in self-launch line starts a stand-in tool that
// draws a composer line and logs every line it reads; the platform's message arrives there as its
// pointer line, and the tool's reading it gives the receipt.
TEST_F(CycleTest, RealTmuxTypesThePointerAndSeesTheReceipt) {
  // Needs a real tmux, so the test is skipped and not failed on a machine without one.
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  testkit::RealPathDir tmp;
  const std::string sock = tmp / "sock";
  const testkit::TmuxServer server{sock};
  const std::string read_log = tmp / "read.log";
  testkit::WriteStandInTool(tmp / "tool.sh", read_log);
  testkit::WriteStandInLauncher(tmp / "brannox", tmp / "as-args");
  const std::string setting = server.Setting();
  auto tmux = term::NewTmux(setting,
                            procenv::Snapshot({"PATH=/usr/bin:/bin", "HOME=" + tmp.path(), "SHELL=/bin/sh"}));
  ASSERT_TRUE(tmux.ok()) << tmux.error().Text();
  auto backend = std::make_shared<term::Tmux>(*tmux);
  settings.Session = "cycle-e2e";
  settings.Command = settings.ResumeCommand = tmp / "tool.sh";
  settings.Cwd = tmp.path();
  settings.Tmux = setting;
  auto c = make([&](Options& o) {
    o.Backend = backend;
    o.Executable = tmp / "brannox";
  });
  const ctx::Ctx bg = ctx::Background();

  // The session does not exist yet on this server, so EnsureTerminal launches it. The launcher's
  // record of its arguments, one to a line, shows that the command really went through it.
  ASSERT_TRUE(drive([&] { return c->EnsureTerminal(bg); }, 8s).ok());
  ASSERT_FALSE(eventLines().empty());
  EXPECT_EQ(ObjectOf(eventLines().front()).String("event"), "launched");
  EXPECT_NE(testkit::ReadFile(tmp / "as-args").find("alice\n--dir\n"), std::string::npos);
  // The tool draws its composer in real time, which the fake clock knows nothing about, so the
  // test waits for it on the real screen before it delivers a message.
  ASSERT_TRUE(testkit::PollUntil([&] {
    auto screen = backend->Capture(bg, "cycle-e2e", false);
    return screen.ok() && screen->find(testkit::kStandInComposer) != std::string::npos;
  }));

  // The body holds a semicolon and both kinds of quotes, which shells and tmux treat specially.
  // The line must reach the tool unchanged by either.
  const jsonx::Object m = FakePlatform::NewMessage("m-1", "c-1", "bob", "please review; it's \"urgent\"");
  platform.Deliver("alice", m);
  auto got = cycle(*c);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const std::string pointer = Pointer(m, "alice");
  // Cycle returns once the keys are sent, while the tool writes its log a little later, hence the
  // poll.
  ASSERT_TRUE(testkit::PollUntil([&] { return testkit::ReadFile(read_log) == pointer + "\n"; }))
      << testkit::ReadFile(read_log);
  EXPECT_NE(eventLines().back().find(R"("event":"delivered","message_id":"m-1")"), std::string::npos);

  // The agent read it: the platform drops it from the unread list.
  platform.MarkRead("alice", "m-1");
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(
      eventLines().back(),
      R"({"event":"receipt","message_id":"m-1","conversation_id":"c-1","seconds":0,"session":"cycle-e2e"})");
  EXPECT_EQ(testkit::ReadFile(read_log), pointer + "\n");  // typed once
}

// A tmux server with the stand-in tool running in a session, and the courier's backend on it.
struct StandInTmux {
  StandInTmux() {
    tool = tmp / "tool.sh";
    testkit::WriteStandInTool(tool, read_log);
    auto t = term::NewTmux(server.Setting(),
                           procenv::Snapshot({"PATH=/usr/bin:/bin", "HOME=" + tmp.path(), "SHELL=/bin/sh"}));
    // A failure here leaves backend null; start checks for that and returns false, so the test
    // stops at its own assertion.
    if (t.ok()) backend = std::make_shared<term::Tmux>(*t);
  }
  // Starts the tool in session and waits for its composer.
  bool start(const std::string& session) {
    const ctx::Ctx bg = ctx::Background();
    // Launch returns before the tool has drawn anything. Polling for the composer line keeps a
    // test from typing into a pane whose program is not reading yet.
    if (!backend || !backend->Launch(bg, session, tmp.path(), tool).ok()) return false;
    return testkit::PollUntil([&] {
      auto screen = backend->Capture(bg, session, false);
      return screen.ok() && screen->find(testkit::kStandInComposer) != std::string::npos;
    });
  }
  // The order of these members matters: server and read_log are built from tmp. Members are
  // destroyed in reverse, so the server goes before the directory that holds its socket.
  testkit::RealPathDir tmp;
  const testkit::TmuxServer server{tmp / "sock"};
  const std::string read_log = tmp / "read.log";
  std::string tool;
  std::shared_ptr<term::Tmux> backend;
};

// Pointers far over tmux's command limit (a 20,000-byte sender name; a question with 500 choices)
// reach the tool whole, and the message after them is typed in the same cycle.
TEST_F(CycleTest, RealTmuxTypesLongPointersWhole) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  StandInTmux t;
  ASSERT_TRUE(t.start("cycle-long"));
  settings.Session = "cycle-long";
  auto c = make([&](Options& o) { o.Backend = t.backend; });
  // With the composer counted as seen, a screen without its marker delays a pointer instead of
  // holding it, so a long line that fills the pane cannot keep back the one after it.
  cycleAccess::setComposerSeen(*c, true);

  const jsonx::Object named = FakePlatform::NewMessage("m-1", "c-1", std::string(20000, 'n'), "hi");
  jsonx::Object question = FakePlatform::NewMessage("m-2", "c-2", "bob", "pick one");
  question.Set("message_type", "single_choice");
  jsonx::List choices;
  for (int i = 1; i <= 500; ++i) {
    jsonx::Object choice = jsonx::NewObject();
    choice.Set("key", "choice-" + std::to_string(i));
    choice.Set("label", "the label of choice number " + std::to_string(i));
    choices.push_back(choice);
  }
  question.Set("choices", choices);
  // An ordinary message comes last to show that the long ones leave the terminal usable. Its
  // semicolons would split a tmux command if they were passed on unquoted.
  const jsonx::Object plain = FakePlatform::NewMessage("m-3", "c-3", "carol", "and then this; ok;");
  for (const jsonx::Object& m : {named, question, plain}) platform.Deliver("alice", m);
  const std::string want =
      Pointer(named, "alice") + "\n" + Pointer(question, "alice") + "\n" + Pointer(plain, "alice") + "\n";
  // Makes sure the pointers really are that long. If Pointer shortened names or choices, the rest
  // of the test would pass without reaching the limit it is about.
  ASSERT_GT(Pointer(named, "alice").size(), 20000u);
  ASSERT_GT(Pointer(question, "alice").size(), 20000u);

  auto got = cycle(*c);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(cycleAccess::deliveries(*c).size(), 3u);
  // Waits for the full length before comparing, so a log that is still being written is not taken
  // for a cut line. The longer limit allows for the amount of text.
  ASSERT_TRUE(testkit::PollUntil([&] { return testkit::ReadFile(t.read_log).size() >= want.size(); }, 10s));
  EXPECT_EQ(testkit::ReadFile(t.read_log), want);
}

// The person's keystrokes through a client attached to the tool's session move HumanActivity:
// the pointer waits until they have left the terminal alone for 120 s.
TEST_F(CycleTest, RealTmuxKeysOfAnAttachedPersonHoldThePointer) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  StandInTmux t;
  ASSERT_TRUE(t.start("cycle-person"));
  const ctx::Ctx bg = ctx::Background();
  // The person's own terminal: a pane of another server that runs the attach client.
  const testkit::TmuxServer outer{t.tmp / "outer-sock"};
  auto person = term::NewTmux(outer.Setting(), procenv::Snapshot({"PATH=/usr/bin:/bin", "TERM=xterm"}));
  ASSERT_TRUE(person.ok());
  // The attach client is started in a pane of the outer server, so keys typed there arrive as a
  // person's would. TMUX is removed from its environment because tmux refuses to attach from
  // within another session, and the = sign asks for exactly this session name.
  ASSERT_TRUE(person
                  ->Launch(bg, "person", t.tmp.path(),
                           "exec env -u TMUX /usr/bin/tmux -S '" + (t.tmp / "sock") +
                               "' -f /dev/null attach -t =cycle-person")
                  .ok());
  std::int64_t attached = 0;
  // HumanActivity is above zero once the client is attached, and the value is a Unix time in
  // seconds. It is kept as the mark that later keys have to pass.
  ASSERT_TRUE(
      testkit::PollUntil([&] { return (attached = t.backend->HumanActivity(bg, "cycle-person")) > 0; }));
  // The courier's time: the attach itself lies exactly 120 s back, so only a later key counts.
  clock.Advance(std::chrono::seconds(attached + 120 - clock.Now().Unix()));
  settings.Session = "cycle-person";
  auto c = make([&](Options& o) { o.Backend = t.backend; });

  const jsonx::Object first = FakePlatform::NewMessage("m-1", "c-1", "bob", "first");
  platform.Deliver("alice", first);
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(cycleAccess::deliveries(*c), std::vector<std::string>{"m-1"});

  // The person types a line of their own through the client, a second or more after attaching.
  ASSERT_TRUE(testkit::PollUntil([&] {
    EXPECT_TRUE(person->Type(bg, "person", "x", std::chrono::milliseconds(0)).ok());
    return t.backend->HumanActivity(bg, "cycle-person") > attached;
  }));
  const jsonx::Object second = FakePlatform::NewMessage("m-2", "c-2", "bob", "second");
  platform.Deliver("alice", second);
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_EQ(cycleAccess::deliveries(*c), std::vector<std::string>{"m-1"});
  ASSERT_TRUE(c->HeldView());
  EXPECT_EQ(Compact(c->HeldView()->ID), R"("m-2")");

  // The clock moves on by the full quiet time, and message 2 is still on the platform's unread
  // list, so the next poll finds it without a new delivery.
  clock.Advance(120s);
  ASSERT_TRUE(cycle(*c).ok());
  EXPECT_FALSE(c->HeldView());
  const std::string pointers = Pointer(first, "alice") + "\n" + Pointer(second, "alice") + "\n";
  ASSERT_TRUE(testkit::PollUntil(
      [&] { return testkit::ReadFile(t.read_log).find(Pointer(second, "alice")) != std::string::npos; }));
  const std::string log = testkit::ReadFile(t.read_log);
  // The person's own lines lie between the two pointers, never in one with them.
  EXPECT_TRUE(log.starts_with(Pointer(first, "alice") + "\n")) << log;
  EXPECT_TRUE(log.ends_with("\n" + Pointer(second, "alice") + "\n")) << log;
  // The log is not just the two pointers, so the person's lines really did reach the tool and the
  // checks above had something to keep apart.
  EXPECT_NE(pointers, log);
}

}  // namespace
}  // namespace brannox::courier
