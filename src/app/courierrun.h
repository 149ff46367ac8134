#pragma once
// Within app only: the steps that the pool command and `start` share (their task group and the
// watcher of signals and stop requests, the pool they make, their exit code), the context's
// writers of result lines and events, the menu's seams over the pool, and an agent's sessions
// started by hand.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agentcfg/agentcfg.h"
#include "app/context.h"
#include "claims/claims.h"
#include "ctx/ctx.h"
#include "jsonx/jsonx.h"
#include "mcpclient/mcpclient.h"
#include "menu/menu.h"
#include "netx/client.h"
#include "pool/pool.h"
#include "pool/processes.h"
#include "registry/processes.h"
#include "registry/registry.h"
#include "run/run.h"

namespace brannox::app {

int runPool(context& c);
int runStart(context& c);

// --- writers of result lines and events ---

// The line and "\n" on standard output; a failed write marks standard output gone.
void sayLine(context& c, const std::string& line);
// The event as compact JSON ("event" first) and "\n"; one that cannot be encoded is dropped.
void emitEvent(context& c, const jsonx::Object& event);
// Marks standard output gone and stops the run when it has a stop action.
void stdoutClosed(context& c);
bool stdoutGone(const context& c);

// --- the run ---

// Signals and stop requests: the first cancels g, the second ends the process with 130. The
// returned action withdraws the stop control and ends the watching task; run it before waiting
// for g.
std::function<void()> catchStopRequests(context& c, const std::shared_ptr<run::Group>& g);

// Stops the watcher and the group, waits for its tasks; a task that failed turns a 0 into 1.
int finish(context& c, const std::shared_ptr<run::Group>& g, const std::function<void()>& stop_watch,
           int status);

// 3 when an agent's client version was refused; else 1 when a token was refused and the run
// was not stopped; else 0.
int poolExit(const ctx::Ctx& run, pool::Pool& p);
// The same over the agents' outcomes in the pool's order; stopped: the run was cancelled.
int exitOf(const std::vector<int>& outcomes, bool stopped);

// A pool with what it points at, released after it.
struct poolRun {
  netx::Client net;
  std::shared_ptr<mcpclient::Client> mcp;
  std::shared_ptr<claims::Claims> claims;
  registry::SystemProcesses procs;
  std::unique_ptr<pool::Pool> pool;
};

struct poolSpec {
  std::string project;
  std::string agentsDir;
  std::string lockKind;  // "pool" or "courier"
  bool menu = false;
  std::function<void(const std::string&)> log;
  std::function<void(const jsonx::Object&)> emit;
};

// The pool over the project's agents, or a code after its message.
std::pair<std::unique_ptr<poolRun>, int> newPool(context& c, const std::shared_ptr<run::Group>& g,
                                                 const poolSpec& spec);

// The usernames that the device-code flow saved, or its error. Ending wait ends the wait for
// approval as the cancel keys do.
std::pair<std::vector<std::string>, Err> authorize(context& c, const std::string& project,
                                                   const std::string& origin,
                                                   const ctx::Ctx& wait = ctx::Background());

// Fetches the agent manual for the first agent whose config loads; every failure is silent.
void refreshManual(context& c, const std::string& project, const std::vector<agentcfg::Entry>& entries);

// --- the menu's seams ---

class poolRunner : public menu::Runner {
 public:
  poolRunner(context& c, std::string project) : ctx_(c), project_(std::move(project)) {}
  void setPool(pool::Pool* p) { pool_ = p; }

  std::pair<menu::Row, bool> AddAgent(const ctx::Ctx& c) override;
  std::pair<int, Err> Attach(const ctx::Ctx& c, const std::string& key) override;
  void CloseTerminals(const ctx::Ctx& c, const menu::SayFunc& say) override;
  std::vector<menu::Row> Rows() override;
  bool Start(const ctx::Ctx& c, const std::string& key, const std::string& permissions) override;
  bool Stop(const ctx::Ctx& c, const std::string& key, const menu::SayFunc& say) override;

 private:
  menu::Row rowOf(const std::shared_ptr<pool::Agent>& a, const std::vector<registry::Entry>& live);

  context& ctx_;
  std::string project_;
  pool::Pool* pool_ = nullptr;
};

class terminalPrompt : public menu::Prompter {
 public:
  explicit terminalPrompt(const Env& env) : env_(env) {}
  Result<std::string> ReadLine(const ctx::Ctx& c) override;

 private:
  const Env& env_;
};

// --- sessions started by hand with `as` ---

// The process facts that lock holders are judged by: this system's, with this machine's session
// records.
pool::SystemProcesses lockProcesses(context& c);

// The holder of a courier or listener lock and whether it holds it, by the lock holders' rule: the
// records' liveness, and no session started by hand.
std::pair<int, bool> lockHolder(context& c, const std::string& lock_path);

// The live registry records of direct sessions whose config path is config_path (compared in
// samePath form; the username is not compared).
std::vector<registry::Entry> handStarted(context& c, const std::string& username,
                                         const std::string& config_path);
// The same over records already read.
std::vector<registry::Entry> handStartedIn(const std::vector<registry::Entry>& live,
                                           const std::string& config_path);
// "claude (pid 4120), codex (pid 4388)".
std::string describeHand(const std::vector<registry::Entry>& entries);
// Absolute with links resolved; absolute and cleaned when resolving fails.
std::string samePath(const std::string& path);

}  // namespace brannox::app
