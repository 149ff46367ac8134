#include "signals/signals.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "procenv/command.h"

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
    for (auto c :
         {Case{SIGINT, Signal::Interrupt}, Case{SIGTERM, Signal::Terminate}, Case{SIGHUP, Signal::Hangup}}) {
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

// Signals that another process sends go on to the target; those this process raises itself do
// not, and end nothing; one that came before there was a target goes once there is one.
TEST(Forwarding, PassesOnWhatOthersSend) {
  auto sleeper = [] {
    procenv::Cmd c;
    c.Program = "/bin/sleep";
    c.Args = {"600"};
    c.Timeout = 30s;
    return c.Start();
  };
  // Sent by another process, which has ended (and so sent it) by the time this returns.
  auto sent = [](int sig) {
    procenv::Cmd k;
    k.Program = "/bin/kill";
    k.Args = {"-" + std::to_string(sig), std::to_string(::getpid())};
    return k.Run().ExitCode;
  };
  {
    Forwarding f;
    auto child = sleeper();
    ASSERT_TRUE(child.ok());
    f.To(child->Pid(), false);
    ASSERT_EQ(raise(SIGQUIT), 0);
    ASSERT_EQ(sent(SIGHUP), 0);
    // Ended by the hang-up: the quit before it was not passed on.
    EXPECT_EQ(child->Wait().Signal, SIGHUP);
  }
  {
    Forwarding f;
    ASSERT_EQ(sent(SIGTERM), 0);
    auto child = sleeper();
    ASSERT_TRUE(child.ok());
    f.To(child->Pid(), false);
    EXPECT_EQ(child->Wait().Signal, SIGTERM);
    f.Stop();
    ASSERT_EQ(sent(SIGTERM), 0);  // held off, and passed on to nothing
  }
  struct sigaction now {};
  sigaction(SIGQUIT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace brannox::signals
