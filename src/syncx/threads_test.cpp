#include "syncx/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

using namespace std::chrono_literals;

// Polls cond for up to 10 s.
template <class F>
bool eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Threads of this process named name; the runtime may start threads of its own at any time.
std::size_t process_threads(const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) ++n;
  }
  return n;
}

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Without reaping, every burst would leave all its threads behind: past the parked ones, threads
// end and the next Start joins them.
TEST(Threads, StartJoinsTheFinishedOnes) {
  Threads set;
  constexpr int kBurst = static_cast<int>(Threads::kParked) + 24;
  std::atomic<bool> release{false};
  std::atomic<int> running{0}, finished{0};
  for (int i = 0; i < kBurst; ++i) {
    set.Start("burst", [&] {
      running++;
      while (!release) std::this_thread::yield();
      finished++;
    });
  }
  ASSERT_TRUE(eventually([&] { return running.load() == kBurst; }));
  EXPECT_EQ(set.Unjoined(), static_cast<std::size_t>(kBurst));  // a blocked job holds its thread
  release = true;
  ASSERT_TRUE(eventually([&] { return set.Parked() == Threads::kParked; }));
  EXPECT_TRUE(eventually([&] {
    set.Start("next", [] {});
    return set.Unjoined() <= Threads::kParked;
  }));
}

TEST(Threads, AParkedThreadRunsTheNextJobUnderItsName) {
  Threads set;
  std::thread::id first_id, second_id;
  std::string second_name;
  pid_t first_tid = 0;
  set.Start("first", [&] {
    first_id = std::this_thread::get_id();
    first_tid = static_cast<pid_t>(::syscall(SYS_gettid));
  });
  ASSERT_TRUE(eventually([&] { return set.Parked() == 1; }));
  std::ifstream comm("/proc/self/task/" + std::to_string(first_tid) + "/comm");
  std::string parked_name;
  std::getline(comm, parked_name);
  EXPECT_EQ(parked_name, "parked");
  set.Start("second", [&] {
    second_id = std::this_thread::get_id();
    second_name = thread_name();
  });
  set.Join();
  EXPECT_EQ(second_id, first_id);
  EXPECT_EQ(second_name, "second");
}

// A parked thread that kept its last job would keep what the job holds alive.
TEST(Threads, AJobsCapturesGoBeforeItsThreadParks) {
  Threads set;
  auto held = std::make_shared<int>(1);
  set.Start("holder", [held] {});
  ASSERT_TRUE(eventually([&] { return set.Parked() == 1; }));
  EXPECT_EQ(held.use_count(), 1);
}

// While every thread is busy a Start makes a new one, so a job waiting for a later one ends.
TEST(Threads, ABlockedJobDoesNotHoldUpTheNext) {
  Threads set;
  std::atomic<bool> later_ran{false}, waited{false};
  set.Start("warm", [] {});
  ASSERT_TRUE(eventually([&] { return set.Parked() == 1; }));
  set.Start("blocked", [&] {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!later_ran && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    waited = later_ran.load();
  });
  set.Start("later", [&] { later_ran = true; });
  set.Join();
  EXPECT_TRUE(waited.load());
}

TEST(Threads, JoinEndsTheParkedThreadsAndTheSetGoesOn) {
  Threads set;
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) set.Start("job", [&] { ran++; });
    ASSERT_TRUE(eventually([&] { return ran.load() == 4 && set.Parked() == set.Unjoined(); }));
    set.Join();
    EXPECT_EQ(set.Unjoined(), 0u);
    EXPECT_EQ(set.Parked(), 0u);
    // A parked thread goes by "parked" until its next job.
    EXPECT_EQ(process_threads("job") + process_threads("parked"), 0u) << "round " << round;
  }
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
