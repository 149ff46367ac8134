// The guards around a courier's launches: one look at the tool 12 s after a start, the Cursor
// check before a Cursor launch, and the owner's notice when a start was refused.

#include <chrono>
#include <utility>

#include "courier/courier.h"
#include "courier/internal.h"
#include "jsrt/jsrt.h"
#include "pathx/pathx.h"
#include "wiring/checks.h"
#include "wiring/wiring.h"

namespace brannox::courier {
namespace {

constexpr clock::Duration kPeekDelay = std::chrono::seconds(12);
const std::string kStartupTrouble = "startup-trouble";
const std::string kStartupQuestion = "a startup question";

using checkResult = std::pair<std::string, std::optional<DeathReport>>;

// A refused Cursor start: the summary of what Cursor printed, when there is one, is its screen.
checkResult refuse(std::string reason, const std::string& words = {}) {
  DeathReport r{.Unapproved = true, .Reason = std::move(reason), .Tail = {}};
  if (!words.empty()) r.Tail.push_back(words);
  return {std::string(), std::move(r)};
}

}  // namespace

checkResult CursorStartCheck(const ctx::Ctx& c, const CursorApprover& approve, const std::string& root,
                             const std::string& cwd, const std::string& command) {
  const std::string dir = pathx::Resolve(root, cwd);
  auto [workspace, found] = wiring::CursorWorkspace(dir);
  if (!wiring::SameFolder(workspace, root))
    return refuse(wiring::CursorWorkspaceMismatch(root, dir, workspace, found));
  auto [wired, detail] = wiring::CursorWired(root);
  if (!wired) return refuse("Cursor has no brannox server to approve: " + detail + " — re-run brannox add");
  if (!approve) {
    return {
        "cursor: no approval step in this start — Cursor may hold the brannox server at \"needs approval\"",
        std::nullopt};
  }
  const std::vector<std::string> words = jsrt::Fields(command);
  const std::string program = words.empty() ? "agent" : words.front();
  auto [approval, err] = approve(c, program, root);
  if (err) {
    return refuse("Cursor could not approve the brannox server for " + root + " — " + err.Text(),
                  approval.Words);
  }
  if (approval.Missing) {
    return refuse(
        "Cursor finds no brannox server in " + wiring::CursorServerPath(root) + " — re-run brannox add",
        approval.Words);
  }
  if (approval.Approved)
    return {"cursor: brannox server approved for " + root + " (" + approval.Words + ")", std::nullopt};
  return refuse("Cursor did not confirm the brannox server's approval for " + root + " (" + approval.Words +
                    ") — run there: " + program + " mcp enable brannox, then brannox doctor",
                approval.Words);
}

CursorApprover CursorApproverFor(std::vector<std::string> env) {
  return [env = std::move(env)](const ctx::Ctx& c, const std::string& program, const std::string& root) {
    return wiring::ApproveCursorServer(c, env, program, root);
  };
}

Status Courier::approveCursor(const ctx::Ctx& c) {
  const Settings& st = opts_.Settings;
  if (st.Provider != "cursor") return {};
  auto [note, report] = CursorStartCheck(
      c, opts_.CursorApprove, ProjectRoot(opts_.ConfigPath, opts_.Locator.GOOS), st.Cwd, st.Command);
  if (report) return Err(LaunchError(std::move(*report), st.Command));
  log(note);
  return {};
}

void Courier::scheduleStartupPeek() {
  if (!opts_.Group || !HasReadyMarkers(opts_.Settings.Provider)) return;
  syncx::Lock l(peek_mu_);
  if (stopped_) return;
  if (cancelPeek_) cancelPeek_();
  // The callback runs outside any task: it only starts the peek's task.
  cancelPeek_ = clock_.AfterFunc(kPeekDelay, [this, life = peekLife_] {
    {
      syncx::Lock ll(life->mu);
      if (life->closed) return;
      ++life->running;
    }
    Status started =
        opts_.Group->Go("startup peek " + opts_.Identity.Username, [this, life](const ctx::Ctx& c) {
          // The last touch of the courier, even when the peek throws: its destructor may finish as
          // soon as this is seen.
          struct done {
            std::shared_ptr<peekLife> life;
            ~done() {
              syncx::Lock ll(life->mu);
              --life->running;
              life->ended.NotifyAll();
            }
          } guard{life};
          startupPeek(c);
          return Err();
        });
    if (!started.ok()) {
      // No peek this time; the courier's destructor must not wait for it.
      syncx::Lock ll(life->mu);
      --life->running;
      life->ended.NotifyAll();
    }
  });
}

void Courier::startupPeek(const ctx::Ctx& c) {
  // Never wait for mu_ with peek_mu_ held.
  {
    syncx::Lock p(peek_mu_);
    if (stopped_) return;
    ++peeksWaiting_;
  }
  syncx::Lock l(mu_);
  {
    syncx::Lock p(peek_mu_);
    --peeksWaiting_;
    peekIn_.NotifyAll();
  }
  const Settings& st = opts_.Settings;
  auto pane = backend_.State(c, st.Session);
  if (!pane.ok()) return;
  const std::string name = who();
  if (pane->Dead) {
    DeathReport report = describePaneDeath(c, st.Command);
    std::string line = "attention: " + name + "'s terminal exited right after start — " + report.Reason;
    if (!report.Tail.empty()) line += " (screen: " + joinTail(report.Tail) + ")";
    log(line);
    emitLaunchFailed(st.Command, report);
    notifyStartupTrouble(c, startupDeadBody(name, report));
    return;
  }
  auto screen = backend_.Capture(c, st.Session, false);
  if (!screen.ok() || screen->empty()) return;
  const std::string composer = ClassifyComposer(*screen, true, st.Provider);
  if (composer == kComposerReady || composer == kComposerUnknown) return;
  const bool dialog = composer == kComposerDialog;
  const std::string hint = dialog ? DialogHint(*screen).value_or(kStartupQuestion) : kStartupQuestion;
  log("attention: " + name + "'s tool has not reached its composer — likely " + hint +
      ". Open its session and answer it once (menu option 3, or: brannox attach " + name + ").");
  emit({{"event", "attention"}, {"session", st.Session}, {"reason", hint}});
  // A tool still loading may yet reach its composer: only a real question bothers the owner.
  if (dialog) notifyStartupTrouble(c, startupDialogBody(name, hint));
}

void Courier::notifyStartupTrouble(const ctx::Ctx& c, const std::string& text) {
  if (startupTroubleNotified_) return;
  startupTroubleNotified_ = true;
  notifyOwnerTrouble(c, text, kStartupTrouble);
}

void Courier::NotifyOwnerRefusedStart(const ctx::Ctx& c, const LaunchError& err) {
  // Called once, before any loop or peek of this courier runs: the lock is never contended.
  syncx::Lock l(mu_);
  emitLaunchFailed(err.Command, err.Report);
  const std::string name = who();
  notifyStartupTrouble(c, err.Report.Unapproved ? unapprovedServerBody(name, err.Report)
                                                : unrecordedSessionBody(name, err.Report));
}

void Courier::letPeekIn() {
  syncx::Lock p(peek_mu_);
  while (peeksWaiting_ > 0) peekIn_.Wait(p);
}

void Courier::endStartupPeeks() {
  {
    syncx::Lock l(peek_mu_);
    if (cancelPeek_) cancelPeek_();
    cancelPeek_ = nullptr;
  }
  syncx::Lock l(peekLife_->mu);
  peekLife_->closed = true;
  while (peekLife_->running > 0) peekLife_->ended.Wait(l);
}

}  // namespace brannox::courier
