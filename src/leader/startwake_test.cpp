// Wakes run side by side on tasks of the group, and still run once the group ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "leader/internal.h"
#include "testing/leaderfakes.h"

namespace brannox::leader {
namespace {

// The slow wake stays blocked until the test releases it, so whatever finishes before then must
// have run beside it.
TEST(StartWake, ASlowWakeHoldsUpNoOtherAndEveryWakeRuns) {
  auto [group, ok] = run::Group::New(ctx::Background());
  std::promise<void> release;
  // Shared so that the wake can hold a copy of its own; a plain future could only be moved into
  // it, and a WakeFunc may be copied.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> quick{0}, slow_done{0};
  std::vector<std::string> logged;
  // Guards logged, which tasks write while this thread polls it.
  syncx::Mutex mu;
  roleHost host;
  host.group = group;
  host.log = [&](const std::string& l) {
    syncx::Lock k(mu);
    logged.push_back(l);
  };
  auto run = [&host](hub::WakeFunc fn, const std::string& username) { startWake(host, fn, username); };
  run(
      [released, &slow_done](const ctx::Ctx&, const std::string&) -> Err {
        released.wait();
        ++slow_done;
        return nullptr;
      },
      "slow");
  for (int i = 0; i < 3; ++i) {
    run(
        [&quick](const ctx::Ctx&, const std::string&) -> Err {
          ++quick;
          return nullptr;
        },
        "quick");
  }
  // EXPECT lets the test go on after a failure and release the slow wake, so that the Wait at the
  // end does not hang on it.
  EXPECT_TRUE(testkit::Eventually([&] { return quick.load() == 3; })) << "held up behind the slow wake";
  run([](const ctx::Ctx&, const std::string&) -> Err { return fault::Plain("boom"); }, "bad");
  EXPECT_TRUE(testkit::Eventually([&] {
    syncx::Lock k(mu);
    return logged == std::vector<std::string>{"bad: wake handler failed: boom"};
  }));
  release.set_value();
  EXPECT_TRUE(testkit::Eventually([&] { return slow_done.load() == 1; }));

  // Once the group has ended a wake still runs, under the ended context.
  group->Stop();
  // Written on a task of the group. Reading it after Wait means the late wake has finished by
  // then.
  std::atomic<bool> saw_done{false};
  run(
      [&saw_done](const ctx::Ctx& c, const std::string&) -> Err {
        saw_done = c->Done();
        return nullptr;
      },
      "late");
  (void)group->Wait();
  EXPECT_TRUE(saw_done.load());
}

}  // namespace
}  // namespace brannox::leader
