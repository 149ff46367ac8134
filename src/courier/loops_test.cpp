/*
 * Runs the courier's three loops (long-poll, socket and webhook) against a fake platform, terminal
 * and clock, and checks how long they pause, what they send, what they log and how they end. A
 * test builds a courier with the fixture, queues replies, starts one loop on its own thread, then
 * moves virtual time forward one sleep at a time and compares the recorded polls and log lines.
 * The platform's handlers run on other threads, so what they share with the test sits behind one
 * mutex. The order make, script, start, then stop or ended matters, because a loop begins polling
 * as soon as it starts. The tests without the fixture cover the error helpers and the thin views
 * over the real hub and receiver.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "courier/courier.h"
#include "courier/internal.h"
#include "netx/client.h"
#include "poll/poll.h"
#include "syncx/mutex.h"
#include "testing/courierkit.h"
#include "testing/fakeclock.h"
#include "testing/fakeplatform.h"
#include "testing/faketerm.h"
#include "testing/json.h"
#include "testing/tempdir.h"
#include "version/version.h"

namespace brannox::courier {
namespace {

using namespace std::chrono_literals;
using testkit::FakePlatform;
using testkit::HttpReply;
using testkit::ObjectOf;
using testkit::ToolCall;
using testkit::ToolReply;

const std::string& kSession = testkit::kAliceSession;
const std::string& kPrefix = testkit::kCourierPrefix;
const std::string& kReady = testkit::kClaudeReady;
const std::string kStoppedLine = kPrefix + "courier for alice stopped on request (terminal left running)";

// The fake clock, with a record of every sleep a loop asked for.
class StepClock : public clock::Clock {
 public:
  clock::Time Now() override { return fake.Now(); }
  // Goes straight to the fake clock and leaves no trace in the record, so the sleep counts the
  // tests use cover Sleep calls alone.
  std::function<bool()> AfterFunc(clock::Duration d, std::function<void()> f) override {
    return fake.AfterFunc(d, std::move(f));
  }
  Status Sleep(const ctx::Ctx& c, clock::Duration d) override {
    // Zero-length sleeps and sleeps on a finished context do not pause the loop, so recording them
    // would spoil the counts and lengths that Next reports.
    if (d.count() > 0 && !(c && c->Done())) {
      syncx::Lock l(mu_);
      // Recorded before the fake clock blocks: once BlockUntil sees a sleeper, its length is
      // already the last entry here.
      sleeps_.push_back(d);
    }
    return fake.Sleep(c, d);
  }
  std::vector<clock::Duration> Sleeps() {
    syncx::Lock l(mu_);
    return sleeps_;
  }
  // Waits until the loop sleeps (its sleep number at_least, counted from 1, or a later one) and
  // gives the length it asked for.
  clock::Duration Next(std::size_t at_least = 1) {
    // The deadline is real time, not the fake clock's, so a loop that never sleeps fails the test
    // after about ten seconds instead of hanging it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Sleeps().size() < at_least && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The count alone is not enough, since a sleep is recorded just before it registers with the
    // fake clock. Advancing in that gap would move time on before the sleeper is there. This also
    // makes repeated calls work: the default of 1 is met by any old sleep, and this line is what
    // waits for the current one.
    EXPECT_TRUE(fake.BlockUntil(1)) << "the loop never slept";
    syncx::Lock l(mu_);
    return sleeps_.empty() ? clock::Duration(0) : sleeps_.back();
  }
  // Lets the loop's current sleep pass; gives its length.
  clock::Duration Pass() {
    clock::Duration d = Next();
    // Advances by exactly the requested length, so virtual time moves only by what the loop asked
    // for and the gaps between polls can be compared for equality.
    fake.Advance(d);
    return d;
  }

  testkit::FakeClock fake;

 private:
  syncx::Mutex mu_;
  std::vector<clock::Duration> sleeps_ GUARDED_BY(mu_);
};

// The socket leader as a test scripts it.
class ScriptedWaker : public Waker {
 public:
  void Add(const std::string& username, const std::string& token, const std::string& config_path,
           hub::WakeFunc on_wake) override {
    syncx::Lock l(mu_);
    // The three arguments are joined with spaces so that a test can compare a whole registration
    // as one string.
    added_.push_back(username + " " + token + " " + config_path);
    wake_ = std::move(on_wake);
  }
  void Remove(const std::string& username) override {
    syncx::Lock l(mu_);
    removed_.push_back(username);
  }
  void SetIdleVote(const std::string&, bool may_idle) override {
    syncx::Lock l(mu_);
    votes_.push_back(may_idle);
  }
  bool IsAsleep() override {
    syncx::Lock l(mu_);
    return asleep_;
  }
  bool IsConnectedFor(const std::string& username) override {
    syncx::Lock l(mu_);
    // Connected counts for alice alone; another username reads as not connected whatever Set was
    // given.
    return connected_ && username == "alice";
  }
  // Atomic rather than locked, because wake callbacks running on several threads can count here at
  // the same time.
  void Wake() override { ++wakes; }

  void Set(bool connected, bool asleep) {
    syncx::Lock l(mu_);
    connected_ = connected;
    asleep_ = asleep;
  }
  // Runs the registered callback as the hub's task would.
  void Signal() {
    // The callback is copied out and run without the lock. A drain can block inside it while other
    // threads signal too, as the test of wakes during a drain does; holding mu_ here would make
    // those signals queue up instead of returning.
    hub::WakeFunc f;
    {
      syncx::Lock l(mu_);
      f = wake_;
    }
    ASSERT_TRUE(f);
    (void)f(ctx::Background(), "alice");
  }
  std::vector<std::string> Added() {
    syncx::Lock l(mu_);
    return added_;
  }
  std::vector<std::string> Removed() {
    syncx::Lock l(mu_);
    return removed_;
  }
  std::vector<bool> Votes() {
    syncx::Lock l(mu_);
    return votes_;
  }
  std::atomic<int> wakes{0};

 private:
  syncx::Mutex mu_;
  hub::WakeFunc wake_ GUARDED_BY(mu_);
  std::vector<std::string> added_ GUARDED_BY(mu_), removed_ GUARDED_BY(mu_);
  std::vector<bool> votes_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = true;
  bool asleep_ GUARDED_BY(mu_) = false;
};

// The webhook counterpart of ScriptedWaker: it records routes and unroutes and keeps the callback
// for Signal. LastWakeAt stays empty until a test calls SetLast.
class ScriptedRouter : public Router {
 public:
  void Route(const std::string& username, std::string secret, wake::WakeFunc on_wake) override {
    syncx::Lock l(mu_);
    routes_.push_back(username + " " + secret);
    wake_ = std::move(on_wake);
  }
  void Unroute(const std::string& username) override {
    syncx::Lock l(mu_);
    unrouted_.push_back(username);
  }
  std::optional<clock::Time> LastWakeAt() override {
    syncx::Lock l(mu_);
    return last_;
  }
  void SetLast(clock::Time t) {
    syncx::Lock l(mu_);
    last_ = t;
  }
  void Signal() {
    // Copied out under the lock and called outside it, for the same reason as in ScriptedWaker.
    wake::WakeFunc f;
    {
      syncx::Lock l(mu_);
      f = wake_;
    }
    ASSERT_TRUE(f);
    f();
  }
  std::vector<std::string> Routes() {
    syncx::Lock l(mu_);
    return routes_;
  }
  std::vector<std::string> Unrouted() {
    syncx::Lock l(mu_);
    return unrouted_;
  }

 private:
  syncx::Mutex mu_;
  wake::WakeFunc wake_ GUARDED_BY(mu_);
  std::vector<std::string> routes_ GUARDED_BY(mu_), unrouted_ GUARDED_BY(mu_);
  std::optional<clock::Time> last_ GUARDED_BY(mu_);
};

jsonx::Object message(int id, const std::string& conversation) {
  return FakePlatform::NewMessage(std::to_string(id), conversation, "bob", "hello");
}

// A poll as the platform saw it: when (on the courier's clock) and with what.
struct Poll {
  clock::Time at;
  jsonx::Object args;
};

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() {
    std::filesystem::create_directories(dir.Join("proj/.brannox/agents"));
    config_path = dir.Join("proj/.brannox/agents/alice.json");
    token = platform.AddAgent("alice").Token;
    // The client is built with the real version string in its user agent; the outdated test
    // expects that same version in its log line.
    auto made = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
    EXPECT_TRUE(made.ok());
    net.emplace(*made);
    mcp = mcpclient::New(*net, run_session);
    // The terminal exists and shows a ready screen from the start, so messages can be typed at
    // once. A test that wants one held back changes the screen itself.
    term->SetExists(kSession, true);
    term->SetScreens(kSession, {kReady});
    settings.NoPage = true;
    settings.ReceiptTimeout = 86400;
    settings.PageAfter = 86400;
    platform.OnTool("await_messages", [this](const ToolCall& call) { return onAwait(call); });
    platform.Handle("/api/v1/kit/realtime", [this](const testkit::HttpRequest&) {
      syncx::Lock l(mu);
      // Counts each request, offered or not, so a test can tell when the loop asked and not just
      // what it was told.
      ++asks;
      return HttpReply::Text(
          200, offered
                   ? R"({"data":{"reverb":{"host":"ws.example","port":443,"scheme":"https","app_key":"k"}}})"
                   : R"({"data":{"reason":"plan"}})");
    });
  }
  // The platform's handlers write into the members below: its threads end before they go.
  ~LoopTest() override {
    // The loop goes first, since it still uses the couriers and calls the platform. It must also
    // be joined here: destroying a joinable std::thread ends the whole process.
    stop();
    platform.Stop();
  }

  // The courier lives as long as the test, after any loop still running.
  Courier* make(const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.ConfigPath = config_path;
    o.Config.Path = config_path;
    o.Config.HostID = "host-1";
    o.Config.File = jsonx::NewObject();
    o.Config.File.Set("token", token);
    o.Config.File.Set("host", platform.Origin());
    o.Net = &*net;
    // Settings are copied when the courier is made, so a test that changes them, as with NoWS,
    // must do so before calling make.
    o.Settings = settings;
    o.Identity.Username = "alice";
    o.Backend = term;
    o.MCP = mcp.get();
    o.Session = run_session;
    o.Locator.GOOS = "linux";
    o.Executable = "/opt/brannox/bin/brannox";
    o.Clock = &clk;
    // With no jitter the back-off gives exact lengths, and the tests can compare them for
    // equality.
    o.Jitter = [](clock::Duration) { return clock::Duration(0); };
    sink.Attach(o);
    // Runs after the defaults are filled in, so a tweak can override any of them.
    if (tweak) tweak(o);
    couriers.push_back(New(std::move(o)));
    return couriers.back().get();
  }

  // The next polls get these replies, one each; after them the platform's unread messages with
  // the extra members of `base`.
  void script(std::vector<ToolReply> replies) {
    // Replies are added to the end of the queue, and those left unused stay for later polls,
    // including polls of a courier made afterwards in the same test.
    syncx::Lock l(mu);
    for (auto& r : replies) scripted.push_back(std::move(r));
  }
  static ToolReply answer(const std::string& json) { return ToolReply::Ok(ObjectOf(json)); }

  ToolReply onAwait(const ToolCall& call) {
    std::function<void(std::size_t)> hook;
    std::size_t n = 0;
    {
      syncx::Lock l(mu);
      // The poll is recorded before it is answered. A count of n therefore means that request n
      // has arrived, not that the courier has dealt with its answer; tests that need the latter
      // wait for the next sleep.
      polls.push_back({clk.Now(), call.arguments});
      n = polls.size();
      hook = on_poll;
    }
    // Called with mu released, because a hook may block for a while and the test must still be
    // able to read the polls meanwhile. The number it gets counts from 1.
    if (hook) hook(n);
    syncx::Lock l(mu);
    // Scripted replies win over unread messages, so a message delivered while failures are queued
    // waits on the platform until the queue is empty.
    if (!scripted.empty()) {
      ToolReply r = scripted.front();
      scripted.pop_front();
      return r;
    }
    jsonx::Object a = ObjectOf(base);
    jsonx::List list;
    for (const jsonx::Object& m : platform.Unread("alice")) list.push_back(m);
    // Set last, so the unread list replaces a messages member that base might hold.
    a.Set("messages", list);
    return ToolReply::Ok(a);
  }

  template <class F>
  void start(F loop) {
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    cancel_ = cancel;
    runner = std::thread([this, loop, c = c] {
      // The outcome is stored before done is raised, so whoever sees done also finds the result of
      // this run.
      outcome = loop(c);
      done = true;
    });
  }
  // Waits for the loop to end by itself.
  std::optional<Outcome> ended() {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    // Nothing is joined on a timeout: the loop is still running, and the fixture's destructor
    // cancels it later. With a stale done from an earlier run this check would be skipped, and the
    // join below would wait without a limit.
    if (!done) return std::nullopt;
    runner.join();
    return outcome.load();
  }
  Outcome stop() {
    // Cancelling is harmless when the loop has already ended, and an already joined runner is
    // skipped, so this can be called after ended. It then returns the outcome that was stored
    // last.
    if (cancel_) cancel_();
    if (runner.joinable()) runner.join();
    return outcome.load();
  }

  std::vector<Poll> pollsSeen() {
    syncx::Lock l(mu);
    return polls;
  }
  std::size_t pollCount() {
    syncx::Lock l(mu);
    return polls.size();
  }
  // Waits up to ten real seconds for the nth recorded poll. The count starts from the last time
  // polls was cleared, so tests that loop over cases clear it before each start.
  bool waitPolls(std::size_t n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (pollCount() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  int asked() {
    syncx::Lock l(mu);
    return asks;
  }
  int count(const std::string& line) {
    int n = 0;
    // The whole line must match, prefix included; countPrefix is for lines that end in an error
    // text or a time.
    for (const std::string& l : sink.Logs()) n += l == kPrefix + line;
    return n;
  }
  int countPrefix(const std::string& start) {
    int n = 0;
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with test.
    for (const std::string& l : sink.Logs()) n += l.rfind(kPrefix + start, 0) == 0;
    return n;
  }

  testkit::TempDir dir;
  std::string config_path;
  Settings settings = testkit::AliceSettings(kSession);
  FakePlatform platform;
  std::string token;
  std::optional<netx::Client> net;
  session::Session run_session{"run-1", "courier"};
  std::shared_ptr<mcpclient::Client> mcp;
  // Declared before couriers, as are net, mcp and sink. Members are destroyed in reverse order, so
  // the couriers that hold pointers to the clock and the clients go first.
  StepClock clk;
  std::shared_ptr<testkit::FakeTerm> term = std::make_shared<testkit::FakeTerm>();
  testkit::CourierSink sink;
  std::vector<std::unique_ptr<Courier>> couriers;

  syncx::Mutex mu;
  // The members from here to asks are written by the test and read on the platform's threads, or
  // the other way round, so each access takes mu.
  std::deque<ToolReply> scripted GUARDED_BY(mu);
  std::string base GUARDED_BY(mu) = "{}";
  std::vector<Poll> polls GUARDED_BY(mu);
  std::function<void(std::size_t)> on_poll GUARDED_BY(mu);
  bool offered GUARDED_BY(mu) = false;
  int asks GUARDED_BY(mu) = 0;

  std::thread runner;
  ctx::CancelFunc cancel_;
  std::atomic<bool> done{false};
  std::atomic<Outcome> outcome{OutcomeStopped};
};

// Gives the long-poll time a poll asked for. The tests expect 20 when the courier is willing to
// wait for news and 0 when it wants an immediate answer.
double waitOf(const Poll& p) {
  return jsonx::ToNumber(p.args.Get("wait_seconds").first, true);
}

// An error is fatal when it says the client is outdated, or when it is a refusal that carries an
// HTTP 401 or 403 token. Kind and token must agree: a refusal with an empty token and a protocol
// error with the token HTTP 401 both leave the loop running. Wrapping the error must not hide
// either of them.
TEST(FatalOf, OutdatedAndRefusedTokensOnly) {
  auto refused = [](const std::string& token) {
    return Err(fault::Make({.Kind = fault::KindRefused, .Message = "HTTP 401: no", .Token = token}));
  };
  const std::string refused_line =
      "alice: the platform refused this agent's token (HTTP 401) — courier stopped; re-authorize with: "
      "brannox add";
  struct Case {
    const char* name;
    Err err;
    std::optional<Outcome> want;
    std::string line;
  } cases[] = {
      {"outdated", Err(poll::OutdatedError("this brannox (1.0) is older than the platform accepts")),
       OutcomeOutdated, "this brannox (1.0) is older than the platform accepts — or run: brannox update"},
      {"401", refused("HTTP 401"), OutcomeRefused, refused_line},
      {"403", refused("HTTP 403"), OutcomeRefused,
       "alice: the platform refused this agent's token (HTTP 403) — courier stopped; re-authorize with: "
       "brannox add"},
      {"401 wrapped", fault::Wrap(refused("HTTP 401"), "cycle"), OutcomeRefused, refused_line},
      {"refused without a token", refused(""), std::nullopt, ""},
      {"401 token of another kind",
       Err(fault::Make({.Kind = fault::KindProtocolError, .Message = "x", .Token = "HTTP 401"})),
       std::nullopt, ""},
      {"rate limited", Err(fault::Make({.Kind = fault::KindRateLimited, .Token = "HTTP 429"})), std::nullopt,
       ""},
      {"plain", fault::Plain("boom"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fatalOf(c.err, "alice");
    // Both sides must agree on whether there is a result before either is read; for the non-fatal
    // cases there is nothing more to compare.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->outcome, *c.want);
    EXPECT_EQ(got->line, c.line);
  }
}

// A rate limit's own delay is clamped, so 1 s becomes 3 s, 300 s becomes 60 s and 10 s stays. A
// delay of zero is raised to 3 s as well, so the loop cannot spin. Other errors get the back-off
// passed in, here 24 s, unchanged.
TEST(FailurePause, RateLimitsAreHeldToThreeToSixtySeconds) {
  auto limited = [](clock::Duration after) {
    return Err(fault::Make({.Kind = fault::KindRateLimited, .Token = "HTTP 429", .RetryAfter = after}));
  };
  struct Case {
    Err err;
    clock::Duration want;
  } cases[] = {
      {limited(1s), 3s}, {limited(300s), 60s},     {limited(10s), 10s},
      {limited(0s), 3s}, {fault::Plain("x"), 24s},  // not rate limited: the back-off's own delay
  };
  for (const Case& c : cases) EXPECT_EQ(failurePause(c.err, 24s), c.want) << c.err.Text();
}

// A normal answer is followed by a 2 s pause and another 20 s long-poll. A shed answer sets its
// own pause: 2500 ms when it names none, and no less than 2 s when it names 0. With a message
// outstanding the loop looks again after 15 s with a wait of 0, as it is then looking for the
// receipt.
TEST_F(LoopTest, LongPollPacing) {
  struct Case {
    const char* name;
    std::vector<ToolReply> replies;  // the answer of the first poll; none: the unread messages
    clock::Duration want;            // the pause after it
    double want_next_wait;           // the next poll's wait_seconds
  } cases[] = {
      {"an answer", {answer(R"({"messages":[]})")}, 2s, 20},
      {"shed 2.5 s", {answer(R"({"shed":true,"retry_after_ms":2500})")}, 2500ms, 20},
      {"shed without a delay", {answer(R"({"shed":true})")}, 2500ms, 20},
      {"shed with 0", {answer(R"({"shed":true,"retry_after_ms":0})")}, 2s, 20},
      {"outstanding", {}, 15s, 0},  // last: its message stays unread
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = make();
    script(k.replies);
    if (k.replies.empty()) platform.Deliver("alice", message(7, "c1"));
    {
      syncx::Lock l(mu);
      polls.clear();
    }
    done = false;
    start([c](const ctx::Ctx& x) { return c->PollLoop(x); });
    EXPECT_EQ(clk.Pass(), k.want);
    ASSERT_TRUE(waitPolls(2));
    auto seen = pollsSeen();
    EXPECT_EQ(waitOf(seen[0]), 20);
    EXPECT_EQ(waitOf(seen[1]), k.want_next_wait);
    // The gap is measured on the courier's clock between the two polls, so it proves that the
    // pause was the only time that passed.
    EXPECT_EQ(seen[1].at.Sub(seen[0].at), k.want);
    EXPECT_EQ(stop(), OutcomeStopped);
    cancel_ = nullptr;
  }
  // The logs are not cleared between cases, so the five stops add up.
  EXPECT_EQ(count("courier for alice stopped on request (terminal left running)"), 5);
}

// Seven failures give 3, 6, 12, 24 and 48 s, then 60 s twice, because 96 s is over the cap. The
// success pauses for the usual 2 s and resets the back-off, so the next failure starts at 3 s
// again.
TEST_F(LoopTest, BackoffDoublesToSixtyAndASuccessStartsAgain) {
  auto c = make();
  std::vector<ToolReply> replies(7, ToolReply::Http(500, "down"));
  replies.push_back(answer("{}"));
  replies.push_back(ToolReply::Http(500, "down"));
  script(replies);
  start([c](const ctx::Ctx& x) { return c->PollLoop(x); });
  std::vector<clock::Duration> got;
  for (int i = 0; i < 9; ++i) got.push_back(clk.Pass());
  EXPECT_EQ(got, (std::vector<clock::Duration>{3s, 6s, 12s, 24s, 48s, 60s, 60s, 2s, 3s}));
  stop();
  EXPECT_EQ(countPrefix("cycle failed: "), 3);  // the first, its fold on recovery, the next run
  int folded = 0;
  for (const std::string& l : sink.Logs())
    folded += l.find("(repeated 6 more times before it recovered)") != std::string::npos;
  // Of the seven failures in the first run one is logged at once and the other six are folded into
  // a single line when the loop recovers.
  EXPECT_EQ(folded, 1);
}

// Each rate limit uses up a step of the back-off even though its own delay is slept. The steps
// would have been 3, 6 and 12 s, so the 503 that comes fourth gets 24 s and not 3 s.
TEST_F(LoopTest, RateLimitsSleepTheirRetryAfterWithinClampsWhileTheBackoffAdvances) {
  auto c = make();
  script({ToolReply::Http(429, "slow", {{"Retry-After", "1"}}),
          ToolReply::Http(429, "slow", {{"Retry-After", "300"}}),
          ToolReply::Http(429, "slow", {{"Retry-After", "10"}}), ToolReply::Http(503, "down")});
  start([c](const ctx::Ctx& x) { return c->PollLoop(x); });
  std::vector<clock::Duration> got;
  for (int i = 0; i < 4; ++i) got.push_back(clk.Pass());
  EXPECT_EQ(got, (std::vector<clock::Duration>{3s, 60s, 10s, 24s}));
  stop();
}

// A refused token and an outdated client must end each kind of loop on its first poll, with one
// log line and without the line for a requested stop. The outdated answer is also marked as shed,
// so this checks that the reason is looked at before the answer is treated as a plain delay.
TEST_F(LoopTest, FatalAnswersEndEveryLoop) {
  struct Case {
    const char* name;
    ToolReply reply;
    Outcome want;
    std::string line;
  } replies[] = {
      {"401", ToolReply::Http(401, "no"), OutcomeRefused,
       "alice: the platform refused this agent's token (HTTP 401) — courier stopped; re-authorize with: "
       "brannox add"},
      {"outdated", answer(R"({"shed":true,"shed_reason":"client_outdated"})"), OutcomeOutdated,
       "this brannox (" + std::string(version::ClientVersion) +
           ") is older than the platform accepts — download the current one — or run: brannox update"},
  };
  const char* loops[] = {"poll", "socket", "webhook"};
  for (const Case& k : replies) {
    for (const char* which : loops) {
      SCOPED_TRACE(std::string(k.name) + " " + which);
      sink.ClearLogs();
      auto c = make();
      ScriptedWaker w;
      ScriptedRouter r;
      script({k.reply});
      done = false;
      // The waker and router are locals captured by reference; ended joins the thread before they
      // go out of scope.
      start([&, which = std::string(which)](const ctx::Ctx& x) {
        if (which == "poll") return c->PollLoop(x);
        if (which == "socket") return c->SocketLoop(x, w);
        return c->WebhookLoop(x, r, "s3cret");
      });
      auto got = ended();
      ASSERT_TRUE(got.has_value()) << "the loop went on";
      EXPECT_EQ(*got, k.want);
      EXPECT_EQ(count(k.line), 1);
      EXPECT_EQ(count("courier for alice stopped on request (terminal left running)"), 0);
      if (std::string(which) == "socket") {
        // A loop that ends on a fatal answer must still take its registration back, or the shared
        // socket would go on waking an agent that no longer runs.
        EXPECT_EQ(w.Removed(), std::vector<std::string>{"alice"});
      }
      if (std::string(which) == "webhook") {
        EXPECT_EQ(r.Unrouted(), std::vector<std::string>{"alice"});
      }
      cancel_ = nullptr;
    }
  }
}

// Here the 401 is an RPC error code and not an HTTP status, so the error lacks the token that
// fatalOf looks for. The loop backs off for 3 s and goes on until the test stops it.
TEST_F(LoopTest, ARefusalWithoutItsTokenIsAnOrdinaryFailure) {
  auto c = make();
  script({ToolReply::RpcError(401, "unauthorized")});
  start([c](const ctx::Ctx& x) { return c->PollLoop(x); });
  EXPECT_EQ(clk.Pass(), 3s);
  EXPECT_EQ(stop(), OutcomeStopped);
  EXPECT_EQ(count("courier for alice stopped on request (terminal left running)"), 1);
}

TEST_F(LoopTest, RealtimeIsAskedAtTheStartAndHourly) {
  {
    syncx::Lock l(mu);
    offered = true;
  }
  auto c = make();
  start([c](const ctx::Ctx& x) { return c->PollLoop(x); });
  // With push wake on offer the loop ends before its first poll, so that its caller can switch to
  // the socket.
  ASSERT_EQ(ended(), OutcomePushWake);
  EXPECT_EQ(pollCount(), 0u);
  EXPECT_EQ(count("push wake is in this agent's plan now — joining the machine's socket"), 1);
  EXPECT_TRUE(hub::TransportFor(c->LoadedConfig()).has_value());
  // Settings already held: no second ask.
  done = false;
  start([c](const ctx::Ctx& x) { return c->PollLoop(x); });
  clk.Pass();
  EXPECT_EQ(stop(), OutcomeStopped);
  EXPECT_EQ(asked(), 1);

  // Not offered at the start: asked again once an hour has passed.
  {
    syncx::Lock l(mu);
    offered = false;
    // Each pass takes 900 s, so three passes reach 2700 s with no new ask and the fourth reaches
    // 3600 s, where the next one is due.
    base = R"({"shed":true,"retry_after_ms":900000})";  // 15 min per pass
  }
  auto later = make();
  done = false;
  cancel_ = nullptr;
  start([later](const ctx::Ctx& x) { return later->PollLoop(x); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(clk.Pass(), 900s);
  EXPECT_EQ(asked(), 2);
  {
    syncx::Lock l(mu);
    offered = true;
  }
  clk.Pass();  // at 3600 s
  ASSERT_EQ(ended(), OutcomePushWake);
  EXPECT_EQ(asked(), 3);
}

TEST_F(LoopTest, NoWSNeverAsks) {
  {
    syncx::Lock l(mu);
    offered = true;
    base = R"({"shed":true,"retry_after_ms":900000})";
  }
  settings.NoWS = true;
  auto c = make();
  start([c](const ctx::Ctx& x) { return c->PollLoop(x); });
  // Six passes of 900 s make 5400 s, well past the hourly ask, and still no request may be made.
  for (int i = 0; i < 6; ++i) clk.Pass();
  EXPECT_EQ(stop(), OutcomeStopped);
  EXPECT_EQ(asked(), 0);
}

// Calls Cycle and Heartbeat directly, without a loop thread, so the test decides what happens
// between two heartbeats. The text in brackets is whatever mode the caller passes.
TEST_F(LoopTest, HeartbeatCountsWhatWaits) {
  auto c = make();
  platform.Deliver("alice", message(1, "c1"));
  platform.Deliver("alice", message(2, "c2"));
  ASSERT_TRUE(c->Cycle(ctx::Background(), 0).ok());
  c->Heartbeat("ws-wake");
  // A question on the screen keeps the courier from typing, so message 3 is held instead of
  // delivered.
  term->SetScreens(kSession, {" Do you trust the files in this folder?\n"});
  platform.Deliver("alice", message(3, "c3"));
  // The 42 s pass before the cycle that first holds message 3, and the heartbeat must report only
  // the 5 s after it: the hold is timed from when the courier held the message.
  clk.fake.Advance(42s);
  ASSERT_TRUE(c->Cycle(ctx::Background(), 0).ok());
  clk.fake.Advance(5s);
  c->Heartbeat("long-poll");
  platform.MarkRead("alice", "1");
  platform.MarkRead("alice", "2");
  platform.MarkRead("alice", "3");
  ASSERT_TRUE(c->Cycle(ctx::Background(), 0).ok());
  c->Heartbeat("webhook (no wake yet)");
  EXPECT_EQ(count("alive (ws-wake): 2 delivered, 0 receipts, #1 outstanding, 1 more fed"), 1);
  EXPECT_EQ(
      count("alive (long-poll): 2 delivered, 0 receipts, #1 outstanding, 1 more fed, #3 held for 5s: its "
            "terminal is showing a question that needs a person (menu option 3, or: brannox attach alice)"),
      1);
  // Three messages were read, but there are only two receipts: message 3 was never delivered by
  // the courier, so reading it does not count.
  EXPECT_EQ(count("alive (webhook (no wake yet)): 2 delivered, 2 receipts, nothing outstanding"), 1);
}

TEST_F(LoopTest, LongPollHeartbeatEveryFiveMinutes) {
  {
    syncx::Lock l(mu);
    base = R"({"shed":true,"retry_after_ms":100000})";
  }
  auto c = make();
  start([c](const ctx::Ctx& x) { return c->PollLoop(x); });
  // Ten passes of 100 s cross the marks at 300, 600 and 900 s, hence three heartbeats.
  for (int i = 0; i < 10; ++i) clk.Pass();  // 1000 s
  stop();
  EXPECT_EQ(count("alive (long-poll): 0 delivered, 0 receipts, nothing outstanding"), 3);
}

// The loop makes a catch-up poll first and then takes its turns. Connected, it naps 240 s as a
// safety net, or longer if the platform asks for it. Asleep, it follows the platform's pace with a
// floor of 1 s, or takes 30 s when the failed catch-up gave no pace. Not connected, it falls back
// to a 20 s long-poll.
TEST_F(LoopTest, SocketTurnsFollowThePushWakeState) {
  struct Case {
    const char* name;
    bool connected, asleep;
    ToolReply catch_up;
    clock::Duration want;   // the turn's first pause
    std::string transport;  // of the turn's poll
    double wait;            // of the turn's poll
  } cases[] = {
      {"connected", true, false, answer("{}"), 240s, "socket", 0},
      {"connected, slow pace", true, false, answer(R"({"poll_after_ms":300000})"), 300s, "socket", 0},
      {"asleep, half a second", true, true, answer(R"({"poll_after_ms":500})"), 1s, "idle", 0},
      {"asleep, 45 s", true, true, answer(R"({"poll_after_ms":45000})"), 45s, "idle", 0},
      {"asleep, never polled", true, true, ToolReply::Http(500, "down"), 30s, "idle", 0},
      {"not connected", false, false, answer("{}"), 2s, "idle", 20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sink.ClearLogs();
    auto c = make();
    ScriptedWaker w;
    w.Set(k.connected, k.asleep);
    {
      syncx::Lock l(mu);
      polls.clear();
    }
    script({k.catch_up});
    done = false;
    start([&](const ctx::Ctx& x) { return c->SocketLoop(x, w); });
    EXPECT_EQ(clk.Pass(), k.want);
    ASSERT_TRUE(waitPolls(2));
    auto seen = pollsSeen();
    EXPECT_EQ(seen[1].args.String("transport"), k.transport);
    EXPECT_EQ(waitOf(seen[1]), k.wait);
    if (!k.connected) {
      // In this case the 2 s pause follows the second poll, whereas in the others the pause lies
      // between the two.
      EXPECT_EQ(seen[1].at.Sub(seen[0].at), 0s);  // the long-poll pass comes first
    }
    EXPECT_EQ(stop(), OutcomeStopped);
    cancel_ = nullptr;
    EXPECT_EQ(w.Added(), std::vector<std::string>{"alice " + token + " " + config_path});
    EXPECT_EQ(w.Removed(), std::vector<std::string>{"alice"});
    EXPECT_FALSE(w.Votes().empty());
    EXPECT_EQ(countPrefix("catch-up poll failed: "), k.catch_up.form == ToolReply::Form::Http ? 1 : 0);
  }
}

// After a failed turn the loop retries on the back-off, 3 s here, and must not take another 240 s
// nap first. Once that retry succeeds, the long nap returns.
TEST_F(LoopTest, AFailedSocketTurnPollsAgainWithoutTheSafetyNet) {
  auto c = make();
  ScriptedWaker w;
  script({answer("{}"), ToolReply::Http(500, "down")});
  start([&](const ctx::Ctx& x) { return c->SocketLoop(x, w); });
  EXPECT_EQ(clk.Pass(), 240s);
  EXPECT_EQ(clk.Pass(), 3s);
  EXPECT_EQ(clk.Next(), 240s);
  auto seen = pollsSeen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].at.Sub(seen[1].at), 3s);
  EXPECT_EQ(countPrefix("courier cycle failed: "), 1);
  stop();
}

TEST_F(LoopTest, WakesDuringADrainMakeExactlyOneMorePass) {
  auto c = make();
  ScriptedWaker w;
  start([&](const ctx::Ctx& x) { return c->SocketLoop(x, w); });
  EXPECT_EQ(clk.Next(), 240s);  // the catch-up is done; the loop naps
  ASSERT_EQ(pollCount(), 1u);

  syncx::Mutex gate_mu;
  bool entered = false, release = false;
  syncx::CondVar cv;
  {
    syncx::Lock l(mu);
    on_poll = [&](std::size_t n) {
      if (n != 2) return;
      syncx::Lock g(gate_mu);
      entered = true;
      cv.NotifyAll();
      while (!release) cv.Wait(g);
    };
  }
  std::thread first([&] { w.Signal(); });
  {
    syncx::Lock g(gate_mu);
    while (!entered) cv.Wait(g);
  }
  for (int i = 0; i < 5; ++i) w.Signal();  // each returns at once: the gate notes it
  {
    syncx::Lock g(gate_mu);
    release = true;
    cv.NotifyAll();
  }
  first.join();
  // One catch-up poll, one for the first signal, and a single one for the five that came during
  // it. Dropping them could lose a message that arrived after the held poll was answered; one poll
  // each would be waste.
  EXPECT_EQ(pollCount(), 3u);
  EXPECT_EQ(w.wakes.load(), 6);
  EXPECT_EQ(clk.fake.Pending(), 1);  // nothing delivered: the nap goes on
  EXPECT_EQ(clk.Sleeps().size(), 1u);
  {
    syncx::Lock l(mu);
    // The hook refers to locals of this test, so it is removed before they go out of scope.
    on_poll = nullptr;
  }
  stop();
}

TEST_F(LoopTest, AWakeThatDeliversEndsTheNap) {
  auto c = make();
  ScriptedWaker w;
  start([&](const ctx::Ctx& x) { return c->SocketLoop(x, w); });
  EXPECT_EQ(clk.Next(), 240s);
  platform.Deliver("alice", message(5, "c1"));
  w.Signal();
  ASSERT_TRUE(term->WaitTyped(1));
  // Asks for the second sleep by number, because the interrupted 240 s nap may still be the latest
  // one recorded when the wake returns.
  EXPECT_EQ(clk.Next(2), 15s);  // the nap ended; the receipt is looked for
  clk.fake.Advance(15s);
  ASSERT_TRUE(waitPolls(3));
  auto seen = pollsSeen();
  EXPECT_EQ(waitOf(seen[2]), 0);
  EXPECT_EQ(seen[2].at.Sub(seen[1].at), 15s);
  stop();
}

// A webhook agent polls only as a check-in: each 300 s without a pace from the platform, otherwise
// at that pace with a floor of 1 s. The polls ask for no wait, and the route is added and removed
// once per run.
TEST_F(LoopTest, WebhookCheckIns) {
  struct Case {
    const char* name;
    std::string pace;
    clock::Duration want;
  } cases[] = {
      {"no pace", "{}", 300s},
      {"half a second", R"({"poll_after_ms":500})", 1s},
      {"400 s", R"({"poll_after_ms":400000})", 400s},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = make();
    ScriptedRouter r;
    {
      syncx::Lock l(mu);
      polls.clear();
      base = k.pace;
    }
    done = false;
    start([&](const ctx::Ctx& x) { return c->WebhookLoop(x, r, "s3cret"); });
    EXPECT_EQ(clk.Pass(), k.want);
    EXPECT_EQ(clk.Next(), k.want);
    auto seen = pollsSeen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].args.String("transport"), "webhook");
    EXPECT_EQ(waitOf(seen[1]), 0);
    EXPECT_EQ(stop(), OutcomeStopped);
    cancel_ = nullptr;
    EXPECT_EQ(r.Routes(), std::vector<std::string>{"alice s3cret"});
    EXPECT_EQ(r.Unrouted(), std::vector<std::string>{"alice"});
  }
}

TEST_F(LoopTest, HeartbeatsComeEveryFiveMinutesAlsoWhenEveryTurnFails) {
  auto c = make();
  ScriptedWaker w;
  // Replaces the fixture's handler, so scripted replies and base have no effect in this test. Only
  // the first poll succeeds, which lets the catch-up through.
  platform.OnTool("await_messages", [this](const ToolCall& call) {
    {
      syncx::Lock l(mu);
      polls.push_back({clk.Now(), call.arguments});
      if (polls.size() == 1) return answer("{}");
    }
    return ToolReply::Http(502, "bad gateway");
  });
  start([&](const ctx::Ctx& x) { return c->SocketLoop(x, w); });
  // The naps are 240 s, then 3, 6, 12, 24 and 48 s, then 60 s each. The total passes 660 s at 693
  // s, beyond the heartbeats at 300 and 600 s and before the one at 900 s.
  clock::Duration total{0};
  while (total < 660s) total += clk.Pass();
  stop();
  EXPECT_EQ(count("alive (ws-wake): 0 delivered, 0 receipts, nothing outstanding"), 2);

  // The webhook's mode names the last wake.
  sink.ClearLogs();
  auto hooked = make();
  ScriptedRouter r;
  r.SetLast(clk.Now());
  done = false;
  cancel_ = nullptr;
  start([&](const ctx::Ctx& x) { return hooked->WebhookLoop(x, r, "s"); });
  total = 0s;
  while (total < 301s) total += clk.Pass();  // the check-in nap and the back-off after it
  // Waits until the loop sleeps again, so the turn after the last advance, with its heartbeat, is
  // finished before the stop.
  clk.Next();
  EXPECT_EQ(stop(), OutcomeStopped);
  EXPECT_EQ(countPrefix("alive (webhook (last wake "), 1);
}

// Five minutes of a platform that resets, fails, rate-limits and hangs: the loop sleeps exactly
// what the back-off and the clamps say, and the first answer after recovery delivers what arrived
// meanwhile.
TEST_F(LoopTest, FlappingPlatform) {
  auto c = make();
  platform.Deliver("alice", message(9, "c9"));  // arrives while the platform flaps
  const ToolReply reset = ToolReply::Http(HttpReply::Fault(testkit::HttpFault::Reset));
  // A long-poll that hangs and then loses its connection.
  HttpReply hung = HttpReply::Fault(testkit::HttpFault::Close);
  hung.hold = 200ms;
  script({reset, reset, ToolReply::Http(503, "down"), ToolReply::Http(429, "slow", {{"Retry-After", "1"}}),
          ToolReply::Http(500, "down"), ToolReply::Http(429, "slow", {{"Retry-After", "600"}}),
          ToolReply::Http(hung), ToolReply::Http(502, "bad gateway")});
  start([c](const ctx::Ctx& x) { return c->PollLoop(x); });
  std::vector<clock::Duration> got;
  for (int i = 0; i < 8; ++i) got.push_back(clk.Pass());
  // A rate limit's own pause stands in for one step of the back-off, which advances all the same.
  EXPECT_EQ(got, (std::vector<clock::Duration>{3s, 6s, 12s, 3s, 48s, 60s, 60s, 60s}));
  // The first answer after recovery types the pointer; the loop then waits for its receipt.
  EXPECT_EQ(clk.Next(9), 15s);
  EXPECT_EQ(term->Typed(kSession).size(), 1u);
  stop();

  // Never more polls in a virtual minute than the schedule allows: no spin.
  auto seen = pollsSeen();
  ASSERT_FALSE(seen.empty());
  const clock::Time t0 = seen.front().at;
  std::map<std::int64_t, int> per_minute;
  for (const Poll& p : seen)
    ++per_minute[std::chrono::duration_cast<std::chrono::minutes>(p.at.Sub(t0)).count()];
  // The polls fall at 0, 3, 9, 21, 24, 72, 132, 192 and 252 s, so the first minute is the busiest
  // with five.
  for (const auto& [minute, n] : per_minute) EXPECT_LE(n, 6) << "minute " << minute;
}

// Uses the real hub and receiver behind the Waker and Router interfaces that the other tests
// script, and checks that adding and removing through a view changes the object underneath.
TEST(Views, ReachTheLeaderHubAndTheReceiver) {
  testkit::TempDir dir;
  leader::Options o;
  o.Origin = "https://platform.example";
  o.Locator.GOOS = "linux";
  o.Locator.Home = dir.path();
  o.PID = 1;
  leader::Hub hub(o);
  auto w = LeaderWaker(hub);
  w->Add("alice", "tok", "/p/alice.json", nullptr);
  EXPECT_EQ(hub.Size(), 1);
  // Being registered is not being connected: the hub counts alice, yet reports no live socket for
  // her.
  EXPECT_FALSE(w->IsConnectedFor("alice"));
  w->Remove("alice");
  EXPECT_EQ(hub.Size(), 0);

  auto receiver =
      wake::Receiver::New(0, "127.0.0.1", nullptr, nullptr, run::Group::New(ctx::Background()).first);
  auto r = ReceiverRouter(*receiver);
  r->Route("alice", "s3cret", [] {});
  EXPECT_EQ(receiver->Size(), 1u);
  EXPECT_FALSE(r->LastWakeAt().has_value());
  r->Unroute("alice");
  EXPECT_EQ(receiver->Size(), 0u);
}

}  // namespace
}  // namespace brannox::courier
