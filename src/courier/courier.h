#pragma once
// One courier per running agent: keeps the agent's tool alive in its terminal session, launches
// it through this program's own `as` command, relaunches it within a budget, and reports what it
// does as delivery events and log lines.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentcfg/agentcfg.h"
#include "claims/claims.h"
#include "clock/clock.h"
#include "courier/settings.h"
#include "courier/texts.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "hub/hub.h"
#include "jsonx/jsonx.h"
#include "leader/leader.h"
#include "logx/logx.h"
#include "machine/machine.h"
#include "mcpclient/mcpclient.h"
#include "netx/client.h"
#include "poll/poll.h"
#include "registry/processes.h"
#include "run/run.h"
#include "session/session.h"
#include "syncx/mutex.h"
#include "term/backend.h"
#include "wake/wake.h"
#include "wiring/checks.h"

namespace brannox::courier {

struct deliveryState;
struct typingRecord;
struct peekLife;
class codexPermissionMonitor;
struct testAccess;
struct cycleAccess;
struct ladderAccess;
struct looping;
struct drainer;
struct loopAccess;
struct startupAccess;

// What the platform says of the agent.
struct Identity {
  std::string Username;
  std::string Owner;  // empty when the platform names none
  bool CanMessageOwner = false;
};

// A terminal whose tool cannot start. Its text is the report's reason.
class LaunchError : public fault::ErrorBase {
 public:
  LaunchError(DeathReport report, std::string command)
      : Report(std::move(report)), Command(std::move(command)) {}
  DeathReport Report;
  std::string Command;  // the command line that failed
  std::string Text() const override { return Report.Reason; }
};

// Approves the MCP server in Cursor: (context, program word, project root).
using CursorApprover = std::function<std::pair<wiring::CursorApproval, Err>(
    const ctx::Ctx&, const std::string&, const std::string&)>;

// Steps that tests watch or replace. An absent hook does nothing.
struct Hooks {
  std::function<void()> StopPermissionChecks;
  // --- delivery cycle ---
  // Looks up the permissions the tool gave the turn that received pointer, typed at at.
  std::function<void(const std::string& pointer, clock::Time at)> CheckPermissions;
};

// A pointer held back instead of typed: the first message of its conversation group.
struct HeldPointer {
  jsonx::Value ID;  // as the platform gave it
  clock::Time Since;
  bool Question = false;  // a question that needs a person is on screen; else no composer seen yet
  bool Person = false;    // a person is typing in the terminal (Question is set too)
};

struct Options {
  agentcfg::Config Config;
  std::string ConfigPath;  // the state file, the project root and the session record derive from it
  netx::Client* Net = nullptr;
  courier::Settings Settings;
  courier::Identity Identity;
  std::shared_ptr<term::Backend> Backend;
  mcpclient::Client* MCP = nullptr;
  session::Session Session;
  std::string Supersedes;                    // the previous run's session id; empty when none
  claims::Claims* Claims = nullptr;          // may be absent
  machine::Locator Locator;                  // GOOS chooses the quoting of the self-launch line
  registry::Processes* Processes = nullptr;  // absent: no session record is written
  std::string Executable;                    // this program's own path; empty makes every launch fail
  CursorApprover CursorApprove;              // may be absent
  clock::Clock* Clock = nullptr;             // absent: the system clock
  std::shared_ptr<run::Group> Group;         // absent: no startup peek
  std::function<void(const std::string&)> Log;
  std::function<void(const jsonx::Object&)> Emit;
  std::function<clock::Duration(clock::Duration)> Jitter;
  courier::Hooks Hooks;
};

// --- transport loops ---

// How a transport loop ended.
enum Outcome : int {
  OutcomeStopped = 0,   // the loop's context ended
  OutcomeRefused = 1,   // the platform refused the agent's token
  OutcomeOutdated = 2,  // this client is older than the platform accepts
  OutcomePushWake = 3,  // push wake became available (PollLoop only): the transport is chosen again
};

// The courier's view of the machine's socket leader hub.
class Waker {
 public:
  virtual ~Waker() = default;
  // Registers the agent; on_wake runs on a task of the hub's each time the platform signals work.
  virtual void Add(const std::string& username, const std::string& token, const std::string& config_path,
                   hub::WakeFunc on_wake) = 0;
  virtual void Remove(const std::string& username) = 0;
  // This agent's vote that the socket may sleep.
  virtual void SetIdleVote(const std::string& username, bool may_idle) = 0;
  virtual bool IsAsleep() = 0;
  // The push-wake connection is up and subscribed for this agent.
  virtual bool IsConnectedFor(const std::string& username) = 0;
  // Asks a sleeping socket to wake.
  virtual void Wake() = 0;
};

// The courier's view of the webhook wake receiver.
class Router {
 public:
  virtual ~Router() = default;
  // Serves /wake/<username>: each wake verified with secret runs on_wake on a task of its own.
  virtual void Route(const std::string& username, std::string secret, wake::WakeFunc on_wake) = 0;
  virtual void Unroute(const std::string& username) = 0;
  // The time of the last verified wake; none before the first.
  virtual std::optional<clock::Time> LastWakeAt() = 0;
};

// The line a terminal runs to start command for the agent through this program's `as`. Every
// field but the backend word is quoted for the system's shell (goos "windows": cmd.exe).
std::string LaunchCommand(const std::string& executable, const std::string& username,
                          const std::string& project_root, const std::string& session,
                          const std::string& backend, const std::string& goos, const std::string& command);

// --- startup peek, Cursor start check, refused-start notice ---

// Whether Cursor, started for the project at root in cwd, reads the project's brannox server and
// has approved it (through approve, when given). A note to log when it may start; else the
// report (Unapproved set) that refuses the start.
[[nodiscard]] std::pair<std::string, std::optional<DeathReport>> CursorStartCheck(
    const ctx::Ctx& c, const CursorApprover& approve, const std::string& root, const std::string& cwd,
    const std::string& command);

// The approver that runs Cursor's own program with exactly env as its environment.
CursorApprover CursorApproverFor(std::vector<std::string> env);

class Courier {
 public:
  explicit Courier(Options opts);
  ~Courier();
  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;

