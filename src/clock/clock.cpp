/*
 * Does the arithmetic and text forms of instants, and implements the clock on the system's own
 * clocks, the shared timers and context waits. Now pairs a wall reading with a steady one; Sub and
 * Add carry that pair along, while formatting reads the wall value alone and parsing yields a Time
 * without a steady reading.
 */
#include "clock/clock.h"

#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "ctx/timers.h"
#include "syncx/threads.h"

namespace brannox::clock {

namespace {

// Rounds toward negative infinity, where plain division rounds toward zero. With b = 1000000000, a
// = -1 gives quotient 0 and remainder -1, so q becomes -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string format(std::int64_t wall_ns, bool millis) {
  std::int64_t secs = floor_div(wall_ns, 1000000000);
  // Both divisions floor, which keeps ms within 0 to 999 before 1970 too: -1000000 ns gives secs
  // -1 and ms -1 + 1000 = 999.
  std::int64_t ms = floor_div(wall_ns, 1000000) - secs * 1000;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  if (millis) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The threads that run fired AfterFunc callbacks; never destroyed, as callbacks may still run at exit.
syncx::Threads& runners() {
  static syncx::Threads* r = new syncx::Threads();
  return *r;
}

}  // namespace

Time Time::WithMono(std::int64_t wall_ns, std::int64_t mono_ns) {
  Time t(wall_ns);
  t.mono_ = mono_ns;
  return t;
}

std::int64_t Time::UnixMilli() const {
  return floor_div(wall_, 1000000);
}
std::int64_t Time::Unix() const {
  return floor_div(wall_, 1000000000);
}

// One missing reading makes both sides fall back to wall time, as steady and wall values have
// different origins and can't be mixed.
Duration Time::Sub(const Time& earlier) const {
  if (mono_ && earlier.mono_) return Duration(SaturatingSub(*mono_, *earlier.mono_));
  return Duration(SaturatingSub(wall_, earlier.wall_));
}

Time Time::Add(Duration d) const {
  Time t(SaturatingAdd(wall_, d.count()));
  if (mono_) t.mono_ = SaturatingAdd(*mono_, d.count());
  return t;
}

std::string Time::ISOMillis() const {
  return format(wall_, true);
}
std::string Time::RFC3339() const {
  return format(wall_, false);
}

Result<Time> ParseRFC3339(const std::string& text) {
  static const re2::RE2 re(
      R"((\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d{2}):(\d{2})))");
  int y, mo, d, h, mi, s;
  std::string frac, z, sign, ohs, oms;
  if (!re2::RE2::FullMatch(text, re, &y, &mo, &d, &h, &mi, &s, &frac, &z, &sign, &ohs, &oms) || mo < 1 ||
      mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
    return fault::Errorf("cannot parse \"{}\" as an RFC 3339 time", text);
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  std::int64_t secs = timegm(&tm);
  std::int64_t ns = 0;
  if (!frac.empty()) {
    // Right-padding turns the digits into nanoseconds: "5" becomes "500000000". The pattern allows
    // at most nine digits, so the pad length can't go negative.
    std::string padded = frac + std::string(9 - frac.size(), '0');
    ns = std::stoll(padded);
  }
  if (!sign.empty()) {
    std::int64_t off = (std::stoll(ohs) * 60 + std::stoll(oms)) * 60;
    // Local time ahead of UTC is moved back: 01:00:00+01:00 has off = 3600 and becomes 00:00:00Z.
    secs += sign == "+" ? -off : off;
  }
  return Time::FromUnix(secs, ns);
}

Time Real::Now() {
  auto wall =
      std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return Time::WithMono(wall, steady_ns());
}

std::function<bool()> Real::AfterFunc(Duration d, std::function<void()> f) {
  auto when = ctx::DeadlineIn(d);
  // The timer's callback just hands f to a runner thread, so a slow f doesn't run inside the
  // callback.
  auto id = ctx::Timers::Shared().Schedule(
      when, [f = std::move(f)]() mutable { runners().Start("timer", std::move(f)); });
  return [id] { return ctx::Timers::Shared().Cancel(id); };
}

Status Real::Sleep(const ctx::Ctx& c, Duration d) {
  // Checked before the duration, so an ended context returns its error even when d is zero or
  // negative.
  if (c && c->Done()) return c->Error();
  if (d.count() <= 0) return {};
  if (!c) {
    std::this_thread::sleep_for(d);
    return {};
  }
  if (c->WaitFor(d)) return c->Error();
  return {};
}

Clock& System() {
  static Real* r = new Real();
  return *r;
}

}  // namespace brannox::clock
