// Attaches this process's terminal to a session of a project's daemon, the way the attach
// command does: raw input while attached, the terminal's settings put back afterwards.
// Arguments: project folder, daemon program, session name. A terminate signal ends the attach
// as the attach command's own would; when TERM_ATTACH_PID names a file, the pid is written there.
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "run/run.h"
#include "signals/signals.h"
#include "term/native.h"
#include "tty/tty.h"

int main(int argc, char** argv) {
  using namespace brannox;
  if (argc != 4) return 2;
  auto [g, c] = run::Group::New(ctx::Background());
  signals::Queue q(1);
  signals::Subscription sub(q);
  auto attach = ctx::WithCancel(c);
  ctx::Ctx attach_ctx = attach.first;
  ctx::CancelFunc cancel = attach.second;
  (void)g->Go("signals", [&q, cancel](const ctx::Ctx& gc) -> Err {
    if (q.Receive(gc)) cancel();
    return nullptr;
  });
  if (const char* pidfile = std::getenv("TERM_ATTACH_PID")) {
    std::string pid = std::to_string(::getpid());
    int fd = ::open(pidfile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, pid.data(), pid.size());
      ::close(fd);
    }
  }
  term::Native n = term::NewNative({.Project = argv[1], .Executable = argv[2], .Group = g});
  std::optional<tty::Mode> saved;
  if (tty::IsTerminal(STDIN_FILENO)) {
    auto m = tty::MakeRaw(STDIN_FILENO);
    if (!m.ok()) return 1;
    saved = *m;
  }
  auto st = n.Attach(attach_ctx, argv[3], STDIN_FILENO, STDOUT_FILENO, term::ConsoleSize);
  if (saved) (void)tty::Restore(STDIN_FILENO, *saved);
  g->Stop();
  (void)g->Wait();
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
