/*
 * Runs real Hubs against a fake push hub, a fake clock and a temporary home folder, with Start on
 * a thread of its own wherever it has to keep running. The tests wait for a log line or a reported
 * state before they act, then stop the Hub and join the thread before reading what Start returned.
 * They cover registration, leading, following within one process, refused identities, takeover of
 * an unresponsive leader and failures. Hubs made by one test share the home folder and the push
 * hub's record, so they compete for the same leader file and their calls are counted together.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "leader/internal.h"
#include "testing/fakeclock.h"
#include "testing/leaderfakes.h"
#include "testing/tempdir.h"
#include "testing/twin.h"

namespace brannox::leader {

namespace {

using namespace std::chrono_literals;

// Locked because Start's thread and the roles' tasks log while the test thread searches.
struct Logs {
  syncx::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
  void add(const std::string& l) {
    syncx::Lock k(mu);
    lines.push_back(l);
  }
  bool has(const std::string& part) {
    syncx::Lock k(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// Holds what the Hubs of one test share. Each test gets a fresh fixture, so no leader file is left
// over from another one.
class HubTest : public ::testing::Test {
 protected:
  Options options(const std::string& origin = "https://x.test") {
    Options o;
    o.Origin = origin;
    o.Locator = machine::Locator{.GOOS = "linux", .Home = home_.path(), .AppData = ""};
    // The real pid, so a second Hub in a test has the same pid as the first and finds its role in
    // the process table, not through the file.
    o.PID = ::getpid();
    o.Log = [this](const std::string& l) { logs_.add(l); };
    o.Clock = &clock_;
    // With no jitter the pause between rounds is exactly 1500 ms, which an advance of 2 s gets
    // past.
    o.Jitter = [] { return clock::Duration(0); };
    // The token is derived from the path (a.json gives tok-a.json), so it differs from the tokens
    // the tests pass to Add.
    o.LoadToken = [](const std::string& p) -> Result<std::string> { return "tok-" + p; };
    return o;
  }
  // The fake push hub must be put in place before Start, as the factory is handed over when a role
  // is built.
  std::unique_ptr<Hub> make(Options o) {
    auto h = std::make_unique<Hub>(std::move(o));
    hubAccess::useHub(*h, testkit::FakePushHub::Factory(stub_));
    return h;
  }
  std::vector<std::string> calls() { return stub_->Calls(); }
  // How many calls begin with this text.
  int count(const std::string& prefix) {
    int n = 0;
    for (const auto& c : calls()) n += c.starts_with(prefix);
    return n;
  }
  hub::WakeFunc wakeOf(const std::string& u) { return stub_->WakeOf(u); }

  testkit::TempDir home_;
  testkit::FakeClock clock_;
  Logs logs_;
  std::shared_ptr<testkit::FakePushHub::Record> stub_ = [] {
    auto r = std::make_shared<testkit::FakePushHub::Record>();
    // Taken because the record is shared with the fake hub, whose fields are accessed under this
    // lock.
    syncx::Lock l(r->mu);
    r->announceAdds = true;
    return r;
  }();
};

TEST_F(HubTest, RegistrationAndReportedState) {
  std::vector<bool> changes;
  Options o = options();
  o.OnStateChange = [&](bool c) { changes.push_back(c); };
  auto h = make(o);
  h->Add("alice", "t1", "a.json");
  h->Add("alice", "t2", "b.json");  // the first registration stays
  h->Add("bob", "t3", "");
  // Unknown usernames are ignored by both calls, so the size below stays 2.
  h->SetIdleVote("nobody", true);
  h->Remove("nobody");
  EXPECT_EQ(h->Size(), 2);
  EXPECT_FALSE(h->IsConnectedFor("alice"));

  struct Step {
    const char* name;
    bool connected;
    std::optional<std::vector<std::string>> subscribed;
    bool alice, bob;
  };
  const Step steps[] = {
      {"connected, no list", true, std::nullopt, true, true},
      {"connected, empty list", true, std::vector<std::string>{}, false, false},
      {"connected, alice", true, std::vector<std::string>{"alice"}, true, false},
      {"not connected", false, std::vector<std::string>{"alice"}, false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    hubAccess::report(*h, s.connected, false, s.subscribed);
    EXPECT_EQ(h->IsConnectedFor("alice"), s.alice);
    EXPECT_EQ(h->IsConnectedFor("bob"), s.bob);
  }
  // The second and third steps call back although connected stays true, because the list changed:
  // from none to empty, then to alice. The fourth keeps the list and drops the connection.
  EXPECT_EQ(changes, (std::vector<bool>{true, true, true, false}));
  hubAccess::report(*h, false, false, std::vector<std::string>{"alice"});
  EXPECT_EQ(changes.size(), 4u);  // unchanged state calls nothing
}

TEST_F(HubTest, StopBeforeStart) {
  int calls = 0;
  Options o = options();
  o.OnStateChange = [&](bool c) {
    EXPECT_FALSE(c);
    calls++;
  };
  auto h = make(o);
  h->Stop();
  h->Stop();
  // The first Stop replaces the missing list with an empty one, which counts as a change even
  // though the Hub was not connected. The second returns early.
  EXPECT_EQ(calls, 1);
  // The stop context is already done, so the loop is not entered and no role is made.
  EXPECT_EQ(h->Start(), nullptr);
}

TEST_F(HubTest, SecondHubOfTheProcessFollowsTheFirst) {
  auto first = make(options());
  // Atomic because the wake functions run on other threads than the one checking the counters.
  std::atomic<int> leaderWakes{0}, followerWakes{0};
  first->Add("alice", "tok-local", "a.json", [&](const ctx::Ctx&, const std::string&) -> Err {
    leaderWakes++;
    return nullptr;
  });
  // A placeholder that is not nullptr, so the check after the join proves that Start really
  // returned nullptr.
  Err firstErr = fault::Plain("not returned");
  std::thread t1([&] { firstErr = first->Start(); });
  // The first Hub must be leading before the second starts, or the second could win the role.
  ASSERT_TRUE(testkit::Eventually([&] { return first->IsConnectedFor("alice"); }));
  EXPECT_TRUE(logs_.has("this process holds the machine's socket for https://x.test"));

  Options fo = options();
  // The second Hub's alice is added without a wake function of her own, so she gets this one.
  fo.OnWake = [&](const ctx::Ctx&, const std::string& u) -> Err {
    if (u == "alice") followerWakes++;
    return nullptr;
  };
  auto second = make(fo);
  second->Add("alice", "tok-other", "b.json");
  // With no config path there is nothing from which the leader could load a token, so this
  // identity is expected to stay unsubscribed.
  second->Add("nopath", "tok", "");
  Err secondErr = fault::Plain("not returned");
  std::thread t2([&] { secondErr = second->Start(); });
  ASSERT_TRUE(testkit::Eventually([&] { return second->IsConnectedFor("alice"); }));
  EXPECT_FALSE(second->IsConnectedFor("nopath"));
  EXPECT_TRUE(testkit::Eventually([&] {
    return logs_.has(fmt::format("following the socket leader (pid {}) for https://x.test", ::getpid()));
  }));
  // The leader recounts alice for the follower's add and its idle line (after its own two).
  ASSERT_TRUE(testkit::Eventually([&] { return count("idle alice ") == 4; }));
  // One push hub registration, with the first subscriber's token.
  EXPECT_EQ(count("add "), 1);
  EXPECT_EQ(count("add alice"), 1);
  // The second Hub's tok-other must not replace the token already in use.
  EXPECT_EQ(stub_->TokenOf("alice"), "tok-local");

  // One push wake reaches both processes' wake functions.
  ASSERT_EQ(wakeOf("alice")(ctx::Background(), "alice"), nullptr);
  // The follower's wake has to cross the control connection first, so the counters are polled.
  EXPECT_TRUE(testkit::Eventually([&] { return leaderWakes.load() == 1 && followerWakes.load() == 1; }))
      << leaderWakes.load() << " " << followerWakes.load();

  // The follower going away leaves the leader's own subscription in place.
  second->Stop();
  t2.join();
  EXPECT_EQ(secondErr, nullptr);
  EXPECT_FALSE(second->IsConnectedFor("alice"));
  EXPECT_TRUE(first->IsConnectedFor("alice"));

  first->Stop();
  t1.join();
  EXPECT_EQ(firstErr, nullptr);
  // The leader file must be gone once the leader has stopped.
  EXPECT_NE(::access((home_.path() + "/.config/brannox/" + FileName("https://x.test")).c_str(), F_OK), 0);
}

TEST_F(HubTest, RefusedIdentityStaysOnLongPollAtTheFollower) {
  Options lo = options();
  // Only the first Hub's loader refuses bad.json. The second Hub's would accept it, so the refusal
  // shows that the leader's loader is the one asked.
  lo.LoadToken = [](const std::string& p) -> Result<std::string> {
    if (p == "bad.json") return fault::Plain("cannot read bad.json");
    return "tok-" + p;
  };
  auto first = make(lo);
  first->Add("alice", "tok-local", "a.json");
  std::thread t1([&] { (void)first->Start(); });
  ASSERT_TRUE(testkit::Eventually([&] { return first->IsConnectedFor("alice"); }));

  auto second = make(options());
  second->Add("alice", "tok", "a.json");
  second->Add("carol", "tok", "bad.json");
  std::thread t2([&] { (void)second->Start(); });
  EXPECT_TRUE(testkit::Eventually([&] {
    return logs_.has(
        "brannox-leader: carol: the leader could not read its config (cannot read bad.json) \u2014 "
        "this identity stays on long-poll");
  }));
  // One refused identity must not affect another on the same control connection.
  EXPECT_TRUE(testkit::Eventually([&] { return second->IsConnectedFor("alice"); }));
  EXPECT_FALSE(second->IsConnectedFor("carol"));
  EXPECT_EQ(count("add carol"), 0);
  second->Stop();
  t2.join();
  first->Stop();
  t1.join();
}

TEST_F(HubTest, PushHubFailureEndsStart) {
  {
    syncx::Lock l(stub_->mu);
    // Set before the Hub is made, so the push hub fails on its first start.
    stub_->startErr = fault::Plain("the socket broke");
  }
  auto h = make(options());
  h->Add("alice", "tok", "a.json");
  // Called on the test's own thread, without Stop: the failed task ends the group's context, and
  // Start must return by itself with that error.
  Err err = h->Start();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Text().find("the socket broke"), std::string::npos) << err->Text();
  EXPECT_NE(::access((home_.path() + "/.config/brannox/" + FileName("https://x.test")).c_str(), F_OK), 0);
  // The push hub is stopped exactly once, although both the failure path and the Hub's destructor
  // end things.
  EXPECT_EQ(count("stop"), 1);
}

TEST_F(HubTest, UnansweringLeaderLosesTheFileAfterFiveDials) {
  // A live process of this program named on a port nobody listens on.
  testkit::Twin named;
  const int port = 1;
  const std::string path = home_.path() + "/.config/brannox/" + FileName("https://x.test");
  // Written without a start token, so the record identifies the process by its pid alone.
  auto rec = encodeRecord(named.pid(), port, std::string(48, 'a'), "https://x.test", "t");
  ASSERT_TRUE(rec.ok());
  testkit::WriteFile(path, *rec);

  auto h = make(options());
  h->Add("alice", "tok", "a.json");
  Err err = fault::Plain("not returned");
  std::thread t([&] { err = h->Start(); });
  for (int i = 1; i <= 5; i++) {
    ASSERT_TRUE(testkit::Eventually([&] {
      // The first text stays in the log after round one; it is the attempt number that tells the
      // rounds apart.
      return logs_.has(fmt::format("(pid {}, port 1) did not answer", named.pid())) &&
             logs_.has(fmt::format("attempt {} of 5", i));
    })) << "attempt "
        << i;
    // Start must already be sleeping on the fake clock. If time moved earlier, the pause would
    // begin after the advance and nothing would end it.
    ASSERT_TRUE(clock_.BlockUntil(1));
    clock_.Advance(2s);
  }
  // After the fifth failure the next look finds no usable leader, although the named process still
  // runs, and this Hub takes over.
  ASSERT_TRUE(testkit::Eventually([&] { return h->IsConnectedFor("alice"); }));
  EXPECT_TRUE(logs_.has(fmt::format(
      "the leader file names pid {} on port 1, which has not answered in 5 attempts", named.pid())));
  // Looks the holder up through the public function, to show that the file now names this process.
  auto holder =
      Current(machine::Locator{.GOOS = "linux", .Home = home_.path(), .AppData = ""}, "https://x.test");
  EXPECT_EQ(holder.PID, ::getpid());
  h->Stop();
  t.join();
  EXPECT_EQ(err, nullptr);
}

TEST_F(HubTest, LeaderPortHeldByAnotherProgramCountsTowardTheTakeover) {
  // The named leader is alive, but its port now belongs to a program that never says hello.
  testkit::Twin named;
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so the system picks a free one; getsockname below reads which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing accepts, but the system completes connections into the backlog, so each dial succeeds
  // and then hears nothing. The backlog of 16 has room for the five dials.
  ASSERT_EQ(::listen(other, 16), 0);
  ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  const std::string path = home_.path() + "/.config/brannox/" + FileName("https://x.test");
  auto rec = encodeRecord(named.pid(), port, std::string(48, 'a'), "https://x.test", "t");
  ASSERT_TRUE(rec.ok());
  testkit::WriteFile(path, *rec);

  auto h = make(options());
  h->Add("alice", "tok", "a.json");
  Err err = fault::Plain("not returned");
  std::thread t([&] { err = h->Start(); });
  // Each round has two waits on the fake clock, the 3 s hello window and then the 1.5 s pause, and
  // each must have begun before time is advanced past it.
  for (int i = 1; i <= 5; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clock_.BlockUntil(1));  // the hello timer
    clock_.Advance(3s);
    ASSERT_TRUE(testkit::Eventually([&] {
      return logs_.has(
          fmt::format("(pid {}, port {}) did not answer: no hello within 3s \u2014 attempt {} of 5",
                      named.pid(), port, i));
    }));
    ASSERT_TRUE(clock_.BlockUntil(1));  // the pause before the next look
    clock_.Advance(2s);
  }
  ASSERT_TRUE(testkit::Eventually([&] { return h->IsConnectedFor("alice"); }));
  EXPECT_TRUE(logs_.has("which has not answered in 5 attempts \u2014 taking the socket"));
  h->Stop();
  t.join();
  EXPECT_EQ(err, nullptr);
  ::close(other);
}

TEST_F(HubTest, LoopingMachineFolderIsLoggedNotThrown) {
  const std::string config = home_.path() + "/.config";
  ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
  // The link points to itself, so resolving any path through the folder fails with a loop error,
  // and the leader file can be neither read nor written.
  ASSERT_EQ(::symlink("brannox", (config + "/brannox").c_str()), 0);
  auto h = make(options());
  h->Add("alice", "tok", "a.json");
  Err err = fault::Plain("not returned");
  std::thread t([&] { err = h->Start(); });
  EXPECT_TRUE(testkit::Eventually([&] { return logs_.has("could not become the socket leader: "); }));
  // The clock is not advanced in this test, so it is Stop that ends the pause after the failed
  // try. A failure to become leader is retried and not returned, hence nullptr below.
  h->Stop();
  t.join();
  EXPECT_EQ(err, nullptr);
}

}  // namespace
}  // namespace brannox::leader
