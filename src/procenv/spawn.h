#pragma once
// Inside the child runner: what Start prepares before fork, and the started child's state.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "procenv/command.h"

namespace brannox::procenv {

// A child that failed before exec: which step, and its errno.
enum class Stage : int { Setup = 1, Group, Session, Chdir, Exec, Fork };

// Everything the child needs, made before fork: after fork it only makes system calls.
struct Plan {
  std::string path;  // the resolved program
  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, envp;
  std::string dir;
  int src[3] = {-1, -1, -1};  // what becomes fds 0..2; a slot equal to its own number is kept
  bool own_group = false;
  bool new_session = false;  // setsid, then fd 0 (a terminal) becomes the controlling terminal
  long max_fd = 1024;
};

// One captured output stream.
struct Sink {
  int fd = -1;  // our read end, non-blocking
  std::size_t limit = 0;
  bool drop = false;  // keep reading past the limit (Head) instead of closing (Capture)
  std::string data;
  bool overflow = false;
};

struct ProcessState {
  pid_t pid = 0;
  int pidfd = -1;
  bool own_group = true;
  bool waited = false;
  ctx::Ctx ctx;  // none, or a context that can end
  std::chrono::steady_clock::time_point started;
  Duration timeout{0}, grace{0}, term_grace{0};
  int in_fd = -1;  // our write end of standard input, non-blocking
  std::string input;
  std::size_t input_off = 0;
  Sink out, err;

  ~ProcessState();
  void signal(int sig) const;
};

// Marks every descriptor from 3 up close-on-exec by listing them; async-signal-safe. The child
// uses it where close_range is missing.
void MarkCloexecFrom3(long max_fd);

// The start failure of a stage, as callers see it.
Err StageError(Stage stage, int code, const Plan& plan);

}  // namespace brannox::procenv
