// The hub against the fake platform and the fake Pusher endpoint, on real loopback sockets; its
// delays run on the fake clock.

#include "hub/hub.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "hub/internal.h"
#include "testing/fakeclock.h"
#include "testing/fakepusher.h"
#include "version/version.h"

namespace brannox::hub {
namespace {

using namespace std::chrono_literals;
using testkit::FakePusher;
using testkit::HttpReply;
using testkit::PusherRoutes;

// Polls in real time, since the sockets are real and only the hub's delays run on the fake clock.
// The condition is tried before the deadline is looked at, so it runs at least once.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds max = 10s) {
  auto until = std::chrono::steady_clock::now() + max;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    ctx::Background()->WaitFor(2ms);
  }
  return true;
}

// Runs one hub at a time on a thread of its own, against a fake platform and a fake socket server.
// The hub's callbacks write into the lists below from hub threads, so those are guarded by mu. The
// hub is destroyed in TearDown at the latest, while the lists and fakes it uses still exist.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(pusher.Start().ok());
    routes = std::make_unique<PusherRoutes>(platform, pusher);
    auto n = netx::NewClient("", "brannox-test/1", {});
    ASSERT_TRUE(n.ok());
    net = *n;
  }
  void TearDown() override {
    stop();
    pusher.Stop();
  }

  // The usual setup: the fake clock and a jitter of zero make each delay exactly one step of its
  // ladder. Tests change single fields of the result before they start the hub.
  Options options() {
    Options o;
    o.Transport.Reverb = {jsonx::Value("127.0.0.1"), jsonx::Value(pusher.port()), jsonx::Value("http"),
                          jsonx::Value("key")};
    o.Transport.APIBase = platform.Origin();
    o.Transport.HostID = "host-1";
    o.Net = net;
    o.Session = session::Session("sess-1", "courier");
    o.Log = [this](const std::string& line) {
      syncx::Lock l(mu);
      logs.push_back(line);
    };
    o.OnStateChange = [this](bool up) {
      syncx::Lock l(mu);
      states.push_back(up);
    };
    o.Clock = &clock;
    o.Jitter = [] { return clock::Duration(0); };
    return o;
  }

  // Starts a hub with these identities already registered, in this order.
  void start(Options o, const std::vector<std::string>& names = {}) {
    hub = std::make_unique<Hub>(std::move(o));
    // Added before the runner starts, so the first connection finds the identities registered in
    // this order.
    for (const auto& n : names) add(n);
    runner = std::thread([this] {
      Err e = hub->Start();
      syncx::Lock l(mu);
      result = e;
      returned = true;
    });
  }
  // Does nothing without a hub, so a test may stop early and TearDown may call it again. Stop
  // makes Start return, the join waits for that, and only then is the hub destroyed.
  void stop() {
    if (!hub) return;
    hub->Stop();
    runner.join();
    hub.reset();
  }

  void add(const std::string& name) {
    // The platform must know the name first, because Add may begin to subscribe at once when a
    // socket is up.
    routes->AddIdentity(name, "tok-" + name);
    hub->Add(name, "tok-" + name, [this](const ctx::Ctx&, const std::string& who) {
      syncx::Lock l(mu);
      wakes.push_back(who);
      return Err();
    });
  }

  // Compares whole lines, with the prefix the hub puts before each of them, so the given text must
  // be complete.
  int count_log(const std::string& line) {
    syncx::Lock l(mu);
    return static_cast<int>(std::count(logs.begin(), logs.end(), "brannox-ws: " + line));
  }
  // Waits until the line was logged at least count times. On a timeout it prints the lines that
  // did come, which usually shows where the hub went instead.
  bool wait_log(const std::string& line, int count = 1) {
    bool ok = eventually([&] { return count_log(line) >= count; });
    if (!ok) {
      syncx::Lock l(mu);
      std::string all;
      for (auto& s : logs) all += "  " + s + "\n";
      ADD_FAILURE() << "no log line " << line << "; lines:\n" << all;
    }
    return ok;
  }
  std::vector<std::string> woken() {
    syncx::Lock l(mu);
    return wakes;
  }
  bool subscribed(std::vector<std::string> names) {
    // Subscribed answers in the order of registration, so the names must be given in that order.
    return eventually([&] { return hub->Subscribed() == names; });
  }
  // The hub's reconnect sleep has begun: nothing but it waits on the clock.
  void advance_sleep(clock::Duration d) {
    // Advancing before the sleep has begun would not shorten it, and the hub would then wait for a
    // time that never comes.
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(d);
  }

  testkit::FakeClock clock;
  testkit::FakePlatform platform;
  FakePusher pusher;
  std::unique_ptr<PusherRoutes> routes;
  netx::Client net;
  std::unique_ptr<Hub> hub;
  std::thread runner;

  syncx::Mutex mu;
  std::vector<std::string> logs GUARDED_BY(mu);
  std::vector<std::string> wakes GUARDED_BY(mu);
  std::vector<bool> states GUARDED_BY(mu);
  Err result GUARDED_BY(mu);
  bool returned GUARDED_BY(mu) = false;
};

// Follows one good connection from the handshake through authorization and subscription to a wake
// and a clean stop, and pins the exact texts sent on the way.
TEST_F(HubTest, TwoIdentitiesConnectAndTheRightOneWakes) {
  start(options(), {"alice", "bob"});
  ASSERT_TRUE(subscribed({"alice", "bob"}));
  EXPECT_TRUE(hub->IsConnected());
  EXPECT_TRUE(hub->IsConnectedFor("alice"));
  EXPECT_FALSE(hub->IsConnectedFor("carol"));
  EXPECT_EQ(hub->Size(), 2);

  auto hs = pusher.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/app/key?protocol=7&client=brannox-kit&version=1.0");
  EXPECT_EQ(hs[0].header("Origin"), platform.Origin());
  EXPECT_EQ(hs[0].header("User-Agent"), "brannox-test/1");

  auto auths = routes->Requests("agent-auth");
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[0].header("Authorization"), "Bearer tok-alice");
  // The whole body is compared, so the order of the keys counts as well as their values. The id
  // 1001.42 comes from the fake server's first connection.
  EXPECT_EQ(auths[0].body, std::string(R"({"socket_id":"1001.42","channel_name":"private-user.alice",)") +
                               R"("host_id":"host-1","session_id":"sess-1","client_kind":"courier",)" +
                               R"("client_version":")" + std::string(version::ClientVersion) + R"("})");
  ASSERT_TRUE(pusher.WaitForReceived(1, "pusher:subscribe", 2));
  EXPECT_EQ(
      pusher.Received(1)[0],
      R"({"event":"pusher:subscribe","data":{"channel":"private-user.alice","auth":"key:1001.42:private-user.alice"}})");

  ASSERT_TRUE(pusher.MessageSent(1, "private-user.bob").ok());
  ASSERT_TRUE(eventually([&] { return woken().size() == 1; }));
  EXPECT_EQ(woken(), std::vector<std::string>{"bob"});

  // A wake for a channel without an owner must be logged and dropped; the list of wakes stays as
  // it was.
  ASSERT_TRUE(pusher.MessageSent(1, "private-user.nobody").ok());
  ASSERT_TRUE(wait_log("wake on an unrecognised channel (private-user.nobody) \u2014 ignored"));
  EXPECT_EQ(woken(), std::vector<std::string>{"bob"});

  stop();
  syncx::Lock l(mu);
  EXPECT_TRUE(returned);
  EXPECT_FALSE(result) << result.Text();
  // The first report is of the connection coming up and the last of it going down, here caused by
  // the stop.
  EXPECT_EQ(states.front(), true);
  EXPECT_EQ(states.back(), false);
}

