// Passing terminate, hang-up and quit on to a child instead of ending with them.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "signals/signals.h"

namespace brannox::signals {

namespace {

constexpr int kForwarded[] = {SIGTERM, SIGHUP, SIGQUIT};

// What kill() takes: a pid, a negated process group, or 0 for none yet.
std::atomic<pid_t> g_target{0};
std::atomic<bool> g_stopped{false};
// A signal that came before there was a target.
std::atomic<int> g_held{0};

void on_forwarded(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  // A positive code is the kernel's (a terminal's signal went to the whole group already).
  const bool from_process = info->si_code <= 0 && info->si_pid != ::getpid();
  if (from_process && !g_stopped.load()) {
    pid_t target = g_target.load();
    if (target != 0) {
      ::kill(target, sig);
    } else {
      // To may have set the target meanwhile: whichever of the two takes the held signal sends it.
      g_held.store(sig);
      target = g_target.load();
      if (target != 0 && g_held.exchange(0) != 0) ::kill(target, sig);
    }
  }
  errno = saved;
}

void set_handler(void (*action)(int, siginfo_t*, void*)) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  if (action) {
    sa.sa_sigaction = action;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
  } else {
    sa.sa_handler = SIG_DFL;
  }
  for (int s : kForwarded) ::sigaction(s, &sa, nullptr);
}

}  // namespace

Forwarding::Forwarding() {
  g_target.store(0);
  g_held.store(0);
  g_stopped.store(false);
  set_handler(on_forwarded);
}

Forwarding::~Forwarding() {
  Stop();
  set_handler(nullptr);
}

void Forwarding::To(pid_t pid, bool group) {
  if (pid <= 0) return;
  const pid_t target = group ? -pid : pid;
  g_target.store(target);
  if (int held = g_held.exchange(0); held != 0) ::kill(target, held);
}

void Forwarding::Stop() {
  g_stopped.store(true);
  g_target.store(0);
}

}  // namespace brannox::signals
