// `mcp`: serve the AI tool that started this program as its MCP server, on standard input and
// output, through the bridge.

#include <memory>
#include <mutex>

#include "app/mcp.h"

#include "app/internal.h"
#include "bridge/bridge.h"
#include "mcpclient/mcpclient.h"
#include "netx/client.h"
#include "registry/processes.h"
#include "run/run.h"

namespace brannox::app {

namespace {

// Standard input that is no descriptor (a test's buffer) read as it is.
class reader_of : public bridge::Reader {
 public:
  explicit reader_of(std::shared_ptr<app::Reader> r) : r_(std::move(r)) {}
  Result<std::size_t> Read(const ctx::Ctx&, char* buf, std::size_t n) override { return r_->Read(buf, n); }

 private:
  std::shared_ptr<app::Reader> r_;
};

// The user's cache folder for the program: $XDG_CACHE_HOME when it is absolute, else ~/.cache,
// and "brannox" inside it; empty without either.
std::string cacheFolder(const Env& env) {
  std::string base = env.Snapshot.Get("XDG_CACHE_HOME");
  if (!base.starts_with('/')) base = env.Locator.Home.empty() ? "" : env.Locator.Home + "/.cache";
  return base.empty() ? base : base + "/brannox";
}

}  // namespace

int runMCP(context& c) {
  // Answers would go into /dev/null while the calls took effect on the platform.
  if (c.env.StdoutClosed) {
    c.logf("{}", bridge::ErrStdoutClosed().Text());
    return 0;
  }
  auto [project, code] = projectDir(c);
  if (code != 0) return code;
  if (c.args.Flags.Dir.empty()) project = nearestProject(project, c.env.Locator.Home);
  auto [net, net_code] = newNetClient(c);
  if (net_code != 0) return net_code;
  std::string config;
  if (!c.args.Flags.ConfigPath.empty()) config = resolvePath(c.env.Cwd, c.args.Flags.ConfigPath);

  bridge::Options o;
  o.Agent = c.args.Agent;
  o.ConfigPath = config;
  o.AgentsDir = agentsDir(project);
  o.Locator = c.env.Locator;
  o.HostID = c.hostID;
  o.Processes = std::make_shared<registry::SystemProcesses>();
  o.Self = c.env.PID;
  // A bridge whose tool closed its side must end at its next read, not hang in it.
  o.Stdin =
      c.env.Stdin->Fd() >= 0 ? bridge::FdInput(c.env.Stdin->Fd()) : std::make_shared<reader_of>(c.env.Stdin);
  o.Stdout = [out = c.env.Stdout](std::string_view bytes) { return out->Write(bytes); };
  o.Logf = [&c](const std::string& text) { c.logf("{}", text); };
  o.Client = mcpclient::New(net, c.session);
  o.LocalTools = bridge::DefaultLocalTools();
  // Never /tmp, which is often memory.
  o.SpillDir = cacheFolder(c.env);

  bridge::Resolution r = bridge::Resolve(o);
  // The tool waits for the answer to its first frame: libcurl loads meanwhile, unless nothing
  // of this run can reach the platform. An unbound session answers its first frames itself, and a
  // load beside them slows them (the loader's mappings hold up their page faults): it loads once
  // the first answer is out, long before a use_agent can bind.
  auto [loader, loader_ctx] = run::Group::New(ctx::Background());
  if (r.Err.empty()) {
    auto load = [loader = loader] {
      (void)loader->Go("libcurl loader", [](const ctx::Ctx&) {
        netx::LoadCurl();
        return Err();
      });
    };
    if (r.Bound) {
      o.Reading = load;
    } else {
      o.Stdout = [write = std::move(o.Stdout), load,
                  once = std::make_shared<std::once_flag>()](std::string_view bytes) {
        Status st = write(bytes);
        std::call_once(*once, load);
        return st;
      };
    }
  }
  Err err = bridge::Run(ctx::Background(), r.Bound, r.Available, r.Err, std::move(o));
  if (!err) return 0;
  c.logf("{}", err.Text());
  return fault::Is(err, bridge::ErrStdoutClosed()) ? 0 : 1;
}

}  // namespace brannox::app