TEST_F(HubTest, AddOfAKnownNameKeepsTheFirstTokenAndWake) {
  start(options());
  add("alice");
  ASSERT_TRUE(subscribed({"alice"}));
  // This call has no wake function. The wake recorded below therefore shows that the function from
  // the first Add is still in place.
  hub->Add("alice", "tok-other", nullptr);
  EXPECT_EQ(hub->Size(), 1);
  ASSERT_TRUE(pusher.MessageSent(1, "private-user.alice").ok());
  ASSERT_TRUE(eventually([&] { return woken().size() == 1; }));
}

// The socket leader passes wakes on from the reading thread itself; a wake that may block takes
// that thread over while the reading goes on on another.
TEST_F(HubTest, InlineWakesRunBeforeTheNextFrameAndNoWakeHoldsUpReading) {
  start(options());
  auto record = [&](const ctx::Ctx&, const std::string& who) {
    syncx::Lock l(mu);
    wakes.push_back(who);
    return Err();
  };
  bool released = false;
  syncx::CondVar release;
  // bob's wake blocks until the end of the test; a wake that takes over the reading thread must
  // still leave the frames after it read.
  auto blocks = [&](const ctx::Ctx&, const std::string& who) {
    syncx::Lock l(mu);
    wakes.push_back(who);
    // The wait gives up mu, so other wakes can still be recorded while this one blocks. Its limit
    // of 10 s lets the test end even when something fails before the release.
    release.WaitFor(l, 10s, [&] { return released; });
    return Err();
  };
  for (const char* n : {"alice", "bob", "carol"}) routes->AddIdentity(n, std::string("tok-") + n);
  hub->Add("alice", "tok-alice", record, WakeRun::Inline);
  hub->Add("bob", "tok-bob", blocks);
  hub->Add("carol", "tok-carol", record);
  ASSERT_TRUE(subscribed({"alice", "bob", "carol"}));
  // Two of the four wakes are bob's and block. Seeing all four means that reading went on past
  // both of them.
  for (const char* n : {"bob", "alice", "carol", "bob"})
    ASSERT_TRUE(pusher.MessageSent(1, std::string("private-user.") + n).ok());
  EXPECT_TRUE(eventually([&] { return woken().size() == 4; }));
  {
    syncx::Lock l(mu);
    released = true;
    const std::vector<std::string> order = wakes;
    std::vector<std::string> got = order;
    // Sorted, since wakes that run on tasks may be recorded in an order other than that of their
    // frames.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"alice", "bob", "bob", "carol"}));
    // alice's inline wake ran before carol's frame was read.
    auto at = [&](const char* n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    EXPECT_LT(at("alice"), at("carol"));
  }
  // The waiting wakes look at released again under mu, where it was set just above.
  release.NotifyAll();
  stop();  // the blocked wakes use this test's locals until they end
}

// A split wake has a first part that runs on the reading thread and may hand back a second part,
// which may block. The test tells the two apart by the notes they leave.
TEST_F(HubTest, SplitWakesRunTheirFirstPartInlineAndTheRestWithoutHoldingUpReading) {
  start(options());
  bool released = false;
  syncx::CondVar release;
  auto note = [&](const std::string& what) {
    syncx::Lock l(mu);
    wakes.push_back(what);
  };
  // alice's rest blocks until the end of the test; bob's first part hands back nothing.
  hub->AddSplit("alice", "tok-alice", [&](const std::string& who) -> WakeFunc {
    note(who + " first");
    return [&](const ctx::Ctx&, const std::string& u) {
      syncx::Lock l(mu);
      wakes.push_back(u + " rest");
      release.WaitFor(l, 10s, [&] { return released; });
      return Err();
    };
  });
  hub->AddSplit("bob", "tok-bob", [&](const std::string& who) -> WakeFunc {
    note(who + " first");
    return nullptr;
  });
  routes->AddIdentity("alice", "tok-alice");
  routes->AddIdentity("bob", "tok-bob");
  ASSERT_TRUE(subscribed({"alice", "bob"}));
  for (const char* n : {"alice", "bob", "alice"})
    ASSERT_TRUE(pusher.MessageSent(1, std::string("private-user.") + n).ok());
  // Three first parts and alice's two second parts make five; bob adds no second one because his
  // first part returned nothing.
  EXPECT_TRUE(eventually([&] { return woken().size() == 5; }));
  {
    syncx::Lock l(mu);
    released = true;
    std::vector<std::string> got = wakes;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"alice first", "alice first", "alice rest", "alice rest",
                                             "bob first"}));
    // The first parts ran in the order their frames came.
    std::vector<std::string> firsts;
    for (const auto& w : wakes)
      if (w.ends_with(" first")) firsts.push_back(w);
    // Only the first parts have a fixed order, since each runs before the next frame is read. The
    // second parts run on tasks and are left out here.
    EXPECT_EQ(firsts, (std::vector<std::string>{"alice first", "bob first", "alice first"}));
  }
  release.NotifyAll();
  stop();  // the blocked wakes use this test's locals until they end
}

