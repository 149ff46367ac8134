// A courier that runs delivery cycles until it is killed: argv[1] the MCP URL, argv[2] the token,
// argv[3] the agent config path, argv[4] the claims folder, argv[5] the terminal file (every
// typed line is appended to it in one write), argv[6] this run's session id. The tool has no
// composer markers, so pointers are typed at once. Says "up" on standard output before the first
// cycle.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "claims/claims.h"
#include "courier/courier.h"
#include "netx/client.h"
#include "term/backend.h"
#include "version/version.h"

namespace {

using namespace brannox;

class FileTerm : public term::Backend {
 public:
  explicit FileTerm(std::string path) : path_(std::move(path)) {}
  Result<std::string> Capture(const ctx::Ctx&, const std::string&, bool) override { return std::string(); }
  void EnsureDetachKey(const ctx::Ctx&) override {}
  bool Exists(const ctx::Ctx&, const std::string&) override { return true; }
  std::int64_t HumanActivity(const ctx::Ctx&, const std::string&) override { return 0; }
  Status Kill(const ctx::Ctx&, const std::string&) override { return {}; }
  std::string Kind() const override { return "tmux"; }
  Status Launch(const ctx::Ctx&, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  Status Respawn(const ctx::Ctx&, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  Result<int> RootPID(const ctx::Ctx&, const std::string&) override { return static_cast<int>(::getpid()); }
  Result<term::PaneState> State(const ctx::Ctx&, const std::string&) override { return term::PaneState{}; }
  Status Type(const ctx::Ctx&, const std::string&, const std::string& text) override {
    const std::string line = text + "\n";
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fault::Make({.Kind = fault::KindUnreachable, .Message = "terminal file"});
    const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!whole) return fault::Make({.Kind = fault::KindUnreachable, .Message = "short write"});
    return {};
  }

 private:
  const std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  const std::string session_id = argv[6];
  session::Session run(session_id, "courier");
  auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
  if (!net.ok()) return 3;
  auto mcp = mcpclient::New(*net, run);
  claims::Claims store(argv[4], session_id, static_cast<int>(::getpid()));

  courier::Options o;
  o.ConfigPath = argv[3];
  o.Config.Path = argv[3];
  o.Config.File = jsonx::NewObject();
  o.Config.File.Set("token", std::string(argv[2]));
  o.Config.File.Set("mcp_url", std::string(argv[1]));
  o.Settings.Agent = "alice";
  o.Settings.Provider = "opencode";
  o.Settings.Command = o.Settings.ResumeCommand = "opencode";
  o.Settings.Session = "cycles";
  o.Identity.Username = "alice";
  o.Backend = std::make_shared<FileTerm>(argv[5]);
  o.MCP = mcp.get();
  o.Session = run;
  o.Claims = &store;
  o.Locator.GOOS = "linux";
  auto c = courier::New(std::move(o));
  std::cout << "up" << std::endl;
  for (;;) {
    auto got = c->Cycle(ctx::Background(), 1);
    if (!got.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
