// Serves a project's terminal daemon as the program's "__term --dir <project>" would: exits at
// once when the state file is held by another daemon, else serves until shut down. When
// TERM_DAEMON_STARTS names a file, a line is appended to it on every start.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fault/fault.h"
#include "procenv/procenv.h"
#include "run/run.h"
#include "termd/termd.h"

int main(int argc, char** argv) {
  using namespace brannox;
  std::string project;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--dir") project = argv[i + 1];
  }
  if (project.empty()) return 2;
  if (const char* starts = ::getenv("TERM_DAEMON_STARTS")) {
    int fd = ::open(starts, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string line = std::to_string(::getpid()) + "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  auto [g, c] = run::Group::New(ctx::Background());
  termd::Options o;
  o.Project = project;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  o.Snapshot = procenv::Snapshot(std::move(env));
  o.Group = g;
  auto server = termd::Server::New(o);
  auto port = server.Start();
  if (!port.ok()) {
    g->Stop();
    (void)g->Wait();
    return fault::Is(port.error(), fault::KindBusy) ? 0 : 1;
  }
  server.Done()->Wait();
  g->Stop();
  (void)g->Wait();
  return 0;
}