// One hub goes through seven connections in a row, so each step starts from the ladders as the
// step before left them. This shows both how a ladder climbs and that a refusal has a ladder apart
// from the ordinary one.
TEST_F(HubTest, ReconnectLadders) {
  // One identity; each step scripts how its session ends and names the delay that follows.
  struct Step {
    const char* name;
    bool confirm;  // the server confirms subscriptions
    // Ends the session; it is given the number of the connection, counted from 1.
    std::function<void(int conn)> end;
    std::string log;
    // How far the fake clock must move for the hub to connect again.
    clock::Duration wait;
  };
  // The subscription was sent but is never confirmed, so the back-off is not reset and the next
  // wait is twice as long.
  auto drop = [this](int n) {
    ASSERT_TRUE(pusher.WaitForReceived(n, "pusher:subscribe"));
    pusher.Drop(n);
  };
  // Waits for the confirmed subscription before it drops the connection; that success puts the
  // back-off on its first step again.
  auto drop_live = [this](int n) {
    ASSERT_TRUE(subscribed({"alice"}));
    pusher.Drop(n);
  };
  Step steps[] = {
      {"first drop", false, drop, "reconnecting in 1s", 1s},
      {"second drop", false, drop, "reconnecting in 2s", 2s},
      {"third drop", false, drop, "reconnecting in 4s", 4s},
      {"a success resets", true, drop_live, "reconnecting in 1s", 1s},
      {"a refusal frame", true,
       [this](int n) {
         ASSERT_TRUE(subscribed({"alice"}));
         // For the next connection's authorization.
         routes->Queue(
             "agent-auth",
             HttpReply::Text(403, R"({"code":"socket_limit","transport":"poll","message":"full"})"));
         // Code 4001 lies within 4000 to 4099, the range the hub takes as a refusal, so the wait
         // is 300 s and not 1 s.
         ASSERT_TRUE(pusher.PusherError(n, 4001, "over quota").ok());
       },
       "reconnecting in 300s", 300s},
      {"every identity over the socket limit", true,
       [this](int n) {
         // The refusal queued in the step before meets the only identity here. With nobody left to
         // serve, the hub closes the socket itself and uses the ladder that starts at 20 s.
         ASSERT_TRUE(pusher.WaitForEnd(n));  // the hub closed it
       },
       "reconnecting in 20s", 20s},
      {"a server close", true,
       [this](int n) {
         ASSERT_TRUE(subscribed({"alice"}));
         // Code 4200 is outside the refusal range, so this close leads to an ordinary reconnect.
         ASSERT_TRUE(pusher.Close(n, 4200, "going away").ok());
       },
       // The subscription before it reset the ordinary ladder again.
       "reconnecting in 1s", 1s},
  };
  start(options(), {"alice"});
  int conn = 0;
  for (const auto& s : steps) {
    ++conn;
    pusher.SetConfirmSubscriptions(s.confirm);
    ASSERT_TRUE(pusher.WaitForConnections(conn)) << s.name;
    // The same line can belong to more than one step: "reconnecting in 1s" comes three times.
    // Counting first makes the wait below look for a new one.
    int before = count_log(s.log);
    s.end(conn);
    ASSERT_TRUE(wait_log(s.log, before + 1)) << s.name;
    advance_sleep(s.wait);
  }
  // Each of these notices must come exactly once over the whole run.
  EXPECT_EQ(
      count_log("the socket server refused this client: 4001 over quota \u2014 push wake is off until it "
                "accepts; messages still arrive by polling"),
      1);
  EXPECT_EQ(
      count_log(
          "alice: the platform refused push wake (socket_limit: full) \u2014 it polls, and the socket is "
          "tried again at the next reconnect"),
      1);
  EXPECT_EQ(
      count_log("the platform refused push wake to every identity on this socket (1 identity) \u2014 closing "
                "it; messages arrive by polling"),
      1);
  EXPECT_EQ(count_log("socket closed by the server: 4200 going away"), 1);
}

// The logged delay is rounded to whole seconds: 1 s and 499 ms give 1, while 1 s and 500 ms give
// 2.
TEST_F(HubTest, JitterRoundsHalfUp) {
  struct Case {
    int jitter_ms;
    std::string log;
  } cases[] = {{499, "reconnecting in 1s"}, {500, "reconnecting in 2s"}};
  for (const auto& tc : cases) {
    Options o = options();
    o.Jitter = [ms = tc.jitter_ms] { return clock::Duration(std::chrono::milliseconds(ms)); };
    // Fails at once, so each session ends without a server and the first wait follows directly.
    o.Dial = [](const ctx::Ctx&, const std::string&) -> Result<std::shared_ptr<ws::Conn>> {
      return fault::Plain("ECONNREFUSED");
    };
    start(o);
    ASSERT_TRUE(wait_log("socket error: ECONNREFUSED"));
    ASSERT_TRUE(wait_log(tc.log));
    stop();
    syncx::Lock l(mu);
    logs.clear();
  }
}

// Checks both sides of each deadline. With an activity timeout of 120 s the ping goes out at 120 s
// and not 1 ms sooner, and without an answer the watchdog ends the session at 150 s.
TEST_F(HubTest, ActivityTimeoutSetsPingAndWatchdog) {
  // Zero, negative, unreadable and missing values fall back to 30 s, 7200 is cut to 3600, and a
  // number written as a string is accepted.
  struct Case {
    std::string given;
    clock::Duration ping;
  } cases[] = {
      {"120", 120s}, {"0", 30s}, {"-5", 30s}, {"\"abc\"", 30s}, {"", 30s}, {"7200", 3600s}, {"\"45\"", 45s},
  };
  // An answered ping would count as a sign of life, and the watchdog would not fire when the test
  // expects it.
  pusher.SetAnswerPings(false);
  int conn = 0;
  for (const auto& tc : cases) {
    pusher.SetEstablished(FakePusher::Established::StringData, tc.given);
    start(options(), {"alice"});
    // The fake server lives through all the cases, so its count of connections goes on although
    // each case has a new hub.
    ++conn;
    ASSERT_TRUE(subscribed({"alice"})) << tc.given;
    clock.Advance(tc.ping - 1ms);
    // Shows that something does not happen, so it costs its full time; hence the short wait in
    // real time.
    EXPECT_FALSE(pusher.WaitForReceived(conn, "pusher:ping", 1, 50ms)) << tc.given;
    clock.Advance(1ms);
    EXPECT_TRUE(pusher.WaitForReceived(conn, "pusher:ping")) << tc.given;
    // Stops 1 ms short of the watchdog, then takes the last step below.
    clock.Advance(30s - 1ms);
    EXPECT_EQ(count_log("silence watchdog fired \u2014 reconnecting"), 0) << tc.given;
    clock.Advance(1ms);
    EXPECT_TRUE(wait_log("silence watchdog fired \u2014 reconnecting")) << tc.given;
    EXPECT_TRUE(pusher.WaitForEnd(conn)) << tc.given;
    stop();
    syncx::Lock l(mu);
    logs.clear();
  }
}

TEST_F(HubTest, FiveSubscriptionRetriesThenGiveUp) {
  // Six failures: one for the first try and one for each of the five retries.
  for (int i = 0; i < 6; ++i) routes->Queue("agent/me", HttpReply::Text(500, "{}"));
  start(options());
  add("alice");
  // The delays double up to 8 s; the fifth is 15 s and not 16.
  const char* delays[] = {"1s", "2s", "4s", "8s", "15s"};
  clock::Duration waits[] = {1s, 2s, 4s, 8s, 15s};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(
        wait_log(fmt::format("alice: channel authorization failed: agent/me HTTP 500 \u2014 attempt {} of 5, "
                             "retrying in {}",
                             i + 1, delays[i])));
    // The ping and silence timers, and the retry's sleep.
    ASSERT_TRUE(clock.BlockUntil(3));
    clock.Advance(waits[i]);
  }
  ASSERT_TRUE(
      wait_log("alice: channel authorization failed: agent/me HTTP 500 \u2014 no more quick attempts on this "
               "socket; trying again in 5m0s"));
  // The first try and five retries. A status of 500 does not lead to the second address, unlike
  // the 404 in the test after this one.
  EXPECT_EQ(routes->Requests("agent/me").size(), 6u);
  EXPECT_TRUE(routes->Requests("auth/me").empty());
  EXPECT_FALSE(hub->IsConnectedFor("alice"));

  // A new connection counts from the first attempt again, and the channel is learned then.
  pusher.Drop(1);
  ASSERT_TRUE(wait_log("reconnecting in 1s"));
  // The reconnect's sleep beside the slow retry's, which the new connection leaves void.
  ASSERT_TRUE(clock.BlockUntil(2));
  clock.Advance(1s);
  // The queued failures are used up by now, so this connection gets a good answer and learns the
  // channel.
  ASSERT_TRUE(subscribed({"alice"}));
}

