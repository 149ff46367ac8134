// A listener for agent alice in long-poll mode, as session argv[3], with the machine folder under
// the home folder argv[1] and the platform's MCP endpoint argv[2]. Message lines go to standard
// output; the run ends when standard input ends, and the exit code is the outcome.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <thread>

#include "ctx/wait.h"
#include "listen/listen.h"

int main(int argc, char** argv) {
  using namespace brannox;
  if (argc != 4) return 64;
  ::signal(SIGPIPE, SIG_IGN);
  auto net = netx::NewClient("", "brannox-test/1", {});
  if (!net.ok()) return 65;
  session::Session s(argv[3], "listener");

  listen::Options o;
  o.Config.File = jsonx::NewObject();
  o.Config.File.Set("token", "tok-alice");
  o.Config.File.Set("mcp_url", argv[2]);
  o.Config.Path = std::string(argv[1]) + "/alice.json";
  o.Config.HostID = "host-1";
  o.Identity = "alice";
  o.NoWS = true;
  o.MCP = mcpclient::New(*net, s);
  o.Session = s;
  o.Claims = claims::New(machine::Locator{"linux", argv[1], ""}, s.ID(), static_cast<int>(::getpid()));
  o.Stdout = listen::DescriptorWriter(1, "stdout");
  o.Log = [](const std::string& line) { std::cerr << line << std::endl; };

  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto [input_done, end_input] = ctx::WithCancel(ctx::Background());
  // Standard input is read until its end, or until the run has ended by itself.
  std::thread input([cancel = cancel, input_done = input_done] {
    char buf[512];
    while (ctx::WaitReadable(input_done, 0).ok()) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    cancel();
  });
  auto result = listen::Run(c, o);
  end_input();
  input.join();
  ::_exit(static_cast<int>(result.first));
}
