/*
 * Holds the steps that commands running couriers share: writing their output, catching stop
 * requests, building a pool and working out the exit code. A failed write in sayLine or emitEvent
 * marks standard output as gone and stops the run through c.stopRun. catchStopRequests puts a
 * watcher task into the run's group and returns the action that ends it, which finish must be
 * given so that its wait can return. newPool builds the clients and claims that a pool points to
 * and returns them together with it.
 */
#include "app/courierrun.h"

#include "app/internal.h"
#include "authorize/authorize.h"
#include "manual/manual.h"
#include "signals/signals.h"
#include "stopreq/stopreq.h"

namespace brannox::app {

// gone is set before the run is stopped, so tasks that wind down can already see it. stopRun is
// empty when no run has set it.
void stdoutClosed(context& c) {
  c.gone = true;
  if (c.stopRun) c.stopRun();
}

bool stdoutGone(const context& c) {
  return c.gone;
}

void sayLine(context& c, const std::string& line) {
  if (!c.printLine(line)) stdoutClosed(c);
}

// An event that cannot be encoded is dropped without a word and the run goes on; a failed write
// ends the run.
void emitEvent(context& c, const jsonx::Object& event) {
  auto text = jsonx::EncodeLine(event);
  if (!text.ok()) return;
  if (!c.print(*text + "\n")) stdoutClosed(c);
}

namespace {

// What the watcher keeps for as long as its stop action lives: the queue outlives the
// subscription that offers to it.
struct watch {
  signals::Queue queue{2};
  signals::Subscription subscription{queue};
  ctx::Ctx done;
  ctx::CancelFunc closeDone;
  std::function<void()> release;
};

}  // namespace

// The first request stops the group and the second calls QuitNow. If the watch or the task cannot
// be set up, that is logged and the run continues. Call the returned action before waiting for the
// group.
std::function<void()> catchStopRequests(context& c, const std::shared_ptr<run::Group>& g) {
  auto w = std::make_shared<watch>();
  std::tie(w->done, w->closeDone) = ctx::WithCancel(ctx::Background());
  auto [release, err] = stopreq::Watch(*g, w->queue);
  w->release = std::move(release);
  if (err)
    c.logf("WARNING: {} — `brannox stop` will end this courier without letting it wind down", err.Text());
  auto quit = c.env.QuitNow;
  // A shared pointer in the task would let the group keep itself alive through its own task.
  std::weak_ptr<run::Group> group = g;
  Status watching = g->Go("stop requests", [w, quit, group](const ctx::Ctx&) -> Err {
    // Waits on w->done and not on the task's own context, so that stopping the group does not end
    // the watcher and a second request is still heard.
    if (!w->queue.Receive(w->done)) return {};
    if (auto run = group.lock()) run->Stop();
    if (!w->queue.Receive(w->done)) return {};
    // The second one does not wait for anything: locks are left for reclaiming, terminals run on.
    if (quit) quit(130);
    return {};
  });
  if (!watching.ok())
    c.logf("WARNING: {} — signals and `brannox stop` will not end this run", watching.error().Text());
  return [w] {
    if (w->release) w->release();
    w->closeDone();
  };
}

int finish(context& c, const std::shared_ptr<run::Group>& g, const std::function<void()>& stop_watch,
           int status) {
  // Comes before Wait, because the watcher ends on this action and not on Stop.
  if (stop_watch) stop_watch();
  g->Stop();
  if (Err err = g->Wait()) {
    c.unexpected(err);
    // A fault turns success into 1 but leaves another code, such as 3, as it is.
    if (status == 0) status = 1;
  }
  return status;
}

// An outcome of 2 wins over the rest, even after a stop: {1, 0, 2} gives 3. {1, 0} gives 1, or 0
// when the run was stopped.
int exitOf(const std::vector<int>& outcomes, bool stopped) {
  bool refused = false;
  for (int outcome : outcomes) {
    if (outcome == 2) return 3;
    if (outcome == 1) refused = true;
  }
  return refused && !stopped ? 1 : 0;
}

int poolExit(const ctx::Ctx& run, pool::Pool& p) {
  std::vector<int> outcomes;
  for (const auto& a : p.Agents()) outcomes.push_back(a->Outcome());
  return exitOf(outcomes, run->Done());
}

std::pair<std::unique_ptr<poolRun>, int> newPool(context& c, const std::shared_ptr<run::Group>& g,
                                                 const poolSpec& spec) {
  auto [net, code] = newNetClient(c);
  if (code != 0) return {nullptr, code};
  auto made = std::make_unique<poolRun>();
  made->net = std::move(net);
  auto now = c.env.Now ? c.env.Now : [] { return clock::System().Now(); };
  made->mcp = mcpclient::New(made->net, c.session);
  made->claims = claims::New(c.env.Locator, c.session.ID(), c.env.PID, now);

  const Flags& f = c.args.Flags;
  pool::Options o;
  o.Project = spec.project;
  o.AgentsDir = spec.agentsDir;
  o.GOOS = c.env.GOOS;
  o.Locator = c.env.Locator;
  o.HostID = c.hostID;
  o.PID = c.env.PID;
  o.Snapshot = c.env.Snapshot;
  // The pool gets plain pointers into made, which lives on the heap, so they stay valid when the
  // unique_ptr is returned. The caller must keep the poolRun as long as the pool is used, and c
  // too, since Say refers to it.
  o.Net = &made->net;
  o.MCP = made->mcp.get();
  o.Session = c.session;
  o.Supersedes = session::Remember(spec.agentsDir, c.session, now());
  o.Claims = made->claims.get();
  o.Processes = &made->procs;
  o.Group = g;
  o.Flags = pool::Flags{.NoPage = f.NoPage,
                        .NoWS = f.NoWs,
                        .Fresh = f.Fresh,
                        .Backend = f.Backend,
                        .Permissions = f.Permissions,
                        .Host = f.Host,
                        .Port = f.Port,
                        .Bind = f.Bind};
  o.LockKind = spec.lockKind;
  o.Executable = c.env.Executable;
  o.Log = spec.log;
  o.Say = [&c](const std::string& line) { sayLine(c, line); };
  o.Emit = spec.emit;
  o.Menu = spec.menu;
  o.Now = now;
  made->pool = pool::New(std::move(o));
  return {std::move(made), 0};
}

std::pair<std::vector<std::string>, Err> authorize(context& c, const std::string& project,
                                                   const std::string& origin, const ctx::Ctx& wait) {
  auto [net, code] = newNetClient(c);
  // The client's failure was reported; the caller ends quietly.
  if (code != 0) return {{}, {}};
  auto saved = authorize::RunAll(wait, authorizeOptions(c, project, origin, net));
  if (!saved.ok()) return {{}, saved.error()};
  return {*saved, {}};
}

void refreshManual(context& c, const std::string& project, const std::vector<agentcfg::Entry>& entries) {
  std::string origin;
  for (const auto& e : entries) {
    auto cfg = agentcfg::Load(e.Path, c.hostID);
    // Entries that do not load are skipped; the first that does supplies the origin for the whole
    // project.
    if (!cfg.ok()) continue;
    origin = cfg->Host();
    break;
  }
  if (origin.empty()) return;
  auto [net, code] = newNetClient(c);
  if (code != 0) return;
  auto [refreshed, err] = manual::Refresh(ctx::Background(), net, origin, project, c.env.Now);
  // A failed refresh is dropped silently, so it cannot hold up the command.
  if (err || !refreshed.Changed) return;
  std::string paths;
  for (const auto& p : refreshed.Placed) paths += (paths.empty() ? "" : " + ") + p;
  c.logf("manual refreshed — {}", paths);
}

}  // namespace brannox::app
