/*
 * Exercises Group with real threads: which error Wait returns, which cause the context carries,
 * and that the group's threads are gone afterwards. Where a test needs an order of events, its
 * tasks block on the context or spin on an atomic flag instead of relying on timing. Process-wide
 * thread counts and a deliberately failed thread start cover what the returned errors cannot show.
 */
#include "run/run.h"

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "testing/nothreads.h"

namespace brannox::run {
namespace {

using namespace std::chrono_literals;

// A failed ASSERT_TRUE returns only from this helper, so the test is marked failed but its body
// goes on.
void start(const std::shared_ptr<Group>& g, std::string name, Task task) {
  ASSERT_TRUE(g->Go(std::move(name), std::move(task)).ok());
}

// The waiter can end only after the failer's error has cancelled the context, and fail records
// before it cancels, so boom comes first whichever thread starts first.
TEST(Group, FirstFailureCancelsTheGroup) {
  auto [g, c] = Group::New(ctx::Background());
  Err boom = fault::Plain("boom");
  start(g, "waiter", [](const ctx::Ctx& c) -> Err {
    c->Wait();
    return c->Error();
  });
  start(g, "failer", [boom](const ctx::Ctx&) -> Err { return boom; });
  EXPECT_EQ(g->Wait(), boom);
  EXPECT_EQ(ctx::Cause(c), boom);
}

TEST(Group, CanceledAfterStopIsNoFailure) {
  auto [g, c] = Group::New(ctx::Background());
  start(g, "loop", [](const ctx::Ctx& c) -> Err {
    c->Wait();
    // Wrapped on purpose: Go drops a canceled error after the stop only if fault::Is finds it
    // inside the wrapping.
    return fault::Wrap(c->Error(), "loop ended");
  });
  g->Stop();
  EXPECT_FALSE(g->Wait());
}

TEST(Group, CanceledWhileRunningIsAFailure) {
  auto [g, c] = Group::New(ctx::Background());
  // Nobody has cancelled the context here, so Go's Done test is false and the same error is kept
  // as a failure.
  start(g, "early", [](const ctx::Ctx&) -> Err { return ctx::Canceled(); });
  EXPECT_EQ(g->Wait(), ctx::Canceled());
}

TEST(Group, WaitWaitsForSlowTaskAfterFastFailure) {
  auto [g, c] = Group::New(ctx::Background());
  std::atomic<bool> slow_done{false};
  start(g, "slow", [&](const ctx::Ctx& c) -> Err {
    c->Wait();
    // Keeps this task busy after the fast failure's cancel; a Wait that returned at the cancel
    // would find slow_done still false.
    std::this_thread::sleep_for(20ms);  // still working after the cancel
    slow_done = true;
    return nullptr;
  });
  start(g, "fast", [](const ctx::Ctx&) -> Err { return fault::Plain("fast"); });
  EXPECT_EQ(g->Wait().Text(), "fast");
  EXPECT_TRUE(slow_done.load());
}

TEST(Group, PanickingTaskBecomesPanicError) {
  auto [g, c] = Group::New(ctx::Background());
  start(g, "courier alice", [](const ctx::Ctx&) -> Err { throw std::runtime_error("index out of range"); });
  Err err = g->Wait();
  auto p = fault::As<PanicError>(err);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "courier alice");
  EXPECT_EQ(p->Value, "index out of range");
  EXPECT_FALSE(p->Stack.empty());
  EXPECT_EQ(err.Text(), "unexpected error in courier alice: index out of range");
  EXPECT_TRUE(fault::Is(err, fault::KindInternal));
  EXPECT_FALSE(fault::Is(err, fault::KindCanceled));
  EXPECT_EQ(fault::KindOf(err), fault::KindNone);  // not a classified record
}

TEST(Group, TwoFailuresAtOnceRecordExactlyOne) {
  // Either task may win, so the race is repeated; in each round the shared flag releases both
  // tasks together.
  for (int i = 0; i < 20; ++i) {
    auto [g, c] = Group::New(ctx::Background());
    Err a = fault::Plain("a"), b = fault::Plain("b");
    std::atomic<bool> go{false};
    start(g, "a", [&](const ctx::Ctx&) -> Err {
      while (!go) std::this_thread::yield();
      return a;
    });
    start(g, "b", [&](const ctx::Ctx&) -> Err {
      while (!go) std::this_thread::yield();
      return b;
    });
    go = true;
    Err got = g->Wait();
    EXPECT_TRUE(got == a || got == b);
    EXPECT_EQ(ctx::Cause(c), got);
  }
}

TEST(Group, ParentEndAndLateTasks) {
  auto [parent, cancel] = ctx::WithCancel(ctx::Background());
  auto [g, c] = Group::New(parent);
  // The parent ends before the task starts. Go does not refuse such a start, so the task runs,
  // sees a done context, and its canceled error is no failure.
  cancel();
  EXPECT_TRUE(c->Done());
  std::atomic<bool> saw_done{false};
  start(g, "late", [&](const ctx::Ctx& c) -> Err {
    saw_done = c->Done();
    return c->Error();
  });
  EXPECT_FALSE(g->Wait());
  EXPECT_TRUE(saw_done.load());
}

TEST(Group, ManyShortTasksAreReaped) {
  auto [g, c] = Group::New(ctx::Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 500; ++i) {
    start(g, "wake x", [&](const ctx::Ctx&) -> Err {
      ran++;
      return nullptr;
    });
  }
  EXPECT_FALSE(g->Wait());
  EXPECT_EQ(ran.load(), 500);
}

// Linux lists each thread of the process as one entry in this directory, so the number of entries
// is the number of threads.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Tasks one after another run on threads the group keeps; each still runs under its own name,
// a failure is still the first one recorded, and Wait ends every kept thread.
TEST(Group, TasksOnKeptThreadsKeepTheirNamesAndNothingOutlivesWait) {
  // Taken before the group exists, so an equal count after Wait means that none of the group's
  // threads is left.
  const std::size_t before = process_threads();
  {
    auto [g, c] = Group::New(ctx::Background());
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
      std::atomic<bool> done{false};
      std::string got;
      start(g, "task " + std::to_string(i), [&](const ctx::Ctx&) -> Err {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        got = buf;
        // Set last: once the loop outside sees it, got is complete and the task touches neither
        // local again, though both die at the end of the round.
        done = true;
        return nullptr;
      });
      while (!done) std::this_thread::yield();
      names.insert(got);
    }
    EXPECT_EQ(names.size(), 50u);
    EXPECT_TRUE(names.count("task 49"));
    start(g, "courier bob", [](const ctx::Ctx&) -> Err { throw std::runtime_error("boom"); });
    start(g, "after", [](const ctx::Ctx& c) -> Err {
      // Holds this failure back until the exception of "courier bob" has been recorded and has
      // cancelled the context, so it cannot be the first.
      c->Wait();
      return fault::Plain("after the cancel");
    });
    auto p = fault::As<PanicError>(g->Wait());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Name, "courier bob");
    EXPECT_EQ(process_threads(), before);
  }
  EXPECT_EQ(process_threads(), before);
}

