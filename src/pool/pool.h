#pragma once
// The couriers of one project: one Agent per agent config, one courier task per started agent,
// and what the agents share (a leader hub per platform origin, one webhook wake receiver, the
// closing of their terminals).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentcfg/agentcfg.h"
#include "claims/claims.h"
#include "clock/clock.h"
#include "courier/courier.h"
#include "courier/settings.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "leader/leader.h"
#include "machine/machine.h"
#include "mcpclient/mcpclient.h"
#include "netx/client.h"
#include "pool/flags.h"
#include "procenv/procenv.h"
#include "registry/processes.h"
#include "run/run.h"
#include "session/session.h"
#include "syncx/mutex.h"
#include "term/backend.h"
#include "wake/wake.h"

namespace brannox::pool {

// The machine's socket leader for one origin, as the pool runs it.
class Hub : public courier::Waker {
 public:
  // The election loop; returns once Stop was called or the hub failed.
  virtual Err Start() = 0;
  virtual void Stop() = 0;
};

// The pool's webhook wake receiver.
class Receiver : public courier::Router {
 public:
  [[nodiscard]] virtual Result<int> Start() = 0;
  [[nodiscard]] virtual Status Stop() = 0;
};

using HubFactory = std::function<std::shared_ptr<Hub>(leader::Options)>;
using ReceiverFactory =
    std::function<std::shared_ptr<Receiver>(int port, const std::string& bind, wake::LogFunc log,
                                            clock::Clock* clock, std::shared_ptr<run::Group> group)>;
using BackendFactory = std::function<Result<std::shared_ptr<term::Backend>>(const courier::Terminal&)>;

// The program's own socket leader hub and wake receiver.
std::shared_ptr<Hub> NewLeaderHub(leader::Options o);
std::shared_ptr<Receiver> NewWakeReceiver(int port, const std::string& bind, wake::LogFunc log,
                                          clock::Clock* clock, std::shared_ptr<run::Group> group);

struct Options {
  std::string Project = {};
  std::string AgentsDir = {};  // .brannox/agents of the project
  std::string GOOS = {};
  machine::Locator Locator = {};
  std::string HostID = {};
  int PID = 0;
  procenv::Snapshot Snapshot = {};
  netx::Client* Net = nullptr;
  mcpclient::Client* MCP = nullptr;
  std::optional<session::Session> Session = {};
  std::string Supersedes = {};  // the previous run's session id; empty when none
  claims::Claims* Claims = nullptr;
  registry::Processes* Processes = nullptr;  // absent: no registry sweep, no start token in locks
  clock::Clock* Clock = nullptr;             // couriers, hubs and the quit wait; absent: the system clock
  std::shared_ptr<run::Group> Group = {};
  pool::Flags Flags = {};
  std::string LockKind = {};  // "pool" (default) or "courier"
  std::string Executable = {};
  courier::CursorApprover CursorApprove = {};
  std::function<void(const std::string&)> Log = {};  // one diagnostic line, no line end
  std::function<void(const std::string&)> Say = {};  // one result line, no line end
  std::function<void(const jsonx::Object&)> Emit = {};
  bool Menu = false;
  std::function<clock::Time()> Now = {};  // events and lock records; absent: the system time
  BackendFactory NewBackend = {};         // absent: the backend of the agent's terminal settings
  HubFactory NewHub = {};                 // absent: NewLeaderHub
  ReceiverFactory NewReceiver = {};       // absent: NewWakeReceiver
};

// An agent's last delivery and receipt.
struct Delivery {
  clock::Time DeliveredAt = {};  // zero when none
  std::string From = {};
  clock::Time ReceiptAt = {};
  std::optional<jsonx::Value> ReceiptSeconds = {};  // as the receipt event held it
};

class Pool;

class Agent {
 public:
  explicit Agent(agentcfg::Entry entry);

  const agentcfg::Entry Entry;

  std::string Name() const EXCLUDES(mu_);
  bool Running() const EXCLUDES(mu_);
  std::string Provider() const EXCLUDES(mu_);
  std::string Session() const EXCLUDES(mu_);
  courier::Settings Settings() const EXCLUDES(mu_);
  Delivery Last() const EXCLUDES(mu_);
  int Outcome() const EXCLUDES(mu_);
  // Why no courier runs; "stopped" when nothing else was said.
  std::string StoppedReason() const EXCLUDES(mu_);
  // The held-pointer notice for menu rows, or empty.
  std::string Held(clock::Time now) const EXCLUDES(mu_);

 private:
  friend class Pool;
  friend struct poolAccess;

