// The election across real processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "leader/internal.h"
#include "lockfile/lockfile.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace brannox::leader {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<testkit::Child> start(const std::string& home, const std::vector<std::string>& names = {}) {
  std::vector<std::string> args{home, "https://x.test"};
  args.insert(args.end(), names.begin(), names.end());
  auto c = std::make_unique<testkit::Child>(testkit::HelperPath("leader_hub"), args);
  EXPECT_TRUE(c->Started());
  return c;
}

// The pid the leader file names. (Current would judge the helpers by this test's program.)
int holderPid(const std::string& home) {
  const machine::Locator loc{.GOOS = "linux", .Home = home, .AppData = ""};
  return lockfile::Read(loc.Dir() + "/" + FileName("https://x.test")).PID;
}

// Asks a leading helper for its push hub's usernames until they are these.
// Asks the leader `ask` (a "subscribed" or "subscribers <username>" line) until its answer, the
// text after the ask's first word, is want.
bool leaderAnswers(testkit::Child& lead, const std::string& ask, const std::string& want) {
  const std::string head = ask.substr(0, ask.find(' ')) + " ";
  auto until = std::chrono::steady_clock::now() + 20s;
  std::string got;
  while (std::chrono::steady_clock::now() < until) {
    if (!lead.Send(ask)) return false;
    for (;;) {
      std::string l = lead.ReadLine(10s);
      if (l.empty()) return false;
      if (!l.starts_with(head)) continue;
      got = l.substr(head.size());
      break;
    }
    if (got == want) return true;
    std::this_thread::sleep_for(10ms);  // the poll's interval
  }
  ADD_FAILURE() << ask << ": " << got;
  return false;
}

// A push wake in the leader reaches the follower's agent. The follower's add may still be on its
// way when the hello arrives, so the wake is repeated until it lands.
bool wakeReaches(testkit::Child& lead, testkit::Child& follower) {
  for (int i = 0; i < 40; i++) {
    if (!lead.Send("wake alice")) return false;
    if (follower.ReadLine(250ms) == "wake alice") return lead.ReadLine() == "wake alice";
  }
  return false;
}

// The next role line ("leader", "follower <pid>"), skipping late wakes and dial reports.
std::string nextRole(testkit::Child& c, std::chrono::milliseconds limit = 20s) {
  for (;;) {
    std::string l = c.ReadLine(limit);
    if (l.empty() || l == "leader" || l.starts_with("follower ")) return l;
  }
}

TEST(Processes, OneHoldsTheSocketAndAFollowerTakesOver) {
  testkit::TempDir home;
  auto a = start(home.path());
  ASSERT_EQ(a->ReadLine(), "leader");
  auto b = start(home.path());
  ASSERT_EQ(b->ReadLine(), "follower " + std::to_string(a->Pid()));

  EXPECT_TRUE(wakeReaches(*a, *b));

  // The leader dies without cleaning up: the follower takes the socket after its pause.
  ::kill(a->Pid(), SIGKILL);
  a->Wait();
  ASSERT_EQ(nextRole(*b, 10s), "leader");
  EXPECT_EQ(holderPid(home.path()), b->Pid());

  // A newcomer follows the new leader and its subscription is served.
  auto c = start(home.path());
  ASSERT_EQ(c->ReadLine(), "follower " + std::to_string(b->Pid()));
  EXPECT_TRUE(wakeReaches(*b, *c));
  c->Send("quit");
  EXPECT_EQ(c->Wait(), 0);
  b->Send("quit");
  EXPECT_EQ(b->Wait(), 0);
}

TEST(Processes, ThreeStartedAtOnceElectOneLeader) {
  testkit::TempDir home;
  std::vector<std::unique_ptr<testkit::Child>> cs;
  for (int i = 0; i < 3; i++) cs.push_back(start(home.path()));
  std::vector<std::string> roles;
  int leader = 0;
  for (auto& c : cs) {
    roles.push_back(nextRole(*c));
    if (roles.back() == "leader") leader = c->Pid();
  }
  ASSERT_NE(leader, 0) << ::testing::PrintToString(roles);
  int leaders = 0;
  for (const auto& r : roles) {
    if (r == "leader") {
      leaders++;
    } else {
      EXPECT_EQ(r, "follower " + std::to_string(leader));
    }
  }
  EXPECT_EQ(leaders, 1);
  for (auto& c : cs) {
    c->Send("quit");
    EXPECT_EQ(c->Wait(), 0);
  }
}