  // Makes sure the agent's terminal session runs; a LaunchError when the tool cannot start.
  [[nodiscard]] Status EnsureTerminal(const ctx::Ctx& c) EXCLUDES(mu_);
  // One liveness check; relaunches a dead or vanished session.
  [[nodiscard]] Status WatchTerminal(const ctx::Ctx& c) EXCLUDES(mu_);
  // Ends the pending startup peek and the permission checks; the terminal keeps running.
  void Stop() EXCLUDES(peek_mu_);
  bool Stopped() const EXCLUDES(peek_mu_);
  // Gives up the outstanding message's claim and every conversation claim of this courier.
  void ReleaseClaims() EXCLUDES(mu_);

  const Options& options() const { return opts_; }

  // --- startup peek, Cursor start check, refused-start notice ---
  // After a start that err refused for a reason the owner must fix: the "launch-failed" event and,
  // once per courier, the owner's notice.
  void NotifyOwnerRefusedStart(const ctx::Ctx& c, const LaunchError& err) EXCLUDES(mu_);

  // --- delivery cycle ---
  // One long-poll of wait seconds and all that follows from its answer. The delay is above 0 only
  // when the platform shed the poll: the caller waits that long before the next one.
  [[nodiscard]] Result<clock::Duration> Cycle(const ctx::Ctx& c, int wait) EXCLUDES(mu_);
  // This agent's vote that the machine's push-wake socket may sleep.
  bool MayIdle() const EXCLUDES(mu_);
  // The held pointer, read without waiting for a running cycle; null when none.
  std::shared_ptr<const HeldPointer> HeldView() const EXCLUDES(heldView_mu_) {
    syncx::Lock l(heldView_mu_);
    return heldView_;
  }

  // --- transport loops (loops.cpp) ---
  // Each loop keeps the terminal watched, backs off on failures and runs until its context ends
  // or the platform refuses the token or this client's version.
  // Long-poll only; also OutcomePushWake once the platform offers push wake (asked at the start
  // and hourly unless push wake is switched off).
  Outcome PollLoop(const ctx::Ctx& c);
  // Push wakes through the socket leader, naps, and a slow safety-net poll.
  Outcome SocketLoop(const ctx::Ctx& c, Waker& waker);
  // Signed webhook wakes through the receiver, with a check-in poll between naps.
  Outcome WebhookLoop(const ctx::Ctx& c, Router& router, const std::string& secret);
  // The transport word that every long-poll carries.
  void SetTransport(const std::string& word) EXCLUDES(transport_mu_);
  // Logs the "alive (<mode>): ..." line of counters and what waits.
  void Heartbeat(const std::string& mode) EXCLUDES(mu_);
  // The agent's config with the realtime settings this courier learnt, for the next transport
  // choice.
  agentcfg::Config LoadedConfig() const EXCLUDES(realtime_mu_);

