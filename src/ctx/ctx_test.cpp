#include "ctx/ctx.h"
#include "ctx/timers.h"

#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace brannox::ctx {
namespace {

using namespace std::chrono_literals;

TEST(Ctx, CancelReachesChildrenWithCause) {
  auto [parent, cancel] = WithCancelCause(Background());
  auto [child, child_cancel] = WithCancel(parent);
  Err why = fault::Plain("first task failed");
  EXPECT_FALSE(child->Done());
  cancel(why);
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Error(), Canceled());
  EXPECT_EQ(Cause(parent), why);
  EXPECT_EQ(Cause(child), why);
  // A later cancel changes nothing.
  cancel(fault::Plain("second"));
  EXPECT_EQ(Cause(parent), why);
}

TEST(Ctx, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_EQ(Cause(child), Canceled());
  cancel();
}

TEST(Ctx, DeadlineEndsWithDeadlineExceeded) {
  auto [c, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(c->WaitFor(5s));
  EXPECT_EQ(c->Error(), DeadlineExceeded());
  EXPECT_TRUE(fault::Is(c->Error(), fault::KindTimeout));
  EXPECT_EQ(c->Error().Text(), "context deadline exceeded");

  auto [past, cancel2] = WithDeadline(Background(), Steady::now() - 1s);
  EXPECT_TRUE(past->Done());
}

TEST(Ctx, DeadlinesFromHugeDelaysHoldAtTheClocksEnd) {
  EXPECT_EQ(DeadlineIn(Duration::max()), TimePoint::max());
  auto [c, cancel] = WithTimeout(Background(), Duration::max());
  ASSERT_TRUE(c->Deadline());
  EXPECT_EQ(*c->Deadline(), TimePoint::max());
  EXPECT_FALSE(c->Done());
  EXPECT_FALSE(c->WaitFor(std::chrono::milliseconds(1)));
  auto [gone, cancel2] = WithTimeout(Background(), Duration::min());
  EXPECT_EQ(gone->Error(), DeadlineExceeded());
  cancel();
  cancel2();
}

TEST(Ctx, ChildKeepsTheSoonerDeadline) {
  auto [parent, cancel] = WithTimeout(Background(), 30ms);
  auto [child, cancel2] = WithTimeout(parent, 1h);
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_EQ(child->Error(), DeadlineExceeded());
}

// The timer thread is woken only for a deadline sooner than the one it waits for; every
// deadline still ends its context on time.
TEST(Ctx, DeadlinesEndInTheirOrderWhateverWasSetBefore) {
  {
    // A sooner deadline while the thread waits for a far one.
    auto [far, cancel_far] = WithTimeout(Background(), 1h);
    auto [soon, cancel_soon] = WithTimeout(Background(), 20ms);
    EXPECT_TRUE(soon->WaitFor(5s));
    EXPECT_FALSE(far->Done());
    cancel_far();
  }
  {
    // A later deadline after the one the thread waits for was cancelled.
    auto [first, cancel_first] = WithTimeout(Background(), 30ms);
    cancel_first();
    auto [later, cancel_later] = WithTimeout(Background(), 60ms);
    EXPECT_TRUE(later->WaitFor(5s));
    EXPECT_EQ(later->Error(), DeadlineExceeded());
  }
}

TEST(Ctx, AfterCancelRunsOnceAndStopReports) {
  auto [c, cancel] = WithCancel(Background());
  std::atomic<int> ran{0};
  auto stop_a = c->AfterCancel([&] { ran++; });
  auto stop_b = c->AfterCancel([&] { ran += 10; });
  EXPECT_TRUE(stop_b());
  EXPECT_FALSE(stop_b());
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(stop_a());
  // Registered after the end: runs at once.
  c->AfterCancel([&] { ran += 100; });
  EXPECT_EQ(ran.load(), 101);
}

TEST(Ctx, FdPollsReadableOnCancel) {
  auto [c, cancel] = WithCancel(Background());
  pollfd p{c->Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  t.join();
  auto [done, cancel2] = WithCancel(Background());
  cancel2();
  pollfd q{done->Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&q, 1, 0), 1);
}

TEST(Ctx, WaitWakesOnCancelFromAnotherThread) {
  auto [c, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] { cancel(); });
  c->Wait();
  t.join();
  EXPECT_TRUE(c->Done());
}

}  // namespace
}  // namespace brannox::ctx

namespace brannox::ctx {
namespace {

// The timer thread sleeps until its earliest timer: one that comes earlier must wake it, one
// behind the earliest still fires, and so does one after an earliest that was cancelled.
TEST(Timers, EveryTimerFiresWhateverTheThreadSleepsUntil) {
  using namespace std::chrono_literals;
  auto& t = Timers::Shared();
  auto now = [] { return std::chrono::steady_clock::now(); };
  std::atomic<int> fired{0};
  const auto far = t.Schedule(now() + 1h, [] {});
  t.Schedule(now() + 1ms, [&] { fired |= 1; });
  t.Schedule(now() + 5ms, [&] { fired |= 2; });
  const auto cancelled = t.Schedule(now() + 20ms, [&] { fired |= 4; });
  EXPECT_TRUE(t.Cancel(cancelled));
  t.Schedule(now() + 30ms, [&] { fired |= 8; });
  auto deadline = now() + 5s;
  while (fired.load() != 11 && now() < deadline) std::this_thread::yield();
  EXPECT_EQ(fired.load(), 11);
  EXPECT_TRUE(t.Cancel(far));
}

// A pausing deadline ends once its limit has run outside its pauses: a pause longer than the
// limit does not end it, and the time after the pause still counts.
TEST(PausingDeadline, CountsOnlyTheTimeOutsideItsPauses) {
  PausingDeadline d(Background(), 100ms);
  d.Pause();
  EXPECT_FALSE(d.Get()->WaitFor(300ms)) << "no end during a pause";
  d.Resume();
  EXPECT_TRUE(d.Get()->WaitFor(5s)) << "the limit runs on after it";
  EXPECT_TRUE(fault::Is(d.Get()->Error(), DeadlineExceeded()));
  EXPECT_TRUE(d.Passed());
}

TEST(PausingDeadline, TheEndOfItsParentIsNotItsOwn) {
  auto [parent, cancel] = WithCancel(Background());
  PausingDeadline d(parent, 10s);
  cancel();
  EXPECT_TRUE(d.Get()->Done());
  EXPECT_FALSE(d.Passed());
}

}  // namespace
}  // namespace brannox::ctx
