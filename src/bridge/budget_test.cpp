// The memory bound of a bound session: who gets room in the shared budget, and what a large
// line's shell says of it.

#include <gtest/gtest.h>

#include <thread>

#include "bridge/internal.h"

namespace brannox::bridge {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(Budget, RequestsWaitForRoomAndAnswersAreRefusedWhenThereIsNone) {
  budget b;
  // A request larger than the requests' share starts while next to nothing is held.
  ASSERT_TRUE(b.admit(ctx::Background(), 3 * kRequestShare));
  // Its answer gets only its floor: everything held is over the budget.
  EXPECT_TRUE(b.grow(kAnswerFloor, 0));
  EXPECT_FALSE(b.grow(1, kAnswerFloor));
  // Another request waits until the first is done.
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  bool admitted = false;
  std::thread waiting([&, c = c] { admitted = b.admit(c, kMiB); });
  b.release(3 * kRequestShare, kAnswerFloor);
  waiting.join();
  EXPECT_TRUE(admitted);
  b.release(kMiB, 0);

  struct Case {
    const char* name;
    std::size_t requests;  // held by requests in flight
    std::size_t answers;   // held by answers in flight
    std::size_t held;      // by this answer
    std::size_t more;
    bool granted;
  } growth[] = {
      {"room in the budget", kRequestShare, 0, 0, 64 * kMiB, true},
      {"the budget's last byte", kRequestShare, kBudget - kRequestShare - kMiB, 0, kMiB, true},
      {"past the budget", kRequestShare, kBudget - kRequestShare, 2 * kAnswerFloor, 1, false},
      {"past it but within the floor", kRequestShare, kBudget - kRequestShare, 0, kAnswerFloor, true},
  };
  for (const auto& tc : growth) {
    budget g;
    ASSERT_TRUE(g.admit(ctx::Background(), tc.requests));
    ASSERT_TRUE(g.grow(tc.answers, 0) || tc.answers == 0);
    EXPECT_EQ(g.grow(tc.more, tc.held), tc.granted) << tc.name;
  }
}

TEST(Budget, AWaitingRequestEndsWithItsContext) {
  budget b;
  ASSERT_TRUE(b.admit(ctx::Background(), kRequestShare));
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  EXPECT_FALSE(b.admit(c, kMiB));
}

TEST(Shell, SaysWhatTheLineIs) {
  struct Case {
    const char* line;
    const char* shell;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"whoami","arguments":{"x":[0,0]}}})",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"whoami"}})"},
      {R"( { "params" : { "cursor" : "c2" , "x" : { } } , "id" : "a\"b" , "method" : "tools/list" } )",
       R"({"params":{"cursor":"c2"},"id":"a\"b","method":"tools/list"})"},
      {R"({"id":1.50,"junk":[{"id":2}],"method":"ping","params":[1,2]})",
       R"({"id":1.50,"method":"ping","params":null})"},
      {R"({"\u0069d":1,"id":2,"method":"m","method":"n"})", R"({"id":2,"method":"n"})"},
      {R"({"method":"notifications/x","params":{"name":"n","name":"o"}})",
       R"({"method":"notifications/x","params":{"name":"o"}})"},
      {"{}", "{}"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(jsonx::Encode(shellOf(tc.line), "").value_or("?"), tc.shell) << tc.line;
  }
}

}  // namespace
}  // namespace brannox::bridge
