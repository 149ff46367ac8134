// The stop command: the couriers of one agent or of the whole pool, their terminals, and the
// project's terminal daemon.

#include <fmt/format.h>

#include "agentcfg/agentcfg.h"
#include "app/courierrun.h"
#include "app/internal.h"
#include "app/terminals.h"
#include "courier/state.h"
#include "pool/lock.h"
#include "pool/processes.h"
#include "pool/terminal.h"
#include "term/native.h"

namespace brannox::app {

namespace {

// Stops one agent's courier and closes its terminal; false when something failed.
bool stop_agent(context& c, const agentcfg::Entry& e, bool all, const std::string& project) {
  bool ok = true;
  // A failed print marks the whole stop as failed but does not end it, so the remaining steps
  // still run.
  auto say = [&](const std::string& line) {
    if (!c.printLine(line)) ok = false;
  };
  pool::SystemProcesses procs = lockProcesses(c);
  const clock::Time now = c.env.Now ? c.env.Now() : clock::System().Now();
  pool::StopReport r = pool::StopCourier(courier::LockPath(e.Path), all, procs, now);
  // This branch leaves the terminal open and keeps ok true, so being told to use the pool menu
  // still exits with 0.
  if (r.Result == pool::InsidePool) {
    say(fmt::format(
        "  {} runs inside the pool (pid {}) — stop it from the pool menu (option 2), or stop the whole "
        "pool with: brannox stop",
        e.Username, r.PID));
  } else {
    if (r.Result == pool::CourierStopped)
      say(fmt::format("  stopped courier for {} (pid {})", e.Username, r.PID));
    // A courier that could not be stopped makes the result false, yet its terminal is still looked
    // up and closed below.
    if (r.Result == pool::StopFailed) {
      say(fmt::format("  could not stop courier for {} (pid {}): {}", e.Username, r.PID, reason(r.Err)));
      ok = false;
    }
    // Unlike status, stop passes --backend as the override, so the flag decides which backend's
    // session is closed.
    courier::Terminal t = pool::TerminalOf(terminalQuery(c, e, c.args.Flags.Backend));
    auto backend = sessionBackend(c, t, project);
    if (backend && backend->Exists(ctx::Background(), t.Session)) {
      if (Status st = pool::CloseSession(ctx::Background(), *backend, t.Session); !st.ok()) {
        say(fmt::format("  could not close terminal {}: {}", t.Session, st.error().Text()));
        ok = false;
      } else {
        say("  closed terminal " + t.Session);
      }
    }
  }
  // Sessions started by hand are only listed, whatever happened to the courier, and they do not
  // affect the result.
  auto hand = handStarted(c, e.Username, e.Path);
  if (!hand.empty()) {
    say(fmt::format("  {}: left running — {}, started with brannox as: {}", e.Username, describeHand(hand),
                    hand.size() == 1 ? "it is yours to close" : "they are yours to close"));
  }
  return ok;
}

}  // namespace

int runStop(context& c) {
  auto [project, code] = projectDir(c);
  if (code != 0) return code;
  auto agents = agentcfg::Pool(agentsDir(project));
  bool ok = true;
  if (!c.args.Agent.empty()) {
    auto it = std::find_if(agents.begin(), agents.end(),
                           [&](const agentcfg::Entry& e) { return e.Username == c.args.Agent; });
    if (it == agents.end()) {
      c.logf("stop: no agent \"{}\" in this project's pool", c.args.Agent);
      // An unknown name exits with 64, apart from the 1 used when stopping fails, and nothing has
      // been touched by then.
      return 64;
    }
    ok = stop_agent(c, *it, false, project);
    return ok ? 0 : 1;
  }
  // stop_agent stands on the left of && so that it runs for each agent: if the first fails and ok
  // becomes false, the second is still stopped, and the final code is 1.
  for (const auto& e : agents) ok = stop_agent(c, e, true, project) && ok;
  // Only a stop without an agent name gets here, after the loop has dealt with the agents' own
  // terminals.
  term::Native daemon = term::NewNative(
      term::NativeOptions{.Project = project, .GOOS = c.env.GOOS, .Snapshot = c.env.Snapshot});
  // A false Shutdown is not counted as a failure; with no daemon there is nothing to say and the
  // exit code stands.
  if (daemon.Shutdown(ctx::Background()) && !c.print("  stopped the terminal daemon\n")) ok = false;
  return ok ? 0 : 1;
}

}  // namespace brannox::app
