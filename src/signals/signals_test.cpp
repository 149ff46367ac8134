#include "signals/signals.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace brannox::signals {
namespace {

using namespace std::chrono_literals;

std::optional<Signal> receive_within(Queue& q, std::chrono::milliseconds d) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), d);
  return q.Receive(c);
}

TEST(Signals, EachSubscriberGetsEachSignal) {
  Queue a(2), b(1);
  {
    Subscription sa(a), sb(b);
    struct Case {
      int sig;
      Signal want;
    };
    for (auto c : {Case{SIGINT, Signal::Interrupt}, Case{SIGTERM, Signal::Terminate}, Case{SIGHUP, Signal::Hangup}}) {
      ASSERT_EQ(raise(c.sig), 0);
      EXPECT_EQ(receive_within(a, 5s), c.want);
      EXPECT_EQ(receive_within(b, 5s), c.want);
    }
  }
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(Signals, SubscribingWhileAnotherThreadUnsubscribesStillDelivers) {
  // Two threads each keep starting a subscription, raising and ending it, so one's last end
  // keeps meeting the other's first start: neither may be left with a relay the other tore down.
  std::atomic<int> lost{0};
  auto churn = [&] {
    for (int i = 0; i < 2000 && lost == 0; ++i) {
      Queue q(8);
      Subscription s(q);
      if (raise(SIGHUP) != 0 || receive_within(q, 2s) != Signal::Hangup) ++lost;
    }
  };
  std::thread other(churn);
  churn();
  other.join();
  EXPECT_EQ(lost, 0);
}

TEST(Signals, FullQueueDropsAndReceiveEndsWithContext) {
  Queue q(2);
  EXPECT_TRUE(q.Offer(Signal::Interrupt));
  EXPECT_TRUE(q.Offer(Signal::Terminate));
  EXPECT_FALSE(q.Offer(Signal::Hangup));
  EXPECT_EQ(q.TryReceive(), Signal::Interrupt);
  EXPECT_EQ(q.TryReceive(), Signal::Terminate);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  EXPECT_EQ(receive_within(q, 10ms), std::nullopt);
}

}  // namespace
}  // namespace brannox::signals
