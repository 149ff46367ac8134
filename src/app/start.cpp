// `start <agent>`: one agent's courier in the foreground, one JSON line per delivery event.
#include "app/courierrun.h"
#include "app/internal.h"
#include "pool/endpoint.h"

namespace brannox::app {

int runStart(context& c) {
  auto [project, dir_code] = projectDir(c);
  if (dir_code != 0) return dir_code;
  if (auto port = pool::EndpointPort(c.args.Flags.Port, {}, ""); !port.ok()) {
    c.logf("{}", port.error().Text());
    return 64;
  }
  const std::string agents = agentsDir(project);
  const std::vector<agentcfg::Entry> entries = agentcfg::Pool(agents);
  const std::string& name = c.args.Agent;
  bool listed = false;
  for (const auto& e : entries) listed = listed || e.Username == name;
  if (!listed) {
    c.logf("start: no agent \"{}\" in this project's pool", name);
    return 64;
  }
  refreshManual(c, project, entries);

  // No stopRun here: a reader that goes away costs a line per failed write, never the courier.
  auto [g, run_ctx] = run::Group::New(ctx::Background());
  auto stop_watch = catchStopRequests(c, g);
  auto [made, code] = newPool(c, g,
                              {.project = project,
                               .agentsDir = agents,
                               .lockKind = "courier",
                               .menu = false,
                               .log = [&c](const std::string& line) { c.logLine(line); },
                               .emit = [&c](const jsonx::Object& ev) { emitEvent(c, ev); }});
  if (code != 0) {
    stop_watch();
    return code;
  }
  pool::Pool& p = *made->pool;
  auto agent = p.AgentNamed(name);
  if (!agent || !p.Start(g->Context(), agent, "")) {
    p.Close();
    // A signal or a stop request during the start is a run stopped as asked.
    return finish(c, g, stop_watch, g->Context()->Done() ? 0 : 1);
  }
  if (!c.printLine("listening as " + agent->Name() +
                   " — one JSON line per delivery event; Ctrl-C stops the courier (terminal stays)")) {
    p.StopAll();
    p.Close();
    return finish(c, g, stop_watch, 1);
  }
  p.Wait();
  p.Close();
  return finish(c, g, stop_watch, poolExit(g->Context(), p));
}

}  // namespace brannox::app
