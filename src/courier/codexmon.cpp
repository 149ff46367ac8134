// The Codex permission monitor: a queue of checks, the task that runs them one at a time, and the
// drift state that turns a turn's permissions into at most one report per drift.

#include "courier/codexmon.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "ctx/wait.h"

namespace brannox::courier {

// The checks that wait for the task. Never closed: the task ends with its context.
struct checkQueue {
  // False when full.
  bool Offer(codexPermissionDelivery d) EXCLUDES(mu) {
    syncx::Lock l(mu);
    if (items.size() >= kPermissionQueueCap) return false;
    items.push_back(std::move(d));
    cv.NotifyAll();
    return true;
  }

  // The next check, or none once c has ended.
  std::optional<codexPermissionDelivery> Take(const ctx::Ctx& c) EXCLUDES(mu) {
    syncx::Lock l(mu);
    if (!ctx::WaitUntil(c, l, cv, [&]() REQUIRES(mu) { return !items.empty(); }) || c->Done())
      return std::nullopt;
    std::optional<codexPermissionDelivery> out = std::move(items.front());
    items.pop_front();
    return out;
  }

  syncx::Mutex mu;  // a leaf: taken under the monitor's mutex, never the other way
  syncx::CondVar cv;
  std::deque<codexPermissionDelivery> items GUARDED_BY(mu);
};

codexPermissionMonitor::codexPermissionMonitor(codexMonitorOptions opts)
    : opts_(std::move(opts)), clock_(clock::Or(opts_.Clock)) {}

codexPermissionMonitor::~codexPermissionMonitor() {
  stopPermissionChecks();
  syncx::Lock l(mu_);
  while (running_) ended_.Wait(l);
}

void codexPermissionMonitor::log(const std::string& text) const {
  if (opts_.Log) opts_.Log(text);
}

void codexPermissionMonitor::queuePermissionCheck(const std::string& pointer, clock::Time at) {
  const Settings& s = opts_.Settings;
  if (!opts_.Group || s.Provider != "codex" || s.Permissions != "full") return;
  codexPermissionDelivery d{
      .pointer = pointer, .at = at, .deadline = at.Add(receiptWindow(s.ReceiptTimeout))};
  {
    syncx::Lock l(mu_);
    if (stopped_) return;
    if (!queue_) {
      queue_ = std::make_shared<checkQueue>();
      running_ = true;
      Status started =
          opts_.Group->Go("Codex permissions " + opts_.Username, [this, q = queue_](const ctx::Ctx& c) {
            watch(c, q);
            return Err();
          });
      if (!started.ok()) {
        queue_.reset();
        running_ = false;
        l.Unlock();
        permissionUnknown(kReasonQueueFull);
        return;
      }
    }
    if (queue_->Offer(std::move(d))) return;
  }
  permissionUnknown(kReasonQueueFull);
}

void codexPermissionMonitor::stopPermissionChecks() {
  ctx::CancelFunc cancel;
  {
    syncx::Lock l(mu_);
    stopped_ = true;
    cancel = cancel_;
  }
  // Outside the lock: cancelling runs the context's callbacks on this thread.
  if (cancel) cancel();
}

bool codexPermissionMonitor::watching() const {
  syncx::Lock l(mu_);
  return queue_ != nullptr;
}

void codexPermissionMonitor::watch(const ctx::Ctx& parent, const std::shared_ptr<checkQueue>& q) {
  auto [c, cancel] = ctx::WithCancel(parent);
  bool stopped = false;
  {
    syncx::Lock l(mu_);
    cancel_ = cancel;
    stopped = stopped_;
  }
  if (stopped) cancel();
  for (;;) {
    std::optional<codexPermissionDelivery> d = q->Take(c);
    if (!d) break;
    checkPermissionDelivery(c, *d);
  }
  cancel();
  // The last touch of the monitor: its destructor may run as soon as this is seen.
  syncx::Lock l(mu_);
  cancel_ = nullptr;
  running_ = false;
  ended_.NotifyAll();
}

void codexPermissionMonitor::checkPermissionDelivery(const ctx::Ctx& c, const codexPermissionDelivery& d) {
  const codexScan scan{.Home = opts_.Home,
                       .Cwd = opts_.Settings.Cwd,
                       .Pointer = d.pointer,
                       .At = d.at,
                       .Deadline = d.deadline};
  while (!c->Done()) {
    codexFinding found = findCodexPermissions(c, scan);
    if (c->Done()) return;
    if (found.Reason.empty()) {
      observeCodexPermissions(c, found.Turns.front());
      return;
    }
    // Codex writes the turn a moment after the pointer lands; look again until the window closes.
    if (found.Reason == kReasonNoTurn) {
      clock::Duration left = d.deadline.Sub(clock_.Now());
      if (left.count() >= 1) {
        if (!clock_.Sleep(c, std::min<clock::Duration>(left, clock::seconds(1))).ok()) return;
        continue;
      }
    }
    permissionUnknown(found.Reason);
    return;
  }
}

void codexPermissionMonitor::observeCodexPermissions(const ctx::Ctx& c, const codexPermissions& p) {
  const std::string& user = opts_.Username;
  if (p.Full()) {
    if (!fullConfirmed_ || drifted_)
      log("debug: codex full access confirmed for " + user + " (turn " + p.TurnID + ")");
    fullConfirmed_ = true;
    drifted_ = false;
    return;
  }
  // One report per drift: the next one needs full access seen in between.
  if (drifted_) return;
  drifted_ = true;
  if (opts_.Emit) {
    jsonx::Object ev = jsonx::NewObject();
    ev.Set("event", "permissions_drift");
    ev.Set("agent", user);
    ev.Set("session", opts_.Settings.Session);
    ev.Set("turn_id", p.TurnID);
    ev.Set("sandbox", p.Sandbox);
    ev.Set("network_access", p.Network);
    ev.Set("approval_policy", p.Approval);
    opts_.Emit(ev);
  }
  const std::string text = fmt::format(
      "{} lost the full access it was started with: Codex now runs it in {}, network {}, approval {}. Its "
      "Brannox "
      "tools may be refused. In its terminal: /permissions → Full Access (no restart needed), or restart it.",
      user, p.Sandbox, p.Network ? "on" : "off", p.Approval);
  log("attention: " + text);
  if (opts_.NotifyOwnerTrouble) opts_.NotifyOwnerTrouble(c, text, "permissions-drift");
}

void codexPermissionMonitor::permissionUnknown(std::string_view reason) {
  {
    syncx::Lock l(mu_);
    if (!unknown_.emplace(reason).second) return;
  }
  log("codex: cannot check delivered turn permissions: " + std::string(reason));
}

}  // namespace brannox::courier
