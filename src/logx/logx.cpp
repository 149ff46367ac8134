/*
 * Hands out growing retry delays and folds repeated failure lines. Backoff keeps the current
 * delay, Collapser the last text, the repeats not yet reported and the time of the last line of
 * the run, each under its own mutex. Collapser builds its lines under the lock and logs them after
 * releasing it, so a logger may call back in.
 */
#include "logx/logx.h"

#include <random>

#include <fmt/format.h>

namespace brannox::logx {

Duration DefaultJitter(Duration d) {
  // Below ten ticks, d / 10 - 1 would be -1 and the distribution's range invalid.
  if (d.count() <= 9) return Duration(0);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> dist(0, d.count() / 10 - 1);
  return Duration(dist(rng));
}

Duration Backoff::Next() {
  syncx::Lock lk(mu_);
  if (current_.count() == 0) {
    current_ = Initial;
  } else {
    current_ = std::min(Max, current_ * 2);
  }
  // Jitter comes after the cap and is not stored, so a 60s Max can return just under 66s.
  return current_ + (Jitter ? Jitter(current_) : DefaultJitter(current_));
}

void Backoff::Reset() {
  syncx::Lock lk(mu_);
  current_ = Duration(0);
}

Collapser::Collapser(Log log, Now now) : log_(std::move(log)), now_(std::move(now)) {
  if (!now_) now_ = NowOf(clock::System());
}

Collapser NewCollapser(Collapser::Log log, Collapser::Now now) {
  return Collapser(std::move(log), std::move(now));
}

Collapser::Now NowOf(clock::Clock& c) {
  // Holds a reference: the clock must outlive the returned function.
  return [&c] { return c.Now(); };
}

void Collapser::Failure(const std::string& text) {
  std::vector<std::string> out;
  {
    syncx::Lock lk(mu_);
    auto t = now_();
    if (!last_.empty() && text == last_) {
      ++runs_;
      if (t.Sub(at_) >= std::chrono::seconds(300)) {
        out.push_back(fmt::format("{} (repeated {} more times in the last 5 min)", text, runs_));
        runs_ = 0;
        at_ = t;
      }
    } else {
      if (runs_ > 0) out.push_back(fmt::format("{} (repeated {} more times)", last_, runs_));
      out.push_back(text);
      last_ = text;
      runs_ = 0;
      at_ = t;
    }
  }
  for (auto& line : out) log_(line);
}

void Collapser::Success() {
  std::string line;
  {
    syncx::Lock lk(mu_);
    if (runs_ > 0) line = fmt::format("{} (repeated {} more times before it recovered)", last_, runs_);
    last_.clear();
    runs_ = 0;
  }
  if (!line.empty()) log_(line);
}

}  // namespace brannox::logx
