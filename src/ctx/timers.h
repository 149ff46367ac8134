#pragma once
// One background thread that runs short callbacks at steady-clock times.

#include <chrono>
#include <cstdint>
#include <functional>

namespace brannox::ctx {

class Timers {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The process-wide instance; its thread starts on first use.
  static Timers& Shared();

  // Runs f on the timer thread at t (at once when t has passed). f must be short.
  std::uint64_t Schedule(TimePoint t, std::function<void()> f);
  // True when the callback had not started yet and will not run.
  bool Cancel(std::uint64_t id);

 private:
  Timers();
  struct State;
  State* s_;
};

}  // namespace brannox::ctx