 private:
  friend struct testAccess;
  friend struct cycleAccess;
  friend struct ladderAccess;
  friend struct looping;
  friend struct drainer;
  friend struct loopAccess;
  friend struct startupAccess;

  // The delivered message that waits for its receipt.
  struct message {
    jsonx::Value id = {};
    std::string key = {};
    jsonx::Value conversationID = {};
    std::int64_t deliveredAt = 0;  // Unix milliseconds
    std::int64_t remindedAt = 0;   // Unix seconds
    std::int64_t pagedAt = 0;      // Unix seconds
    std::int64_t pageTriedAt = 0;  // Unix seconds
  };

  void emit(std::initializer_list<std::pair<std::string, jsonx::Value>> pairs) const;
  void log(const std::string& text) const;
  std::int64_t nowSeconds() const;
  std::int64_t nowMillis() const;
  mcpclient::Identity identity() const;
  std::string who() const;
  std::string attachCommand() const;
  void saveState() REQUIRES(mu_);
  [[nodiscard]] Status relaunch(const ctx::Ctx& c, const std::string& reason) REQUIRES(mu_);
  [[nodiscard]] Result<std::string> spawnResumeThenFresh(const ctx::Ctx& c) REQUIRES(mu_);
  // One try of line: launched or respawned, settled, still running.
  [[nodiscard]] Result<bool> tryLine(const ctx::Ctx& c, const std::string& line) REQUIRES(mu_);
  DeathReport describePaneDeath(const ctx::Ctx& c, const std::string& command);
  [[nodiscard]] Result<std::string> launchCommand(const std::string& line) const;
  [[nodiscard]] Status settle(const ctx::Ctx& c);
  void recordSession(const ctx::Ctx& c) REQUIRES(mu_);
  void emitLaunchFailed(const std::string& command, const DeathReport& report) const;

  // --- startup peek, Cursor start check, refused-start notice (startup.cpp) ---
  // The Cursor start check of this courier's own launch; a LaunchError refuses it.
  [[nodiscard]] Status approveCursor(const ctx::Ctx& c) REQUIRES(mu_);
  // Arms the one look at the tool 12 s from now, replacing a pending one.
  void scheduleStartupPeek() REQUIRES(mu_) EXCLUDES(peek_mu_);
  // The look itself, on its own task: a dead tool or one waiting at a question is reported.
  void startupPeek(const ctx::Ctx& c) EXCLUDES(mu_, peek_mu_);
  // Sends the owner the "startup-trouble" notice unless one was sent or tried before.
  void notifyStartupTrouble(const ctx::Ctx& c, const std::string& text) REQUIRES(mu_);
  // Cancels a pending peek and waits for a running one; the courier's last act.
  void endStartupPeeks() EXCLUDES(peek_mu_);
  // Until no startup peek waits for mu_.
  void letPeekIn() EXCLUDES(mu_, peek_mu_);

