// The doctor command: the checks of package doctor over this project, printed as its report.

#include "doctor/doctor.h"
#include "app/internal.h"
#include "machine/machine.h"
#include "mcpclient/mcpclient.h"
#include "procenv/command.h"

namespace brannox::app {

Result<std::string> lookPath(std::string_view name) {
  // Never the current folder, nor a relative entry of PATH: the project folder may hold anything.
  return procenv::LookPath(name);
}

int runDoctor(context& c) {
  auto [project, dir_code] = projectDir(c);
  if (dir_code != 0) return dir_code;
  auto [host, host_code] = hostFor(c);
  if (host_code != 0) return host_code;
  auto [net, net_code] = newNetClient(c);
  if (net_code != 0) return net_code;
  auto mcp = mcpclient::New(net, c.session);

  doctor::Options o;
  o.Project = project;
  o.AgentsDir = agentsDir(project);
  o.Host = host;
  o.Locator = c.env.Locator;
  o.HostID = c.host;
  o.GOOS = c.env.GOOS;
  o.Arch = netx::Arch();
  o.Net = net;
  o.MCP = mcp.get();
  o.Tmux = c.env.LocatorErr ? std::string() : machine::ConfiguredTmux(c.env.Locator);
  o.Cwd = c.env.Cwd;
  o.Snapshot = c.env.Snapshot;
  o.LookPath = lookPath;
  o.Warn = [&c](const std::string& line) { c.logLine(line); };

  auto [ok, checks] = doctor::Run(ctx::Background(), o);
  if (!c.print(doctor::Format(ok, checks))) return 1;
  return ok ? 0 : 1;
}

}  // namespace brannox::app
