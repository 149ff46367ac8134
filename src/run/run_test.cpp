#include "run/run.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace brannox::run {
namespace {

using namespace std::chrono_literals;

TEST(Group, FirstFailureCancelsTheGroup) {
  auto [g, c] = Group::New(ctx::Background());
  Err boom = fault::Plain("boom");
  g->Go("waiter", [](const ctx::Ctx& c) -> Err {
    c->Wait();
    return c->Error();
  });
  g->Go("failer", [boom](const ctx::Ctx&) -> Err { return boom; });
  EXPECT_EQ(g->Wait(), boom);
  EXPECT_EQ(ctx::Cause(c), boom);
}

TEST(Group, CanceledAfterStopIsNoFailure) {
  auto [g, c] = Group::New(ctx::Background());
  g->Go("loop", [](const ctx::Ctx& c) -> Err {
    c->Wait();
    return fault::Wrap(c->Error(), "loop ended");
  });
  g->Stop();
  EXPECT_FALSE(g->Wait());
}

TEST(Group, CanceledWhileRunningIsAFailure) {
  auto [g, c] = Group::New(ctx::Background());
  g->Go("early", [](const ctx::Ctx&) -> Err { return ctx::Canceled(); });
  EXPECT_EQ(g->Wait(), ctx::Canceled());
}

TEST(Group, WaitWaitsForSlowTaskAfterFastFailure) {
  auto [g, c] = Group::New(ctx::Background());
  std::atomic<bool> slow_done{false};
  g->Go("slow", [&](const ctx::Ctx& c) -> Err {
    c->Wait();
    std::this_thread::sleep_for(20ms);  // still working after the cancel
    slow_done = true;
    return nullptr;
  });
  g->Go("fast", [](const ctx::Ctx&) -> Err { return fault::Plain("fast"); });
  EXPECT_EQ(g->Wait().Text(), "fast");
  EXPECT_TRUE(slow_done.load());
}

TEST(Group, PanickingTaskBecomesPanicError) {
  auto [g, c] = Group::New(ctx::Background());
  g->Go("courier alice", [](const ctx::Ctx&) -> Err { throw std::runtime_error("index out of range"); });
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
  for (int i = 0; i < 20; ++i) {
    auto [g, c] = Group::New(ctx::Background());
    Err a = fault::Plain("a"), b = fault::Plain("b");
    std::atomic<bool> go{false};
    g->Go("a", [&](const ctx::Ctx&) -> Err {
      while (!go) std::this_thread::yield();
      return a;
    });
    g->Go("b", [&](const ctx::Ctx&) -> Err {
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
  cancel();
  EXPECT_TRUE(c->Done());
  std::atomic<bool> saw_done{false};
  g->Go("late", [&](const ctx::Ctx& c) -> Err {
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
    g->Go("wake x", [&](const ctx::Ctx&) -> Err {
      ran++;
      return nullptr;
    });
  }
  EXPECT_FALSE(g->Wait());
  EXPECT_EQ(ran.load(), 500);
}

}  // namespace
}  // namespace brannox::run
