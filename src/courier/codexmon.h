#pragma once
// The courier's watch over a Codex agent started with full permissions. After each pointer line
// it looks up, in Codex's own session rollout files, the turn that took the pointer and the
// permissions Codex applied to it, and tells the owner once when that turn ran with less than
// full access. Codex can drop an agent's permissions mid-session, and the platform's tools are
// then refused without the agent noticing.
//
// The courier's own, like internal.h: only the courier package and its tests include it. The
// monitor takes what it needs of the courier as plain values and functions, so it knows nothing
// of the delivery cycle that feeds it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "courier/settings.h"
#include "ctx/ctx.h"
#include "fsx/fsx.h"
#include "jsonx/jsonx.h"
#include "run/run.h"
#include "syncx/mutex.h"

namespace brannox::courier {

// --- Codex's rollout files ---

// What one scan may read, over all its files together: Codex keeps long sessions in one file.
inline constexpr std::int64_t kRolloutBudget = 32 * 1024 * 1024;
// The most one read takes.
inline constexpr std::size_t kRolloutBlock = 64 * 1024;
// The longest line put together and decoded; a longer one is never held whole and counts as an
// unparseable line (the records looked for are small; a huge one is a tool's output).
inline constexpr std::size_t kRolloutLine = 4 * 1024 * 1024;
// Checks waiting for the watcher; more are dropped, so queuing never waits.
inline constexpr std::size_t kPermissionQueueCap = 128;

// Why a check ended without an answer; each is logged once per courier.
inline constexpr std::string_view kReasonQueueFull = "permission check queue limit reached";
inline constexpr std::string_view kReasonCanceled = "permission check canceled";
inline constexpr std::string_view kReasonMissing = "a field is missing or renamed";
inline constexpr std::string_view kReasonNoSessions = "no sessions folder";
inline constexpr std::string_view kReasonUnreadable = "sessions could not be read";
inline constexpr std::string_view kReasonNoTurn = "no matching turn within the receipt window";
inline constexpr std::string_view kReasonTwo = "two candidates";
inline constexpr std::string_view kReasonCap = "the cap reached";
inline constexpr std::string_view kReasonUnparseable = "an unparseable line";

// The settings Codex applied to one turn.
struct codexPermissions {
  std::string Sandbox;
  bool Network = false;
  std::string Approval;
  std::string TurnID;

