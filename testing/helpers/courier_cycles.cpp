// A courier that runs delivery cycles until it is killed: argv[1] the MCP URL, argv[2] the token,
// argv[3] the agent config path, argv[4] the claims folder, argv[5] the tmux setting, argv[6] the
// tmux session of the tool, argv[7] this run's session id. The tool has no composer markers, so
// pointers are typed at once. Says "up" on standard output before the first cycle, and "pause"
// each time typing waits before its Enter.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "claims/claims.h"
#include "courier/courier.h"
#include "netx/client.h"
#include "term/tmux.h"
#include "version/version.h"

namespace {

using namespace brannox;

// The system clock, telling the test when a pause before Enter begins: a kill then leaves the
// line in the composer without its Enter.
class AnnouncingClock : public clock::Real {
 public:
  Status Sleep(const ctx::Ctx& c, clock::Duration d) override {
    std::cout << "pause" << std::endl;
    return clock::Real::Sleep(c, d);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return 2;
  const std::string session_id = argv[7];
  session::Session run(session_id, "courier");
  auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
  if (!net.ok()) return 3;
  auto mcp = mcpclient::New(*net, run);
  claims::Claims store({.Root = argv[4], .SessionID = session_id, .PID = static_cast<int>(::getpid())});
  AnnouncingClock announcing;
  auto tmux = term::NewTmux(argv[5], procenv::Snapshot({"PATH=/usr/bin:/bin"}), &announcing);
  if (!tmux.ok()) return 4;

  courier::Options o;
  o.ConfigPath = argv[3];
  o.Config.Path = argv[3];
  o.Config.File = jsonx::NewObject();
  o.Config.File.Set("token", std::string(argv[2]));
  o.Config.File.Set("mcp_url", std::string(argv[1]));
  o.Settings.Agent = "alice";
  o.Settings.Provider = "opencode";
  o.Settings.Command = o.Settings.ResumeCommand = "opencode";
  o.Settings.Session = argv[6];
  o.Identity.Username = "alice";
  o.Backend = std::make_shared<term::Tmux>(*tmux);
  o.MCP = mcp.get();
  o.Session = run;
  o.Claims = &store;
  o.Locator.GOOS = "linux";
  auto c = courier::New(std::move(o));
  std::cout << "up" << std::endl;
  for (;;) {
    auto got = c->Cycle(ctx::Background(), 1);
    if (!got.ok()) {
      std::cerr << "cycle: " << got.error().Text() << std::endl;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}
