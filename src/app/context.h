#pragma once
// The command context every command receives, with its output and path helpers.

#include <atomic>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/args.h"
#include "app/env.h"
#include "app/services.h"
#include "fault/fault.h"

namespace brannox::app {

struct context {
  context(Env e, Args a, Session s, std::vector<std::string> cmd, bool separated)
      : env(std::move(e)),
        args(std::move(a)),
        session(std::move(s)),
        command(std::move(cmd)),
        commandSeparated(separated) {}
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  Env env;
  Args args;  // for `as`, the words before the first "--"
  Session session;
  std::string hostID;  // empty when no host id was made for this command
  HostID host;
  // Standard output is known to be closed; set and read from any task.
  std::atomic<bool> gone{false};
  // Stops the current run's task group; set by the command that starts one.
  std::function<void()> stopRun;
  // For `as`: the tool command after the first "--" (possibly none).
  std::vector<std::string> command;
  bool commandSeparated = false;

  // Writes text to standard output: true when written; false when it failed (and was reported): exit 1.
  [[nodiscard]] bool print(std::string_view text);
  // One line on standard output, its control characters cleaned (strx::CleanControls): for lines
  // that carry names, answers or arguments from outside. As print otherwise.
  [[nodiscard]] bool printLine(std::string_view line);

  // "brannox: <text>" as one line on standard error.
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) {
    std::string line = "brannox: ";
    fmt::format_to(std::back_inserter(line), f, std::forward<A>(a)...);
    logLine(line);
  }
  // The line, unprefixed, on standard error, its control characters cleaned (strx::CleanControls).
  void logLine(std::string_view line);
  // A text of several lines (a trace of this program's own) in one write, each line cleaned.
  void logLines(std::string_view text);
  // "unexpected error: ..." and, under --debug, the fault's trace.
  void unexpected(const fault::Err& err);
  // Under --debug, the trace of a task fault (run::PanicError) in err's chain.
  void debugStack(const fault::Err& err);
};

// The courier uses these three too, until the path and error helpers get a package of their own.

// The cause alone of a failed file operation (no operation, no path); else the error's text.
std::string reason(const fault::Err& err);

// path joined to base when relative, cleaned.
std::string resolvePath(const std::string& base, const std::string& path);

}  // namespace brannox::app
