// The transport loops that drive a courier's delivery cycle: long-poll only, push wakes through
// the machine's socket leader, and signed webhook wakes. Each keeps the terminal watched, backs
// off on failures, naps between polls where a wake can cut the nap short, and ends for good on a
// refused token or an outdated client.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "courier/courier.h"
#include "courier/internal.h"
#include "poll/poll.h"

namespace brannox::courier {
namespace {

using std::chrono::seconds;

constexpr clock::Duration kBackoffFirst = seconds(3);
constexpr clock::Duration kBackoffMax = seconds(60);
constexpr clock::Duration kAskEvery = seconds(3600);
constexpr clock::Duration kHeartbeatEvery = seconds(300);
// The shortest long-poll pass, so an answer that comes at once never makes a busy loop.
constexpr clock::Duration kPollRound = seconds(2);
// The pause before a poll that looks for an outstanding message's receipt.
constexpr clock::Duration kOutstandingPause = seconds(15);
// The pause before a held pointer's screen is looked at again.
constexpr clock::Duration kHeldPause = seconds(30);
// The poll while the socket is connected that covers a missed wake.
constexpr clock::Duration kSafetyNet = seconds(240);
// A sleeping socket's check-in before the platform has paced any poll.
constexpr clock::Duration kSleepingCheckIn = seconds(30);
// The webhook check-in when the platform gives no pace.
constexpr clock::Duration kWebhookCheckIn = seconds(300);
constexpr clock::Duration kShortestNap = seconds(1);

class leaderWaker : public Waker {
 public:
  explicit leaderWaker(leader::Hub& hub) : hub_(hub) {}
  void Add(const std::string& username, const std::string& token, const std::string& config_path,
           hub::WakeFunc on_wake) override {
    hub_.Add(username, token, config_path, std::move(on_wake));
  }
  void Remove(const std::string& username) override { hub_.Remove(username); }
  void SetIdleVote(const std::string& username, bool may_idle) override {
    hub_.SetIdleVote(username, may_idle);
  }
  bool IsAsleep() override { return hub_.IsAsleep(); }
  bool IsConnectedFor(const std::string& username) override { return hub_.IsConnectedFor(username); }
  void Wake() override { hub_.Wake(); }

 private:
  leader::Hub& hub_;
};

class receiverRouter : public Router {
 public:
  explicit receiverRouter(wake::Receiver& receiver) : receiver_(receiver) {}
  void Route(const std::string& username, std::string secret, wake::WakeFunc on_wake) override {
    receiver_.Route(username, std::move(secret), std::move(on_wake));
  }
  void Unroute(const std::string& username) override { receiver_.Unroute(username); }
  std::optional<clock::Time> LastWakeAt() override { return receiver_.LastWakeAt(); }

 private:
  wake::Receiver& receiver_;
};

}  // namespace

std::unique_ptr<Waker> LeaderWaker(leader::Hub& hub) {
  return std::make_unique<leaderWaker>(hub);
}
std::unique_ptr<Router> ReceiverRouter(wake::Receiver& receiver) {
  return std::make_unique<receiverRouter>(receiver);
}

std::optional<fatalAnswer> fatalOf(const Err& err, const std::string& username) {
  if (auto outdated = fault::As<poll::OutdatedError>(err)) {
    return fatalAnswer{OutcomeOutdated, outdated->Line + " \u2014 or run: brannox update"};
  }
  auto record = fault::As<fault::Error>(err);
  if (record && record->Kind == fault::KindRefused &&
      (record->Token == "HTTP 401" || record->Token == "HTTP 403")) {
    return fatalAnswer{OutcomeRefused, username + ": the platform refused this agent's token (" +
                                           record->Token +
                                           ") \u2014 courier stopped; re-authorize with: brannox add"};
  }
  return std::nullopt;
}

clock::Duration failurePause(const Err& err, clock::Duration next) {
  auto record = fault::As<fault::Error>(err);
  if (!record || record->Kind != fault::KindRateLimited) return next;
  return std::clamp(clock::Duration(record->RetryAfter), kBackoffFirst, kBackoffMax);
}

std::int64_t wholeSecondsOf(clock::Duration d) {
  return static_cast<std::int64_t>(std::floor(std::chrono::duration<double>(d).count() + 0.5));
}

// One run of a loop: its own context, the folding of its failure lines, its back-off and the
// outcome that a fatal answer sets, shared with the wake drains of the run.
struct looping {
  looping(Courier& courier, const ctx::Ctx& parent)
      : k(courier),
        failures([&courier](const std::string& line) { courier.log(line); }, logx::NowOf(courier.clock_)),
        backoff(kBackoffFirst, kBackoffMax, courier.opts_.Jitter) {
    std::tie(c, cancel) = ctx::WithCancel(parent);
  }
  looping(const looping&) = delete;
  looping& operator=(const looping&) = delete;

