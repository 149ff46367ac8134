#pragma once
// Push wake: one Pusher-protocol WebSocket per platform origin on which every registered agent's
// private user channel is subscribed, so a message wakes that agent's courier at once; and the
// platform's REST calls around it (realtime settings, channel authorization, the socket lease).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentcfg/agentcfg.h"
#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "netx/client.h"
#include "run/run.h"
#include "session/session.h"
#include "syncx/mutex.h"
#include "ws/ws.h"

namespace brannox::hub {

// The socket server's address exactly as the platform sent it (none for a missing key).
struct Reverb {
  jsonx::Value Host;
  jsonx::Value Port;
  jsonx::Value Scheme;
  jsonx::Value AppKey;
};

// Where push wake lives for one platform origin.
struct Transport {
  hub::Reverb Reverb;
  std::string APIBase;  // the platform origin; request paths are appended to it
  std::string HostID;   // may be empty
};

// The platform refused a channel authorization and tells the client to poll.
class RefusedError : public fault::ErrorBase {
 public:
  RefusedError(int status, std::string code, std::string message)
      : Status(status), Code(std::move(code)), Message(std::move(message)) {}
  int Status;
  std::string Code;     // 1 to 64 bytes, such as "socket_limit"
  std::string Message;  // white space collapsed, at most 300 characters
  std::string Text() const override;
  bool HasKind(fault::Kind k) const override { return k == fault::KindRefused; }
};

struct Realtime {
  jsonx::Object Settings;  // absent: push wake is not offered
  std::string Reason;      // why the platform withholds it, when it says
};

// Asks the platform whether push wake is offered to the token's agent, and where.
[[nodiscard]] Result<Realtime> FetchRealtime(const ctx::Ctx& c, const netx::Client& net,
                                             std::string_view api_base, std::string_view token);
// Keeps host, port, scheme and app_key of the settings (in that order) as the config's Realtime.
void SetRealtime(agentcfg::Config& cfg, const jsonx::Object& realtime);
// The transport when the config's realtime settings have a truthy host and app_key.
std::optional<Transport> TransportFor(const agentcfg::Config& cfg);
// Asks the platform, for at most 10 s, whether push wake is now offered to a loaded config that
// has no usable realtime settings yet. On a yes the settings are kept in cfg (memory only), log
// gets the joining line and the answer is true; everything else is a silent false.
bool LearnRealtime(const ctx::Ctx& c, const netx::Client& net, agentcfg::Config& cfg,
                   const std::function<void(const std::string&)>& log);
// Releases the socket lease for a process that holds no socket.
[[nodiscard]] Status Leave(const ctx::Ctx& c, const netx::Client& net, std::string_view api_base,
                           std::string_view token, std::string_view host_id, std::string_view session_id);
// The Origin header value of the socket handshake.
[[nodiscard]] Result<std::string> Origin(std::string_view api_base);

// Run when the platform signals work for username.
using WakeFunc = std::function<Err(const ctx::Ctx&, const std::string& username)>;
// Where a registered wake function runs.
enum class WakeRun {
  // A wake may block: it runs on the task that read its frame, which first hands the reading on
  // to another task.
  Task,
  // On the thread reading the socket, before the next frame is read: the function must never
  // block nor take long. Meant for passing the wake on (the socket leader's fan-out).
  Inline,
};
// A wake in two parts. The function runs as an Inline wake does and must never block; the wake
// it hands back (none when there is nothing more) then runs as a Task wake does.
using SplitWakeFunc = std::function<WakeFunc(const std::string& username)>;
using DialFunc = std::function<Result<std::shared_ptr<ws::Conn>>(const ctx::Ctx&, const std::string& url)>;

struct Options {
  hub::Transport Transport;
  netx::Client Net;  // required
  std::optional<session::Session> Session;
  std::string Supersedes;
  std::function<void(const std::string& line)> Log;
  WakeFunc OnWake;
  std::function<void(bool connected)> OnStateChange;
  clock::Clock* Clock = nullptr;  // the system clock when null
  std::function<clock::Duration()> Jitter;
  DialFunc Dial;
};

class Hub {
 public:
  explicit Hub(Options o);
  // Ends the hub's own tasks and waits for them.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The connect, read and reconnect loop until Stop (no error) or until a hub task failed.
  Err Start();
  // Releases the lease, ends every wait and closes the socket; Start then returns.
  void Stop();
  // Without a wake function the options' OnWake runs, always on a task.
  void Add(const std::string& username, const std::string& token, WakeFunc on_wake = nullptr,
           WakeRun run = WakeRun::Task);
  void AddSplit(const std::string& username, const std::string& token, SplitWakeFunc on_wake);
  void Remove(const std::string& username);
  // The socket sleeps when every identity votes idle, and reopens when one stops doing so.
  void SetIdleVote(const std::string& username, bool may_idle);
  void Sleep();
  void Wake();
  bool IsConnected();
  bool IsConnectedFor(const std::string& username);
  std::vector<std::string> Subscribed();
  bool IsAsleep();
  int Size();

 private:
  friend struct Internals;  // tests of the package's internal operations

