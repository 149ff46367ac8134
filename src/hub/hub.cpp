// The hub's record and lifecycle: identities, the reconnect loop with its three ladders, idle
// votes, sleep and wake, and stop with the lease release.

#include "hub/hub.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "hub/internal.h"
#include "jsrt/jsrt.h"

namespace brannox::hub {

namespace {

using namespace std::chrono_literals;

// Each pair is the first wait and the cap of one ladder. A wait doubles until the cap cuts it: 1,
// 2, 4, 8, 16 and then 30 s for the ordinary one.
constexpr clock::Duration kBackoff = 1s, kBackoffCap = 30s;
constexpr clock::Duration kLeasePause = 20s, kLeasePauseCap = 300s;
constexpr clock::Duration kRefusal = 300s, kRefusalCap = 3600s;

// The generator is shared by the hubs of the process, so it has a lock of its own. Both ends
// count: 0 to 499 ms, which keeps a wait of 1 s below 1.5 s and so logged as 1 s.
clock::Duration default_jitter() {
  static syncx::Mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  syncx::Lock l(mu);
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 499)(rng));
}

}  // namespace

// Fills in the callbacks left empty, so that Log and OnStateChange can be called without a check,
// and puts each ladder on its first step.
Hub::Hub(Options o) : o_(std::move(o)), clock_(clock::Or(o_.Clock)) {
  jitter_ = o_.Jitter ? o_.Jitter : default_jitter;
  if (!o_.Log) o_.Log = [](const std::string&) {};
  if (!o_.OnStateChange) o_.OnStateChange = [](bool) {};
  std::tie(group_, group_ok_) = run::Group::New(ctx::Background());
  std::tie(stop_ctx_, stop_) = ctx::WithCancel(ctx::Background());
  syncx::Lock l(mu_);
  reverb_ = o_.Transport.Reverb;
  backoff_ = kBackoff;
  refusal_ = kRefusal;
  lease_pause_ = kLeasePause;
}

// The order matters. Timers are stopped first; then alive_ is switched off, which waits for a
// callback still holding its lock. mu_ is let go before that, since alive_ is taken before mu_
// elsewhere. Only then are the tasks stopped and waited for, while the members they use still
// exist.
Hub::~Hub() {
  {
    syncx::Lock l(mu_);
    stop_timers();
  }
  {
    syncx::Lock l(alive_->mu);
    alive_->on = false;
  }
  stop_();
  group_->Stop();
  (void)group_->Wait();
}

void Hub::log(const std::string& line) {
  o_.Log("brannox-ws: " + line);
}

// The group is asked for its error only once its context has ended; before that there is no
// failure to report.
Err Hub::failure() {
  if (!group_ok_->Done()) return Err();
  return group_->Wait();
}

Hub::IdentityPtr Hub::find(const std::string& username) {
  for (auto& id : identities_) {
    if (id->username == username) return id;
  }
  return nullptr;
}

void Hub::stop_timers() {
  for (auto& stop : timers_) stop();
  timers_.clear();
}

// The close runs as a task, so callers do not wait for the network. The task's copy of conn keeps
// the connection alive until it is done.
void Hub::close_socket(ConnPtr conn, ctx::CancelFunc cancel) {
  if (cancel) cancel();
  if (conn) {
    Status started = group_->Go("close socket", [conn](const ctx::Ctx&) {
      (void)conn->Close(1000, "");
      return Err();
    });
    if (!started.ok()) log(started.error().Text());
  }
}

void Hub::Add(const std::string& username, const std::string& token, WakeFunc on_wake, WakeRun run) {
  add(username, token, [&](Identity& id) {
    // on_wake is tested here, before the next line moves it away.
    id.run = on_wake ? run : WakeRun::Task;
    id.on_wake = std::move(on_wake);
  });
}

void Hub::AddSplit(const std::string& username, const std::string& token, SplitWakeFunc on_wake) {
  add(username, token, [&](Identity& id) { id.split = std::move(on_wake); });
}

