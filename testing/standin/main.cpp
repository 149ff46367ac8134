// brannox-standin: a stand-in platform on loopback for end-to-end tests and the demo.
//
//   brannox-standin [--agent NAME]... [--push] [--release DIR] [--ignore-stdin]
//
// The first line of standard output is the origin ("http://127.0.0.1:<port>"); the lines after it
// are its log. It ends on SIGTERM, SIGINT or SIGHUP, when its parent ends, and when its standard
// input reaches end of file (unless --ignore-stdin), so a test that dies takes it down.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "testing/standin/standin.h"

namespace {

constexpr char kUsage[] =
    "usage: brannox-standin [--agent NAME]... [--push] [--release DIR] [--ignore-stdin]\n";

std::mutex out_mu;

void write_line(const std::string& line) {
  std::lock_guard<std::mutex> l(out_mu);
  std::string s = line + "\n";
  for (std::size_t done = 0; done < s.size();) {
    ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads the log any more: drop it
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brannox::testkit::standin;
  Options o;
  bool watch_stdin = true;
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    if ((a == "--agent" || a == "--release") && i + 1 < argc) {
      (a == "--agent" ? o.agents.emplace_back(argv[++i]) : o.release_dir = argv[++i]);
    } else if (a == "--push") {
      o.push = true;
    } else if (a == "--ignore-stdin") {
      watch_stdin = false;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "brannox-standin: unknown argument %s\n%s", argv[i], kUsage);
      return 64;
    }
  }

  // Signals are read from a descriptor; every thread started below inherits the mask.
  sigset_t ends;
  sigemptyset(&ends);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ends, s);
  ::pthread_sigmask(SIG_BLOCK, &ends, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;  // the parent was already gone
  int sfd = ::signalfd(-1, &ends, SFD_CLOEXEC);
  if (sfd < 0) {
    std::perror("brannox-standin: signalfd");
    return 1;
  }

  o.log = write_line;
  Standin standin(o);
  if (auto st = standin.Start(); !st.ok()) {
    std::fprintf(stderr, "brannox-standin: %s\n", st.error().Text().c_str());
    return 1;
  }
  write_line(standin.Origin());
  write_line("mcp " + standin.MCPURL() + ", pusher on port " + std::to_string(standin.PusherPort()));

  std::string why;
  while (why.empty()) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      why = "poll failed";
      break;
    }
    if (p[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        why = std::string("signal ") + ::strsignal(static_cast<int>(info.ssi_signo));
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[256];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) why = "end of standard input";
    }
  }
  write_line("stopping: " + why);
  standin.Stop();
  return 0;
}
