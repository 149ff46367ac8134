// The wake runner: wakes run side by side on kept tasks, and still run once the group ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "leader/internal.h"
#include "testing/leaderfakes.h"

namespace brannox::leader {
namespace {

// Puts the runner through blocked, quick, failing and late wakes, so jobs reach both new tasks and
// ones kept from earlier wakes.
TEST(WakeRunner, ASlowWakeHoldsUpNoOtherAndEveryWakeRuns) {
  auto [group, ok] = run::Group::New(ctx::Background());
  auto wakes = wakeRunner::make(group);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> quick{0}, slow_done{0};
  std::vector<std::string> logged;
  syncx::Mutex mu;
  auto log = [&](const std::string& l) {
    syncx::Lock k(mu);
    logged.push_back(l);
  };
  // No task is idle yet, so one waiting job against zero idle tasks makes run start a new task,
  // which this wake then occupies.
  wakes->run([released, &slow_done](const ctx::Ctx&, const std::string&) -> Err {
               released.wait();
               ++slow_done;
               return nullptr;
             },
             "slow", log);
  for (int i = 0; i < 3; ++i) {
    // If an earlier quick wake's task is already idle, one job against one idle task only needs a
    // notify; otherwise another task starts.
    wakes->run([&quick](const ctx::Ctx&, const std::string&) -> Err {
                 ++quick;
                 return nullptr;
               },
               "quick", log);
  }
  EXPECT_TRUE(testkit::Eventually([&] { return quick.load() == 3; })) << "held up behind the slow wake";
  wakes->run([](const ctx::Ctx&, const std::string&) -> Err { return fault::Plain("boom"); }, "bad", log);
  EXPECT_TRUE(testkit::Eventually([&] {
    syncx::Lock k(mu);
    return logged == std::vector<std::string>{"bad: wake handler failed: boom"};
  }));
  release.set_value();
  EXPECT_TRUE(testkit::Eventually([&] { return slow_done.load() == 1; }));

  // Once the group has ended a wake still runs, under the ended context.
  group->Stop();
  std::atomic<bool> saw_done{false};
  // With the runner stopping, the wake is not queued but gets a task of its own through runAlone.
  wakes->run([&saw_done](const ctx::Ctx& c, const std::string&) -> Err {
               saw_done = c->Done();
               return nullptr;
             },
             "late", log);
  (void)group->Wait();
  EXPECT_TRUE(saw_done.load());
}

}  // namespace
}  // namespace brannox::leader
