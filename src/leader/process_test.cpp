// The election across real processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "leader/leader.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace brannox::leader {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<testkit::Child> start(const std::string& home) {
  auto c = std::make_unique<testkit::Child>(testkit::HelperPath("leader_hub"),
                                              std::vector<std::string>{home, "https://x.test"});
  EXPECT_TRUE(c->Started());
  return c;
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

// The next line that is not a late wake of the repeated ones.
std::string nextRole(testkit::Child& c, std::chrono::milliseconds limit) {
  for (;;) {
    std::string l = c.ReadLine(limit);
    if (l != "wake alice") return l;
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
  auto holder = Current(machine::Locator{.GOOS = "linux", .Home = home.path(), .AppData = ""}, "https://x.test");
  EXPECT_EQ(holder.PID, b->Pid());

  // A newcomer follows the new leader and its subscription is served.
  auto c = start(home.path());
  ASSERT_EQ(c->ReadLine(), "follower " + std::to_string(b->Pid()));
  EXPECT_TRUE(wakeReaches(*b, *c));
  c->Send("quit");
  EXPECT_EQ(c->Wait(), 0);
  b->Send("quit");
  EXPECT_EQ(b->Wait(), 0);
}

}  // namespace
}  // namespace brannox::leader
