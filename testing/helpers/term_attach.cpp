// Attaches this process's terminal to a session of a project's daemon, the way the attach
// command does: raw input while attached, the terminal's settings put back afterwards.
// Arguments: project folder, daemon program, session name.
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "run/run.h"
#include "term/native.h"
#include "tty/tty.h"

int main(int argc, char** argv) {
  using namespace brannox;
  if (argc != 4) return 2;
  auto [g, c] = run::Group::New(ctx::Background());
  term::Native n = term::NewNative({.Project = argv[1], .Executable = argv[2], .Group = g});
  std::optional<tty::Mode> saved;
  if (tty::IsTerminal(STDIN_FILENO)) {
    auto m = tty::MakeRaw(STDIN_FILENO);
    if (!m.ok()) return 1;
    saved = *m;
  }
  auto st = n.Attach(c, argv[3], STDIN_FILENO, STDOUT_FILENO, term::ConsoleSize);
  if (saved) (void)tty::Restore(STDIN_FILENO, *saved);
  g->Stop();
  (void)g->Wait();
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
