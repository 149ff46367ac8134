/*
 * Checks time formatting, parsing and saturating arithmetic, then the real clock's timers and
 * sleeps, and finally the fake clock that other tests can drive by hand. The real-clock tests use
 * hour-long waits that must be stopped or cancelled, so they finish quickly only if that works.
 * The fake-clock tests move time with Advance, and use BlockUntil to know that sleepers on other
 * threads are waiting first.
 */
#include "clock/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fakeclock.h"

namespace brannox::clock {
namespace {

using namespace std::chrono_literals;

TEST(Time, Formats) {
  struct Case {
    std::int64_t ms;
    const char* iso;
    const char* rfc;
  };
  // The -1 row pins rounding downward: one millisecond before the epoch belongs to second -1 with
  // 999 ms, not to second 0.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {1767225600123, "2026-01-01T00:00:00.123Z", "2026-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::FromUnixMilli(c.ms);
    EXPECT_EQ(t.ISOMillis(), c.iso);
    EXPECT_EQ(t.RFC3339(), c.rfc);
  }
}

TEST(Time, ParseRFC3339) {
  struct Case {
    const char* text;
    std::int64_t ms;  // -1: invalid
  };
  // The two offset rows name the same instant from either side of UTC, so a swapped sign would put
  // them two hours apart. The row with a space instead of T must fail.
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", 1767225600000},
      {"2026-01-01T00:00:00.5Z", 1767225600500},
      {"2026-01-01T01:00:00+01:00", 1767225600000},
      {"2025-12-31T23:00:00-01:00", 1767225600000},
      {"2026-01-01 00:00:00Z", -1},
      {"2026-13-01T00:00:00Z", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(r.ok()) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->UnixMilli(), c.ms) << c.text;
    }
  }
}

TEST(Time, SubUsesMonotonicReadingsWhenBothHaveOne) {
  auto a = Time::WithMono(1000, 50);
  auto b = Time::WithMono(999999, 80);  // wall clock jumped
  // The steady readings give 80 - 50 = 30, ignoring the wall difference of 998999.
  EXPECT_EQ(b.Sub(a), Duration(30));
  EXPECT_EQ(b.Wall().Sub(a), Duration(999999 - 1000));
}

// Dates and delays from outside may lie far beyond what int64 nanoseconds hold (about 1678 to
// 2262): every conversion and sum clamps at the ends instead of overflowing.
TEST(Time, SaturatesAtTheEndsOfItsRange) {
  const Time first = Time::FromUnixNanos(INT64_MIN), last = Time::FromUnixNanos(INT64_MAX);
  const Time now = Time::FromUnix(1767225600);
  struct Case {
    const char* name;
    Time got, want;
  } times[] = {
      {"year 3994 in seconds", Time::FromUnix(63898015777), last},
      {"year 1600 in seconds", Time::FromUnix(-11676096000), first},
      {"year 2300 from a file", Time::FromUnix(10413792000, 999999999), last},
      {"the largest milliseconds", Time::FromUnixMilli(INT64_MAX), last},
      {"the smallest milliseconds", Time::FromUnixMilli(INT64_MIN), first},
      {"a wait past the end", now.Add(Duration::max()), last},
      {"the start less a second", first.Add(-1s), first},
      {"the end plus a second", last.Add(1s), last},
      {"a monotonic reading at the end", Time::WithMono(0, INT64_MAX).Add(1s),
       Time::WithMono(1000000000, INT64_MAX)},
  };
  // Compares wall values directly because == goes through Sub, which would look only at the
  // monotonic readings in the last row and miss a wrong wall value.
  for (const auto& c : times) EXPECT_EQ(c.got.UnixNanos(), c.want.UnixNanos()) << c.name;
  EXPECT_EQ(last.Sub(first), Duration::max());
  EXPECT_EQ(first.Sub(last), Duration::min());
  // Equal wall values with opposite monotonic extremes show that the monotonic subtraction
  // saturates as well.
  EXPECT_EQ(Time::WithMono(0, INT64_MIN).Sub(Time::WithMono(0, INT64_MAX)), Duration::min());
  EXPECT_EQ(last.Sub(now), Duration(INT64_MAX - now.UnixNanos()));
  EXPECT_EQ(Seconds(INT64_MAX), Duration::max());
  // -9300000000 s is -9.3e18 ns, just below the int64 minimum of about -9.22e18.
  EXPECT_EQ(Seconds(-9300000000), Duration::min());
  EXPECT_EQ(Seconds(7), 7s);

  auto far = ParseRFC3339("9999-12-31T23:59:59.5Z");
  ASSERT_TRUE(far.ok());
  // The seconds already clamp to the maximum, and adding the half second must leave them there
  // rather than wrap.
  EXPECT_EQ(far->UnixNanos(), INT64_MAX);
  EXPECT_EQ(far->ISOMillis(), "2262-04-11T23:47:16.854Z");
  auto old = ParseRFC3339("1600-01-01T00:00:00Z");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->UnixNanos(), INT64_MIN);
}

