#pragma once
// One push-wake socket per machine and platform origin: the process holding the origin's leader
// file runs the push hub for every local process; the others follow it over a loopback control
// connection.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentcfg/agentcfg.h"
#include "clock/clock.h"
#include "ctx/ctx.h"
#include "hub/hub.h"
#include "logx/logx.h"
#include "machine/machine.h"
#include "netx/client.h"
#include "run/run.h"
#include "session/session.h"
#include "syncx/mutex.h"

namespace brannox::leader {

// How the leader reads the token of a follower's agent from its config file.
using LoadTokenFunc = std::function<Result<std::string>(const std::string& config_path)>;

// The leader file's name for an origin: "socket-leader-" + 10 hex digits of its SHA-1 + ".json".
std::string FileName(std::string_view origin);

// The platform origin that keys a leader: the config's host.
std::string Origin(const agentcfg::Config& cfg);

struct Holder {
  int PID = 0;
  int Port = 0;
  std::string StartedAt;
  bool Found = false;
};
// Who holds the socket for an origin, from the leader file alone.
Holder Current(const machine::Locator& loc, std::string_view origin);

struct Options {
  hub::Transport Transport;  // for the push hub while this process leads
  std::string Origin;        // required: keys the leader file
  machine::Locator Locator;  // required
  int PID = 0;               // required: this process
  netx::Client Net;          // required
  std::optional<session::Session> Session;
  std::string Supersedes;
  std::function<void(const std::string& line)> Log;
  hub::WakeFunc OnWake;  // for identities added without a wake function
  std::function<void(bool connected)> OnStateChange;
  clock::Clock* Clock = nullptr;  // the system clock when null
  std::function<clock::Duration()> Jitter;
  LoadTokenFunc LoadToken;  // the config's "token" when unset
};

class role;
struct identity;
struct leaderRecord;
class leaderRole;
class pushHub;
struct roleHost;

// The process's waker for one origin: its identities, and whichever role the election gave it.
class Hub {
 public:
  // Creates no file, socket or task.
  explicit Hub(Options o);
  // Stops the hub and waits for its tasks.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The election loop: until Stop (no error) or until a task of the hub failed (that failure).
  Err Start();
  // Ends the role at once; does not wait for the tasks.
  void Stop();
  // Registers a username once; a second Add of it changes nothing.
  void Add(const std::string& username, const std::string& token, const std::string& config_path,
           hub::WakeFunc on_wake = nullptr);
  void Remove(const std::string& username);
  void SetIdleVote(const std::string& username, bool may_idle);
  void Wake();
  bool IsConnectedFor(const std::string& username);
  bool IsAsleep();
  int Size();

 private:
  friend struct hubAccess;
  struct found {
    int pid = 0, port = 0;
    std::string cookie;
  };
  std::optional<found> liveLeader();
  bool aliveForElection(const leaderRecord& r);
  bool runLeader();
  void runFollower(const found& f);
  bool setRole(std::shared_ptr<role> r);
  void clearRole(const role* r);
  Err endRoleAndWait();
  void setState(bool connected, bool asleep, std::optional<std::vector<std::string>> subscribed);
  void log(const std::string& line);
  std::vector<identity> snapshot();
  roleHost host();

  Options o_;
  std::string path_;
  clock::Clock& clock_;
  std::function<clock::Duration()> jitter_;
  std::unique_ptr<logx::Collapser> failure_;
  std::shared_ptr<run::Group> group_;
  ctx::Ctx groupOK_;
  ctx::Ctx stopCtx_;
  ctx::CancelFunc stop_;
  std::function<std::unique_ptr<pushHub>(std::function<void(bool)>)> makeHub_;

  syncx::Mutex mu_;
  std::vector<std::string> order_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<identity>> identities_ GUARDED_BY(mu_);
  std::shared_ptr<role> current_ GUARDED_BY(mu_);
  int unreachable_ GUARDED_BY(mu_) = 0;
  int unreachablePID_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool connected_ GUARDED_BY(mu_) = false;
  bool asleep_ GUARDED_BY(mu_) = false;
  std::optional<std::set<std::string>> subscribed_ GUARDED_BY(mu_);
};

}  // namespace brannox::leader