  // --- delivery cycle ---
  // What became of one conversation group.
  enum class delivered { skipped, held, typed };
  // A delivered message waits for its receipt.
  bool hasOutstanding() const EXCLUDES(mu_);
  bool isHeld() const EXCLUDES(mu_);
  // Whether a held pointer could be typed now, from one look at the screen.
  bool screenTakesPointer(const ctx::Ctx& c) EXCLUDES(mu_);
  // The wait to ask the long-poll for.
  int holdSeconds() const EXCLUDES(mu_);
  // The platform's pause before the next poll, and whether any poll was answered.
  std::pair<clock::Duration, bool> pace() const EXCLUDES(mu_);
  [[nodiscard]] Status handlePoll(const ctx::Ctx& c, const poll::AwaitAnswer& answer) REQUIRES(mu_);
  // Emits the receipt of a delivered message that left the unread list.
  void receipt(const jsonx::Value& id, const jsonx::Value& conversation, std::int64_t delivered_ms)
      REQUIRES(mu_);
  [[nodiscard]] Result<delivered> deliver(const ctx::Ctx& c, const std::vector<jsonx::Object>& group)
      REQUIRES(mu_);
  // The composer state once the screen stops saying "waiting", or after 30 s.
  // first: the first look's screen, when one was read already.
  std::string awaitComposer(const ctx::Ctx& c, const std::function<Result<std::string>()>& first = nullptr)
      REQUIRES(mu_);
  void noteTypedWithoutMarker(std::string_view composer, const std::string& what) REQUIRES(mu_);
  void noteHeld(const jsonx::Value& id, bool question, bool person) REQUIRES(mu_);
  void clearHeld(const std::string& reason) REQUIRES(mu_);
  // Replaces the published held pointer and the state file's record of it.
  void publishHeld() REQUIRES(mu_);
  // The delivery records of a typed pointer, its events, and the end of its typing mark.
  void recordTyped(const typingRecord& mark) REQUIRES(mu_);
  // A typing mark left by a courier that ended while it typed: Enter alone when the line is on
  // screen, else the mark is dropped and its messages are new again.
  [[nodiscard]] Status finishTyping(const ctx::Ctx& c) REQUIRES(mu_);

  // --- receipt ladder and owner messages (ladder.cpp) ---
  // One step of the ladder for the outstanding message m after a poll's answer: a relaunch of a
  // dead pane, else at most one of reminder, page and silent relaunch. m is outstanding_.
  [[nodiscard]] Status stepLadder(const ctx::Ctx& c, message& m, const poll::AwaitAnswer& answer)
      REQUIRES(mu_);
  // Types the reminder line for m once the composer allows it; false when it is held.
  [[nodiscard]] Result<bool> typeReminder(const ctx::Ctx& c, const message& m) REQUIRES(mu_);
  // Copies m's reminded and paged times into its delivery record and saves; nothing when the
  // record is gone.
  void persistLadder(const message& m) REQUIRES(mu_);
  // Pages the owner about m of the given age; true when the page went out or --no-page
  // suppressed it.
  bool page(const ctx::Ctx& c, const message& m, std::int64_t age_seconds) REQUIRES(mu_);
  // Pages the owner, once per courier and at most every 120 s, that the tool cannot start; in
  // m's conversation, else the outstanding message's; nothing without either.
  void pageLaunchFailure(const ctx::Ctx& c, const LaunchError& err, const message* m) REQUIRES(mu_);
  // Sends text as a reply to m that mentions the owner, through up to three held answers.
  bool sendOwnerPage(const ctx::Ctx& c, const std::string& text, const message& m, std::int64_t age_seconds)
      REQUIRES(mu_);
  // Writes text to the owner in their direct chat; label starts every log line. Reads only the
  // options, so it needs no lock.
  void notifyOwnerTrouble(const ctx::Ctx& c, const std::string& text, const std::string& label) const;
  // One platform tool call of this agent, with the client's default time-out.
  [[nodiscard]] Result<jsonx::Object> callTool(const ctx::Ctx& c, std::string_view tool,
                                               const jsonx::Object& args) const;

  const Options opts_;
  clock::Clock& clock_;
  term::Backend& backend_;
  const std::string statePath_;
  mutable logx::Collapser stateLog_;

  mutable syncx::Mutex mu_ ACQUIRED_BEFORE(peek_mu_, transport_mu_);
  std::unique_ptr<deliveryState> state_ GUARDED_BY(mu_);
  std::optional<message> outstanding_ GUARDED_BY(mu_);
  std::vector<std::int64_t> relaunches_ GUARDED_BY(mu_);
  bool relaunchExhausted_ GUARDED_BY(mu_) = false;
  std::map<std::string, jsonx::Value> claimedConversations_ GUARDED_BY(mu_);
  bool launchImpossible_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const LaunchError> launchFailure_ GUARDED_BY(mu_);
  bool composerSeen_ GUARDED_BY(mu_) = false;
  // The ladder's own flags.
  bool reminderHeldLogged_ GUARDED_BY(mu_) = false;
  std::int64_t launchPageTriedAt_ GUARDED_BY(mu_) = 0;  // Unix seconds
  bool launchFailurePaged_ GUARDED_BY(mu_) = false;

