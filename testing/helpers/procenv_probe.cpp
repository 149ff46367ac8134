// Runs what changes or reads this process's own environment, for the environment tests.
//   take <child>   Take(), then print "own <entry>" for each entry left in this process's
//                  environment and "child <entry>" for each entry that <child> ("env" mode of
//                  procenv_child) receives through the snapshot; "error <text>" on failure
//   home           print Home() as "home <folder>" or "error <text>"
//   cloexec <child>  open descriptors without close-on-exec, mark them with the child runner's
//                  fallback (no close_range), then exec <child> ("fds" mode)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "procenv/procenv.h"
#include "procenv/spawn.h"

extern char** environ;

int main(int argc, char** argv) {
  using namespace brannox;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "take" && argc > 2) {
    auto [snap, err] = procenv::Take();
    if (err) std::printf("error %s\n", err.Text().c_str());
    for (char** e = environ; *e; ++e) std::printf("own %s\n", *e);
    procenv::Cmd cmd = snap.Command(nullptr, {}, argv[2], {"env"});
    cmd.Stdout = procenv::Stdio::Capture(1 << 20);
    procenv::Outcome o = cmd.Run();
    if (o.Error) std::printf("error %s\n", o.Error.Text().c_str());
    std::size_t start = 0;
    while (start < o.Stdout.size()) {
      std::size_t end = o.Stdout.find('\n', start);
      if (end == std::string::npos) end = o.Stdout.size();
      std::printf("child %s\n", o.Stdout.substr(start, end - start).c_str());
      start = end + 1;
    }
    return 0;
  }
  if (mode == "home") {
    auto home = procenv::Home();
    if (home.ok()) {
      std::printf("home %s\n", home->c_str());
    } else {
      std::printf("error %s\n", home.error().Text().c_str());
    }
    return 0;
  }
  if (mode == "cloexec" && argc > 2) {
    int a = ::open("/dev/null", O_RDONLY);
    int fds[2];
    if (a < 0 || ::pipe(fds) != 0) return 2;
    procenv::MarkCloexecFrom3(1024);
    char fds_mode[] = "fds";
    char* args[] = {argv[2], fds_mode, nullptr};
    ::execv(argv[2], args);
    return 3;
  }
  std::fprintf(stderr, "procenv_probe: unknown mode %s\n", mode.c_str());
  return 2;
}