// A 404 from agent/me makes the hub ask auth/me for the channel instead, once, within the same
// try.
TEST_F(HubTest, ChannelLookupFallsBackToAuthMe) {
  routes->Queue("agent/me", HttpReply::Text(404, "{}"));
  start(options());
  add("alice");
  ASSERT_TRUE(subscribed({"alice"}));
  EXPECT_EQ(routes->Requests("agent/me").size(), 1u);
  EXPECT_EQ(routes->Requests("auth/me").size(), 1u);
  // Learned once: a later connection does not ask again.
  pusher.Drop(1);
  ASSERT_TRUE(wait_log("reconnecting in 1s"));
  advance_sleep(1s);
  ASSERT_TRUE(pusher.WaitForConnections(2));
  // The subscribe frame on the second connection shows that the hub has passed the point where it
  // would have asked, so the unchanged count below means something.
  ASSERT_TRUE(pusher.WaitForReceived(2, "pusher:subscribe"));
  EXPECT_EQ(routes->Requests("agent/me").size(), 1u);
}

// The socket sleeps only when each of the three has voted idle, and a single withdrawn vote opens
// it again.
TEST_F(HubTest, IdleVotes) {
  start(options(), {"a", "b", "c"});
  ASSERT_TRUE(subscribed({"a", "b", "c"}));
  hub->SetIdleVote("a", true);
  hub->SetIdleVote("b", true);
  EXPECT_FALSE(hub->IsAsleep());
  // A vote from an unknown name is ignored; it must not stand in for the missing vote of c.
  hub->SetIdleVote("nobody", true);
  EXPECT_FALSE(hub->IsAsleep());
  hub->SetIdleVote("c", true);
  EXPECT_TRUE(hub->IsAsleep());
  EXPECT_EQ(count_log("every identity is quiet \u2014 dropping the socket (3 on this host)"), 1);
  // Sleep clears the connected state before it returns, so this holds at once; the end of the
  // socket itself is waited for below.
  EXPECT_FALSE(hub->IsConnected());
  ASSERT_TRUE(pusher.WaitForEnd(1));

  hub->SetIdleVote("b", false);
  EXPECT_FALSE(hub->IsAsleep());
  EXPECT_EQ(count_log("an identity has work \u2014 reopening the socket"), 1);
  // A wake that beats the ended session's pass to its check waits out one back-off step first.
  ASSERT_TRUE(eventually([&] { return pusher.Connections() >= 2 || count_log("reconnecting in 1s") == 1; }));
  // No second connection yet means that the hub is in its back-off sleep, which must be moved
  // along by hand.
  if (pusher.Connections() < 2) advance_sleep(1s);
  ASSERT_TRUE(pusher.WaitForConnections(2));
  ASSERT_TRUE(subscribed({"a", "b", "c"}));
  // Sleeping released no lease.
  EXPECT_TRUE(routes->Requests("agent-release").empty());
}

// A sleeping hub has no socket, yet its Start is waiting. Stop must end that wait without an error
// and still send the release.
TEST_F(HubTest, StopWhileAsleepReleasesTheLease) {
  start(options());
  add("alice");
  ASSERT_TRUE(subscribed({"alice"}));
  hub->SetIdleVote("alice", true);
  ASSERT_TRUE(hub->IsAsleep());
  stop();
  {
    syncx::Lock l(mu);
    EXPECT_TRUE(returned);
    EXPECT_FALSE(result);
  }
  auto rel = routes->Requests("agent-release");
  // Exactly one release, with the host and session from the options and the token given in the
  // last Add.
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].body, R"({"host_id":"host-1","session_id":"sess-1"})");
  EXPECT_EQ(rel[0].header("Authorization"), "Bearer tok-alice");
}

// Without an Add the hub was given no token, so it has nothing to sign a release with and sends
// none.
TEST_F(HubTest, StopWithoutAnyAddSendsNoRelease) {
  start(options());
  ASSERT_TRUE(pusher.WaitForConnections(1));
  stop();
  EXPECT_TRUE(routes->Requests("agent-release").empty());
}

TEST_F(HubTest, RemoveUnsubscribesTheLastOwner) {
  start(options(), {"alice", "bob"});
  ASSERT_TRUE(subscribed({"alice", "bob"}));
  hub->Remove("alice");
  // alice was the only owner of her channel, so the server is told. bob's subscription on the same
  // socket stays.
  ASSERT_TRUE(
      pusher.WaitForReceived(1, R"({"event":"pusher:unsubscribe","data":{"channel":"private-user.alice"}})"));
  EXPECT_EQ(hub->Subscribed(), std::vector<std::string>{"bob"});
  // Removing an unknown name changes nothing and is no error.
  hub->Remove("nobody");
  EXPECT_EQ(hub->Size(), 1);
}

TEST_F(HubTest, RemovingTheOnlyUnrefusedIdentityClosesTheSocket) {
  auto refuse = HttpReply::Text(403, R"({"code":"socket_limit","transport":"poll"})");
  // The replies are used in order, so a and b are refused and c gets the platform's usual answer.
  routes->Queue("agent-auth", refuse);
  routes->Queue("agent-auth", refuse);
  start(options(), {"a", "b", "c"});
  ASSERT_TRUE(
      wait_log("b: the platform refused push wake (socket_limit) \u2014 it polls, and the socket is tried "
               "again at the next reconnect"));
  // One identity that is not refused is enough to keep the socket open.
  ASSERT_TRUE(subscribed({"c"}));
  hub->Remove("c");
  ASSERT_TRUE(
      wait_log("the platform refused push wake to every identity on this socket (2 identities) \u2014 "
               "closing it; messages arrive by polling"));
  // The 20 s ladder shows that the hub took this end as a platform refusal, not as a lost
  // connection.
  ASSERT_TRUE(wait_log("reconnecting in 20s"));
}

// Without a socket id no channel can be authorized, so the session is useless and ends. It counts
// as an ordinary failure, with a first wait of 1 s.
TEST_F(HubTest, EstablishedWithoutSocketIdReconnects) {
  struct Case {
    FakePusher::Established form;
  } cases[] = {{FakePusher::Established::ObjectData}, {FakePusher::Established::NoSocketID}};
  for (const auto& tc : cases) {
    pusher.SetEstablished(tc.form);
    start(options());
    add("alice");
    ASSERT_TRUE(wait_log("a connection_established frame without a socket id \u2014 reconnecting"));
    ASSERT_TRUE(wait_log("reconnecting in 1s"));
    stop();
    syncx::Lock l(mu);
    logs.clear();
  }
}