  // --- delivery cycle ---
  bool pointerHeldLogged_ GUARDED_BY(mu_) = false;
  std::optional<HeldPointer> held_ GUARDED_BY(mu_);
  // A fresh copy of held_ on every change, so readers without mu_ never see half a hold. Its own
  // lock, taken last and held only to copy the pointer (libstdc++'s atomic shared_ptr orders a
  // load before the next store only loosely).
  mutable syncx::Mutex heldView_mu_ ACQUIRED_AFTER(mu_);
  std::shared_ptr<const HeldPointer> heldView_ GUARDED_BY(heldView_mu_);
  bool typedWithoutMarkerLogged_ GUARDED_BY(mu_) = false;
  bool waitCapLogged_ GUARDED_BY(mu_) = false;
  // The predecessor session is named only until the first answered poll.
  std::atomic<bool> supersedesSaid_{false};
  std::int64_t deliveredCount_ GUARDED_BY(mu_) = 0;
  std::int64_t receiptCount_ GUARDED_BY(mu_) = 0;
  int serverWait_ GUARDED_BY(mu_) = 0;  // the platform's longest hold; 0 until it names one
  clock::Duration pollAfter_ GUARDED_BY(mu_){0};
  bool polled_ GUARDED_BY(mu_) = false;

  mutable syncx::Mutex transport_mu_;
  std::string transport_ GUARDED_BY(transport_mu_) = "idle";

  mutable syncx::Mutex peek_mu_;
  std::function<bool()> cancelPeek_ GUARDED_BY(peek_mu_);
  bool stopped_ GUARDED_BY(peek_mu_) = false;
  // Peeks waiting for mu_: the loops let them in between passes, since a held poll is followed by
  // the next at once and the mutex is not fair.
  int peeksWaiting_ GUARDED_BY(peek_mu_) = 0;
  syncx::CondVar peekIn_;
  // --- startup peek ---
  bool startupTroubleNotified_ GUARDED_BY(mu_) = false;
  // Shared with the peek timer's callback, which may outlive the courier.
  const std::shared_ptr<peekLife> peekLife_;

  // --- transport loops (loops.cpp) ---
  std::string currentTransport() const EXCLUDES(transport_mu_);
  // "socket" while push wake is connected for this agent and awake, else "idle".
  void followTransport(Waker& w);
  // Whether the platform offers push wake now; the settings are kept for LoadedConfig.
  bool askedForRealtime(const ctx::Ctx& c) EXCLUDES(realtime_mu_);
  // An idle sleep that endNap cuts short; skipped while a message is outstanding or a pointer is
  // held. False when c ended.
  bool nap(const ctx::Ctx& c, clock::Duration d) EXCLUDES(nap_mu_);
  // Ends the nap in progress once there is something to follow up.
  void endNap() EXCLUDES(nap_mu_);
  // A push-wake loop's turn while a delivered message awaits its receipt (a 15 s pause) or a
  // pointer is held (30 s and a look at the screen), then a poll without holding; none when
  // there is neither.
  std::optional<Status> followUp(looping& l);
  // One turn of the socket loop; failed_before skips the safety-net nap.
  [[nodiscard]] Status socketTurn(looping& l, Waker& w, bool failed_before);
  [[nodiscard]] Status webhookTurn(looping& l);
  std::string socketMode(Waker& w);
  std::string webhookMode(Router& r);

  // Leaf locks: nothing else is taken while one is held.
  mutable syncx::Mutex nap_mu_;
  ctx::CancelFunc napCancel_ GUARDED_BY(nap_mu_);
  mutable syncx::Mutex realtime_mu_;
  jsonx::Object realtime_ GUARDED_BY(realtime_mu_);

  // Last, so it is destroyed first: its task calls back into the members above.
  std::unique_ptr<codexPermissionMonitor> codexmon_;
};

// Views of the program's own socket leader hub and wake receiver; the caller keeps them alive.
std::unique_ptr<Waker> LeaderWaker(leader::Hub& hub);
std::unique_ptr<Router> ReceiverRouter(wake::Receiver& receiver);

// A courier for the options; never fails.
std::unique_ptr<Courier> New(Options opts);

}  // namespace brannox::courier
