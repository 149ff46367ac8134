#pragma once
// A live process of this very program that does nothing: a fork that waits until it is killed.
// It stands for another process of this program (a courier, a daemon, a session started by hand).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brannox::testkit {

class Twin {
 public:
  Twin() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Twin() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Twin(const Twin&) = delete;
  Twin& operator=(const Twin&) = delete;

  int pid() const { return pid_; }

 private:
  pid_t pid_;
};

}  // namespace brannox::testkit