// Sends one live connection a series of frames that are malformed or carry only a notice. The
// connection must survive them; the last message is over the size limit and ends it.
TEST_F(HubTest, FramesThatAreNotForTheHub) {
  start(options());
  add("alice");
  ASSERT_TRUE(subscribed({"alice"}));
  // A binary message, a text that is not JSON and an event that is not a string: each is skipped,
  // and reading goes on.
  ASSERT_TRUE(pusher.SendBinary(1, "\x01\x02").ok());
  ASSERT_TRUE(pusher.SendText(1, "not json").ok());
  ASSERT_TRUE(pusher.SendText(1, R"({"event":42})").ok());
  // Code 4201 is no refusal, so the frame is only logged.
  ASSERT_TRUE(pusher.PusherError(1, 4201, "Server closed. Please reconnect shortly.").ok());
  ASSERT_TRUE(wait_log("server error frame: Server closed. Please reconnect shortly. (code 4201)"));
  // The number 4001 would be a refusal, but a code sent as a string is not taken as one.
  ASSERT_TRUE(pusher.SendText(1, R"({"event":"pusher:error","data":{"code":"4001","message":"m"}})").ok());
  ASSERT_TRUE(wait_log("server error frame: m (code 4001)"));
  ASSERT_TRUE(pusher.SendText(1, R"({"event":"pusher:error","data":"text"})").ok());
  ASSERT_TRUE(wait_log("server error frame: text"));
  ASSERT_TRUE(pusher.SendText(1, R"({"event":"message.sent"})").ok());
  ASSERT_TRUE(wait_log("wake on an unrecognised channel (none) \u2014 ignored"));
  // None of the frames so far has cost alice her subscription.
  EXPECT_TRUE(hub->IsConnectedFor("alice"));
  // The socket server takes events of up to 100 KB: one of 80 KiB is a wake like any other.
  std::string big = R"({"event":"message.sent","channel":"private-user.alice","data":")" +
                    std::string(80 * 1024, 'x') + R"("})";
  ASSERT_TRUE(pusher.SendText(1, big).ok());
  ASSERT_TRUE(eventually([&] { return woken() == std::vector<std::string>{"alice"}; }));
  // A message over the limit ends the session like any read error. The hub may close the socket
  // before the fake has written the whole message, so the send itself may fail.
  (void)pusher.SendText(1, std::string(kReadLimit + 1, 'x'));
  ASSERT_TRUE(wait_log("socket error: websocket: message larger than 1048576 bytes"));
}

TEST_F(HubTest, RefusedSubscriptionIsTriedAgainThenGivenUp) {
  // The fake server stays silent about subscriptions, so the test itself can send the refusal at
  // the right moment.
  pusher.SetConfirmSubscriptions(false);
  start(options());
  add("alice");
  const std::string refused = R"({"event":"pusher:subscription_error","channel":"private-user.alice",)"
                              R"("data":{"type":"AuthError","error":"Invalid signature","status":401}})";
  const std::string why =
      "alice: channel authorization failed: the socket server refused the subscription: "
      "Invalid signature (status 401) \u2014 ";
  const char* delays[] = {"1s", "2s", "4s", "8s", "15s"};
  clock::Duration waits[] = {1s, 2s, 4s, 8s, 15s};
  for (int i = 0; i < 5; ++i) {
    // Waits for the subscribe frame of this try, so that each refusal answers a frame that was
    // really sent.
    ASSERT_TRUE(pusher.WaitForReceived(1, "pusher:subscribe", i + 1));
    ASSERT_TRUE(pusher.SendText(1, refused).ok());
    ASSERT_TRUE(wait_log(why + fmt::format("attempt {} of 5, retrying in {}", i + 1, delays[i])));
    EXPECT_FALSE(hub->IsConnectedFor("alice"));
    // The ping and silence timers, and the retry's sleep.
    ASSERT_TRUE(clock.BlockUntil(3));
    clock.Advance(waits[i]);
  }
  // The sixth frame is the fifth retry; its refusal uses up the quick tries and starts the slow
  // ones.
  ASSERT_TRUE(pusher.WaitForReceived(1, "pusher:subscribe", 6));
  ASSERT_TRUE(pusher.SendText(1, refused).ok());
  ASSERT_TRUE(wait_log(why + "no more quick attempts on this socket; trying again in 5m0s"));
  // Each try asked the platform for a new signature, and each refusal was one line.
  EXPECT_EQ(routes->Requests("agent-auth").size(), 6u);
  EXPECT_EQ(count_log(why + "attempt 1 of 5, retrying in 1s"), 1);
  EXPECT_FALSE(hub->IsConnectedFor("alice"));
  EXPECT_TRUE(hub->Subscribed().empty());
}

// A socket that stays up never reconnects: a subscription past its quick retries is tried again
// every 5 minutes on it, and wakes once the server takes it.
TEST_F(HubTest, GivenUpSubscriptionIsTriedAgainWhileTheSocketLives) {
  // No ping before the slow tries are due.
  pusher.SetEstablished(FakePusher::Established::StringData, "3600");
  // Here the fake server refuses each subscription by itself, so the loops only have to move the
  // clock.
  pusher.SetRefuseSubscriptions(true);
  start(options());
  add("alice");
  const std::string why =
      "alice: channel authorization failed: the socket server refused the subscription: "
      "Invalid signature (status 401) \u2014 ";
  const char* delays[] = {"1s", "2s", "4s", "8s", "15s"};
  const clock::Duration waits[] = {1s, 2s, 4s, 8s, 15s};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(wait_log(why + fmt::format("attempt {} of 5, retrying in {}", i + 1, delays[i])));
    // Waits for the ping timer, the silence timer and the retry's sleep; an advance before the
    // sleep began would be lost on it.
    ASSERT_TRUE(clock.BlockUntil(3));
    clock.Advance(waits[i]);
  }
  const std::string slow = why + "no more quick attempts on this socket; trying again in 5m0s";
  for (int tries = 1; tries <= 2; ++tries) {
    ASSERT_TRUE(wait_log(slow, tries));
    ASSERT_TRUE(clock.BlockUntil(3));
    // Not sooner than the 5 minutes.
    clock.Advance(299s);
    // The quick phase made six requests, so the count is 6 while the first slow try is pending and
    // 7 while the second is.
    EXPECT_EQ(routes->Requests("agent-auth").size(), 5u + tries);
    // Changed just before the second slow try falls due, so that this one is accepted.
    if (tries == 2) pusher.SetRefuseSubscriptions(false);
    clock.Advance(1s);
    ASSERT_TRUE(pusher.WaitForReceived(1, "pusher:subscribe", 6 + tries));
  }
  ASSERT_TRUE(subscribed({"alice"}));
  // The recovery took place on the first socket; no reconnect helped it along.
  EXPECT_EQ(pusher.Connections(), 1);
  EXPECT_EQ(count_log(slow), 2);
  ASSERT_TRUE(pusher.MessageSent(1, "private-user.alice").ok());
  ASSERT_TRUE(eventually([&] { return woken() == std::vector<std::string>{"alice"}; }));
}