  struct Identity {
    std::string username;
    std::string token;
    WakeFunc on_wake;
    WakeRun run = WakeRun::Task;
    SplitWakeFunc split;  // set in place of on_wake for a wake in two parts
    std::string channel;
    bool may_idle = false;
    std::uint64_t subscribed = 0;
    int attempts = 0;
    std::uint64_t attempts_on = 0;
    std::uint64_t refused_on = 0;
    std::string refused_as;
  };
  using IdentityPtr = std::shared_ptr<Identity>;
  using ConnPtr = std::shared_ptr<ws::Conn>;

  struct Answer {
    int status = 0;
    std::string body;
  };

  void add(const std::string& username, const std::string& token, const std::function<void(Identity&)>& fill);
  void log(const std::string& line);
  Err failure();
  void close_socket(ConnPtr conn, ctx::CancelFunc cancel);
  IdentityPtr find(const std::string& username) REQUIRES(mu_);
  void stop_timers() REQUIRES(mu_);
  bool connected_for(const std::string& username) REQUIRES(mu_);
  std::string reason(const Err& err) const;

  // REST
  Result<Answer> request(const std::string& method, const std::string& path, const std::string& token,
                         const jsonx::Object* body, clock::Duration timeout);
  Result<Answer> request_on(const ctx::Ctx& c, const std::string& method, const std::string& path,
                            const std::string& token, const jsonx::Object* body);
  void refresh_transport();
  Result<std::string> user_channel(const std::string& token);
  Result<std::string> authorize(const std::string& token, const std::string& socket_id,
                                const std::string& channel);
  void release_lease();

  // session
  struct Reading;
  using ReadingPtr = std::shared_ptr<Reading>;
  struct PendingWake {
    std::string owner;
    WakeFunc fn;
  };
  void session();
  Result<ConnPtr> dial(const ctx::Ctx& c, const std::string& url);
  void arm_timers(std::uint64_t g, double activity) REQUIRES(mu_);
  // Reads frames until the connection ends, or, on a task, until a wake takes over this thread:
  // the reading then goes on on another task. Errs only with a wake's escaped exception.
  Err read(const ReadingPtr& r, bool on_task);
  // Starts reading on a task of its own; false when none could start.
  bool read_on_task(const ReadingPtr& r);
  bool established(std::uint64_t g, const jsonx::Object& frame, double* activity);
  void subscribed_frame(const jsonx::Object& frame);
  // Runs the inline wakes of the frame's channel (and the first parts of split ones); the others
  // are left for the caller.
  std::vector<PendingWake> route(const jsonx::Object& frame);
  void start_wake(PendingWake w);
  void finish(std::uint64_t g);
  Status write(const ConnPtr& conn, const jsonx::Object& frame);

  // subscriptions
  void subscribe(std::uint64_t g, const std::string& username);
  void retry(std::uint64_t g, const std::string& username, const IdentityPtr& id, const Err& err);
  // The server refused a subscription it was sent: a failed try of each owner of the channel.
  void subscription_failed(std::uint64_t g, const jsonx::Object& frame);
  void refuse(std::uint64_t g, const IdentityPtr& id, const RefusedError& r);
  void close_if_every_identity_refused(std::uint64_t g);

  // Timer callbacks run on the clock's threads: they hold this while in the hub, and the
  // destructor switches it off, so none runs into a destroyed hub. Taken before mu_.
  struct Alive {
    syncx::Mutex mu;
    bool on GUARDED_BY(mu) = true;
  };
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();

  Options o_;
  clock::Clock& clock_;
  std::function<clock::Duration()> jitter_;
  std::shared_ptr<run::Group> group_;
  ctx::Ctx group_ok_;
  ctx::Ctx stop_ctx_;
  ctx::CancelFunc stop_;

  // The one lock of the hub; never held across network I/O, a frame write, a wake function,
  // OnStateChange, Log or a wait. Only the jitter function is called under it.
  syncx::Mutex mu_;
  Reverb reverb_ GUARDED_BY(mu_);
  std::vector<IdentityPtr> identities_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> owners_ GUARDED_BY(mu_);
  std::map<std::string, bool> live_ GUARDED_BY(mu_);
  ConnPtr conn_ GUARDED_BY(mu_);
  ctx::CancelFunc cancel_conn_ GUARDED_BY(mu_);
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::string socket_id_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool asleep_ GUARDED_BY(mu_) = false;
  std::shared_ptr<std::pair<ctx::Ctx, ctx::CancelFunc>> awake_ GUARDED_BY(mu_);
  clock::Duration backoff_ GUARDED_BY(mu_);
  std::string goodbye_token_ GUARDED_BY(mu_);
  bool refused_ GUARDED_BY(mu_) = false;
  clock::Duration refusal_ GUARDED_BY(mu_);
  bool lease_only_ GUARDED_BY(mu_) = false;
  clock::Duration lease_pause_ GUARDED_BY(mu_);
  std::vector<std::function<bool()>> timers_ GUARDED_BY(mu_);
};

}  // namespace brannox::hub