TEST(Real, AfterFuncStopResults) {
  Real r;
  std::atomic<bool> fired{false};
  auto stop = r.AfterFunc(1h, [&] { fired = true; });
  EXPECT_TRUE(stop());
  // The first call removed the timer, so a second has nothing left to stop.
  EXPECT_FALSE(stop());

  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Sets the flag before cancelling, so once Wait returns the flag is known to be set. Wait also
  // keeps the captured locals alive until the callback has used them.
  auto stop2 = r.AfterFunc(1ms, [&, cancel = cancel] {
    fired = true;
    cancel();
  });
  c->Wait();
  EXPECT_TRUE(fired.load());
  EXPECT_FALSE(stop2());
}

TEST(Real, SleepEndsWithItsContext) {
  Real r;
  auto [done, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  EXPECT_EQ(r.Sleep(done, 1h).error(), ctx::Canceled());
  EXPECT_TRUE(r.Sleep(ctx::Background(), 0s).ok());
  EXPECT_TRUE(r.Sleep(ctx::Background(), -1s).ok());
  EXPECT_TRUE(r.Sleep(ctx::Background(), 1ms).ok());
  // The longest wait there is still ends with its context, and its timer still stops.
  EXPECT_EQ(r.Sleep(done, Duration::max()).error(), ctx::Canceled());
  auto stop = r.AfterFunc(Duration::max(), [] {});
  EXPECT_TRUE(stop());

  // The cancel may land before the sleep begins or during it. Sleep checks the context first and
  // then waits on it, so both orders give the same error.
  auto [c, cancel2] = ctx::WithCancel(ctx::Background());
  std::thread t([&, cancel2 = cancel2] { cancel2(); });
  EXPECT_EQ(r.Sleep(c, 1h).error(), ctx::Canceled());
  t.join();
}

TEST(FakeClock, TimersFireInOrderAndStopReports) {
  testkit::FakeClock fc;
  std::vector<int> order;
  auto s1 = fc.AfterFunc(3s, [&] { order.push_back(3); });
  auto s2 = fc.AfterFunc(1s, [&] { order.push_back(1); });
  auto s3 = fc.AfterFunc(2s, [&] { order.push_back(2); });
  EXPECT_TRUE(s3());
  auto start = fc.Now();
  // One millisecond short of the earliest timer, so nothing may fire yet.
  fc.Advance(999ms);
  EXPECT_TRUE(order.empty());
  // Passes the 1 s and 3 s deadlines in a single step; they must still run by deadline, not by the
  // order they were set. The stopped 2 s timer leaves no entry. The list is read right afterwards,
  // so the test relies on the callbacks being done when Advance returns.
  fc.Advance(5s);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(s1());
  EXPECT_EQ(fc.Now().Sub(start), 5999ms);
}

TEST(FakeClock, ManySleepersAcrossThreadsAllWake) {
  testkit::FakeClock fc;
  constexpr int kThreads = 8;
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        // Threads sleep 1, 2 or 3 s depending on i, so the 3 s step below reaches the longest of
        // them.
        ASSERT_TRUE(fc.Sleep(ctx::Background(), Duration(std::chrono::seconds(1 + i % 3))).ok());
        woke++;
      }
    });
  }
  // Each round: wait until every thread sleeps, then move past every deadline.
  for (int round = 0; round < 20; ++round) {
    // Advancing before all eight are asleep would leave a late one with a deadline counted from
    // the new time, which this round's step would not reach.
    ASSERT_TRUE(fc.BlockUntil(kThreads)) << "round " << round;
    fc.Advance(3s);
    // Wait for all sleepers of this round to leave before counting the next round's.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The count is cumulative: 8 after the first round, 16 after the second, 160 at the end. The
    // limit uses real time, since the fake clock stands still here.
    while (woke.load() < (round + 1) * kThreads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), kThreads * 20);
}

TEST(FakeClock, SleepEndsWhenItsContextEnds) {
  testkit::FakeClock fc;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  Status got;
  std::thread t([&, c = c] { got = fc.Sleep(c, 1h); });
  // Makes sure the cancel interrupts a sleep in progress rather than one that has yet to start.
  ASSERT_TRUE(fc.BlockUntil(1));
  cancel();
  t.join();
  // Reading got is free of a race because the thread that wrote it has been joined.
  EXPECT_EQ(got.error(), ctx::Canceled());
  // A cancelled sleep must not leave its timer behind on the clock.
  EXPECT_EQ(fc.Pending(), 0);
  // Nobody advances the clock now, so this returns only because the context has already ended.
  EXPECT_EQ(fc.Sleep(c, 1s).error(), ctx::Canceled());
}

}  // namespace
}  // namespace brannox::clock
