#pragma once
// Stand-ins for a coding tool and for this program's self-launch line in a real terminal, and a
// fake clock that moves on by itself, for tests that run couriers on real tmux.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "testing/fakeclock.h"
#include "testing/tempdir.h"

namespace brannox::testkit {

inline constexpr char kStandInComposer[] = "? for shortcuts";

// A tool that draws a composer line and appends every line it reads to read_log. Like the real
// tools it reads keys as they come, not through the terminal's line buffer (4 KiB), so a longer
// line arrives whole.
inline void WriteStandInTool(const std::string& path, const std::string& read_log) {
  WriteFile(path,
            "#!/bin/sh\nstty -icanon\nprintf 'stand-in tool\\n  ? for shortcuts\\n'\n"
            "while IFS= read -r line; do printf '%s\\n' \"$line\" >> '" +
                read_log + "'; printf '  ? for shortcuts\\n'; done\n",
            0700);
}

// What `as` is to the terminal: appends its arguments to args_log, one a line; everything up to
// "--" is the agent's, the rest runs.
inline void WriteStandInLauncher(const std::string& path, const std::string& args_log) {
  WriteFile(path,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + args_log +
                "'\nwhile [ \"$#\" -gt 0 ] && [ \"$1\" != \"--\" ]; do shift; done\nshift\nexec \"$@\"\n",
            0700);
}

// A fake clock that moves 5 s on whenever something waits on it, so the pauses of code on real
// terminals pass at once. before_stop runs before the ticking ends: stop there whatever waits on
// the clock.
class TickingClock {
 public:
  explicit TickingClock(std::function<void()> before_stop = {}) : before_stop_(std::move(before_stop)) {
    ticker_ = std::thread([this] {
      while (ticking_) {
        if (fake.BlockUntil(1, std::chrono::milliseconds(20))) fake.Advance(std::chrono::seconds(5));
      }
    });
  }
  ~TickingClock() {
    if (before_stop_) before_stop_();
    ticking_ = false;
    ticker_.join();
  }
  TickingClock(const TickingClock&) = delete;
  TickingClock& operator=(const TickingClock&) = delete;

  FakeClock fake;

 private:
  std::function<void()> before_stop_;
  std::atomic<bool> ticking_{true};
  std::thread ticker_;
};

}  // namespace brannox::testkit
