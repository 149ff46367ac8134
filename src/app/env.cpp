#include "app/env.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "app/internal.h"
#include "ctx/wait.h"
#include "tty/tty.h"

namespace brannox::app {

Status FdWriter::Write(std::string_view text) {
  syncx::Lock lock(mu_);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A descriptor shared with a process that made it non-blocking: wait until it drains.
      if (errno == EAGAIN) {
        auto room = ctx::WaitWritable(ctx::Background(), fd_);
        if (room.ok()) continue;
        return Err(std::make_shared<fault::PathError>("write", name_, room.error()));
      }
      return fault::PathErr("write", name_, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return fault::EndOfInput();
    if (errno != EINTR) return fault::PathErr("read", name_, errno);
  }
}

bool isTerminal(int fd) {
  return fd >= 0 && tty::IsTerminal(fd);
}

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<std::size_t>(n));
  // A program replaced while it runs (a self-update) still names its own path.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

Env OSEnv(int argc, const char* const* argv) {
  Env env;
  for (int i = 1; i < argc; ++i) env.Args.emplace_back(argv[i]);
  env.Stdin = std::make_shared<FdReader>(STDIN_FILENO, "/dev/stdin");
  env.Stdout = std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout");
  env.Stderr = std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr");
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) {
    env.Cwd = cwd;
  } else {
    env.CwdErr = fault::PathErr("getwd", ".", errno);
  }
  env.GOOS = "linux";
  env.IsTTY = isTerminal;
  env.PID = static_cast<int>(::getpid());
  env.Executable = executablePath();
  env.Now = [] { return clock::System().Now(); };
  env.QuitNow = [](int code) { ::_exit(code); };
  return env;
}

}  // namespace brannox::app
