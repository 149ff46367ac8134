#pragma once
// Retry delays and the folding of repeated failure lines.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "syncx/mutex.h"

namespace brannox::logx {

using clock::Duration;

// Doubling delay with jitter: Initial, 2×, 4× … up to Max, each plus Jitter(delay).
struct Backoff {
  Duration Initial{0};
  Duration Max{0};
  // Extra delay for a given delay; the default is uniform in [0, d/10).
  std::function<Duration(Duration)> Jitter;

  Backoff() = default;
  Backoff(Duration initial, Duration max, std::function<Duration(Duration)> jitter = nullptr)
      : Initial(initial), Max(max), Jitter(std::move(jitter)) {}
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  Duration Next();
  void Reset();

 private:
  syncx::Mutex mu_;
  Duration current_ GUARDED_BY(mu_){0};
};

Duration DefaultJitter(Duration d);

// Folds a run of identical failure lines into summaries at most every 5 minutes.
class Collapser {
 public:
  using Log = std::function<void(const std::string&)>;
  using Now = std::function<clock::Time()>;

  Collapser(Log log, Now now);
  void Failure(const std::string& text);
  void Success();

 private:
  Log log_;
  Now now_;
  syncx::Mutex mu_;
  std::string last_ GUARDED_BY(mu_);
  int runs_ GUARDED_BY(mu_) = 0;
  clock::Time at_ GUARDED_BY(mu_);
};

// now defaults to the system clock.
Collapser NewCollapser(Collapser::Log log, Collapser::Now now = nullptr);

// A Now function bound to a clock.
Collapser::Now NowOf(clock::Clock& c);

}  // namespace brannox::logx
