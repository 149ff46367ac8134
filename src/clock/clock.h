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

// A wall-clock instant that may also carry a monotonic reading; differences between two
// instants that both carry one are measured on the monotonic clock.
class Time {
 public:
  Time() = default;
  static Time FromUnixNanos(std::int64_t ns) { return Time(ns); }
  static Time FromUnixMilli(std::int64_t ms) { return Time(ms * 1000000); }
  static Time FromUnix(std::int64_t s) { return Time(s * 1000000000); }
  static Time WithMono(std::int64_t wall_ns, std::int64_t mono_ns);

  bool IsZero() const { return wall_ == 0 && !mono_; }
  std::int64_t UnixNanos() const { return wall_; }
  std::int64_t UnixMilli() const;
  std::int64_t Unix() const;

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
  std::int64_t wall_ = 0;                // nanoseconds since the Unix epoch
  std::optional<std::int64_t> mono_;     // steady-clock nanoseconds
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
inline Clock& Or(Clock* c) { return c ? *c : System(); }

}  // namespace brannox::clock
