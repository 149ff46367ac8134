// The follower's side of the control protocol, against a leader played by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "leader/internal.h"
#include "testing/fakeclock.h"
#include "testing/leaderfakes.h"
#include "testing/tempdir.h"
#include "testing/twin.h"

namespace brannox::leader {
namespace {

using namespace std::chrono_literals;

// The usual greeting. It lists alice alone, so any other identity counts as not connected after
// it, and its pid 77 shows up in the log line.
const char* const kHello =
    R"({"event":"hello","connected":true,"asleep":false,"subscribed":["alice"],"leader_pid":77})"
    "\n";

// Runs a real Hub on its own thread against a leader whose lines each test writes by hand. The
// leader file written in SetUp sends the Hub into the follower role. What the Hub reports arrives
// on its own threads, so the records sit behind mu_ and tests wait for them with Eventually.
class FollowerTest : public ::testing::Test {
 protected:
  // As long as a cookie made by newCookie, 48 characters.
  const std::string cookie_ = std::string(48, 'c');
  testkit::Twin twin_;

  void SetUp() override {
    // Port 0 in the record would mean no usable port, so the fake leader must really be listening.
    ASSERT_NE(leader_.port(), 0);
    // A live process of this program other than this one holds the file, on the fake leader's port.
    auto rec = encodeRecord(twin_.pid(), leader_.port(), cookie_, "https://x.test", "t");
    ASSERT_TRUE(rec.ok());
    testkit::WriteFile(home_.path() + "/.config/brannox/" + FileName("https://x.test"), *rec);
    Options o;
    o.Origin = "https://x.test";
    o.Locator = machine::Locator{.GOOS = "linux", .Home = home_.path(), .AppData = ""};
    o.PID = ::getpid();
    o.Log = [this](const std::string& l) {
      syncx::Lock k(mu_);
      logs_.push_back(l);
    };
    // The word "default" marks wakes that ran through this function rather than one given to Add.
    o.OnWake = [this](const ctx::Ctx&, const std::string& u) -> Err {
      syncx::Lock k(mu_);
      wakes_.push_back("default " + u);
      return nullptr;
    };
    o.OnStateChange = [this](bool c) {
      syncx::Lock k(mu_);
      changes_.push_back(c);
    };
    // Timers run on this clock, so the hello limit and the pauses pass only when a test advances
    // it.
    o.Clock = &clock_;
    // No jitter, so the pauses before a redial are exact and a test can advance by precisely 2 s
    // or 1.5 s.
    o.Jitter = [] { return clock::Duration(0); };
    h_ = std::make_unique<Hub>(std::move(o));
    hubAccess::useHub(*h_, testkit::FakePushHub::Factory(std::make_shared<testkit::FakePushHub::Record>()));
  }
  void TearDown() override {
    // Stop has to come first, since Start returns only once the Hub ends. The test of the throwing
    // wake has joined the thread already, hence the check.
    h_->Stop();
    if (runner_.joinable()) runner_.join();
  }
  void start() {
    runner_ = std::thread([this] {
      // err_ is written before returned_ is set, so a thread that sees returned_ true may read
      // err_.
      err_ = h_->Start();
      returned_ = true;
    });
  }
  // Accepts the follower's connection and checks its authentication line.
  testkit::LinePeer follower() {
    testkit::LinePeer p = leader_.Accept();
    EXPECT_TRUE(p.Connected());
    // Also shows that the authentication is the very first line on the connection.
    EXPECT_EQ(p.Line(), R"({"auth":")" + cookie_ + "\"}");
    return p;
  }
  // The follower's next line.
  static std::string next(testkit::LinePeer& p) { return p.Line(); }
  bool logged(const std::string& line) {
    syncx::Lock k(mu_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }
  bool loggedPart(const std::string& part) {
    syncx::Lock k(mu_);
    for (const auto& l : logs_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> wakes() {
    syncx::Lock k(mu_);
    return wakes_;
  }
  std::vector<bool> changes() {
    syncx::Lock k(mu_);
    return changes_;
  }
  // After the election's pause the Hub dials the same leader again and registers anew; a dropped
  // connection never counted as a failed dial.
  void expectRedialAfter(clock::Duration pause) {
    // Waits until the pause's timer is armed. Advancing earlier would move the clock before the
    // timer exists, and the pause would then never run out.
    ASSERT_TRUE(clock_.BlockUntil(1));
    clock_.Advance(pause);
    // The redial is a new connection, so it authenticates again before anything else.
    testkit::LinePeer again = follower();
    ASSERT_TRUE(again.Send(kHello));
    EXPECT_EQ(next(again), R"({"cmd":"add","username":"alice","config_path":"/a.json"})");
    EXPECT_FALSE(loggedPart("did not answer"));
  }
  // Builds a wake function that notes who ran it and for whom, so a test can tell an identity's
  // own function from the default one.
  hub::WakeFunc recordAs(const std::string& who) {
    return [this, who](const ctx::Ctx&, const std::string& u) -> Err {
      syncx::Lock k(mu_);
      wakes_.push_back(who + " " + u);
      return nullptr;
    };
  }

  testkit::TempDir home_;
  testkit::FakeClock clock_;
  testkit::FakeLeader leader_;
  std::unique_ptr<Hub> h_;
  std::thread runner_;
  Err err_;  // read once returned_ is set
  // Atomic because the runner thread sets it while the test thread polls it.
  std::atomic<bool> returned_{false};
  syncx::Mutex mu_;
  std::vector<std::string> logs_ GUARDED_BY(mu_);
  std::vector<std::string> wakes_ GUARDED_BY(mu_);
  std::vector<bool> changes_ GUARDED_BY(mu_);
};

TEST_F(FollowerTest, HelloReplaysEveryIdentityThenLinesFollowRegistrations) {
  // Registered before Start, so all of it can reach the leader only through the hello's replay.
  h_->Add("alice", "tok", "/a.json");
  h_->Add("bob", "tok", "");
  h_->SetIdleVote("alice", true);
  start();
  testkit::LinePeer p = follower();
  ASSERT_TRUE(p.Send(kHello));
  const std::vector<std::string> replay{
      R"({"cmd":"add","username":"alice","config_path":"/a.json"})",
      R"({"cmd":"idle","username":"alice","mayIdle":true})",
      R"({"cmd":"add","username":"bob","config_path":null})",
      R"({"cmd":"idle","username":"bob","mayIdle":false})",
  };
  for (const auto& want : replay) EXPECT_EQ(next(p), want);
  EXPECT_TRUE(testkit::Eventually([&] { return h_->IsConnectedFor("alice"); }));
  // bob was replayed too, but the hello's subscribed list does not name him.
  EXPECT_FALSE(h_->IsConnectedFor("bob"));
  EXPECT_TRUE(testkit::Eventually(
      [&] { return logged("brannox-leader: following the socket leader (pid 77) for https://x.test"); }));

  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> lines;  // what the follower sends for it
  };
  const Step steps[] = {
      {"add with a path",
       [&] { h_->Add("carol", "tok", "/c.json"); },
       {R"({"cmd":"add","username":"carol","config_path":"/c.json"})",
        R"({"cmd":"idle","username":"carol","mayIdle":false})"}},
      {"add without a path", [&] { h_->Add("dave", "tok", ""); }, {}},
      {"vote",
       [&] { h_->SetIdleVote("alice", false); },
       {R"({"cmd":"idle","username":"alice","mayIdle":false})"}},
      {"vote of a stranger", [&] { h_->SetIdleVote("nobody", true); }, {}},
      {"remove", [&] { h_->Remove("alice"); }, {R"({"cmd":"remove","username":"alice"})"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    // For steps that should send nothing, reading this marker as the very next line is the proof.
    h_->Wake();  // marks where the step's lines end
    for (const auto& want : s.lines) EXPECT_EQ(next(p), want);
    EXPECT_EQ(next(p), R"({"cmd":"wake"})");
  }

  // A second hello replays what is registered now, in registration order.
  ASSERT_TRUE(p.Send(kHello));
  // alice is gone after her removal. dave appears now, with a null path, although adding him sent
  // no line of its own.
  const std::vector<std::string> again{
      R"({"cmd":"add","username":"bob","config_path":null})",
      R"({"cmd":"idle","username":"bob","mayIdle":false})",
      R"({"cmd":"add","username":"carol","config_path":"/c.json"})",
      R"({"cmd":"idle","username":"carol","mayIdle":false})",
      R"({"cmd":"add","username":"dave","config_path":null})",
      R"({"cmd":"idle","username":"dave","mayIdle":false})",
  };
  for (const auto& want : again) EXPECT_EQ(next(p), want);
}

TEST_F(FollowerTest, NothingIsSentBeforeTheHello) {
  start();
  testkit::LinePeer p = follower();
  // These calls fall between the authentication and the hello, when send still drops lines. The
  // registration and the vote are kept in the Hub and come out in the replay; the wake is simply
  // lost.
  h_->Add("alice", "tok", "/a.json");
  h_->SetIdleVote("alice", true);
  h_->Wake();
  ASSERT_TRUE(p.Send(kHello));
  // The first line after the authentication is the hello's replay.
  EXPECT_EQ(next(p), R"({"cmd":"add","username":"alice","config_path":"/a.json"})");
  // The vote set before the hello is part of the replay, so mayIdle is already true.
  EXPECT_EQ(next(p), R"({"cmd":"idle","username":"alice","mayIdle":true})");
}

TEST_F(FollowerTest, StateLines) {
  h_->Add("alice", "tok", "/a.json");
  h_->Add("bob", "tok", "/b.json");
  start();
  testkit::LinePeer p = follower();
  ASSERT_TRUE(p.Send(kHello));
  // The hello's state is the starting point for the table: alice connected, bob not.
  ASSERT_TRUE(testkit::Eventually([&] { return h_->IsConnectedFor("alice") && !h_->IsConnectedFor("bob"); }));

  // Each row's answer differs from the row before, so the wait sees the row's own effect.
  struct Case {
    const char* name;
    std::string line;
    bool alice, bob;  // IsConnectedFor afterwards
  };
  // A missing list or one that is no array counts for every username, an empty one for none. In
  // the mixed list 3 and null are skipped and only "bob" remains, and the number 1 counts as
  // connected.
  const Case cases[] = {
      {"no list: every username", R"({"event":"state","connected":true,"asleep":false})", true, true},
      {"empty list: none", R"({"event":"state","connected":true,"subscribed":[]})", false, false},
      {"strings only, truthy connected", R"({"event":"state","connected":1,"subscribed":[3,"bob",null]})",
       false, true},
      {"not connected", R"({"event":"state","connected":false,"subscribed":["alice","bob"]})", false, false},
      {"list not an array", R"({"event":"state","connected":true,"subscribed":{"alice":1}})", true, true},
      {"asleep", R"({"event":"state","connected":true,"asleep":true,"subscribed":["alice"]})", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(p.Send(c.line + "\n"));
    // Both answers are tested in one condition, as the line takes effect on another thread.
    EXPECT_TRUE(testkit::Eventually(
        [&] { return h_->IsConnectedFor("alice") == c.alice && h_->IsConnectedFor("bob") == c.bob; }));
  }
  // Left over from the last row, which also shows that a sleeping leader's subscribers still count
  // as connected.
  EXPECT_TRUE(h_->IsAsleep());
}

TEST_F(FollowerTest, WakeRefusedAndOtherLines) {
  h_->Add("alice", "tok", "/a.json", recordAs("alice's own"));
  h_->Add("bob", "tok", "/b.json");
  start();
  testkit::LinePeer p = follower();
  // This hello has no leader_pid, so the log line says "null" where the pid would stand.
  ASSERT_TRUE(p.Send(R"({"event":"hello","connected":true,"subscribed":["alice"]})"
                     "\n"));
  ASSERT_TRUE(testkit::Eventually(
      [&] { return logged("brannox-leader: following the socket leader (pid null) for https://x.test"); }));

  struct Case {
    const char* name;
    std::string line;
    std::string wake;  // the wake it runs, if any
    std::string log;   // the line it logs, if any
  };
  // Event names match exactly, so "Wake" does nothing. A username that is missing or is a number
  // reads as empty text, which is why one wake is recorded as "default " and one refusal begins
  // with an empty name.
  const Case cases[] = {
      {"wake of an identity with its own function", R"({"event":"wake","username":"alice"})",
       "alice's own alice", ""},
      {"wake of one without", R"({"event":"wake","username":"bob"})", "default bob", ""},
      {"wake of a stranger", R"({"event":"wake","username":"zed"})", "default zed", ""},
      {"wake without username", R"({"event":"wake"})", "default ", ""},
      {"refused", R"({"event":"refused","username":"bob","reason":"no such file"})", "",
       "brannox-leader: bob: the leader could not read its config (no such file) \u2014 this identity stays "
       "on "
       "long-poll"},
      {"refused without reason", R"({"event":"refused","username":7})", "",
       "brannox-leader: : the leader could not read its config (null) \u2014 this identity stays on "
       "long-poll"},
      {"unknown event", R"({"event":"Wake","username":"alice"})", "", ""},
      {"not an object", R"(["wake"])", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the line is sent, so that a wake that finishes at once is still counted as new.
    std::size_t before = wakes().size();
    ASSERT_TRUE(p.Send(c.line + "\n"));
    // A state line naming a new marker shows the follower has read the case's line.
    const std::string marker = "m" + std::to_string(++n);
    ASSERT_TRUE(p.Send(R"({"event":"state","connected":true,"subscribed":[")" + marker + "\"]}\n"));
    // The marker is new in each round, so an earlier round's state cannot satisfy this wait.
    ASSERT_TRUE(testkit::Eventually([&] { return h_->IsConnectedFor(marker); }));
    if (!c.wake.empty()) {
      // Seeing the marker does not mean the wake has run: the reading is handed on before the wake
      // starts, so the two can finish in either order.
      ASSERT_TRUE(testkit::Eventually([&] { return wakes().size() > before; }));
      EXPECT_EQ(wakes().back(), c.wake);
    } else {
      EXPECT_EQ(wakes().size(), before);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(c.log));
    }
  }
  // Four rows name a wake. The total also catches one that came late from a row that should have
  // had none.
  EXPECT_EQ(wakes().size(), 4u);
}

// A wake runs on the task that read its line while the reading goes on elsewhere.
TEST_F(FollowerTest, ABlockedWakeHoldsUpNoLaterLine) {
  // Released however the test ends, so the Hub's end never waits for ever.
  struct gate {
    // The promise can be fulfilled once only, while the shared future can be copied into the wake
    // function and waited on there.
    std::promise<void> p;
    std::shared_future<void> opened = p.get_future().share();
    void open() {
      // open() is called by the test and again by the destructor. A second set_value would throw,
      // so it is skipped once the future is ready.
      if (opened.wait_for(0s) != std::future_status::ready) p.set_value();
    }
    // Runs when the test body is left, also after a failed ASSERT, and so before TearDown, whose
    // Stop would otherwise meet a wake that is still blocked.
    ~gate() { open(); }
  } g;
  h_->Add("alice", "tok", "/a.json", [this, opened = g.opened](const ctx::Ctx&, const std::string& u) -> Err {
    // Recorded before the wait, so the test can tell that the wake has begun and is now stuck.
    recordAs("blocked")(ctx::Background(), u);
    opened.wait();
    return nullptr;
  });
  h_->Add("bob", "tok", "/b.json",
          [](const ctx::Ctx&, const std::string&) -> Err { return fault::Plain("boom"); });
  start();
  testkit::LinePeer p = follower();
  ASSERT_TRUE(p.Send(kHello));
  ASSERT_TRUE(p.Send(R"({"event":"wake","username":"alice"})"
                     "\n"));
  // Only from here on is it certain that a wake is blocked while the following lines are sent.
  ASSERT_TRUE(testkit::Eventually([&] { return wakes() == std::vector<std::string>{"blocked alice"}; }));
  // While alice's wake waits, the lines after it are read and bob's wake runs, its error logged.
  ASSERT_TRUE(p.Send(R"({"event":"wake","username":"bob"})"
                     "\n"));
  ASSERT_TRUE(p.Send(R"({"event":"state","connected":true,"subscribed":["marker"]})"
                     "\n"));
  // Shows that the reading has moved past both wake lines while alice's wake is still waiting.
  EXPECT_TRUE(testkit::Eventually([&] { return h_->IsConnectedFor("marker"); }));
  // An error returned by a wake is only logged; the connection goes on, as carol's wake below
  // shows.
  EXPECT_TRUE(testkit::Eventually([&] { return logged("brannox-leader: bob: wake handler failed: boom"); }));
  g.open();
  ASSERT_TRUE(p.Send(R"({"event":"wake","username":"carol"})"
                     "\n"));
  // Two entries in all: alice's and carol's. bob's function fails without recording anything.
  EXPECT_TRUE(testkit::Eventually([&] { return wakes().size() == 2 && wakes().back() == "default carol"; }));
}

TEST_F(FollowerTest, AWakeThatThrowsEndsStartUnderItsOwnName) {
  // Thrown, not returned: read turns it into a PanicError that ends the Hub, whereas a returned
  // error is only logged.
  h_->Add("alice", "tok", "/a.json",
          [](const ctx::Ctx&, const std::string&) -> Err { throw std::runtime_error("boom"); });
  start();
  testkit::LinePeer p = follower();
  ASSERT_TRUE(p.Send(kHello));
  ASSERT_TRUE(p.Send(R"({"event":"wake","username":"alice"})"
                     "\n"));
  ASSERT_TRUE(testkit::Eventually([&] { return returned_.load(); }));
  // Joined here so that err_ can be read; TearDown then finds nothing left to join.
  runner_.join();
  auto panic = fault::As<run::PanicError>(err_);
  ASSERT_TRUE(panic) << err_.Text();
  // The name comes from the wake that failed, not from the "follower read" task it ran on.
  EXPECT_EQ(panic->Name, "wake alice");
  EXPECT_EQ(panic->Value, "boom");
}

TEST_F(FollowerTest, LeaderGoingAwayReportsNoConnection) {
  h_->Add("alice", "tok", "/a.json");
  start();
  {
    testkit::LinePeer p = follower();
    ASSERT_TRUE(p.Send(kHello));
    ASSERT_TRUE(testkit::Eventually([&] { return h_->IsConnectedFor("alice"); }));
    // Ends the connection from the leader's side. The follower reads the end of input, and run
    // reports a state with nobody connected.
    p.Conn()->shut();
  }
  ASSERT_TRUE(testkit::Eventually([&] { return !h_->IsConnectedFor("alice"); }));
  EXPECT_TRUE(testkit::Eventually([&] {
    // Exactly two changes: true from the hello and false from the end of the connection. A
    // repeated or missing report would fail here.
    return changes() == std::vector<bool>{true, false};
  })) << ::testing::PrintToString(changes());
  // The leader had said hello, so this end is no failed dial and the redial comes after 2 s.
  expectRedialAfter(2s);
}

// The follower's hello timer: a leader that takes the connection but says no hello within 3 s.
TEST_F(FollowerTest, SilentLeaderIsDroppedByTheHelloTimer) {
  h_->Add("alice", "tok", "/a.json");
  start();
  testkit::LinePeer p = follower();
  // The timer was armed before the authentication line was written.
  ASSERT_EQ(clock_.Pending(), 1);
  // One millisecond short of the 3 s limit, so the connection still stands; the step of 1 ms below
  // completes it.
  clock_.Advance(2999ms);
  h_->Wake();  // dropped: no hello yet
  clock_.Advance(1ms);
  // Reading the end straight away shows two things: the timer shut the connection, and the wake
  // asked for before it was never sent.
  EXPECT_EQ(next(p), "EOF");
  EXPECT_FALSE(h_->IsConnectedFor("alice"));
  // Without a hello nothing proved a leader there: a failed attempt toward the takeover.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return loggedPart("did not answer: no hello within 3s \u2014 attempt 1 of 5"); }));
  ASSERT_TRUE(clock_.BlockUntil(1));
  // The pause after an attempt without an answer is 1.5 s here, not the 2 s that follow the loss
  // of a leader that had greeted.
  clock_.Advance(1500ms);
  testkit::LinePeer again = follower();
  ASSERT_TRUE(again.Send(kHello));
  // A hello on the new connection brings the usual replay, so the failed attempt left the
  // registration intact.
  EXPECT_EQ(next(again), R"({"cmd":"add","username":"alice","config_path":"/a.json"})");
}

TEST_F(FollowerTest, HelloStopsTheTimer) {
  h_->Add("alice", "tok", "/a.json");
  start();
  testkit::LinePeer p = follower();
  ASSERT_TRUE(p.Send(kHello));
  EXPECT_EQ(next(p), R"({"cmd":"add","username":"alice","config_path":"/a.json"})");
  EXPECT_EQ(next(p), R"({"cmd":"idle","username":"alice","mayIdle":false})");
  // The replay is written before the hello's state is stored.
  ASSERT_TRUE(testkit::Eventually([&] { return h_->IsConnectedFor("alice"); }));
  // Well past the 3 s limit: a timer still armed would fire now. read stops it before the hello is
  // dispatched, so it is stopped by the time the state is visible.
  clock_.Advance(10s);
  h_->Wake();
  // The wake arriving shows that the connection is still open after those 10 s.
  EXPECT_EQ(next(p), R"({"cmd":"wake"})");
  EXPECT_TRUE(h_->IsConnectedFor("alice"));
}

}  // namespace
}  // namespace brannox::leader
