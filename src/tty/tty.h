#pragma once
// The user's own terminal: is it one, raw mode and back, its size, a line read that can be
// abandoned, and a watch for a key that cancels a wait.

#include <termios.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "ctx/ctx.h"
#include "fault/result.h"
#include "run/run.h"

namespace brannox::tty {

// The terminal's settings as they were before MakeRaw.
struct Mode {
  struct termios mode {};
};

// Whether fd is a terminal.
bool IsTerminal(int fd);

// Switches fd to raw input: no line editing, echo or signal keys, bytes as typed. Output
// processing stays on so that plain "\n" still starts a new line; an attach clears it itself.
// Returns the old settings; on an error nothing changed.
[[nodiscard]] Result<Mode> MakeRaw(int fd);

// Puts back the settings that MakeRaw returned. Callers usually ignore the error.
Err Restore(int fd, const Mode& m);

// The terminal's window as (columns, rows); (0, 0) when fd is no terminal or the size is unknown.
std::pair<int, int> Size(int fd);

// One line from the terminal fd without its line end ("\n", or "\r\n"). Waits until a line is
// there, the input ends or c ends (then c's error). End of input after some text gives that
// text; with nothing read it gives fault::EndOfInput(). A fd that is no terminal fails at once.
[[nodiscard]] Result<std::string> ReadLine(const ctx::Ctx& c, int fd);

// Watches a raw-mode terminal for one key, reading a byte at a time so that input after the
// key stays unread. The watch ends when the predicate accepts a byte, the input fails, or Stop.
class Watcher {
 public:
  Watcher(Watcher&&) = default;
  Watcher& operator=(Watcher&&) = delete;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // Stops a watch that was not stopped yet.
  ~Watcher();

  // Ends (Done) once the watched key has arrived; stays running when the watch ends otherwise.
  const ctx::Ctx& Hit() const { return hit_; }
  // Ends the watch and waits for it; the task group's result.
  Err Stop();

 private:
  friend Watcher Watch(int fd, std::function<bool(unsigned char)> accept);
  Watcher() = default;

  std::shared_ptr<run::Group> group_;
  ctx::Ctx hit_;
};

// Starts watching fd on the task "tty keys" and returns at once.
Watcher Watch(int fd, std::function<bool(unsigned char)> accept);

}  // namespace brannox::tty