// A 403 from the socket server is a failed try with a retry, not the platform's refusal, which
// would have made the identity poll until the next reconnect.
TEST_F(HubTest, RefusedSubscriptionWakesOnceThePlatformIsFixed) {
  pusher.SetConfirmSubscriptions(false);
  start(options());
  add("alice");
  ASSERT_TRUE(pusher.WaitForReceived(1, "pusher:subscribe"));
  // Data as a string, as some servers send it.
  ASSERT_TRUE(pusher
                  .SendText(1, R"({"event":"pusher:subscription_error","channel":"private-user.alice",)"
                               R"("data":"{\"status\":403}"})")
                  .ok());
  ASSERT_TRUE(
      wait_log("alice: channel authorization failed: the socket server refused the subscription: "
               "status 403 \u2014 attempt 1 of 5, retrying in 1s"));
  // Set before the clock moves, so the retry meets a server that confirms.
  pusher.SetConfirmSubscriptions(true);
  ASSERT_TRUE(clock.BlockUntil(3));
  clock.Advance(1s);
  ASSERT_TRUE(subscribed({"alice"}));
  // The retry asked for a new signature instead of sending the first one again.
  EXPECT_EQ(routes->Requests("agent-auth").size(), 2u);
  ASSERT_TRUE(pusher.MessageSent(1, "private-user.alice").ok());
  ASSERT_TRUE(eventually([&] { return woken() == std::vector<std::string>{"alice"}; }));
}

TEST_F(HubTest, ServerPingAndASecondEstablished) {
  start(options(), {"alice"});
  ASSERT_TRUE(subscribed({"alice"}));
  ASSERT_TRUE(pusher.SendText(1, R"({"event":"pusher:ping","data":{}})").ok());
  ASSERT_TRUE(pusher.WaitForReceived(1, R"({"event":"pusher:pong","data":{}})"));
  // A new socket id on the same connection: identities subscribed on it are not authorized again.
  ASSERT_TRUE(
      pusher.SendText(1, R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"9.9\"}"})")
          .ok());
  // The pong to this second ping shows that the frame before it has been handled. Only then is the
  // unchanged number of authorizations below a proof.
  ASSERT_TRUE(pusher.SendText(1, R"({"event":"pusher:ping","data":{}})").ok());
  ASSERT_TRUE(pusher.WaitForReceived(1, "pusher:pong", 2));
  EXPECT_EQ(routes->Requests("agent-auth").size(), 1u);
  // An identity added now subscribes with the new socket id.
  add("bob");
  ASSERT_TRUE(subscribed({"alice", "bob"}));
  auto auths = routes->Requests("agent-auth");
  ASSERT_EQ(auths.size(), 2u);
  // Signatures are bound to a socket id, so the new identity has to use the latest one.
  EXPECT_NE(auths[1].body.find(R"("socket_id":"9.9")"), std::string::npos);
}

// A status of 403 at the handshake is an ordinary connection error with a first wait of 1 s; it
// does not start the 300 s ladder.
TEST_F(HubTest, RefusedHandshakeIsLoggedWithItsStatus) {
  pusher.SetHandshakeStatus(403);
  start(options());
  add("alice");
  ASSERT_TRUE(wait_log("socket error: HTTP 403"));
  ASSERT_TRUE(wait_log("reconnecting in 1s"));
}

TEST_F(HubTest, NoWakeIsLostAcrossADropRightAfterSubscribe) {
  start(options());
  add("alice");
  ASSERT_TRUE(subscribed({"alice"}));
  pusher.Drop(1);
  // The drop is reported, so the courier polls meanwhile and catches up on what it missed.
  ASSERT_TRUE(eventually([&] {
    syncx::Lock l(mu);
    return !states.empty() && !states.back();
  }));
  EXPECT_FALSE(hub->IsConnectedFor("alice"));
  ASSERT_TRUE(wait_log("reconnecting in 1s"));
  advance_sleep(1s);
  ASSERT_TRUE(subscribed({"alice"}));
  // Sent on the second connection, which shows that the new subscription is live and not merely
  // listed.
  ASSERT_TRUE(pusher.MessageSent(2, "private-user.alice").ok());
  ASSERT_TRUE(eventually([&] { return woken() == std::vector<std::string>{"alice"}; }));
  syncx::Lock l(mu);
  // Each change is reported once: up, down and up again, with no repeats.
  EXPECT_EQ(states, (std::vector<bool>{true, false, true}));
}

// An exception that escapes a wake is caught by the hub's task group and must come out of Start as
// an error naming the task.
TEST_F(HubTest, ATaskThatFailsEndsStart) {
  start(options());
  routes->AddIdentity("alice", "tok-alice");
  bool thrown = false;
  hub->Add("alice", "tok-alice", [&](const ctx::Ctx&, const std::string&) -> Err {
    {
      syncx::Lock l(mu);
      thrown = true;
    }
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(subscribed({"alice"}));
  ASSERT_TRUE(pusher.MessageSent(1, "private-user.alice").ok());
  // The clock must not move before the wake is read, or the silence watchdog ends the session first.
  ASSERT_TRUE(eventually([&] {
    syncx::Lock l(mu);
    return thrown;
  }));
  // The session goes on; the failure ends Start at a later pass between sessions.
  ASSERT_TRUE(eventually([&] {
    {
      syncx::Lock l(mu);
      if (returned) return true;
    }
    pusher.Drop(0);
    // More than the 30 s cap of the ordinary ladder, so one step carries the hub past such a wait
    // and on to its next check for failures.
    clock.Advance(60s);
    return false;
  }));
  // Start has returned by itself, so the thread is joined here. The hub is then cleared, which
  // keeps TearDown from joining the thread a second time.
  runner.join();
  hub.reset();
  syncx::Lock l(mu);
  auto panic = fault::As<run::PanicError>(result);
  ASSERT_TRUE(panic) << result.Text();
  EXPECT_EQ(panic->Name, "wake alice");
}

TEST_F(HubTest, MovedAddressIsLogged) {
  jsonx::Object moved = jsonx::NewObject();
  moved.Set("host", "127.0.0.1");
  moved.Set("port", std::to_string(pusher.port()));  // the same port as a string: no move
  moved.Set("scheme", "http");
  moved.Set("app_key", "key");
  routes->SetReverb(moved);
  start(options());
  add("alice");
  ASSERT_TRUE(subscribed({"alice"}));
  // Port 6001 and "6001" are the same address as text, so no move may be logged for a mere change
  // of type.
  EXPECT_EQ(
      count_log(fmt::format("socket host moved: 127.0.0.1:{} -> 127.0.0.1:{}", pusher.port(), pusher.port())),
      0);
  // Works on a copy, so that only the host differs from the settings served before.
  jsonx::Object other = moved.Clone();
  other.Set("host", "127.0.0.2");
  routes->SetReverb(other);
  pusher.Drop(1);
  ASSERT_TRUE(wait_log("reconnecting in 1s"));
  advance_sleep(1s);
  ASSERT_TRUE(
      wait_log(fmt::format("socket host moved: 127.0.0.1:{} -> 127.0.0.2:{}", pusher.port(), pusher.port())));
}

// Adds, removes, votes and queries from a second thread while the server keeps dropping the
// connection. The test is about calls and reconnects meeting at arbitrary moments, so it checks
// only that the hub keeps connecting and ends without an error.
TEST_F(HubTest, FlappingConnectionsWithConcurrentCalls) {
  start(options());
  add("alice");
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; !done; ++i) {
      std::string n = "user" + std::to_string(i % 4);
      hub->Add(n, "tok-" + n, nullptr);
      // alice never votes idle, so these votes change the count without ever putting the socket to
      // sleep.
      hub->SetIdleVote(n, i % 3 == 0);
      (void)hub->Subscribed();
      (void)hub->IsConnectedFor(n);
      if (i % 5 == 0) hub->Remove(n);
      if (i % 7 == 0) hub->Wake();
    }
  });
  for (int k = 1; k <= 5; ++k) {
    if (!eventually([&] {
          // Moved on at each poll, since the hub may begin its wait at any moment between two of
          // them.
          clock.Advance(60s);
          return pusher.Connections() >= k;
        })) {
      ADD_FAILURE() << "no connection " << k;
      // Leaves the loop but not the test: the other thread must still be told to end and be
      // joined, or its destructor would end the process.
      break;
    }
    pusher.Drop(k);
  }
  done = true;
  churn.join();
  stop();
  syncx::Lock l(mu);
  EXPECT_FALSE(result);
}

