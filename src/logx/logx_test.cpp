/*
 * Tests the delays and the folding with time and chance under control. The folding tests give
 * Collapser a fake clock and record each logged line with the seconds since the start, so whole
 * outputs can be compared. Backoff is tested once with zero jitter for exact delays and once with
 * the default jitter for its bounds.
 */
#include "logx/logx.h"

#include <vector>

#include <gtest/gtest.h>

#include "testing/fakeclock.h"

namespace brannox::logx {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesToTheCeilingAndResets) {
  Backoff b(3s, 60s, [](Duration) { return Duration(0); });
  std::vector<Duration> got;
  for (int i = 0; i < 7; ++i) got.push_back(b.Next());
  // The sixth delay would be 96s, twice 48s, and is held at 60s.
  EXPECT_EQ(got, (std::vector<Duration>{3s, 6s, 12s, 24s, 48s, 60s, 60s}));
  b.Reset();
  EXPECT_EQ(b.Next(), Duration(3s));
}

TEST(Backoff, DefaultJitterBounds) {
  EXPECT_EQ(DefaultJitter(Duration(5)), Duration(0));
  EXPECT_EQ(DefaultJitter(Duration(9)), Duration(0));
  for (int i = 0; i < 1000; ++i) {
    auto j = DefaultJitter(3s);
    EXPECT_GE(j, Duration(0));
    // A tenth of 3s is 300ms, and the bound itself is never drawn.
    EXPECT_LT(j, Duration(300ms));
  }
  Backoff b(3s, 60s);
  auto first = b.Next();
  EXPECT_GE(first, Duration(3s));
  EXPECT_LT(first, Duration(3300ms));
}

struct Logged {
  std::vector<std::pair<std::int64_t, std::string>> lines;  // second, text
};

TEST(Collapser, FoldsRepeats) {
  struct Step {
    int at;            // seconds
    const char* text;  // nullptr: success
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<std::int64_t, std::string>> want;
  };
  // In the first case the failure at 310 is the third repeat and reports all three, so the success
  // at 320 has nothing left to log. In the last, the success ends the run, so the same text at 3
  // is logged in full again.
  const Case cases[] = {
      {"summary after five minutes",
       {{0, "T"}, {10, "T"}, {20, "T"}, {310, "T"}, {320, nullptr}},
       {{0, "T"}, {310, "T (repeated 3 more times in the last 5 min)"}}},
      {"different text flushes the count",
       {{0, "T"}, {10, "T"}, {15, "U"}},
       {{0, "T"}, {15, "T (repeated 1 more times)"}, {15, "U"}}},
      {"success reports the rest",
       {{0, "T"}, {1, "T"}, {2, nullptr}, {3, "T"}},
       {{0, "T"}, {2, "T (repeated 1 more times before it recovered)"}, {3, "T"}}},
  };
  for (const auto& c : cases) {
    testkit::FakeClock fc;
    auto start = fc.Now();
    std::vector<std::pair<std::int64_t, std::string>> got;
    Collapser col([&](const std::string& l) { got.emplace_back(fc.Now().Sub(start) / 1s, l); }, NowOf(fc));
    int now = 0;
    for (const auto& s : c.steps) {
      // Steps carry absolute seconds, so the clock moves by the difference and each list must be
      // in ascending order.
      fc.Advance(std::chrono::seconds(s.at - now));
      now = s.at;
      if (s.text) {
        col.Failure(s.text);
      } else {
        col.Success();
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Collapser, EverySecondForElevenMinutes) {
  testkit::FakeClock fc;
  auto start = fc.Now();
  std::vector<std::pair<std::int64_t, std::string>> got;
  Collapser col([&](const std::string& l) { got.emplace_back(fc.Now().Sub(start) / 1s, l); }, NowOf(fc));
  // 651 failures: the first is logged, repeats 1 to 300 are reported at 300, 301 to 600 at 600,
  // and the last 50 wait for Success.
  for (int s = 0; s <= 650; ++s) {
    col.Failure("poll failed: timeout");
    fc.Advance(1s);
  }
  col.Success();
  // Fatal on a mismatch, because the lines below index into got.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], std::make_pair(std::int64_t{0}, std::string("poll failed: timeout")));
  EXPECT_EQ(got[1],
            std::make_pair(std::int64_t{300},
                           std::string("poll failed: timeout (repeated 300 more times in the last 5 min)")));
  EXPECT_EQ(got[2],
            std::make_pair(std::int64_t{600},
                           std::string("poll failed: timeout (repeated 300 more times in the last 5 min)")));
  EXPECT_EQ(got[3].second, "poll failed: timeout (repeated 50 more times before it recovered)");
}

TEST(Collapser, LogMayReenter) {
  testkit::FakeClock fc;
  Collapser* self = nullptr;
  std::vector<std::string> got;
  Collapser col(
      [&](const std::string& l) {
        got.push_back(l);
        // Only the first line calls back; that Success finds no repeats and logs nothing, so the
        // recursion ends there.
        if (got.size() == 1) self->Success();  // would deadlock if called under the lock
      },
      NowOf(fc));
  // The logger needs the address of col, which exists only now; it must be set before the first
  // Failure.
  self = &col;
  col.Failure("x");
  EXPECT_EQ(got, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace brannox::logx
