// Two listeners of one agent in separate processes, beside a third session holding a
// conversation: every message reaches exactly one of them.

#include <filesystem>
#include <map>
#include <set>

#include "listen/test_fixture.h"
#include "testing/child.h"

namespace brannox::listen {
namespace {

TEST(Processes, EachMessageIsPrintedOnceAcrossSessions) {
  testkit::TempDir home;
  testkit::FakePlatform platform;
  platform.AddAgent("alice");
  for (int conv = 1; conv <= 4; ++conv) {
    for (int i = 1; i <= 3; ++i) {
      std::string id = "m" + std::to_string(conv) + std::to_string(i);
      platform.Deliver("alice", testkit::FakePlatform::NewMessage(id, "c" + std::to_string(conv), "bob", id));
    }
  }
  // A courier's session holds conversation c4 and is alive: a process of this program by its name,
  // as the listeners judge their peers.
  const std::string brannox = home.Join("brannox");
  std::filesystem::copy_file(testkit::HelperPath("claims_claim"), brannox);
  std::filesystem::permissions(brannox, std::filesystem::perms::owner_all);
  testkit::Child courier(brannox, {home.path(), "courier-session"});
  ASSERT_TRUE(courier.Started());
  ASSERT_TRUE(courier.Send("alice m41 c4"));
  ASSERT_EQ(courier.ReadLine(), "true");

  std::vector<std::unique_ptr<testkit::Child>> listeners;
  for (const char* s : {"sess-a", "sess-b"}) {
    listeners.push_back(std::make_unique<testkit::Child>(
        testkit::HelperPath("listen_run"), std::vector<std::string>{home.path(), platform.MCPURL(), s}));
    ASSERT_TRUE(listeners.back()->Started());
  }

  std::map<std::string, int> printed;
  auto read_some = [&](std::chrono::milliseconds limit) {
    for (auto& l : listeners) {
      for (std::string line = l->ReadLine(limit); !line.empty(); line = l->ReadLine(limit)) {
        auto o = testkit::ObjectOf(line);
        printed[o.String("message_id")]++;
      }
    }
  };
  auto until = std::chrono::steady_clock::now() + 20s;
  while (printed.size() < 9 && std::chrono::steady_clock::now() < until) read_some(50ms);
  ASSERT_EQ(printed.size(), 9u);

  // Two more polls by each session after this point: anything either wrote from the polls
  // before is in its pipe by then.
  auto polls_of = [&](const std::string& s) {
    int n = 0;
    for (auto& c : platform.Calls("await_messages"))
      if (c.arguments.String("session_id") == s) ++n;
    return n;
  };
  int a = polls_of("sess-a"), b = polls_of("sess-b");
  ASSERT_TRUE(eventually([&] { return polls_of("sess-a") >= a + 2 && polls_of("sess-b") >= b + 2; }, 20s));
  read_some(50ms);

  std::set<std::string> want;
  for (int conv = 1; conv <= 3; ++conv)
    for (int i = 1; i <= 3; ++i) want.insert("m" + std::to_string(conv) + std::to_string(i));
  std::set<std::string> got;
  for (const auto& [id, n] : printed) {
    EXPECT_EQ(n, 1) << id;
    got.insert(id);
  }
  EXPECT_EQ(got, want);

  for (auto& l : listeners) {
    l->CloseStdin();
    EXPECT_EQ(l->Wait(), static_cast<int>(OutcomeStopped));
  }
  courier.CloseStdin();
  EXPECT_EQ(courier.Wait(), 0);
}

}  // namespace
}  // namespace brannox::listen
