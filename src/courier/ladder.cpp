// The receipt ladder of the outstanding message (reminder line, owner page, silent relaunch) and
// the two ways the courier writes to the agent's owner: a page in the message's conversation and
// a notice in the owner's direct chat.

#include <algorithm>
#include <cmath>
#include <string>

#include "courier/courier.h"
#include "courier/internal.h"
#include "strx/strx.h"

namespace brannox::courier {
namespace {

// A page that did not go out is tried again no sooner than this.
constexpr std::int64_t kPageRetrySeconds = 120;
// Answers the floor may hold before a page or notice gives up.
constexpr int kHeldTries = 3;
constexpr clock::Duration kDefaultFloorPause = std::chrono::seconds(5);
constexpr double kMaxFloorPauseMs = 30000;

}  // namespace

// The match is by substring and so is broad: "mentions are limited to 5" counts too. sendOwnerPage
// answers a match with one more send that leaves the mention out, so a wrong match costs one extra
// call.
bool mentionRefusal(const Err& err) {
  const std::string text = strx::ToLowerASCII(err.Text());
  return text.find("mention") != std::string::npos || text.find("participant") != std::string::npos;
}

floorPause heldPause(const jsonx::Object& answer) {
  if (!answer.Truthy("held")) return {};
  floorPause out{.pause = kDefaultFloorPause, .held = true};
  auto [v, present] = answer.Get("retry_after_ms");
  if (!present || v.IsNone()) return out;
  const double ms = jsonx::ToNumber(v, true);
  // Text such as "soon" ends here with the default pause; NaN would slip past the ms <= 0 test and
  // must not reach the integer cast.
  if (std::isnan(ms)) return out;
  if (ms <= 0) {
    out.pause = clock::Duration(0);
  } else {
    // The cap is applied while the value is still a double, so a huge number cannot overflow the
    // cast: 45000 ms becomes 30000 * 1e6 ns, which is 30 s.
    out.pause = clock::Duration(static_cast<std::int64_t>(std::min(ms, kMaxFloorPauseMs) * 1e6));
  }
  return out;
}

Result<jsonx::Object> Courier::callTool(const ctx::Ctx& c, std::string_view tool,
                                        const jsonx::Object& args) const {
  // Without a client the caller gets an ordinary error, so a page or notice takes its usual
  // failure path instead of dereferencing null.
  if (!opts_.MCP) {
    return fault::Make({.Kind = fault::KindInvalid,
                        .Op = "POST " + std::string(tool),
                        .Message = "this courier has no platform client"});
  }
  return opts_.MCP->CallTool(c, identity(), tool, args, clock::Duration(0));
}

// The order of the checks is the ladder's priority: dead pane, then the gates that stop it, then
// reminder, page and silent relaunch. A branch that acts returns, so the next rung waits for a
// later call; a held reminder is the exception and lets the page be considered at once.
Status Courier::stepLadder(const ctx::Ctx& c, message& m, const poll::AwaitAnswer& answer) {
  const Settings& st = opts_.Settings;
  const std::int64_t now = nowSeconds();
  const std::int64_t age = now - m.deliveredAt / 1000;
  const bool thinking = poll::ThinkingIn(answer.Thinking, m.conversationID, opts_.Identity.Username);

  term::PaneState pane;
  if (auto got = backend_.State(c, st.Session); got.ok()) {
    pane = *got;
  } else {
    // Unreadable: taken as alive and silent.
    log("pane state unavailable: " + got.error().Text());
  }
  const std::int64_t person = backend_.HumanActivity(c, st.Session);

  if (pane.Dead) return relaunch(c, "exited");
  if (thinking || personTyping(person, now)) return {};

  // An unknown time is 0, so its difference is huge and drops out of the minimum. Output 250 s
  // ago, nobody attached and a message 300 s old give quiet 250 and still 250, enough for a 240 s
  // timeout; a message 200 s old gives still 200, so a long-silent terminal does not make a new
  // message overdue.
  const std::int64_t quiet = std::min(now - person, now - pane.Activity);
  const double still = static_cast<double>(std::min(quiet, age));

  if (m.remindedAt == 0 && still >= st.ReceiptTimeout) {
    // A typing error leaves here with remindedAt still 0, so a later step tries the reminder
    // again.
    ASSIGN_OR_RETURN(bool typed, typeReminder(c, m));
    if (typed) {
      m.remindedAt = now;
      persistLadder(m);
      emit({{"event", "reminded"}, {"message_id", m.id}, {"after_seconds", age}, {"session", st.Session}});
      return {};
    }
    // A held reminder does not hold the page back.
  }
  // The page is due by the message's age but also needs the terminal quiet for ReceiptTimeout.
  // pageTriedAt is the start of the last failed try, so pauses spent inside page count toward the
  // 120 s.
  if (m.pagedAt == 0 && static_cast<double>(age) >= st.PageAfter && still >= st.ReceiptTimeout &&
      now - m.pageTriedAt >= kPageRetrySeconds) {
    if (page(c, m, age)) {
      m.pagedAt = now;
      persistLadder(m);
    } else {
      m.pageTriedAt = now;
    }
    return {};
  }
  // pagedAt is also set when --no-page suppressed the page, so the relaunch can still come;
  // RelaunchAfter 0 turns it off.
  if (st.RelaunchAfter > 0 && m.pagedAt != 0 && still >= st.RelaunchAfter) return relaunch(c, "silent");
  return {};
}

Result<bool> Courier::typeReminder(const ctx::Ctx& c, const message& m) {
  const std::string k = awaitComposer(c);
  const std::string& user = opts_.Identity.Username;
  const std::string id = jsonx::ToString(m.id);
  if (mustHold(k, composerSeen_)) {
    if (!reminderHeldLogged_) {
      log("attention: reminder for #" + id + " held — " + user + "'s terminal is " +
          HeldReason(k == kComposerDialog, user) + "; it is typed once the composer appears");
      // Logged once per hold: the flag stays set while later steps find the reminder held, and a
      // reminder that gets past the hold clears it.
      reminderHeldLogged_ = true;
    }
    return false;
  }
  reminderHeldLogged_ = false;
  noteTypedWithoutMarker(k, "reminder for #" + id);
  RETURN_IF_ERROR(
      backend_.Type(c, opts_.Settings.Session, Reminder(m.id), EnterPauseOf(opts_.Settings.Provider)));
  return true;
}

void Courier::persistLadder(const message& m) {
  auto it = state_->Deliveries.find(m.key);
  if (it == state_->Deliveries.end()) return;
  it->second.RemindedAt = m.remindedAt;
  it->second.PagedAt = m.pagedAt;
  saveState();
}

// Returns whether the message counts as paged, which is wider than sent: suppression returns true
// so that stepLadder marks it and does not come back.
bool Courier::page(const ctx::Ctx& c, const message& m, std::int64_t age_seconds) {
  if (opts_.Settings.NoPage) {
    log("page suppressed (--no-page) for #" + jsonx::ToString(m.id));
    return true;
  }
  const Identity& who = opts_.Identity;
  const std::string text =
      pageBody(who.Owner, who.Username, m.id, static_cast<double>(age_seconds), attachCommand());
  return sendOwnerPage(c, text, m, age_seconds);
}

void Courier::pageLaunchFailure(const ctx::Ctx& c, const LaunchError& err, const message* m) {
  if (launchFailurePaged_) return;
  if (!m && outstanding_) m = &*outstanding_;
  // The page answers a message: without one there is no conversation to write in.
  if (!m) return;
  if (opts_.Settings.NoPage) {
    launchFailurePaged_ = true;
    log("launch-failure page suppressed (--no-page)");
    return;
  }
  const std::int64_t now = nowSeconds();
  if (now - launchPageTriedAt_ < kPageRetrySeconds) return;
  // Stamped before the send, so a refused try also waits out kPageRetrySeconds;
  // launchFailurePaged_ is set on success or suppression and ends further tries.
  launchPageTriedAt_ = now;
  const std::string text =
      launchFailureBody(opts_.Identity.Owner, opts_.Identity.Username, err.Report, m->id);
  if (sendOwnerPage(c, text, *m, 0)) launchFailurePaged_ = true;
}

// Each of the kHeldTries rounds builds the arguments anew, mention included, so a round after a
// hold may be refused for the mention and resent again.
bool Courier::sendOwnerPage(const ctx::Ctx& c, const std::string& text, const message& m,
                            std::int64_t age_seconds) {
  const std::string& owner = opts_.Identity.Owner;
  const std::string id = jsonx::ToString(m.id);
  for (int i = 0; i < kHeldTries; ++i) {
    jsonx::Object args = jsonx::NewObject();
    args.Set("conversation_id", m.conversationID);
    args.Set("message_type", "text");
    args.Set("markdown_body", text);
    args.Set("reply_to_id", m.id);
    args.Set("category", "progress_update");
    if (!owner.empty()) args.Set("mentions", jsonx::StringList{owner});
    Result<jsonx::Object> sent = callTool(c, "send_message", args);
    if (!sent.ok() && !owner.empty() && mentionRefusal(sent.error())) {
      // The owner is no participant of the conversation: the page still goes out, unmentioned.
      args.Delete("mentions");
      sent = callTool(c, "send_message", args);
    }
    if (!sent.ok()) {
      log("page failed for #" + id + ": " + sent.error().Text());
      return false;
    }
    const floorPause floor = heldPause(*sent);
    if (!floor.held) {
      emit({{"event", "paged"},
            {"message_id", m.id},
            {"owner", owner.empty() ? jsonx::Value(nullptr) : jsonx::Value(owner)},
            {"after_seconds", age_seconds},
            {"session", opts_.Settings.Session}});
      return true;
    }
    // The pause also follows the third held answer: asked pauses of 1.5 s, 5 s and 30 s take 36.5
    // s before the page gives up. An ended context returns at once without a log line.
    if (!clock_.Sleep(c, floor.pause).ok()) return false;
  }
  log("page for #" + id + " held by the floor three times — will not retry");
  return false;
}

void Courier::notifyOwnerTrouble(const ctx::Ctx& c, const std::string& text, const std::string& label) const {
  const std::string& owner = opts_.Identity.Owner;
  if (owner.empty()) {
    log(label + " DM skipped: this agent has no recorded owner");
    return;
  }
  if (opts_.Settings.NoPage) {
    log(label + " DM suppressed (--no-page)");
    return;
  }
  if (!opts_.Identity.CanMessageOwner) {
    log(label +
        " DM skipped: this platform does not accept an agent's chat with its owner, and a refused ask counts "
        "against the agent — the receipt ladder remains the backstop");
    return;
  }
  jsonx::Object ask = jsonx::NewObject();
  ask.Set("username", owner);
  Result<jsonx::Object> chat = callTool(c, "create_or_find_direct_chat", ask);
  if (!chat.ok()) {
    log(label + " DM failed: " + chat.error().Text() + " — the receipt ladder remains the backstop");
    return;
  }
  auto [raw, present] = chat->ObjectAt("conversation").Get("id");
  const double chat_id = jsonx::ToNumber(raw, present);
  // The id may come as a number or as numeric text; "77" is sent on as the number 77, while "c-77"
  // becomes NaN and stops here.
  if (!std::isfinite(chat_id)) {
    log(label + " DM failed: the direct chat came back without an id");
    return;
  }
  for (int i = 0; i < kHeldTries; ++i) {
    jsonx::Object args = jsonx::NewObject();
    args.Set("conversation_id", chat_id);
    args.Set("message_type", "text");
    args.Set("markdown_body", text);
    args.Set("category", "progress_update");
    Result<jsonx::Object> sent = callTool(c, "send_message", args);
    if (!sent.ok()) {
      log(label + " DM failed: " + sent.error().Text() + " — the receipt ladder remains the backstop");
      return;
    }
    const floorPause floor = heldPause(*sent);
    if (!floor.held) {
      emit({{"event", "owner-notified"},
            {"owner", owner},
            {"conversation_id", chat_id},
            {"session", opts_.Settings.Session}});
      return;
    }
    if (!clock_.Sleep(c, floor.pause).ok()) return;
  }
  log(label + " DM held by the floor three times — not retrying");
}

}  // namespace brannox::courier
