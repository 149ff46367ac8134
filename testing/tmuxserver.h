#pragma once
// A private tmux server for tests that run real tmux: its socket in a test folder, no user
// config, and the server killed when the value goes.

#include <chrono>
#include <string>

#include "procenv/command.h"

namespace brannox::testkit {

struct TmuxServer {
  std::string sock;

  // The tmux setting that reaches this server.
  std::string Setting() const { return "tmux -S " + sock + " -f /dev/null"; }

  ~TmuxServer() {
    procenv::Cmd kill;
    kill.Program = "/usr/bin/tmux";
    kill.Args = {"-S", sock, "-f", "/dev/null", "kill-server"};
    kill.Env = {"PATH=/usr/bin:/bin"};
    kill.Timeout = std::chrono::seconds(10);
    (void)kill.Run();
  }
};

}  // namespace brannox::testkit
