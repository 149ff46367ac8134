#pragma once
// Pseudo terminals for the terminal daemon: one terminal per session, one program started in it,
// waited for, killed together with everything it started, resized and closed.
//
// The daemon's end (Control) is one non-blocking descriptor. A Read or Write blocked on it is
// woken by Close, and the descriptor itself is closed only once no call is inside it, so a thread
// never reads a number that was closed and handed out again.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "fault/result.h"
#include "procenv/command.h"

namespace brannox::pty {

struct Size {
  std::uint16_t Columns = 0;
  std::uint16_t Rows = 0;
};

// Larger sizes are treated as these, before anything is allocated.
inline constexpr int kMaxColumns = 1000;
inline constexpr int kMaxRows = 1000;

struct TerminalState;

// The daemon's side of the terminal: what the program draws, and its keyboard input.
class Console {
 public:
  // Blocks until some output arrives; fails once the program's side has closed and the output
  // is drained, or the terminal was closed.
  [[nodiscard]] Result<std::size_t> Read(char* buf, std::size_t n);
  // Writes all of bytes as the program's input; fails once the input was closed, or with a
  // timeout error at the deadline while the program does not take its input (some of bytes may
  // have gone in by then).
  [[nodiscard]] Result<std::size_t> Write(std::string_view bytes,
                                          std::optional<std::chrono::steady_clock::time_point> deadline = {});
  [[nodiscard]] Result<std::size_t> WriteString(std::string_view text) { return Write(text); }

 private:
  friend Result<class Terminal> Open(std::uint16_t columns, std::uint16_t rows);
  std::shared_ptr<TerminalState> s_;
};

struct ChildState;

// A program started in a terminal: the leader of its own session and process group.
class Child {
 public:
  Child() = default;
  pid_t Pid() const;
  // Waits for the program's end and reaps it; kills what is left in its group and session
  // first, while the unreaped program still holds the group's number. The exit code, or -1 for a
  // program ended by a signal. Only the first call waits; later ones fail.
  [[nodiscard]] Result<int> Wait() const;
  // Kills the program with its whole group and session. No error once it was reaped, so it may
  // be called any number of times, also while Wait runs.
  Status Kill() const;

 private:
  friend class Terminal;
  std::shared_ptr<ChildState> s_;
};

class Terminal {
 public:
  Console Control;

  // Starts c (program looked up on c.Env's PATH, c.Args after it, c.Env as its whole
  // environment, c.Dir as its folder) with the terminal as its controlling terminal. Failures
  // before the exec (a missing program or folder included) come back here and leave no process.
  [[nodiscard]] Result<Child> Start(const procenv::Cmd& c) const;
  // Closes the daemon's copy of the program's side, so the output ends when the program's last
  // holder goes.
  Status CloseTerminalSide() const;
  // After the program's end: input is closed; output stays readable until it is drained.
  void ProgramExited() const;
  [[nodiscard]] Status Resize(Size s) const;
  // Closes both sides; a blocked Read or Write returns with an error. Safe to repeat.
  Status Close() const;

 private:
  friend Result<Terminal> Open(std::uint16_t columns, std::uint16_t rows);
  std::shared_ptr<TerminalState> s_;
};

// A terminal of columns × rows; 0 columns become 80 and 0 rows 24, each on its own.
[[nodiscard]] Result<Terminal> Open(std::uint16_t columns, std::uint16_t rows);

}  // namespace brannox::pty