  // True when err ends the loop for good: its line logged once, the outcome set, the context
  // cancelled.
  bool fatal(const Err& err) {
    auto f = fatalOf(err, k.opts_.Identity.Username);
    if (!f) return false;
    bool first = false;
    {
      syncx::Lock l(mu);
      if (outcome == OutcomeStopped) {
        outcome = f->outcome;
        first = true;
      }
    }
    if (first) k.log(f->line);
    cancel();
    return true;
  }

  // A failed turn: false when the loop must stop, else true after the back-off's pause.
  bool failed(const std::string& prefix, const Err& err) {
    if (c->Done() || fatal(err)) return false;
    failures.Failure(prefix + err.Text());
    return k.clock_.Sleep(c, failurePause(err, backoff.Next())).ok();
  }

  void succeeded() {
    backoff.Reset();
    failures.Success();
  }

  // Waits d on the courier's clock; false when the loop's context ended first.
  bool rest(clock::Duration d) { return k.clock_.Sleep(c, d).ok() && !c->Done(); }

  // The outcome, with the stop line when the loop was stopped from outside.
  Outcome end() {
    cancel();
    Outcome out = OutcomeStopped;
    {
      syncx::Lock l(mu);
      out = outcome;
    }
    if (out == OutcomeStopped) {
      k.log("courier for " + k.opts_.Identity.Username + " stopped on request (terminal left running)");
    }
    return out;
  }

  // Runs turns until the loop ends: a failed one through failed, and the heartbeat with mode()
  // every five minutes, also while every turn fails.
  void turns(const std::function<Status(bool failed_before)>& turn,
             const std::function<std::string()>& mode) {
    clock::Time beat = k.clock_.Now();
    bool failing = false;
    while (!c->Done()) {
      Status st = turn(failing);
      if (!st.ok()) {
        if (!failed("courier cycle failed: ", st.error())) break;
        failing = true;
      } else if (!c->Done()) {
        succeeded();
        failing = false;
      }
      if (!c->Done() && k.clock_.Now().Sub(beat) >= kHeartbeatEvery) {
        k.Heartbeat(mode());
        beat = k.clock_.Now();
      }
    }
  }

  // A catch-up poll before the first turn; a fatal answer ends the loop at once.
  void catchUp() {
    auto r = k.Cycle(c, 0);
    if (!r.ok() && !c->Done() && !fatal(r.error())) k.log("catch-up poll failed: " + r.error().Text());
  }

  Courier& k;
  ctx::Ctx c;
  ctx::CancelFunc cancel;
  logx::Collapser failures;
  logx::Backoff backoff;
  syncx::Mutex mu;
  Outcome outcome GUARDED_BY(mu) = OutcomeStopped;
};

// The wake side of a socket or webhook loop: one drain at a time through the gate, its own
// failure folding, and a count of the wake callbacks in flight so that none outlives the loop.
// Wake callbacks hold it by shared pointer; the loop and courier they reach stay valid only
// until close.
struct drainer {
  drainer(looping& loop, std::string failure_suffix)
      : l(loop),
        suffix(std::move(failure_suffix)),
        failures([&k = loop.k](const std::string& line) { k.log(line); }, logx::NowOf(loop.k.clock_)) {}

  // One wake: first (when given), then the drain; nothing once the loop has ended.
  void wake(const std::function<void()>& first) {
    {
      syncx::Lock g(mu);
      if (closed) return;
      ++active;
    }
    if (first) first();
    drain();
    {
      syncx::Lock g(mu);
      --active;
    }
    cv.NotifyAll();
  }

  void drain() {
    // A drain already running takes this wake as one more pass.
    if (!gate.Enter()) return;
    do {
      auto r = l.k.Cycle(l.c, 0);
      if (r.ok()) {
        failures.Success();
      } else if (!l.c->Done() && !l.fatal(r.error())) {
        failures.Failure("wake cycle failed: " + r.error().Text() + suffix);
      }
    } while (!gate.Done());
    l.k.endNap();
  }

