#include "syncx/threads.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

namespace brannox::syncx {
namespace {

TEST(Threads, JoinWaitsForEveryThread) {
  Threads set;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) set.Start("worker", [&] { ran.fetch_add(1); });
  set.Join();
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(set.Unjoined(), 0u);
}

// Without reaping, every Start would add one more thread to hold.
TEST(Threads, StartJoinsTheFinishedOnes) {
  Threads set;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  set.Start("first", [] {});
  while (set.Unjoined() > 1 && std::chrono::steady_clock::now() < deadline) set.Start("next", [] {});
  EXPECT_LE(set.Unjoined(), 1u);
}

TEST(Threads, NamesTheThread) {
  std::string got;
  {
    Threads set;
    set.Start("a-rather-long-task-name", [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      got = buf;
    });
  }  // destroying the set joins
  EXPECT_EQ(got, "a-rather-long-t");
}

}  // namespace
}  // namespace brannox::syncx
