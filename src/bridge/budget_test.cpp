// The memory bound of a bound session: who gets room in the shared budget, and what a large
// line's shell says of it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "bridge/internal.h"

namespace brannox::bridge {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Polls until n waits are under way in b; false after 10 s.
bool waits(const budget& b, int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (b.waiting() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Budget, ARequestWaitsForRoomAndStartsOnceThereIsSome) {
  budget b;
  // A request larger than the requests' share starts while next to nothing is held.
  ASSERT_TRUE(b.admit(ctx::Background(), 3 * kRequestShare));
  auto first = std::make_unique<hold>(b, 3 * kRequestShare);
  std::atomic<bool> admitted{false};
  std::thread waiting([&] { admitted = b.admit(ctx::Background(), kMiB); });
  ASSERT_TRUE(waits(b, 1)) << "the second request waits";
  EXPECT_FALSE(admitted);
  first.reset();
  waiting.join();
  EXPECT_TRUE(admitted);
}

TEST(Budget, AnAnswerWithoutRoomWaitsAndTheOldestAlwaysProceeds) {
  budget b;
  ASSERT_TRUE(b.admit(ctx::Background(), kRequestShare));
  hold oldest(b, 0), younger(b, 0);
  // The oldest answer takes the whole budget and more: it is never made to wait.
  ASSERT_TRUE(oldest.Text(ctx::Background(), kBudget));
  ASSERT_TRUE(younger.Text(ctx::Background(), kAnswerFloor)) << "an answer's floor needs no room";
  std::atomic<int> got{-1};
  std::thread reading([&] { got = younger.Text(ctx::Background(), 16 * kMiB); });
  ASSERT_TRUE(waits(b, 1)) << "the younger answer waits for room";
  EXPECT_EQ(got, -1);
  ASSERT_TRUE(oldest.Text(ctx::Background(), 16 * kMiB)) << "while the oldest goes on";
  // The oldest gives back what it relayed: the younger one gets its room.
  oldest.TextFreed(kBudget);
  reading.join();
  EXPECT_EQ(got, 1);
}

TEST(Budget, WhoGetsRoomAtOnce) {
  struct Case {
    const char* name;
    std::size_t requests;  // held by requests in flight
    std::size_t answers;   // held by an older answer in flight
    std::size_t held;      // by this answer
    std::size_t more;
    bool at_once;
  } growth[] = {
      {"room in the budget", kRequestShare, 0, 0, 64 * kMiB, true},
      {"the budget's last byte", kRequestShare, kBudget - kRequestShare - kMiB, 0, kMiB, true},
      {"past the budget", kRequestShare, kBudget - kRequestShare, 2 * kAnswerFloor, 1, false},
      {"past it but within the floor", kRequestShare, kBudget - kRequestShare, 0, kAnswerFloor, true},
  };
  // An ended context shows what would wait.
  auto [ended, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  for (const auto& tc : growth) {
    budget g;
    ASSERT_TRUE(g.admit(ctx::Background(), tc.requests));
    hold older(g, 0), self(g, 0);
    if (tc.held) {
      ASSERT_TRUE(self.Text(ctx::Background(), tc.held));
    }
    ASSERT_TRUE(older.Text(ctx::Background(), tc.answers + 1)) << "the oldest answer";
    older.TextFreed(1);
    EXPECT_EQ(self.Text(ended, tc.more), tc.at_once) << tc.name;
  }
}

TEST(Budget, WaitsEndWithTheirContext) {
  budget b;
  ASSERT_TRUE(b.admit(ctx::Background(), kRequestShare));
  hold oldest(b, 0), younger(b, 0);
  ASSERT_TRUE(oldest.Text(ctx::Background(), kBudget));
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::atomic<int> request{-1}, answer{-1};
  std::thread a([&, c = c] { request = b.admit(c, kMiB); });
  std::thread r([&, c = c] { answer = younger.Text(c, 2 * kAnswerFloor); });
  ASSERT_TRUE(waits(b, 2));
  cancel();
  a.join();
  r.join();
  EXPECT_EQ(request, 0);
  EXPECT_EQ(answer, 0);
}

// What the run keeps for good (the last initialize's params) takes room from requests and
// answers alike, but a request admitted alone still starts: otherwise it would wait for good.
TEST(Budget, WhatTheRunKeepsCountsButNeverHoldsUpARequestAlone) {
  auto [ended, cancel] = ctx::WithCancel(ctx::Background());
  cancel();  // an ended context shows what would wait
  budget b;
  b.keep(kRequestShare - 4 * kMiB);
  ASSERT_TRUE(b.admit(ended, 2 * kMiB));
  auto small = std::make_unique<hold>(b, 2 * kMiB);
  EXPECT_FALSE(b.admit(ended, 4 * kMiB)) << "the kept bytes fill the requests' share";
  hold answer(b, 0);
  EXPECT_TRUE(answer.tryTake(kBudget - kRequestShare)) << "the answers' half is theirs";
  EXPECT_FALSE(answer.tryTake(4 * kMiB)) << "the kept bytes count in the budget";
  answer.TextFreed(kBudget - kRequestShare);
  small.reset();
  ASSERT_TRUE(b.admit(ended, 3 * kRequestShare)) << "alone, a request starts whatever is kept";
  { hold big(b, 3 * kRequestShare); }  // its end gives its bytes back
  // The next keep stands in place of the last one.
  b.keep(kMiB);
  ASSERT_TRUE(b.admit(ended, 2 * kMiB));
  EXPECT_TRUE(b.admit(ended, 4 * kMiB));
}

// The disk holds what memory cannot, within its own bound and only with a folder to hold it in;
// what a request's answer left there goes back when the request ends, given back or not.
TEST(Budget, TheDiskHasABoundOfItsOwnAndEveryByteGoesBack) {
  const Bounds small{.Memory = 4 * kMiB, .Floor = 0, .Alone = 0, .Disk = 2 * kMiB};
  budget none(small);
  hold nowhere(none, 0);
  EXPECT_FALSE(nowhere.Spill(1)) << "no folder, no disk";

  budget b(small, "/nonexistent/cache");
  {
    hold first(b, 0), second(b, 0);
    EXPECT_TRUE(first.Spill(kMiB));
    EXPECT_TRUE(second.Spill(kMiB));
    EXPECT_FALSE(first.Spill(1)) << "past the disk's bound";
    first.SpillFreed(kMiB);
    EXPECT_TRUE(second.Spill(kMiB)) << "what was given back is room again";
    first.SpillFreed(kMiB);  // more than it holds: nothing of another's goes
    EXPECT_FALSE(first.Spill(1));
  }
  // Both ended holding their disk: all of it is room again.
  hold third(b, 0);
  EXPECT_TRUE(third.Spill(2 * kMiB));
}

TEST(Shell, SaysWhatTheLineIs) {
  struct Case {
    const char* line;
    const char* shell;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"whoami","arguments":{"x":[0,0]}}})",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"whoami","arguments":{}}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"send_message","arguments":{"client_message_id":"c","text":"t"}}})",
       R"({"id":1,"method":"tools/call","params":{"name":"send_message","arguments":{"client_message_id":"c"}}})"},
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