// A task waiting for a later one: the later one gets a thread of its own at once.
TEST(Group, ABlockedTaskDoesNotHoldUpALaterOne) {
  auto [g, c] = Group::New(ctx::Background());
  auto [later_ran, ran] = ctx::WithCancel(ctx::Background());
  start(g, "warm", [](const ctx::Ctx&) -> Err { return nullptr; });
  start(g, "blocked", [later_ran = later_ran](const ctx::Ctx&) -> Err {
    // The limit turns a hang into a failure: if "later" never got a thread, this task would end
    // after ten seconds with its own error.
    auto [limit, cancel] = ctx::WithTimeout(later_ran, 10s);
    limit->Wait();
    cancel();
    return later_ran->Done() ? nullptr : fault::Plain("the later task never ran");
  });
  start(g, "later", [ran = ran](const ctx::Ctx&) -> Err {
    ran();
    return nullptr;
  });
  EXPECT_FALSE(g->Wait());
}

TEST(Group, NoThreadLeavesTheGroupWaitable) {
  auto [g, c] = Group::New(ctx::Background());
  std::atomic<bool> ran{false};
  Status st;
  {
    // Thread starts must fail only inside this block; the "after" task below needs a thread again.
    testing::NoThreads none;
    ASSERT_TRUE(none.ok());
    st = g->Go("leader control", [&](const ctx::Ctx&) -> Err {
      ran = true;
      return nullptr;
    });
  }
  ASSERT_FALSE(st.ok());
  // rfind from position 0 tests the prefix alone, because the rest is the system's own reason.
  EXPECT_EQ(st.error().Text().rfind("could not start leader control: ", 0), 0u) << st.error().Text();
  // The group still runs tasks, and Wait returns: the failed start left no count behind.
  start(g, "after", [](const ctx::Ctx&) -> Err { return nullptr; });
  auto [waited, cancel] = ctx::WithTimeout(ctx::Background(), 5s);
  // Wait runs on a detached thread so that a count left at one shows as a passed deadline and not
  // as a hung test. The thread holds its own copies of g and cancel, as it may outlive this
  // function.
  std::thread([g = g, cancel = cancel] {
    (void)g->Wait();
    cancel();
  }).detach();
  waited->Wait();
  EXPECT_FALSE(fault::Is(waited->Error(), ctx::DeadlineExceeded()));
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace brannox::run
