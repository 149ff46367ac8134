#pragma once
// Child processes: the one runner every part of the program starts children with.
//
// A child starts with default signal dispositions, an empty signal mask and no descriptor but its
// three standard streams, in a process group of its own (so a kill reaches what it started), and
// is found on PATH without ever looking in the current folder.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "fault/result.h"

namespace brannox::procenv {

using Duration = std::chrono::nanoseconds;

// The program could not be found: a failed PATH lookup, or an exec of a missing file. Matches
// fault::KindMissing.
const Err& ErrNotFound();
// The command's own Timeout passed and the child was killed. Matches fault::KindTimeout. (When the
// context ends instead, the outcome's error is the context's own error.)
const Err& ErrTimeout();

// A child that ended with a non-zero status or by a signal: "exit status 3", "signal: killed".
class ExitError : public fault::ErrorBase {
 public:
  ExitError(int code, int signal, bool core) : Code(code), Signal(signal), Core(core) {}
  int Code;    // -1 when a signal ended it
  int Signal;  // 0 when it exited
  bool Core;
  std::string Text() const override;
};

// Where a standard stream of the child goes.
class Stdio {
 public:
  enum class Kind { Inherit, Null, Input, Capture, Head, Fd, File, Stdout };

  // This process's own stream.
  static Stdio Inherit() { return Stdio(Kind::Inherit); }
  // The null device (the default).
  static Stdio Null() { return Stdio(Kind::Null); }
  // Standard input only: these bytes through a pipe, then end of file.
  static Stdio Input(std::string bytes);
  // Output kept up to limit bytes. Past the limit the pipe is closed, so the child's further
  // writes fail, and the outcome reports the overflow ("answer too large").
  static Stdio Capture(std::size_t limit);
  // Output whose first limit bytes are kept; the rest is read and dropped, and the outcome
  // reports the cut.
  static Stdio Head(std::size_t limit);
  // A descriptor of this process, duplicated into the child; the caller keeps it.
  static Stdio Fd(int fd);
  // A file by path: read for standard input, else created (mode 0600) and appended to.
  static Stdio File(std::string path);
  // Standard error only: wherever standard output goes, the same capture included.
  static Stdio Stdout() { return Stdio(Kind::Stdout); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::size_t limit() const { return limit_; }
  int fd() const { return fd_; }

 private:
  explicit Stdio(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;  // input bytes or file path
  std::size_t limit_ = 0;
  int fd_ = -1;
};

// What a run came to.
struct [[nodiscard]] Outcome {
  pid_t Pid = 0;
  int ExitCode = -1;  // -1 when a signal ended the child, or it never started
  int Signal = 0;
  std::string Stdout;  // captured output (standard error too when it follows standard output)
  std::string Stderr;
  bool StdoutOverflow = false;  // a Capture or Head ran past its limit
  bool StderrOverflow = false;
  // None for exit status 0. Otherwise, first that applies: the start failure (ErrNotFound in its
  // chain for a missing program), the context's error when it ended the child, ErrTimeout, or
  // an ExitError.
  Err Error;
};

class Process;
struct ProcessState;

// A watched detached child: its pid and the read end (close-on-exec, ours to close) of the pipe
// its watcher reports its end on; read it with DetachedEnd.
struct Watched {
  pid_t Pid = 0;
  int End = -1;
};
// The end the watcher reported on fd: none for exit status 0, else an ExitError; nothing when the
// watcher went without a report. Blocks until one or the other.
std::optional<Err> DetachedEnd(int fd);

// A child command: fill the fields, then Run, Start or StartDetached.
struct Cmd {
  ctx::Ctx Context;               // ending it kills the child; none means never
  std::string Program;            // looked up on Env's PATH unless it holds a "/"
  std::vector<std::string> Args;  // after the program
  std::vector<std::string> Env;   // NAME=value, the child's whole environment
  std::string Dir;                // empty: this process's working folder
  Stdio Stdin = Stdio::Null();
  Stdio Stdout = Stdio::Null();
  Stdio Stderr = Stdio::Null();
  // A time limit from the start; zero means none.
  Duration Timeout{0};
  // How long output is still read after the child ended, for grandchildren holding the pipes.
  Duration Grace = std::chrono::seconds(2);
  // When above zero, a kill is a SIGTERM first and a SIGKILL this long after; else SIGKILL.
  Duration TermGrace{0};
  // The child leads a process group of its own and kills reach the whole group. A child that
  // must read the console (an interactive tool in the foreground) stays in ours instead.
  bool OwnGroup = true;

  // Start, then Wait.
  Outcome Run() const;
  [[nodiscard]] Result<Process> Start() const;
  // Starts the program in a new session, away from this process (double fork), with standard
  // streams only on the null device, a file or a descriptor. Returns its pid; it is never this
  // process's child, so it is never waited for and never left a zombie here.
  [[nodiscard]] Result<pid_t> StartDetached() const;
  // The same with the child's end reported: its parent is a watcher (detached too, holding none
  // of this process's descriptors) that writes the child's wait status on End when it ends.
  [[nodiscard]] Result<Watched> StartDetachedWatched() const;
  // Starts the program as the leader of a new session whose controlling terminal is tty, which
  // also becomes its three standard streams (the Stdio fields and Context are not used). Returns
  // its pid once the exec happened; the caller waits for it and reaps it. Its process group is
  // its pid.
  [[nodiscard]] Result<pid_t> StartInTerminal(int tty) const;
};

// A started child. Its input is fed, its output read and its time limit and context watched
// while Wait runs. Dropping a Process that was not waited for kills the child (its group) and
// reaps it.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t Pid() const;
  // Waits for the child's end, feeding its input and reading its output; kills it when the
  // context ends or the time limit passes. Call once.
  Outcome Wait();

 private:
  friend struct Cmd;
  explicit Process(std::unique_ptr<ProcessState> s);
  std::unique_ptr<ProcessState> s_;
};

// The program's path by the search rule of every child: a name holding "/" is used as it stands
// (and must be an executable file); otherwise each absolute entry of path_list is tried in order,
// and empty or relative entries are skipped, so nothing is ever found in the current folder.
// Failure: `exec: "<name>": executable file not found in $PATH`, with ErrNotFound in its chain.
[[nodiscard]] Result<std::string> LookPathIn(std::string_view name, std::string_view path_list);
// The same over this process's PATH.
[[nodiscard]] Result<std::string> LookPath(std::string_view name);

}  // namespace brannox::procenv
