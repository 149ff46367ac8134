// Drains, the long-poll loop and the push-wake loop with its safety net.

#include <algorithm>
#include <chrono>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "listen/internal.h"
#include "run/run.h"

namespace brannox::listen {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Oldest-first polls per drain, the first included.
constexpr int kMaxDrainPolls = 20;
// The pause after a shed answer that named none.
constexpr clock::Duration kShedPause = milliseconds(2500);
// The shortest long-poll round that writes nothing.
constexpr clock::Duration kMinRound = seconds(2);
constexpr clock::Duration kAskEvery = seconds(3600);
constexpr clock::Duration kAliveEvery = seconds(300);
// The safety net's poll interval while the socket is connected, unless the platform paces slower.
constexpr clock::Duration kSafetyNet = seconds(240);

}  // namespace

Result<drained> listener::drainOnce(const ctx::Ctx& c, int hold_seconds) {
  ASSIGN_OR_RETURN(poll::AwaitAnswer first, pollOnce(c, hold_seconds, true));
  auto [total, err] = emitFresh(c, first.Messages);
  if (err) return err;

  poll::AwaitAnswer latest = first;
  // A full window that gave something new may hold more behind it.
  for (int polls = 1; !latest.Shed && latest.WindowFull && total > 0 && polls < kMaxDrainPolls; ++polls) {
    ASSIGN_OR_RETURN(poll::AwaitAnswer next, pollOnce(c, 0, true));
    auto [n, werr] = emitFresh(c, next.Messages);
    if (werr) return werr;
    if (n == 0) break;
    total += n;
    latest = next;
  }

  // A full window of messages all written before may hide newer ones.
  const bool saturated = !latest.Shed && latest.WindowFull && total == 0;
  if (saturated) {
    log(fmt::format(
        "window saturated: scanned {} unread, {} addressed already emitted \u2014 checking newest",
        jsonx::FormatNumber(latest.Scanned), latest.Messages.size()));
  }
  if (saturated || (!latest.Shed && latest.Messages.size() >= static_cast<std::size_t>(poll::kLimit))) {
    auto check = pollOnce(c, 0, false);
    if (check.ok()) {
      std::vector<jsonx::Value> newest = check->Messages.items();
      std::reverse(newest.begin(), newest.end());
      jsonx::Object extra = jsonx::NewObject();
      extra.Set("backlog_saturated", true);
      auto [n, werr] = emitFresh(c, jsonx::List(std::move(newest)), extra);
      if (werr) return werr;
      total += n;
      if (saturated && total == 0)
        log("still nothing new \u2014 the agent has unread messages it has not marked read");
    } else if (fault::Is(check.error(), errOutdated())) {
      return check.error();
    } else if (!c->Done()) {
      log("saturation check failed: " + check.error().Text());
    }
  }

  if (latest.MaxWaitSeconds > 0) {
    syncx::Lock l(hold_mu);
    hold = latest.MaxWaitSeconds;
  }
  drained d;
  d.written = total;
  d.messages = static_cast<int>(latest.Messages.size());
  if (first.Shed) d.retry = first.RetryDelay.count() < 0 ? kShedPause : first.RetryDelay;
  d.pace = latest.PollAfter;
  return d;
}

Outcome listener::pollLoop(const ctx::Ctx& c) {
  clock::Time alive_from = clk.Now();
  if (askedForRealtime(c)) return OutcomePushWake;
  clock::Time last_ask = clk.Now();
  long polls = 0, total = 0;
  while (!c->Done()) {
    if (clk.Now().Sub(last_ask) >= kAskEvery) {
      clock::Time asked = clk.Now();
      if (askedForRealtime(c)) return OutcomePushWake;
      last_ask = asked;
    }
    clock::Time round = clk.Now();
    auto d = drainOnce(c, holdSeconds());
    if (!d.ok()) {
      if (auto out = fatal(d.error())) return *out;
      if (c->Done()) return OutcomeStopped;
      if (o.Once) {
        log("poll failed: " + d.error().Text());
        return OutcomeOnceFailed;
      }
      failures.Failure("poll failed: " + d.error().Text());
      if (!sleep(c, backoff.Next())) return OutcomeStopped;
    } else {
      failures.Success();
      backoff.Reset();
      if (o.Once) return OutcomeOnceDrained;
      bool slept = true;
      if (d->retry.count() > 0) {
        slept = sleep(c, d->retry);
      } else if (d->written == 0 && d->messages > 0) {
        // All written before: no hurry, but no busy loop either.
        slept = sleep(c, kMinRound);
      } else if (d->written == 0) {
        slept = sleep(c, kMinRound - clk.Now().Sub(round));
      }
      if (!slept) return OutcomeStopped;
      total += d->written;
    }
    ++polls;
    if (clk.Now().Sub(alive_from) >= kAliveEvery) {
      log(fmt::format("alive (long-poll): {} polls, {} messages emitted", polls, total));
      alive_from = clk.Now();
    }
    trimEmitted();
  }
  return OutcomeStopped;
}