void Hub::add(const std::string& username, const std::string& token,
              const std::function<void(Identity&)>& fill) {
  std::uint64_t g;
  std::string sid;
  {
    syncx::Lock l(mu_);
    // Taken before the check for a known name, so a repeated Add changes this token even though
    // the identity keeps its first one.
    goodbye_token_ = token;
    if (find(username)) return;
    auto id = std::make_shared<Identity>();
    id->username = username;
    id->token = token;
    fill(*id);
    identities_.push_back(id);
    g = generation_;
    sid = socket_id_;
  }
  // An empty id means there is no established socket to subscribe on yet. The generation was read
  // under the same lock as the id, so the task can be tied to that connection.
  if (!sid.empty()) {
    Status started = group_->Go("subscribe " + username, [this, g, username](const ctx::Ctx&) {
      subscribe(g, username);
      return Err();
    });
    if (!started.ok()) log(started.error().Text());
  }
}

void Hub::Remove(const std::string& username) {
  std::uint64_t g;
  ConnPtr conn;
  std::string channel;
  bool last = false;
  {
    syncx::Lock l(mu_);
    auto it = std::find_if(identities_.begin(), identities_.end(),
                           [&](const IdentityPtr& id) { return id->username == username; });
    if (it == identities_.end()) return;
    IdentityPtr id = *it;
    identities_.erase(it);
    g = generation_;
    channel = id->channel;
    // Several identities may own one channel. The channel is given up only when this removal took
    // the last owner: with owners a and b, removing a leaves the subscription in place.
    if (!channel.empty()) {
      if (auto o = owners_.find(channel); o != owners_.end()) {
        auto& names = o->second;
        auto pos = std::find(names.begin(), names.end(), username);
        bool owned = pos != names.end();
        if (owned) names.erase(pos);
        if (names.empty()) {
          owners_.erase(o);
          live_.erase(channel);
          last = owned;
        }
      }
    }
    conn = conn_;
  }
  if (conn && last) {
    jsonx::Object data = jsonx::NewObject();
    data.Set("channel", channel);
    jsonx::Object frame = jsonx::NewObject();
    frame.Set("event", "pusher:unsubscribe");
    frame.Set("data", data);
    (void)write(conn, frame);
  }
  // The identity removed may have been the only one not refused, which leaves the socket without a
  // use.
  close_if_every_identity_refused(g);
}

// The votes are counted under the lock, but Sleep and Wake are called after it is released because
// they take mu_ themselves. The check for an empty list is needed since all_of is true for no
// identities.
void Hub::SetIdleVote(const std::string& username, bool may_idle) {
  bool all_idle, asleep;
  std::size_t n;
  {
    syncx::Lock l(mu_);
    IdentityPtr id = find(username);
    if (!id) return;
    id->may_idle = may_idle;
    all_idle = !identities_.empty() && std::all_of(identities_.begin(), identities_.end(),
                                                   [](const IdentityPtr& i) { return i->may_idle; });
    asleep = asleep_;
    n = identities_.size();
  }
  if (all_idle && !asleep) {
    log(fmt::format("every identity is quiet \u2014 dropping the socket ({} on this host)", n));
    Sleep();
  } else if (!all_idle && asleep) {
    log("an identity has work \u2014 reopening the socket");
    Wake();
  }
}

void Hub::Sleep() {
  ConnPtr conn;
  ctx::CancelFunc cancel;
  bool report = false;
  {
    syncx::Lock l(mu_);
    if (asleep_) return;
    asleep_ = true;
    stop_timers();
    // Cleared under the lock, so the change to disconnected is reported only if the hub was
    // connected.
    if (connected_) {
      connected_ = false;
      report = true;
    }
    conn = conn_;
    cancel = cancel_conn_;
  }
  if (report) o_.OnStateChange(false);
  close_socket(conn, cancel);
}

