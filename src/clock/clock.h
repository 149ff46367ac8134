#pragma once
// Time values and the Clock seam: now, one-shot timers, sleeps that end with their context.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ctx/ctx.h"
#include "fault/result.h"

namespace brannox::clock {

using Duration = std::chrono::nanoseconds;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Nanosecond sums and products held at the ends of the int64 range instead of overflowing: a
// date or delay from outside (a file's time, an answer's Retry-After) beyond the clock's range,
// about 1678 to 2262, clamps there.
constexpr std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? INT64_MAX : INT64_MIN;
}
constexpr std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? INT64_MAX : INT64_MIN;
}
constexpr std::int64_t SaturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}
// s seconds as a Duration, saturating.
constexpr Duration Seconds(std::int64_t s) {
  return Duration(SaturatingMul(s, 1000000000));
}

// A wall-clock instant that may also carry a monotonic reading; differences between two
// instants that both carry one are measured on the monotonic clock.
class Time {
 public:
  Time() = default;
  static Time FromUnixNanos(std::int64_t ns) { return Time(ns); }
  // Outside the clock's range these clamp to its first or last nanosecond.
  static Time FromUnixMilli(std::int64_t ms) { return Time(SaturatingMul(ms, 1000000)); }
  static Time FromUnix(std::int64_t s) { return Time(SaturatingMul(s, 1000000000)); }
  static Time FromUnix(std::int64_t s, std::int64_t ns) {
    return Time(SaturatingAdd(SaturatingMul(s, 1000000000), ns));
  }
  static Time WithMono(std::int64_t wall_ns, std::int64_t mono_ns);

  bool IsZero() const { return wall_ == 0 && !mono_; }
  std::int64_t UnixNanos() const { return wall_; }
  std::int64_t UnixMilli() const;
  std::int64_t Unix() const;

  // Both saturate rather than overflow.
  Duration Sub(const Time& earlier) const;
  Time Add(Duration d) const;
  bool Before(const Time& o) const { return Sub(o).count() < 0; }
  bool After(const Time& o) const { return Sub(o).count() > 0; }
  // Drops the monotonic reading (what a time read back from a file looks like).
  Time Wall() const { return Time(wall_); }

  // UTC ISO 8601 with milliseconds: 2006-01-02T15:04:05.000Z.
  std::string ISOMillis() const;
  // UTC RFC 3339 to the second: 2006-01-02T15:04:05Z.
  std::string RFC3339() const;

  friend bool operator==(const Time& a, const Time& b) { return a.Sub(b).count() == 0; }

 private:
  explicit Time(std::int64_t wall) : wall_(wall) {}
  std::int64_t wall_ = 0;             // nanoseconds since the Unix epoch
  std::optional<std::int64_t> mono_;  // steady-clock nanoseconds
};

// Parses RFC 3339 ("2006-01-02T15:04:05Z", fractions and offsets allowed).
Result<Time> ParseRFC3339(const std::string& text);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Runs f once after d on a thread of its own. The stop function cancels the timer and reports
  // true when it stopped it before it fired.
  virtual std::function<bool()> AfterFunc(Duration d, std::function<void()> f) = 0;
  // Waits d, or until the context ends (its error is returned). d <= 0 returns at once.
  virtual Status Sleep(const ctx::Ctx& c, Duration d) = 0;
};

class Real : public Clock {
 public:
  Time Now() override;
  std::function<bool()> AfterFunc(Duration d, std::function<void()> f) override;
  Status Sleep(const ctx::Ctx& c, Duration d) override;
};

// The shared system clock.
Clock& System();
// c, or the system clock when c is null (options records leave the clock unset by default).
inline Clock& Or(Clock* c) {
  return c ? *c : System();
}

}  // namespace brannox::clock
