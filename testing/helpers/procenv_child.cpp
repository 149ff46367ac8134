// A child for the process runner's tests. The first argument picks what it does:
//   env              print the environment, one entry a line
//   signals          print "pipe=<dfl|ign> int=<dfl|ign> ignored=<list> blocked=<list>"
//   fds              print the open descriptors, blank-separated
//   exit N           exit with status N
//   raise N          send itself signal N
//   sleep            print "ready <pid>", then wait to be killed
//   stubborn         the same, ignoring SIGTERM
//   tree             fork a grandchild that waits too; print "ready <pid> <grandchild>", wait
//   linger           fork a grandchild that holds standard output open; print "grandchild <pid>", exit 0
//   spew N | spew-err N   write N bytes ('a'..'z' repeated) to standard output / error, exit 0
//   cat              copy standard input to standard output
//   pwd              print the working folder
//   both             print "out" on standard output and "err" on standard error
//   session          print "<pid> <sid> <pgid> <ppid> <tty_nr>", then wait to be killed
// Every waiting mode ends by itself after 60 s, so a failed test leaves nothing behind for long.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned kSafetyNet = 60;

[[noreturn]] void wait_forever() {
  ::alarm(kSafetyNet);
  for (;;) ::pause();
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::exit(3);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void say(const std::string& line) {
  write_all(1, line.data(), line.size());
}

int spew(int fd, long n) {
  char buf[4096];
  long written = 0;
  while (written < n) {
    long chunk = std::min<long>(n - written, sizeof buf);
    for (long i = 0; i < chunk; ++i) buf[i] = static_cast<char>('a' + (written + i) % 26);
    write_all(fd, buf, static_cast<size_t>(chunk));
    written += chunk;
  }
  return 0;
}

std::string signal_list(bool (*pick)(int)) {
  std::string out;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!pick(sig)) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(sig);
  }
  return out.empty() ? "none" : out;
}

bool ignored(int sig) {
  struct sigaction sa;
  return ::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

bool blocked(int sig) {
  sigset_t set;
  ::sigprocmask(SIG_SETMASK, nullptr, &set);
  return sigismember(&set, sig) == 1;
}

std::string stat_fields() {
  FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return "?";
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  // After ")": state ppid pgrp session tty_nr
  char state;
  int ppid, pgrp, sid, tty;
  if (!p || std::sscanf(p + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &sid, &tty) != 5) return "?";
  return std::to_string(::getpid()) + " " + std::to_string(sid) + " " + std::to_string(pgrp) + " " +
         std::to_string(ppid) + " " + std::to_string(tty);
}

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  long n = argc > 2 ? std::atol(argv[2]) : 0;
  if (mode == "env") {
    for (char** e = environ; *e; ++e) say(std::string(*e) + "\n");
    return 0;
  }
  if (mode == "signals") {
    say(std::string("pipe=") + (ignored(SIGPIPE) ? "ign" : "dfl") +
        " int=" + (ignored(SIGINT) ? "ign" : "dfl") + " ignored=" + signal_list(ignored) +
        " blocked=" + signal_list(blocked) + "\n");
    return 0;
  }
  if (mode == "fds") {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 2;
    std::string out;
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == ::dirfd(d)) continue;
      out += out.empty() ? "" : " ";
      out += e->d_name;
    }
    ::closedir(d);
    say(out + "\n");
    return 0;
  }
  if (mode == "exit") return static_cast<int>(n);
  if (mode == "raise") {
    ::kill(::getpid(), static_cast<int>(n));
    return 0;
  }
  if (mode == "sleep") {
    say("ready " + std::to_string(::getpid()) + "\n");
    wait_forever();
  }
  if (mode == "stubborn") {
    ::signal(SIGTERM, SIG_IGN);
    say("ready " + std::to_string(::getpid()) + "\n");
    wait_forever();
  }
  if (mode == "tree") {
    pid_t g = ::fork();
    if (g == 0) wait_forever();
    say("ready " + std::to_string(::getpid()) + " " + std::to_string(g) + "\n");
    wait_forever();
  }
  if (mode == "linger") {
    pid_t g = ::fork();
    if (g == 0) wait_forever();
    say("grandchild " + std::to_string(g) + "\n");
    return 0;
  }
  if (mode == "spew") return spew(1, n);
  if (mode == "spew-err") return spew(2, n);
  if (mode == "cat") {
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(0, buf, sizeof buf);
      if (r <= 0) return r < 0 ? 2 : 0;
      write_all(1, buf, static_cast<size_t>(r));
    }
  }
  if (mode == "pwd") {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return 2;
    say(std::string(buf) + "\n");
    return 0;
  }
  if (mode == "both") {
    say("out\n");
    write_all(2, "err\n", 4);
    return 0;
  }
  if (mode == "session") {
    say(stat_fields() + "\n");
    wait_forever();
  }
  std::fprintf(stderr, "procenv_child: unknown mode %s\n", mode.c_str());
  return 2;
}