  // Lets no more wakes in and waits for those in flight, which end soon: the loop's context has
  // ended, so their polls do too.
  void close() {
    syncx::Lock g(mu);
    closed = true;
    while (active > 0) cv.Wait(g);
  }

  looping& l;
  const std::string suffix;
  wake::Gate gate;
  logx::Collapser failures;
  syncx::Mutex mu;
  syncx::CondVar cv;
  int active GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
};

// --- the transport word and the realtime ask ---

void Courier::SetTransport(const std::string& word) {
  syncx::Lock t(transport_mu_);
  transport_ = word;
}

std::string Courier::currentTransport() const {
  syncx::Lock t(transport_mu_);
  return transport_;
}

void Courier::followTransport(Waker& w) {
  const std::string& user = opts_.Identity.Username;
  SetTransport(w.IsConnectedFor(user) && !w.IsAsleep() ? "socket" : "idle");
}

agentcfg::Config Courier::LoadedConfig() const {
  agentcfg::Config cfg = opts_.Config;
  syncx::Lock r(realtime_mu_);
  if (realtime_) cfg.Realtime = realtime_;
  return cfg;
}

bool Courier::askedForRealtime(const ctx::Ctx& c) {
  if (!opts_.Net || opts_.Settings.NoWS) return false;
  agentcfg::Config cfg = LoadedConfig();
  if (!hub::LearnRealtime(c, *opts_.Net, cfg, [this](const std::string& line) { log(line); })) return false;
  syncx::Lock r(realtime_mu_);
  realtime_ = cfg.Realtime;
  return true;
}

// --- naps ---

bool Courier::nap(const ctx::Ctx& c, clock::Duration d) {
  auto [napping, cancel] = ctx::WithCancel(c);
  {
    syncx::Lock n(nap_mu_);
    napCancel_ = cancel;
  }
  // Checked after the cancel is published: a drain that delivers now either finds it or is seen
  // here.
  if (!hasOutstanding() && !isHeld()) (void)clock_.Sleep(napping, d);
  {
    syncx::Lock n(nap_mu_);
    napCancel_ = nullptr;
  }
  cancel();
  return !c->Done();
}

void Courier::endNap() {
  if (!hasOutstanding() && !isHeld()) return;
  syncx::Lock n(nap_mu_);
  if (napCancel_) napCancel_();
}

// --- the heartbeat ---

void Courier::Heartbeat(const std::string& mode) {
  std::string line;
  {
    syncx::Lock l(mu_);
    std::string what;
    if (outstanding_) {
      what = "#" + jsonx::ToString(outstanding_->id) + " outstanding";
      std::size_t others = state_->Deliveries.size();
      if (state_->Deliveries.contains(outstanding_->key)) --others;
      if (others > 0) what += fmt::format(", {} more fed", others);
    }
    if (held_) {
      if (!what.empty()) what += ", ";
      what += "#" + jsonx::ToString(held_->ID) + " held for " + HeldFor(held_->Since, clock_.Now()) + ": " +
              HeldNotice(held_->Question, held_->Person, opts_.Identity.Username);
    }
    if (what.empty()) what = "nothing outstanding";
    line =
        fmt::format("alive ({}): {} delivered, {} receipts, {}", mode, deliveredCount_, receiptCount_, what);
  }
  log(line);
}

std::string Courier::socketMode(Waker& w) {
  if (w.IsAsleep()) {
    auto [after, polled] = pace();
    return fmt::format("idle (next check-in {}s)", polled ? wholeSecondsOf(after) : 30);
  }
  if (w.IsConnectedFor(opts_.Identity.Username)) return "ws-wake";
  return "long-poll fallback";
}

std::string Courier::webhookMode(Router& r) {
  auto last = r.LastWakeAt();
  if (!last) return "webhook (no wake yet)";
  return fmt::format("webhook (last wake {}s ago)", wholeSecondsOf(clock_.Now().Sub(*last)));
}

// --- the loops ---

Outcome Courier::PollLoop(const ctx::Ctx& c) {
  SetTransport("idle");
  looping l(*this, c);
  if (askedForRealtime(l.c)) {
    l.cancel();
    return OutcomePushWake;
  }
  clock::Time asked = clock_.Now(), beat = asked;
  while (!l.c->Done()) {
    if (clock_.Now().Sub(asked) >= kAskEvery) {
      asked = clock_.Now();
      if (askedForRealtime(l.c)) {
        l.cancel();
        return OutcomePushWake;
      }
    }
    const clock::Time start = clock_.Now();
    Status watched = WatchTerminal(l.c);
    Result<clock::Duration> r = watched.ok() ? Cycle(l.c, hasOutstanding() ? 0 : holdSeconds())
                                             : Result<clock::Duration>(watched.error());
    if (!r.ok()) {
      if (!l.failed("cycle failed: ", r.error())) break;
      continue;
    }
    l.succeeded();
    clock::Duration pause = *r;
    if (pause.count() <= 0)
      pause = hasOutstanding() ? kOutstandingPause : kPollRound - clock_.Now().Sub(start);
    if (!l.rest(pause)) break;
    if (clock_.Now().Sub(beat) >= kHeartbeatEvery) {
      Heartbeat("long-poll");
      beat = clock_.Now();
    }
  }
  return l.end();
}

std::optional<Status> Courier::followUp(looping& l) {
  if (hasOutstanding()) {
    if (!l.rest(kOutstandingPause)) return Status();
    return Status(Cycle(l.c, 0).error());
  }
  if (isHeld()) {
    if (!l.rest(kHeldPause) || !screenTakesPointer(l.c)) return Status();
    return Status(Cycle(l.c, 0).error());
  }
  return std::nullopt;
}

Status Courier::socketTurn(looping& l, Waker& w, bool failed_before) {
  const std::string& user = opts_.Identity.Username;
  RETURN_IF_ERROR(WatchTerminal(l.c));
  w.SetIdleVote(user, MayIdle());
  const bool asleep = w.IsAsleep();
  followTransport(w);
  const auto [after, polled] = pace();

  if (auto followed = followUp(l)) return *followed;
  if (asleep) {
    if (!nap(l.c, std::max(polled ? after : kSleepingCheckIn, kShortestNap)) || hasOutstanding()) return {};
    return Cycle(l.c, 0).error();
  }
  if (!w.IsConnectedFor(user)) {
    // No push wake for this agent now: one long-poll pass.
    const clock::Time start = clock_.Now();
    ASSIGN_OR_RETURN(clock::Duration retry, Cycle(l.c, holdSeconds()));
    l.rest(retry.count() > 0 ? retry : kPollRound - clock_.Now().Sub(start));
    return {};
  }
  // After a failed turn the back-off has already paused: poll again at once.
  if (!failed_before && (!nap(l.c, std::max(after, kSafetyNet)) || hasOutstanding())) return {};
  if (!w.IsConnectedFor(user)) return {};
  return Cycle(l.c, 0).error();
}

Outcome Courier::SocketLoop(const ctx::Ctx& c, Waker& w) {
  const std::string& user = opts_.Identity.Username;
  looping l(*this, c);
  auto d = std::make_shared<drainer>(l, " \u2014 the safety net will retry");
  w.Add(user, opts_.Config.Token(), opts_.ConfigPath, [d, &w](const ctx::Ctx&, const std::string&) -> Err {
    d->wake([&w] { w.Wake(); });
    return nullptr;
  });
  followTransport(w);
  l.catchUp();
  l.turns([&](bool failed_before) { return socketTurn(l, w, failed_before); }, [&] { return socketMode(w); });
  w.Remove(user);
  l.cancel();
  d->close();
  return l.end();
}

Status Courier::webhookTurn(looping& l) {
  RETURN_IF_ERROR(WatchTerminal(l.c));
  if (auto followed = followUp(l)) return *followed;
  const clock::Duration after = pace().first;
  const clock::Duration check_in = after.count() > 0 ? std::max(after, kShortestNap) : kWebhookCheckIn;
  // A message delivered during the nap waits for the next turn's pause.
  if (!nap(l.c, check_in) || hasOutstanding()) return {};
  return Cycle(l.c, 0).error();
}

Outcome Courier::WebhookLoop(const ctx::Ctx& c, Router& r, const std::string& secret) {
  const std::string& user = opts_.Identity.Username;
  looping l(*this, c);
  auto d = std::make_shared<drainer>(l, " \u2014 the next check-in will retry");
  r.Route(user, secret, [d] { d->wake(nullptr); });
  SetTransport("webhook");
  l.catchUp();
  l.turns([&](bool) { return webhookTurn(l); }, [&] { return webhookMode(r); });
  r.Unroute(user);
  l.cancel();
  d->close();
  return l.end();
}

}  // namespace brannox::courier