  mutable syncx::Mutex mu_;
  std::string name_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  std::string provider_ GUARDED_BY(mu_);
  std::string session_ GUARDED_BY(mu_);
  courier::Settings settings_ GUARDED_BY(mu_);
  std::shared_ptr<courier::Courier> engine_ GUARDED_BY(mu_);
  Delivery last_ GUARDED_BY(mu_);
  std::string stoppedReason_ GUARDED_BY(mu_);
  int outcome_ GUARDED_BY(mu_) = 0;
  ctx::CancelFunc stop_ GUARDED_BY(mu_);
  ctx::Ctx done_ GUARDED_BY(mu_);  // ends when the courier task has ended
  ctx::CancelFunc raiseDone_ GUARDED_BY(mu_);
  std::string lockPath_ GUARDED_BY(mu_);
  std::string lockRecord_ GUARDED_BY(mu_);
};

using SayFunc = std::function<void(const std::string&)>;

class Pool {
 public:
  explicit Pool(Options o);
  // The courier tasks call back into the pool: StopAll or Wait before it goes.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::vector<std::shared_ptr<Agent>> Agents() const EXCLUDES(mu_);
  std::shared_ptr<Agent> AgentNamed(const std::string& username) const EXCLUDES(mu_);
  // The agent of that name, else a new one appended; for an agent authorized during the run.
  std::shared_ptr<Agent> Adopt(const std::string& username, const std::string& config_path) EXCLUDES(mu_);

  // Starts the agent's courier; true when one runs. permissions: "full", "normal" or empty (the
  // --full-permissions switch decides).
  bool Start(const ctx::Ctx& c, const std::shared_ptr<Agent>& a, const std::string& permissions);
  // Stops the agent's courier and waits for its task to end.
  void Stop(const std::shared_ptr<Agent>& a);
  void StopAll();
  // Until every started courier task has ended.
  void Wait();
  // Stops the hubs (or tells the platform this session leaves) and the wake receiver.
  void Close() EXCLUDES(mu_);
  // Closes every agent's terminal, then shuts the native terminal daemon down. say gets
  // fragments that carry their own line ends.
  void CloseTerminals(const ctx::Ctx& c, const SayFunc& say);
  // Stop, then closes the agent's terminal; false when killing it failed.
  bool StopAndClose(const ctx::Ctx& c, const std::shared_ptr<Agent>& a, const SayFunc& say);

  const Options& options() const { return opts_; }

 private:
  friend struct poolAccess;
  struct transport;
  struct starting;

  void log(const std::string& text) const;
  void say(const std::string& text) const;
  clock::Time now() const;
  bool start(const ctx::Ctx& c, const std::shared_ptr<Agent>& a, const std::string& permissions);
  void release(const std::string& lock_path, const std::string& record) const;
  [[nodiscard]] Result<transport> transportFor(const std::shared_ptr<Agent>& a, const agentcfg::Config& cfg,
                                               const courier::Settings& s) EXCLUDES(mu_);
  std::shared_ptr<Hub> socketFor(const agentcfg::Config& cfg) EXCLUDES(mu_);
  [[nodiscard]] Result<std::shared_ptr<Receiver>> wakeReceiver(const std::shared_ptr<Agent>& a,
                                                               const jsonx::Object& endpoint,
                                                               const std::string& config_path) EXCLUDES(mu_);
  Err courierTask(const ctx::Ctx& c, const std::shared_ptr<Agent>& a,
                  std::shared_ptr<courier::Courier> engine, transport first, courier::Settings s);
  // The end of a courier task: its engine stopped, its claims and lock released.
  void courierEnded(const std::shared_ptr<Agent>& a, int outcome);
  void note(const std::shared_ptr<Agent>& a, const jsonx::Object& event) const;
  void sayGoodbye() const;
  bool closeTerminal(const ctx::Ctx& c, const std::shared_ptr<Agent>& a, const SayFunc& say);
  std::string quitWait(const ctx::Ctx& c, term::Backend& b, const std::string& session);

  Options opts_;
  clock::Clock& clock_;

  // Lock order: mu_ before any Agent's mu_.
  mutable syncx::Mutex mu_;
  std::vector<std::shared_ptr<Agent>> agents_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Hub>> hubs_ GUARDED_BY(mu_);
  std::shared_ptr<Receiver> receiver_ GUARDED_BY(mu_);
  int receiverPort_ GUARDED_BY(mu_) = 0;
  std::string receiverBind_ GUARDED_BY(mu_);
};

// A pool over the project's agent configs; starts nothing.
std::unique_ptr<Pool> New(Options o);

}  // namespace brannox::pool