// --- pure helpers ---

TEST(HubHelpers, SocketURL) {
  // A missing or null port becomes 443 for "https" and 80 otherwise. The scheme is compared
  // exactly, so "HTTPS" and the number 1 both give ws. An app key of 5 is written as text.
  struct Case {
    Reverb r;
    std::string url;
  } cases[] = {
      {{"127.0.0.1", 6001, "http", "k"},
       "ws://127.0.0.1:6001/app/k?protocol=7&client=brannox-kit&version=1.0"},
      {{"h.example", {}, "https", "k"},
       "wss://h.example:443/app/k?protocol=7&client=brannox-kit&version=1.0"},
      {{"h.example", nullptr, "HTTPS", "k"},
       "ws://h.example:80/app/k?protocol=7&client=brannox-kit&version=1.0"},
      {{"h", "7000", 1, 5}, "ws://h:7000/app/5?protocol=7&client=brannox-kit&version=1.0"},
  };
  for (const auto& tc : cases) EXPECT_EQ(socketURL(tc.r), tc.url);
}

TEST(HubHelpers, SameValueAndPortText) {
  auto num = [](const char* t) { return *jsonx::Number(t); };
  // Numbers are compared by value, so 6001 and 6001.0 are equal; a number and a string are not.
  // For ports the hub has portText, under which both kinds agree.
  EXPECT_TRUE(sameValue(num("6001"), num("6001.0")));
  EXPECT_FALSE(sameValue(num("6001"), jsonx::Value("6001")));
  EXPECT_EQ(portText(num("6001")), portText(jsonx::Value("6001")));
  EXPECT_TRUE(sameValue(jsonx::Value(), jsonx::Value()));
  EXPECT_FALSE(sameValue(jsonx::Value("a"), jsonx::Value()));
  EXPECT_EQ(portText(jsonx::Value()), "undefined");
}

// A refusal needs a code of 1 to 64 bytes that is a string, and "poll" as the transport. A body
// that misses one of these is not a refusal, whatever the status.
TEST(HubHelpers, RefusedBy) {
  // One character over the limit of 300: the text is cut to 299 and an ellipsis fills the last
  // place. A message of exactly 300 is kept whole.
  std::string long_msg(301, 'm');
  struct Case {
    std::string body;
    bool refused;
    std::string code, message;
  } cases[] = {
      {R"({"code":"socket_limit","transport":"poll","message":"  too\nmany   sockets "})", true,
       "socket_limit", "too many sockets"},
      {R"({"code":")" + std::string(65, 'c') + R"(","transport":"poll"})", false, "", ""},
      {R"({"code":"x","transport":"push"})", false, "", ""},
      {R"({"code":"","transport":"poll"})", false, "", ""},
      {R"({"code":1,"transport":"poll"})", false, "", ""},
      {"not json", false, "", ""},
      {R"({"code":"x","transport":"poll","message":")" + long_msg + R"("})", true, "x",
       std::string(299, 'm') + "\u2026"},
      {R"({"code":"x","transport":"poll","message":")" + std::string(300, 'm') + R"("})", true, "x",
       std::string(300, 'm')},
  };
  for (const auto& tc : cases) {
    auto r = refusedBy(403, tc.body);
    ASSERT_EQ(r.has_value(), tc.refused) << tc.body;
    if (!r) continue;
    EXPECT_EQ(r->Code, tc.code);
    EXPECT_EQ(r->Message, tc.message);
    // The error's own text names the status and the code and leaves the message out.
    EXPECT_EQ(r->Text(), "broadcasting/auth HTTP 403 " + tc.code);
  }
}

TEST(HubHelpers, EstablishedAndRefusalFrames) {
  // The data must be a JSON text within a string; the same object sent directly is not accepted.
  // The timeout is brought into 1 to 3600 s: 0.001 becomes 1 and 7200 becomes 3600, while 0 and
  // null give 30.
  struct Est {
    std::string frame;
    bool ok;
    double activity;
  } ests[] = {
      {R"({"event":"e","data":"{\"socket_id\":\"1.2\",\"activity_timeout\":120}"})", true, 120},
      {R"({"event":"e","data":"{\"socket_id\":\"1.2\",\"activity_timeout\":\"45\"}"})", true, 45},
      {R"({"event":"e","data":"{\"socket_id\":\"1.2\",\"activity_timeout\":7200}"})", true, 3600},
      {R"({"event":"e","data":"{\"socket_id\":\"1.2\",\"activity_timeout\":null}"})", true, 30},
      {R"({"event":"e","data":"{\"socket_id\":\"1.2\",\"activity_timeout\":0.001}"})", true, 1},
      {R"({"event":"e","data":"{\"socket_id\":\"1.2\",\"activity_timeout\":1.5}"})", true, 1.5},
      {R"({"event":"e","data":"{\"socket_id\":\"1.2\",\"activity_timeout\":0}"})", true, 30},
      {R"({"event":"e","data":{"socket_id":"1.2"}})", false, 0},
      {R"({"event":"e"})", false, 0},
      {R"({"event":"e","data":"{\"socket_id\":\"\"}"})", false, 0},
  };
  for (const auto& tc : ests) {
    auto f = decodeFrame(tc.frame);
    ASSERT_TRUE(f) << tc.frame;
    auto e = establishedInfo(*f);
    ASSERT_EQ(e.has_value(), tc.ok) << tc.frame;
    if (e) {
      EXPECT_EQ(e->activity, tc.activity) << tc.frame;
    }
  }
  // Only a whole number from 4000 to 4099 is a refusal; 4100, 4001.5 and the string "4001" are
  // not.
  struct Ref {
    std::string frame;
    int code;  // 0: no refusal
  } refs[] = {
      {R"({"event":"pusher:error","data":{"code":4001,"message":"m"}})", 4001},
      {R"({"event":"pusher:error","data":"{\"code\":4099}"})", 4099},
      {R"({"event":"pusher:error","data":{"code":4100}})", 0},
      {R"({"event":"pusher:error","data":{"code":"4001"}})", 0},
      {R"({"event":"pusher:error","data":{"code":4001.5}})", 0},
      {R"({"event":"pusher:error","data":null})", 0},
  };
  for (const auto& tc : refs) {
    auto r = refusalOf(*decodeFrame(tc.frame));
    EXPECT_EQ(r ? r->code : 0, tc.code) << tc.frame;
  }
  // A frame must be an object whose event is a string.
  EXPECT_FALSE(decodeFrame(R"({"event":1})"));
  EXPECT_FALSE(decodeFrame("[]"));
}

