/*
 * Finds out whether a program's --help output lists --no-daemon as an option. The closure from
 * CodexNoDaemonProbe runs the program on its first call and passes the captured stdout and stderr
 * to helpListsFlag. The answer is kept either way, so a failed run stays false for that probe.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "courier/internal.h"
#include "courier/settings.h"
#include "jsrt/jsrt.h"
#include "procenv/command.h"
#include "strx/strx.h"
#include "syncx/mutex.h"

namespace brannox::courier {

namespace {

constexpr std::size_t kHelpLimit = 65536;

// The one run a probe makes; later calls read its answer.
struct ProbeRun {
  ctx::Ctx context;
  std::vector<std::string> snapshot;
  syncx::Mutex mu;  // held for the whole run, so concurrent first calls wait for it
  std::optional<bool> answer GUARDED_BY(mu);

  bool ask(const std::string& program) {
    syncx::Lock l(mu);
    // The program matters only on the first call; a later call naming another one gets the stored
    // answer.
    if (!answer) answer = run(program);
    return *answer;
  }

  bool run(const std::string& program) const {
    procenv::Cmd cmd;
    cmd.Context = context;
    cmd.Program = program;
    cmd.Args = {"--help"};
    cmd.Env = snapshot;
    cmd.Stdout = procenv::Stdio::Head(kHelpLimit);
    cmd.Stderr = procenv::Stdio::Head(kHelpLimit);
    cmd.Timeout = std::chrono::milliseconds(4900);
    cmd.Grace = std::chrono::milliseconds(100);
    procenv::Outcome out = cmd.Run();
    // Output past the cap on either stream gives false, even when the part kept lists the flag.
    if (out.Error || out.StdoutOverflow || out.StderrOverflow) return false;
    return helpListsFlag(out.Stdout) || helpListsFlag(out.Stderr);
  }
};

}  // namespace

bool helpListsFlag(std::string_view text) {
  bool in_section = false;
  for (std::string_view line : strx::Split(text, '\n')) {
    std::string_view trimmed = jsrt::Trim(line);
    if (const std::string heading = strx::ToLowerASCII(trimmed);
        heading == "options:" || heading == "flags:") {
      in_section = true;
      continue;
    }
    // An unindented "Commands:" closes the section, while an indented "  Advanced:" leaves it
    // open.
    if (trimmed.size() == line.size() && line.ends_with(':')) {
      in_section = false;
      continue;
    }
    if (!in_section) continue;
    std::vector<std::string> words = jsrt::Fields(line);
    if (words.empty()) continue;
    std::string_view word = words[0];
    // In "-n, --no-daemon" the first word is "-n,", so the second is compared; "--solo,
    // --no-daemon" stays at "--solo," and does not match.
    if (words.size() >= 2 && word.starts_with('-') && !word.starts_with("--") && word.ends_with(',')) {
      word = words[1];
    }
    if (word == "--no-daemon" || word == "--no-daemon,") return true;
  }
  return false;
}

Probe CodexNoDaemonProbe(const ctx::Ctx& c, std::vector<std::string> snapshot) {
  auto run = std::make_shared<ProbeRun>();
  run->context = c;
  run->snapshot = std::move(snapshot);
  return [run](const std::string& program) { return run->ask(program); };
}

}  // namespace brannox::courier