// The leader file names a live process of this program on a port nobody listens on: the helper
// dials it five times, one election pause apart, and then takes the socket.
TEST(Processes, UnansweringLeaderIsReplacedAfterFiveDials) {
  testkit::TempDir home;
  // Any program named brannox is one.
  const std::string copy = home.Join("brannox");
  ASSERT_EQ(std::system(("cp /bin/sleep '" + copy + "'").c_str()), 0);
  testkit::Child named(copy, {"60"});
  ASSERT_TRUE(named.Started());
  auto rec = encodeRecord(named.Pid(), 1, std::string(48, 'a'), "https://x.test", "t");
  ASSERT_TRUE(rec.ok());
  const machine::Locator loc{.GOOS = "linux", .Home = home.path(), .AppData = ""};
  testkit::WriteFile(loc.Dir() + "/" + FileName("https://x.test"), *rec);
  auto c = start(home.path());
  for (int i = 1; i <= 5; i++) ASSERT_EQ(c->ReadLine(), fmt::format("attempt {} of 5", i));
  ASSERT_EQ(c->ReadLine(), "taking over");
  ASSERT_EQ(c->ReadLine(), "leader");
  EXPECT_EQ(holderPid(home.path()), c->Pid());
  c->Send("quit");
  EXPECT_EQ(c->Wait(), 0);
}

// Each process registers its own agent and the shared agent "all". After the leader is killed,
// one follower leads, the others follow it, and once they have registered again no wake is lost.
TEST(Processes, KilledLeaderLosesNoWakeOfItsFollowers) {
  testkit::TempDir home;
  auto a = start(home.path(), {"anna", "all"});
  ASSERT_EQ(a->ReadLine(), "leader");
  const std::vector<std::string> names{"bob", "carol", "dave"};
  std::vector<std::unique_ptr<testkit::Child>> fs;
  for (const auto& n : names) {
    fs.push_back(start(home.path(), {n, "all"}));
    ASSERT_EQ(fs.back()->ReadLine(), "follower " + std::to_string(a->Pid()));
  }
  ASSERT_TRUE(leaderAnswers(*a, "subscribed", "all,anna,bob,carol,dave"));

  ::kill(a->Pid(), SIGKILL);
  a->Wait();
  std::vector<std::string> roles;
  std::size_t lead = names.size();
  for (std::size_t i = 0; i < fs.size(); i++) {
    roles.push_back(nextRole(*fs[i]));
    if (roles.back() == "leader") lead = i;
  }
  ASSERT_LT(lead, names.size()) << ::testing::PrintToString(roles);
  for (std::size_t i = 0; i < fs.size(); i++) {
    if (i != lead) {
      EXPECT_EQ(roles[i], "follower " + std::to_string(fs[lead]->Pid()));
    }
  }
  ASSERT_TRUE(leaderAnswers(*fs[lead], "subscribed", "all,bob,carol,dave"));
  // A follower registers its agents one by one: every name subscribed is not yet every follower
  // behind the shared one.
  ASSERT_TRUE(leaderAnswers(*fs[lead], "subscribers all", std::to_string(fs.size())));

  // One push wake per agent, never repeated: each reaches its process.
  for (std::size_t i = 0; i < fs.size(); i++) {
    ASSERT_TRUE(fs[lead]->Send("wake " + names[i]));
    EXPECT_EQ(fs[i]->ReadLine(10s), "wake " + names[i]);
  }
  ASSERT_TRUE(fs[lead]->Send("wake all"));
  for (auto& f : fs) EXPECT_EQ(f->ReadLine(10s), "wake all");
  for (auto& f : fs) {
    f->Send("quit");
    EXPECT_EQ(f->Wait(), 0);
  }
}

}  // namespace
}  // namespace brannox::leader