TEST(HubHelpers, ErrorAndSubscriptionErrorTexts) {
  // The text is the message with its code, or whichever of the two is there. When both are
  // missing, or the code stands in data that came as a string, the data itself is shown.
  struct Case {
    std::string frame;
    std::string text;
  } errors[] = {
      {R"({"event":"pusher:error","data":{"code":4201,"message":"Server closed."}})",
       "Server closed. (code 4201)"},
      {R"({"event":"pusher:error","data":{"message":"only a message"}})", "only a message"},
      {R"({"event":"pusher:error","data":{"code":4300}})", "code 4300"},
      {R"({"event":"pusher:error","data":{"other":[1]}})", R"({"other":[1]})"},
      {R"({"event":"pusher:error","data":"{\"code\":4201}"})", R"({"code":4201})"},
      {R"({"event":"pusher:error","data":7})", "7"},
      {R"({"event":"pusher:error"})", ""},
  };
  for (const auto& tc : errors) EXPECT_EQ(errorFrameText(*decodeFrame(tc.frame)), tc.text) << tc.frame;

  const std::string refused = "the socket server refused the subscription";
  // The fixed first words are there in each case, and details follow when the data has some. A
  // channel that is not a string counts as none.
  struct Sub {
    std::string frame;
    std::string channel;
    std::string text;
  } subs[] = {
      {R"({"event":"e","channel":"c","data":{"error":"bad","status":401}})", "c",
       refused + ": bad (status 401)"},
      {R"({"event":"e","channel":"c","data":"{\"error\":\"bad\"}"})", "c", refused + ": bad"},
      {R"({"event":"e","channel":"c","data":"plain words"})", "c", refused + ": plain words"},
      {R"({"event":"e","channel":7,"data":{}})", "", refused},
      {R"({"event":"e"})", "", refused},
  };
  for (const auto& tc : subs) {
    SubscriptionError e = subscriptionErrorOf(*decodeFrame(tc.frame));
    EXPECT_EQ(e.channel, tc.channel) << tc.frame;
    EXPECT_EQ(e.text, tc.text) << tc.frame;
  }
}

TEST(HubHelpers, DurationText) {
  EXPECT_EQ(durationText(4s), "4s");
  // Parts of a second are dropped here, so a delay with jitter still reads as its plain step.
  EXPECT_EQ(durationText(15s + 499ms), "15s");
  EXPECT_EQ(durationText(65s), "1m5s");
}

// --- package calls ---

class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = netx::NewClient("", "t", {});
    ASSERT_TRUE(n.ok());
    net = *n;
  }
  testkit::FakePlatform platform;
  netx::Client net;
};

TEST_F(RestTest, FetchRealtime) {
  // Carries a key the hub does not know, which must not keep the settings from being accepted.
  std::string good = R"({"data":{"reverb":{"host":"h","port":6001,"scheme":"https","app_key":"k","x":1}}})";
  // Only an answer that is not JSON is an error. A refused token, missing settings or data of the
  // wrong kind mean that push wake is not offered. A reason that is 65 characters long or has a
  // control character in it is dropped, not cut.
  struct Case {
    const char* name;
    HttpReply reply;
    bool settings;
    std::string reason;
    bool error;
  } cases[] = {
      {"offered", HttpReply::Text(200, good), true, "", false},
      {"with a byte-order mark", HttpReply::Text(200, "\xEF\xBB\xBF" + good), true, "", false},
      {"refused token", HttpReply::Text(401, "{}"), false, "", false},
      {"empty host", HttpReply::Text(200, R"({"data":{"reverb":{"host":"","app_key":"k"},"reason":"plan"}})"),
       false, "plan", false},
      {"no app key", HttpReply::Text(200, R"({"data":{"reverb":{"host":"h"}}})"), false, "", false},
      {"long reason", HttpReply::Text(200, R"({"data":{"reason":")" + std::string(65, 'r') + R"("}})"), false,
       "", false},
      {"reason with a tab", HttpReply::Text(200, R"({"data":{"reason":"a\tb"}})"), false, "", false},
      {"data not an object", HttpReply::Text(200, R"({"data":[]})"), false, "", false},
      {"not json", HttpReply::Text(200, "<html>"), false, "", true},
  };
  for (const auto& tc : cases) {
    platform.Handle("/api/v1/kit/realtime", [r = tc.reply](const testkit::HttpRequest&) { return r; });
    auto got = FetchRealtime(ctx::Background(), net, platform.Origin(), "tok");
    ASSERT_EQ(!got.ok(), tc.error) << tc.name;
    if (!got.ok()) continue;
    EXPECT_EQ(static_cast<bool>(got->Settings), tc.settings) << tc.name;
    EXPECT_EQ(got->Reason, tc.reason) << tc.name;
  }
  auto reqs = platform.Requests();
  EXPECT_EQ(reqs.back().header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs.back().header("Accept"), "application/json");
}

TEST_F(RestTest, SetRealtimeAndTransportFor) {
  agentcfg::Config cfg;
  cfg.File = jsonx::NewObject();
  cfg.File.Set("host", platform.Origin());
  cfg.HostID = "host-9";
  EXPECT_FALSE(TransportFor(cfg));
  // The keys come in another order and with an extra one, so the comparison below shows both the
  // filter and the fixed order.
  auto rt = jsonx::DecodeObject(R"({"extra":1,"app_key":"k","scheme":"http","host":"h"})");
  SetRealtime(cfg, *rt);
  EXPECT_EQ(*jsonx::Encode(cfg.Realtime, ""), R"({"host":"h","scheme":"http","app_key":"k"})");
  auto t = TransportFor(cfg);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->APIBase, platform.Origin());
  EXPECT_EQ(t->HostID, "host-9");
  // The missing port stays missing in the transport; the default of 80 is filled in only when the
  // address is built.
  EXPECT_TRUE(t->Reverb.Port.IsNone());
  EXPECT_EQ(socketURL(t->Reverb), "ws://h:80/app/k?protocol=7&client=brannox-kit&version=1.0");
}

TEST_F(RestTest, LeaveAndOrigin) {
  platform.Handle("/api/v1/broadcasting/agent-release",
                  [](const testkit::HttpRequest&) { return HttpReply::Text(500, "{}"); });
  // The platform answers 500, and the call still succeeds: a release that is turned down is no
  // error for a process on its way out.
  EXPECT_TRUE(Leave(ctx::Background(), net, platform.Origin(), "tok", "host-1", "s-1").ok());
  auto reqs = platform.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"host_id":"host-1","session_id":"s-1"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Scheme and host are written in lower case, and the default port and the path are left out.
  EXPECT_EQ(*Origin("HTTPS://Example.COM:443/api"), "https://example.com");
  EXPECT_EQ(Origin("nope").error().Text(), "\"nope\" is not a URL");
}

}  // namespace
}  // namespace brannox::hub