  // Network access does not count: without it the platform's tools still answer.
  bool Full() const { return Sandbox == "danger-full-access" && Approval == "never"; }
};

// What one scan looks for: the turn whose user message carries Pointer, written between At (just
// before typing) and Deadline, run in the agent's working folder Cwd.
struct codexScan {
  std::string Home;
  std::string Cwd;
  std::string Pointer;
  clock::Time At;
  clock::Time Deadline;
};

// The turns a file or a scan found, or the reason (one of the kReason texts) it gives no answer.
struct codexFinding {
  std::vector<codexPermissions> Turns;
  std::string Reason;  // empty: none
};

// The receipt window of a receipt timeout in seconds: the timeout when above 0 and finite, else
// 240 s; at most 9,223,372,036 s.
clock::Duration receiptWindow(double seconds);

// One scan of <home>/.codex/sessions: exactly one turn, or a reason.
codexFinding findCodexPermissions(const ctx::Ctx& c, const codexScan& s);

// The regular files named "rollout-*.jsonl" anywhere below folder, modified at or after at,
// sorted by path. Links are not followed below folder. Returns a reason, empty on success.
std::string codexRolloutPaths(const ctx::Ctx& c, const std::string& folder, clock::Time at,
                              std::vector<std::string>& out);

// Whether the file's first line opens a sub-agent's session (its turns are not the agent's), or
// the reason the file cannot be used. Reads from the start, taking what it reads from budget.
struct rolloutHead {
  bool Subagent = false;
  std::string Reason;
};
rolloutHead codexRolloutSubagent(const ctx::Ctx& c, fsx::File& f, std::int64_t& budget,
                                 std::size_t block = kRolloutBlock);

// The turns of one open rollout file that carried s.Pointer, newest line first.
codexFinding readCodexPermissions(const ctx::Ctx& c, fsx::File& f, const codexScan& s, std::int64_t& budget,
                                  std::size_t block = kRolloutBlock);

// Takes one line (never blank); false stops the walk.
using rolloutVisitor = std::function<bool(std::string_view line)>;

// Gives visit the file's lines from the last to the first, reading blocks of at most block bytes
// from the end and taking each from budget. A last line without a line feed is a line; a line
// longer than a block is joined from its blocks. Returns a reason, empty when the walk reached the
// start or visit stopped it.
std::string walkCodexRollout(const ctx::Ctx& c, fsx::File& f, std::int64_t& budget,
                             const rolloutVisitor& visit, std::size_t block = kRolloutBlock);

// --- the monitor ---

struct codexPermissionDelivery {
  std::string pointer;   // the line typed
  clock::Time at;        // the courier's clock just before typing
  clock::Time deadline;  // at plus the receipt window
};

struct checkQueue;

// What the monitor takes of its courier.
struct codexMonitorOptions {
  courier::Settings Settings;  // Provider, Permissions, ReceiptTimeout, Cwd, Session
  std::string Username;
  std::string Home;                   // the user's home folder
  std::shared_ptr<run::Group> Group;  // absent: no checks
  clock::Clock* Clock = nullptr;      // absent: the system clock
  // The courier's log, which adds its own prefix.
  std::function<void(const std::string& text)> Log;
  std::function<void(const jsonx::Object& event)> Emit;
  // The owner notice by direct message; called from the monitor's task without the courier's lock.
  std::function<void(const ctx::Ctx& c, const std::string& text, const std::string& label)>
      NotifyOwnerTrouble;
};

// One per courier. The checks run on the task "Codex permissions <username>", one at a time in
// the order queued, and never hold up delivery.
class codexPermissionMonitor {
 public:
  explicit codexPermissionMonitor(codexMonitorOptions opts);
  // Stops the checks and waits until the task has let go of the monitor.
  ~codexPermissionMonitor();
  codexPermissionMonitor(const codexPermissionMonitor&) = delete;
  codexPermissionMonitor& operator=(const codexPermissionMonitor&) = delete;

  // After a pointer line was typed; at is the clock's time read just before typing. Never waits:
  // does nothing unless the agent is Codex with full permissions and a task group, and drops the
  // check when kPermissionQueueCap checks wait already.
  void queuePermissionCheck(const std::string& pointer, clock::Time at) EXCLUDES(mu_);
  // Ends the task at its next wait; later checks are not queued.
  void stopPermissionChecks() EXCLUDES(mu_);
  // Whether the task was started.
  bool watching() const EXCLUDES(mu_);

 private:
  void watch(const ctx::Ctx& parent, const std::shared_ptr<checkQueue>& q) EXCLUDES(mu_);
  void checkPermissionDelivery(const ctx::Ctx& c, const codexPermissionDelivery& d);
  void observeCodexPermissions(const ctx::Ctx& c, const codexPermissions& p);
  void permissionUnknown(std::string_view reason) EXCLUDES(mu_);
  void log(const std::string& text) const;

  const codexMonitorOptions opts_;
  clock::Clock& clock_;

  // After the courier's mutex and its peek mutex; before the queue's own.
  mutable syncx::Mutex mu_;
  syncx::CondVar ended_;                               // the task let go
  std::shared_ptr<checkQueue> queue_ GUARDED_BY(mu_);  // made with the task
  ctx::CancelFunc cancel_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  std::set<std::string, std::less<>> unknown_ GUARDED_BY(mu_);

  // The task's alone.
  bool drifted_ = false;        // a drift was reported and full access not seen since
  bool fullConfirmed_ = false;  // full access was seen
};

}  // namespace brannox::courier
