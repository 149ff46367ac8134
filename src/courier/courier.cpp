/*
 * Keeps an agent's program running in a terminal session and starts it again when it ends.
 * EnsureTerminal reuses, resumes or launches the session at startup, and WatchTerminal later
 * checks it and hands a dead or missing one to relaunch. Both start programs through
 * spawnResumeThenFresh, which tries the resume command, waits to see whether it survives, and
 * falls back to the fresh command. The terminal and delivery state is used under mu_, while
 * stopping has its own lock, peek_mu_, so that Stop need not wait for a launch.
 */
#include "courier/courier.h"

#include "courier/codexmon.h"

#include <algorithm>
#include <utility>

#include "courier/internal.h"
#include "courier/state.h"
#include "fsx/fsx.h"
#include "registry/registry.h"
#include "strx/strx.h"
#include "term/shell.h"

namespace brannox::courier {
namespace {

// A program that fails at once needs a moment to exit; its pane is judged only after this wait.
constexpr clock::Duration kSettle = std::chrono::seconds(8);
// 600000 ms are ten minutes. The log line in relaunch spells out "3 in 10 min", so it has to
// change together with these two values.
constexpr std::int64_t kRelaunchWindowMs = 600000;
constexpr std::size_t kRelaunchLimit = 3;

// The cmd.exe form: in double quotes, each double quote inside written \".
std::string windowsQuote(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// Gives a reference, so a clock passed in the options must outlive the courier.
clock::Clock& clockOf(const Options& o) {
  return o.Clock ? *o.Clock : clock::System();
}

}  // namespace

std::string joinTail(const std::vector<std::string>& tail) {
  std::string out;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (i > 0) out += " | ";
    out += tail[i];
  }
  return out;
}

// The agent's command is not run directly: the session runs this binary with "as", and the binary
// gets the shell call after "--". The command is quoted as a whole so that it reaches the shell as
// one argument. goos picks the quoting and the shell together, since the two must match.
std::string LaunchCommand(const std::string& executable, const std::string& username,
                          const std::string& project_root, const std::string& session,
                          const std::string& backend, const std::string& goos, const std::string& command) {
  const bool windows = goos == "windows";
  auto q = [&](const std::string& s) { return windows ? windowsQuote(s) : term::ShellQuote(s); };
  std::string line = q(executable) + " as " + q(username) + " --dir " + q(project_root) + " --session " +
                     q(session) + " --backend " + backend;
  line += windows ? " -- cmd.exe /c " : " -- sh -c ";
  line += q(command);
  return line;
}

// clock_ and backend_ are taken from the member opts_, because the parameter has been moved from
// by then. Backend is dereferenced without a check, so it must be set.
Courier::Courier(Options opts)
    : opts_(std::move(opts)),
      clock_(clockOf(opts_)),
      backend_(*opts_.Backend),
      statePath_(StatePath(opts_.ConfigPath)),
      stateLog_([this](const std::string& line) { log(line); }, logx::NowOf(clock_)),
      peekLife_(std::make_shared<peekLife>()) {
  {
    syncx::Lock l(mu_);
    state_ = std::make_unique<deliveryState>(loadState(statePath_, nowMillis()));
    // A Held value saved by an earlier run is dropped, so this run starts without one.
    state_->Held.reset();
  }
  // The monitor starts its task only for a Codex agent with full permissions.
  codexmon_ = std::make_unique<codexPermissionMonitor>(codexMonitorOptions{
      .Settings = opts_.Settings,
      .Username = opts_.Identity.Username,
      .Home = opts_.Locator.Home,
      .Group = opts_.Group,
      .Clock = &clock_,
      .Log = [this](const std::string& text) { log(text); },
      .Emit = opts_.Emit,
      .NotifyOwnerTrouble = [this](const ctx::Ctx& c, const std::string& text,
                                   const std::string& label) { notifyOwnerTrouble(c, text, label); },
  });
}

// The fields are destroyed after this body, so the startup peeks are ended while what they may use
// still exists.
Courier::~Courier() {
  endStartupPeeks();
}

std::unique_ptr<Courier> New(Options opts) {
  return std::make_unique<Courier>(std::move(opts));
}

// The first pair's value becomes the "event" whatever its key says, so callers must put the event
// first.
void Courier::emit(std::initializer_list<std::pair<std::string, jsonx::Value>> pairs) const {
  if (!opts_.Emit) return;
  jsonx::Object ev = jsonx::NewObject();
  auto it = pairs.begin();
  if (it != pairs.end()) {
    ev.Set("event", it->second);
    ++it;
  }
  for (; it != pairs.end(); ++it) ev.Set(it->first, it->second);
  opts_.Emit(ev);
}

void Courier::log(const std::string& text) const {
  if (opts_.Log) opts_.Log("brannox-courier: " + text);
}

std::int64_t Courier::nowSeconds() const {
  return clock_.Now().Unix();
}
std::int64_t Courier::nowMillis() const {
  return clock_.Now().UnixMilli();
}

mcpclient::Identity Courier::identity() const {
  return {opts_.Config.MCPURL(), opts_.Config.Token(), opts_.Config.Path, opts_.Config.HostID, ""};
}

// An "agent" value in the config file wins over the identity's username, and one that is not a
// string is turned into text.
std::string Courier::who() const {
  if (opts_.Config.File) {
    auto [v, present] = opts_.Config.File.Get("agent");
    if (present && v.kind() != jsonx::Kind::None) return jsonx::ToString(v);
  }
  return opts_.Identity.Username;
}

std::string Courier::attachCommand() const {
  if (backend_.Kind() == "native") return "brannox attach " + opts_.Identity.Username;
  return opts_.Settings.Tmux + " attach -t " + opts_.Settings.Session;
}

// A failure to encode or to write is reported to stateLog_ and not returned, so the courier
// carries on with the state it has in memory.
void Courier::saveState() {
  Result<std::string> bytes = state_->encode();
  Status st = bytes.ok() ? writeState(statePath_, *bytes) : Status(bytes.error());
  if (!st.ok()) {
    // A file error is told by its cause alone: the line names no path.
    auto renamed = fault::As<fsx::RenameError>(st.error());
    stateLog_.Failure("could not save state: " +
                      (renamed ? renamed->Unwrap().Text() : fault::PathCauseText(st.error())));
    return;
  }
  stateLog_.Success();
}

void Courier::emitLaunchFailed(const std::string& command, const DeathReport& report) const {
  emit({{"event", "launch-failed"},
        {"session", opts_.Settings.Session},
        {"command", command},
        {"reason", report.Reason},
        {"screen", jsonx::StringList(report.Tail)}});
}

Result<std::string> Courier::launchCommand(const std::string& line) const {
  const std::string& s = opts_.Settings.Session;
  if (opts_.Executable.empty()) {
    return fault::New(
        fault::KindInvalid, "launch", s,
        "this binary's own path is unknown — nothing was started: the session could not record itself");
  }
  return LaunchCommand(opts_.Executable, opts_.Identity.Username,
                       ProjectRoot(opts_.ConfigPath, opts_.Locator.GOOS), s, opts_.Settings.Backend,
                       opts_.Locator.GOOS, line);
}

// Ends early when the context does. The error then carries the context's own cause, or the sleep's
// error if there is none.
Status Courier::settle(const ctx::Ctx& c) {
  Status st = clock_.Sleep(c, kSettle);
  if (st.ok()) return {};
  Err cause = ctx::Cause(c);
  if (!cause) cause = st.error();
  return fault::Make(
      {.Kind = fault::KindCanceled, .Op = "launch", .Target = opts_.Settings.Session, .Err = cause});
}

// Must run before the next tryLine, whose respawn replaces the program whose last screen is
// wanted. A failed capture is passed on as such, so it is not taken for a blank screen.
DeathReport Courier::describePaneDeath(const ctx::Ctx& c, const std::string& command) {
  auto screen = backend_.Capture(c, opts_.Settings.Session, true);
  return ClassifyDeath(screen.ok() ? *screen : std::string(), screen.ok(), command);
}

// True means the program still runs after the settle time, false that it started and exited, and
// an error that the attempt itself failed. The command line is built first, so a missing
// executable path leaves the session untouched.
Result<bool> Courier::tryLine(const ctx::Ctx& c, const std::string& line) {
  const Settings& st = opts_.Settings;
  ASSIGN_OR_RETURN(std::string self, launchCommand(line));
  if (backend_.Exists(c, st.Session)) {
    RETURN_IF_ERROR(backend_.Respawn(c, st.Session, st.Cwd, self));
  } else {
    RETURN_IF_ERROR(backend_.Launch(c, st.Session, st.Cwd, self));
  }
  RETURN_IF_ERROR(settle(c));
  ASSIGN_OR_RETURN(term::PaneState pane, backend_.State(c, st.Session));
  return !pane.Dead;
}

// Returns the command that stayed alive. When none did, the error is a LaunchError, which relaunch
// tells apart from other failures.
Result<std::string> Courier::spawnResumeThenFresh(const ctx::Ctx& c) {
  const Settings& st = opts_.Settings;
  ASSIGN_OR_RETURN(bool resumed, tryLine(c, st.ResumeCommand));
  if (resumed) return st.ResumeCommand;
  DeathReport report = describePaneDeath(c, st.ResumeCommand);
  // A fresh start is pointless when the report says NotFound, or when it would repeat the very
  // line that just exited.
  if (report.NotFound || st.ResumeCommand == st.Command) return Err(LaunchError(report, st.ResumeCommand));
  std::string what = report.Tail.empty() ? "nothing to resume?" : "screen said: " + joinTail(report.Tail);
  log("resume exited immediately (" + what + ") — starting fresh: " + st.Command);
  ASSIGN_OR_RETURN(bool fresh, tryLine(c, st.Command));
  if (fresh) return st.Command;
  return Err(LaunchError(describePaneDeath(c, st.Command), st.Command));
}

void Courier::recordSession(const ctx::Ctx& c) {
  if (!opts_.Processes) return;
  const std::string& s = opts_.Settings.Session;
  const std::string& user = opts_.Identity.Username;
  // A record is left alone if it names this agent and its process still lives. The recorded start
  // time is checked along with the pid, because pids get reused.
  if (auto pid = backend_.RootPID(c, s); pid.ok()) {
    auto rec = registry::Read(opts_.Locator, *pid);
    if (rec.ok() && rec->has_value() && (*rec)->Agent == user &&
        registry::Lives(*opts_.Processes, *pid, (*rec)->Start, registry::Runs::AnyProgram)) {
      return;
    }
    log("session " + s + " has no record of its own for " + user + " — writing it now");
  }
  auto written =
      RecordSession(c, backend_, opts_.Locator, *opts_.Processes, user, opts_.ConfigPath, s, clock_.Now());
  // The terminal already runs at this point, so a record that cannot be written is logged and does
  // not fail the launch.
  if (!written.ok()) log(written.error().Text());
}

// Holds mu_ for the whole call, including the settle waits, so WatchTerminal cannot relaunch a
// session that is still being started.
Status Courier::EnsureTerminal(const ctx::Ctx& c) {
  syncx::Lock l(mu_);
  const Settings& st = opts_.Settings;
  const std::string& s = st.Session;
  if (st.Fresh && backend_.Exists(c, s)) {
    log("--fresh: replacing the existing session " + strx::Quote(s));
    // With the old session gone, the next Exists check fails and control falls through to the
    // launch below.
    RETURN_IF_ERROR(backend_.Kill(c, s));
  }
  if (backend_.Exists(c, s)) {
    ASSIGN_OR_RETURN(term::PaneState pane, backend_.State(c, s));
    if (pane.Dead) {
      log("session " + strx::Quote(s) + " exists but its terminal exited — resuming: " + st.ResumeCommand);
      RETURN_IF_ERROR(approveCursor(c));
      ASSIGN_OR_RETURN(std::string line, spawnResumeThenFresh(c));
      recordSession(c);
      emit({{"event", "relaunched"}, {"session", s}, {"command", line}, {"reason", "exited"}});
    } else {
      log("reusing live session " + strx::Quote(s) + " (running: " + pane.CurrentCommand + ")");
      recordSession(c);
    }
    scheduleStartupPeek();
    return {};
  }

  RETURN_IF_ERROR(approveCursor(c));
  std::string kept;
  // A time other than 0 was saved by an earlier launch, so there may be something to resume.
  if (state_->LaunchedAt != 0) {
    log("launching session " + strx::Quote(s) + " in " + st.Cwd + ": " + st.ResumeCommand);
    ASSIGN_OR_RETURN(kept, spawnResumeThenFresh(c));
  } else {
    log("launching session " + strx::Quote(s) + " in " + st.Cwd + ": " + st.Command);
    ASSIGN_OR_RETURN(std::string self, launchCommand(st.Command));
    RETURN_IF_ERROR(backend_.Launch(c, s, st.Cwd, self));
    RETURN_IF_ERROR(settle(c));
    ASSIGN_OR_RETURN(term::PaneState pane, backend_.State(c, s));
    if (pane.Dead) return Err(LaunchError(describePaneDeath(c, st.Command), st.Command));
    kept = st.Command;
  }
  recordSession(c);
  // Set after the program has survived its start, so a failed first launch leaves 0 and the next
  // run again begins with the fresh command.
  state_->LaunchedAt = nowMillis();
  saveState();
  emit({{"event", "launched"},
        {"session", s},
        {"command", kept},
        {"model", st.Model ? jsonx::Value(*st.Model) : jsonx::Value(nullptr)},
        {"provider", st.Provider}});
  scheduleStartupPeek();
  log("attach with:  " + attachCommand());
  // A first launch so waits twice, 16 s in all; a resume that falls back to a fresh start waits
  // three times, 24 s.
  return settle(c);
}

Status Courier::WatchTerminal(const ctx::Ctx& c) {
  letPeekIn();
  syncx::Lock l(mu_);
  const std::string& s = opts_.Settings.Session;
  // An empty result means the session is gone; a pane marked Dead means that the session is there
  // but its program has ended.
  ASSIGN_OR_RETURN(std::optional<term::PaneState> pane, backend_.Watch(c, s));
  if (pane) {
    if (pane->Dead) return relaunch(c, "exited");
    return {};
  }
  log("session " + strx::Quote(s) + " is gone — relaunching");
  return relaunch(c, "session gone");
}

// Called with mu_ held. A failed relaunch is logged and still returns success, so the caller goes
// on watching; an error comes back only from typing the reminder.
Status Courier::relaunch(const ctx::Ctx& c, const std::string& reason) {
  composerSeen_ = false;
  if (launchImpossible_) return {};
  const std::int64_t now = nowMillis();
  // Drops attempts older than the window: at 1000000 ms those before 400000 go, and one at exactly
  // 400000 still counts.
  std::erase_if(relaunches_, [&](std::int64_t at) { return at < now - kRelaunchWindowMs; });
  if (relaunches_.size() >= kRelaunchLimit) {
    // The limit is logged, and the outstanding message paged, once rather than on each further
    // watch.
    if (relaunchExhausted_) return {};
    relaunchExhausted_ = true;
    log("relaunch limit reached (3 in 10 min) — leaving the terminal alone");
    if (outstanding_) {
      // deliveredAt is in milliseconds, the age in seconds.
      const std::int64_t age = nowSeconds() - outstanding_->deliveredAt / 1000;
      page(c, *outstanding_, age);
      outstanding_->pagedAt = nowSeconds();
      persistLadder(*outstanding_);
    }
    return {};
  }
  // Noted before the attempt, so failed relaunches count towards the limit as well.
  relaunches_.push_back(now);
  const Settings& st = opts_.Settings;
  log("terminal " + reason + " — relaunching with: " + st.ResumeCommand);
  Status approved = approveCursor(c);
  Result<std::string> line = approved.ok() ? spawnResumeThenFresh(c) : Result<std::string>(approved.error());
  if (!line.ok()) {
    // The program started and exited by itself, so trying again is given up through
    // launchImpossible_. Other errors, such as one from the backend, leave the next watch free to
    // try until the limit.
    if (auto le = fault::As<LaunchError>(line.error())) {
      launchImpossible_ = true;
      launchFailure_ = le;
      relaunchExhausted_ = true;
      std::string text = "terminal cannot start: " + le->Report.Reason;
      if (!le->Report.Tail.empty()) text += " — screen: " + joinTail(le->Report.Tail);
      log(text);
      emitLaunchFailed(le->Command, le->Report);
      // No message given: the page takes the outstanding one, if any.
      pageLaunchFailure(c, *le, nullptr);
      return {};
    }
    log("relaunch failed: " + line.error().Text());
    return {};
  }
  recordSession(c);
  emit({{"event", "relaunched"}, {"session", st.Session}, {"command", *line}, {"reason", reason}});
  // The new terminal may know nothing of a message typed into the old one, so it is reminded.
  // remindedAt moves only if the reminder was really typed.
  if (outstanding_) {
    ASSIGN_OR_RETURN(bool typed, typeReminder(c, *outstanding_));
    if (typed) {
      outstanding_->remindedAt = nowSeconds();
      persistLadder(*outstanding_);
    }
  }
  return {};
}

// Takes peek_mu_ and not mu_, which EnsureTerminal can hold for many seconds.
void Courier::Stop() {
  syncx::Lock l(peek_mu_);
  stopped_ = true;
  if (cancelPeek_) cancelPeek_();
  if (opts_.Hooks.StopPermissionChecks) opts_.Hooks.StopPermissionChecks();
  codexmon_->stopPermissionChecks();
}

bool Courier::Stopped() const {
  syncx::Lock l(peek_mu_);
  return stopped_;
}

void Courier::ReleaseClaims() {
  syncx::Lock l(mu_);
  if (!opts_.Claims) return;
  const std::string& user = opts_.Identity.Username;
  if (outstanding_) opts_.Claims->ReleaseMessage(user, outstanding_->id);
  for (const auto& [key, id] : claimedConversations_) opts_.Claims->ReleaseConversation(user, id);
  // Cleared so that a second call does not release the same conversations again.
  claimedConversations_.clear();
}

}  // namespace brannox::courier