void Hub::Wake() {
  syncx::Lock l(mu_);
  if (!asleep_) return;
  asleep_ = false;
  backoff_ = kBackoff;
  // Cancelling ends the wait in Start; dropping the pair makes the next sleep create a fresh
  // context instead of one already ended.
  if (awake_) {
    awake_->second();
    awake_.reset();
  }
}

void Hub::Stop() {
  ConnPtr conn;
  ctx::CancelFunc cancel;
  {
    syncx::Lock l(mu_);
    // Set before the waits are ended below, so that Start finds it on its next pass and returns.
    stopped_ = true;
    asleep_ = false;
    stop_timers();
    conn = conn_;
    cancel = cancel_conn_;
    if (awake_) {
      awake_->second();
      awake_.reset();
    }
  }
  release_lease();
  stop_();
  close_socket(conn, cancel);
}

Err Hub::Start() {
  for (;;) {
    bool stopped, asleep;
    std::shared_ptr<std::pair<ctx::Ctx, ctx::CancelFunc>> awake;
    {
      syncx::Lock l(mu_);
      stopped = stopped_;
      asleep = asleep_;
      // Derived from the stop context, so Stop ends the wait too.
      if (asleep && !awake_)
        awake_ = std::make_shared<std::pair<ctx::Ctx, ctx::CancelFunc>>(ctx::WithCancel(stop_ctx_));
      awake = awake_;
    }
    // Checked before the stop flag, so a failed task is reported even when Stop was called too.
    if (Err e = failure()) return e;
    if (stopped) return Err();
    if (asleep) {
      // Waits without the lock. Both Wake and Stop end the wait, so the flags are read again.
      awake->first->Wait();
      continue;
    }
    session();
    clock::Duration value, jitter;
    bool skip;
    {
      syncx::Lock l(mu_);
      // A session that ended with a refusal uses one of the two slow ladders, each with its own
      // place; the others use the ordinary back-off.
      clock::Duration* ladder = &backoff_;
      clock::Duration cap = kBackoffCap;
      if (refused_ && lease_only_) {
        ladder = &lease_pause_;
        cap = kLeasePauseCap;
      } else if (refused_) {
        ladder = &refusal_;
        cap = kRefusalCap;
      }
      jitter = jitter_();
      value = *ladder;
      skip = stopped_ || asleep_;
      // The ladder moves on only when a wait really follows; a session ended by sleep or stop does
      // not count as a failure. This wait uses the value from before the doubling.
      if (!skip) *ladder = std::min(2 * value, cap);
    }
    if (skip) continue;
    clock::Duration delay = jitter + value;
    log(fmt::format("reconnecting in {}s",
                    static_cast<long long>(jsrt::Round(std::chrono::duration<double>(delay).count()))));
    (void)clock_.Sleep(stop_ctx_, delay);
  }
}

bool Hub::IsConnected() {
  syncx::Lock l(mu_);
  return connected_;
}

// True needs an open connection, a channel already learned, that channel being live, and this name
// among its owners.
bool Hub::connected_for(const std::string& username) {
  if (!connected_) return false;
  IdentityPtr id = find(username);
  if (!id || id->channel.empty() || !live_.count(id->channel)) return false;
  auto o = owners_.find(id->channel);
  return o != owners_.end() && std::find(o->second.begin(), o->second.end(), username) != o->second.end();
}

bool Hub::IsConnectedFor(const std::string& username) {
  syncx::Lock l(mu_);
  return connected_for(username);
}

std::vector<std::string> Hub::Subscribed() {
  syncx::Lock l(mu_);
  std::vector<std::string> out;
  // One lock covers the whole list, so the answer is of one moment, in the order the identities
  // were added.
  for (auto& id : identities_) {
    if (connected_for(id->username)) out.push_back(id->username);
  }
  return out;
}

bool Hub::IsAsleep() {
  syncx::Lock l(mu_);
  return asleep_;
}

int Hub::Size() {
  syncx::Lock l(mu_);
  return static_cast<int>(identities_.size());
}

}  // namespace brannox::hub