// What the push-wake loop shares with the wake callbacks on the hub's tasks.
struct listener::pushState {
  ctx::Ctx loop;
  ctx::CancelFunc end;
  syncx::Mutex outcome_mu;
  Outcome outcome GUARDED_BY(outcome_mu) = OutcomeStopped;
  syncx::Mutex pace_mu;
  clock::Duration pace GUARDED_BY(pace_mu){0};
  std::shared_ptr<run::Group> group;

  void finish(Outcome out) {
    {
      syncx::Lock l(outcome_mu);
      outcome = out;
    }
    end();
  }
  Outcome recorded() {
    syncx::Lock l(outcome_mu);
    return outcome;
  }
  void set_pace(clock::Duration d) {
    syncx::Lock l(pace_mu);
    pace = d;
  }
  clock::Duration get_pace() {
    syncx::Lock l(pace_mu);
    return pace;
  }
};

Status listener::safetyStep(const std::shared_ptr<pushState>& st, Waker& w, bool failing) {
  if (w.IsConnectedFor(o.Identity)) {
    if (!failing && !sleep(st->loop, std::max(st->get_pace(), kSafetyNet))) return st->loop->Error();
    if (w.IsConnectedFor(o.Identity)) {
      ASSIGN_OR_RETURN(drained d, drainOnce(st->loop, 0));
      st->set_pace(d.pace);
    }
    return Status();
  }
  // The socket is down: long-poll with the hold until it is back.
  clock::Time round = clk.Now();
  ASSIGN_OR_RETURN(drained d, drainOnce(st->loop, holdSeconds()));
  if (d.retry.count() > 0) {
    sleep(st->loop, d.retry);
  } else if (d.written == 0) {
    sleep(st->loop, kMinRound - clk.Now().Sub(round));
  }
  return Status();
}

void listener::cleanup(const std::shared_ptr<pushState>& st, Waker& w) {
  // Ended first, so a wake drain in flight gives up instead of holding the hub's stop.
  st->end();
  w.Stop();
  (void)st->group->Wait();
  std::unique_ptr<Waker> gone;
  {
    syncx::Lock l(transport_mu);
    gone = std::move(waker);
  }
  // Outside transport_mu: the hub may still report a state change while it winds down.
  gone.reset();
}

Outcome listener::pushLoop(const ctx::Ctx& c) {
  Waker* w = nullptr;
  {
    syncx::Lock l(transport_mu);
    w = waker.get();
  }
  auto st = std::make_shared<pushState>();
  std::tie(st->loop, st->end) = ctx::WithCancel(c);

  hub::WakeFunc on_wake = [this, st](const ctx::Ctx&, const std::string&) -> Err {
    if (!gate.Enter()) return nullptr;
    do {
      auto d = drainOnce(st->loop, 0);
      if (!d.ok()) {
        if (auto out = fatal(d.error())) {
          gate.Release();
          st->finish(*out);
          return nullptr;
        }
        if (!st->loop->Done())
          log("wake drain failed: " + d.error().Text() + " \u2014 the safety net will retry");
      } else {
        st->set_pace(d->pace);
        trimEmitted();
      }
    } while (!gate.Done());
    return nullptr;
  };
  w->Add(o.Identity, o.Config.Token(), o.Config.Path, on_wake);

  // Its own group: the hub must outlive the loop context long enough to be stopped.
  st->group = run::Group::New(ctx::Background()).first;
  Status hub_task = st->group->Go("push wake socket", [this, st, w](const ctx::Ctx&) -> Err {
    if (Err e = w->Start()) {
      crash(e);
      st->finish(OutcomeHubFailed);
    }
    return nullptr;
  });
  if (!hub_task.ok()) {
    crash(hub_task.error());
    st->finish(OutcomeHubFailed);
  }

  auto d = drainOnce(st->loop, 0);
  if (!d.ok()) {
    if (auto out = fatal(d.error())) {
      cleanup(st, *w);
      return *out;
    }
    if (!st->loop->Done()) log("catch-up poll failed: " + d.error().Text());
  } else {
    st->set_pace(d->pace);
  }

  clock::Time alive_from = clk.Now();
  bool failing = false;
  while (!st->loop->Done()) {
    Status step = safetyStep(st, *w, failing);
    if (st->loop->Done()) break;
    if (!step.ok()) {
      if (auto out = fatal(step.error())) {
        cleanup(st, *w);
        return *out;
      }
      failures.Failure("listen cycle failed: " + step.error().Text());
      if (!sleep(st->loop, backoff.Next())) break;
      failing = true;
    } else {
      failures.Success();
      backoff.Reset();
      failing = false;
    }
    if (clk.Now().Sub(alive_from) >= kAliveEvery) {
      log(fmt::format("alive ({}): {} ids tracked",
                      w->IsConnectedFor(o.Identity) ? "ws-wake" : "long-poll fallback", tracked()));
      alive_from = clk.Now();
    }
    trimEmitted();
  }
  cleanup(st, *w);
  return st->recorded();
}

}  // namespace brannox::listen
