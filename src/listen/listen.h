#pragma once
// The in-session listener: one compact JSON line on standard output per new message addressed to
// an agent, for an AI tool that reads and marks its messages itself. Messages come from the
// await_messages long-poll or, once the agent's plan offers push wake, from wakes of the
// machine's socket leader with a slow safety-net poll. The listener never marks a message read.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agentcfg/agentcfg.h"
#include "claims/claims.h"
#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "hub/hub.h"
#include "leader/leader.h"
#include "mcpclient/mcpclient.h"
#include "netx/client.h"
#include "session/session.h"

namespace brannox::listen {

// How a run ended.
enum Outcome : int {
  OutcomeStopped = 0,       // the context ended
  OutcomeOnceDrained = 1,   // --once: the drain succeeded
  OutcomeOnceFailed = 2,    // --once: the drain failed
  OutcomeOutdated = 3,      // the platform no longer accepts this client version
  OutcomeStdoutClosed = 4,  // a message line could not be written
  OutcomeHubFailed = 5,     // the push-wake hub failed; Run returns its error too
  // Push wake became available: the long-poll loop ends with it so that Run switches to push
  // mode; Run returns it only when its context ended at the same moment.
  OutcomePushWake = 6,
};

// The listener's view of the machine's socket leader hub. Destroying a waker waits for the wake
// callbacks it runs.
class Waker {
 public:
  virtual ~Waker() = default;
  // Registers the agent; on_wake runs on a task of the hub's each time the platform signals work.
  virtual void Add(const std::string& username, const std::string& token, const std::string& config_path,
                   hub::WakeFunc on_wake) = 0;
  // The push-wake socket is connected and subscribed for this agent.
  virtual bool IsConnectedFor(const std::string& username) = 0;
  // Runs the hub until Stop; an error means the hub failed.
  virtual Err Start() = 0;
  virtual void Stop() = 0;
};

// A socket leader hub (lead or follow the machine's leader for o.Origin) as a Waker.
std::unique_ptr<Waker> NewLeaderWaker(leader::Options o);

// Writes bytes whole; an error means the reader went away. A writer that has to wait for room
// gives up when the context ends.
using WriteFunc = std::function<Status(const ctx::Ctx& c, std::string_view bytes)>;

// Writes to a descriptor the caller keeps open, waiting for room under the context, so a reader
// that stops reading cannot hold the listener past its end.
WriteFunc DescriptorWriter(int fd, std::string name);

// Makes the push-wake waker from the config as the listener holds it (with the realtime settings
// it learnt); on_state runs when the waker's connection changes. Null when push wake is not
// possible for this config.
using NewWakerFunc =
    std::function<std::unique_ptr<Waker>(const agentcfg::Config& cfg, std::function<void(bool)> on_state)>;

struct Options {
  agentcfg::Config Config;  // the agent's loaded config; its realtime settings are memory only
  std::string Identity;     // the agent's username: for claims, the waker and the connection test
  bool Once = false;        // one drain, then end
  bool NoWS = false;        // never use push wake
  std::shared_ptr<const mcpclient::Client> MCP;      // required
  std::optional<session::Session> Session;           // stamped on every poll; its id goes with the goodbye
  std::string Supersedes;                            // the previous run's session id, or empty
  std::shared_ptr<claims::Claims> Claims;            // absent: every new message is written
  WriteFunc Stdout;                                  // required: where the message lines go
  std::function<void(const std::string& line)> Log;  // lines arrive with their prefix
  clock::Clock* Clock = nullptr;                     // the system clock when null
  std::function<clock::Duration(clock::Duration)> Jitter;  // the back-off's own default when empty
  NewWakerFunc NewWaker;                                   // may be empty
  std::optional<netx::Client> Net;  // the realtime ask and the goodbye; absent switches both off
};

// Blocks until the listener ends. The error is the push-wake hub's failure when there was one.
std::pair<Outcome, Err> Run(const ctx::Ctx& c, Options o);

// The agent config to listen for: config made absolute against root when given (it need not
// exist); else root/.brannox/agents/<agent>.json when agent is given and that file exists; else
// the only config of that folder. Empty when none is found.
std::string Locate(const std::string& root, const std::string& agent, const std::string& config);

// The listener lock file beside a config: .brannox/agents/alice.json → .brannox/agents/.alice.listen.lock.
std::string LockPath(const std::string& config_path);

}  // namespace brannox::listen
