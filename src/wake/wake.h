#pragma once
// Signed webhook wakes: a small local HTTP server that turns each verified POST to
// /wake/<username> into a call of that agent's wake callback on a task of its own, and the gate
// that lets one drain of an agent's messages run at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "run/run.h"
#include "syncx/mutex.h"

namespace brannox::wake {

using WakeFunc = std::function<void()>;
using LogFunc = std::function<void(const std::string&)>;

inline constexpr char kTimestampHeader[] = "X-Brannox-Timestamp";
inline constexpr char kSignatureHeader[] = "X-Brannox-Signature";
// The largest body a wake call may carry.
inline constexpr std::size_t kBodyLimit = 65536;
// How far a call's timestamp may lie from now, either way.
inline constexpr std::int64_t kSkewSeconds = 300;
// Connections served at once; more are closed as they come, so idle callers on a public address
// cannot use up descriptors and threads.
inline constexpr std::size_t kMaxConnections = 64;

class Receiver {
 public:
  // port 0: any free port. log may be empty; now null means the system clock. The server and
  // the wake callbacks run as tasks of group.
  static std::shared_ptr<Receiver> New(int port, std::string bind, LogFunc log, clock::Clock* now,
                                       std::shared_ptr<run::Group> group);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Binds and serves on the task "wake receiver"; returns the port actually bound.
  [[nodiscard]] Result<int> Start();
  // Closes the listener and gives calls in progress up to 5 s; nothing when not running.
  Status Stop();

  // Adds or replaces the route "/wake/" + username (used unchanged, not escaped).
  void Route(const std::string& username, std::string secret, WakeFunc on_wake);
  void Unroute(const std::string& username);
  std::size_t Size() const;
  // The time of the last verified wake; none before the first.
  std::optional<clock::Time> LastWakeAt() const;

  // A request as the HTTP server hands it over; see internal.h.
  struct Call;
  // What a call gets: 204, 400, 401, 404, 405 or 413.
  int handle(const Call& call);

 private:
  struct route {
    std::string secret;
    WakeFunc onWake;
  };
  Receiver(int port, std::string bind, LogFunc log, clock::Clock* now, std::shared_ptr<run::Group> group);

  // Route lookup and the method check, before any body byte is read: 0 to go on.
  int admit(const Call& call, route* found);
  // The body read through the cap, the signature check and the wake.
  int finish(const Call& call, const route& r, const std::string& path);
  void dispatch(const std::string& path, WakeFunc on_wake);

  int port_;
  std::string bind_;
  LogFunc log_;
  clock::Clock* now_;
  std::shared_ptr<run::Group> group_;
  clock::Duration readTimeout_;

  mutable syncx::Mutex mu_;
  std::map<std::string, route> routes_ GUARDED_BY(mu_);
  clock::Time lastWake_ GUARDED_BY(mu_);
  // The listener, its connections and the serve task's end, shared with that task. server_ is
  // the running one (cleared by Stop); last_ stays for the destructor, which waits for its end.
  struct serving;
  Err serve(const std::shared_ptr<serving>& s);
  void serve_conn(int fd, const ctx::Ctx& hard);
  std::shared_ptr<serving> server_ GUARDED_BY(mu_);
  std::shared_ptr<serving> last_ GUARDED_BY(mu_);
};

// Whether signature is "sha256=" and the lower-case hex HMAC-SHA-256, keyed with secret, of the
// timestamp as read, ".", and body, with the timestamp within 300 s of now (Unix seconds).
bool VerifySignature(std::string_view body, std::string_view timestamp, std::string_view signature,
                     std::string_view secret, std::int64_t now);

// The request target's path with dot segments resolved as browsers do for http URLs; query,
// fragment and the scheme and host of an absolute form dropped, no percent-decoding.
std::string Pathname(std::string_view target);

// One drain at a time, and at most one more pass for any number of wakes during it.
class Gate {
 public:
  // True: drain now. False: a drain runs and will make one more pass.
  bool Enter();
  // False: drain once more (a wake came meanwhile). True: stop.
  bool Done();
  // Ends a drain that failed; a pending wake stays remembered for the next Enter.
  void Release();

 private:
  syncx::Mutex mu_;
  bool draining_ GUARDED_BY(mu_) = false;
  bool pending_ GUARDED_BY(mu_) = false;
};

}  // namespace brannox::wake
