// Delivering one conversation group: claims against other sessions, the wait for the tool's
// composer, and either the typed pointer line or a published hold.

#include <chrono>
#include <memory>
#include <utility>

#include "courier/courier.h"

#include "courier/codexmon.h"
#include "courier/internal.h"

namespace brannox::courier {
namespace {

constexpr clock::Duration kComposerWait = std::chrono::seconds(30);
constexpr clock::Duration kComposerPoll = std::chrono::milliseconds(1500);

}  // namespace

bool personTyping(std::int64_t human_activity, std::int64_t now) {
  return human_activity > 0 && now - human_activity < kPersonQuietSeconds;
}

bool lineOnScreen(std::string_view screen, std::string_view line) {
  // The composer wraps and indents a long line, and a capture drops the blanks at a row's end.
  auto squeeze = [](std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
      if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') out.push_back(ch);
    }
    return out;
  };
  const std::string want = squeeze(line);
  return !want.empty() && squeeze(screen).find(want) != std::string::npos;
}

bool mustHold(std::string_view composer, bool composer_seen) {
  return composer == kComposerDialog || (composer == kComposerWaiting && !composer_seen);
}

std::string Courier::awaitComposer(const ctx::Ctx& c, const std::function<Result<std::string>()>& first) {
  const std::string& provider = opts_.Settings.Provider;
  // A screen that cannot be read never holds a pointer back.
  if (!HasReadyMarkers(provider)) return std::string(kComposerUnknown);
  const clock::Time deadline = clock_.Now().Add(kComposerWait);
  for (bool looked = false;; looked = true) {
    auto screen = !looked && first ? first() : backend_.Capture(c, opts_.Settings.Session, false);
    std::string k = ClassifyComposer(screen.ok() ? *screen : std::string(), screen.ok(), provider);
    if (k == kComposerReady) composerSeen_ = true;
    if (k != kComposerWaiting || !clock_.Now().Before(deadline)) return k;
    if (!clock_.Sleep(c, kComposerPoll).ok()) return k;
  }
}

void Courier::noteTypedWithoutMarker(std::string_view composer, const std::string& what) {
  if (composer != kComposerWaiting) {
    typedWithoutMarkerLogged_ = false;
    return;
  }
  if (typedWithoutMarkerLogged_) return;
  typedWithoutMarkerLogged_ = true;
  log("attention: " + what + " typed without the composer's marker — " + opts_.Identity.Username +
      "'s footer changed state (a background task, a mode); the composer was seen earlier and no question is "
      "on "
      "screen");
}

void Courier::publishHeld() {
  std::shared_ptr<const HeldPointer> view;
  if (held_) {
    view = std::make_shared<const HeldPointer>(HeldPointer{.ID = jsonx::Clone(held_->ID),
                                                           .Since = held_->Since,
                                                           .Question = held_->Question,
                                                           .Person = held_->Person});
    state_->Held = heldRecord{.ID = held_->ID,
                              .Since = held_->Since.UnixMilli(),
                              .Question = held_->Question,
                              .Person = held_->Person};
  } else {
    state_->Held.reset();
  }
  {
    syncx::Lock l(heldView_mu_);
    heldView_.swap(view);
  }
  saveState();
}

void Courier::noteHeld(const jsonx::Value& id, bool question, bool person) {
  if (held_ && messageKey(held_->ID) == messageKey(id)) {
    if (held_->Question == question && held_->Person == person) return;
    held_->Question = question;
    held_->Person = person;
  } else {
    held_ = HeldPointer{.ID = id, .Since = clock_.Now(), .Question = question, .Person = person};
  }
  publishHeld();
}

void Courier::clearHeld(const std::string& reason) {
  if (!held_) return;
  const HeldPointer was = *held_;
  held_.reset();
  // The next hold is a new one and gets its own attention line.
  pointerHeldLogged_ = false;
  publishHeld();
  log("pointer for #" + jsonx::ToString(was.ID) + " " + reason + " after " +
      heldFor(clock_.Now().Sub(was.Since)) + " held");
}

bool Courier::screenTakesPointer(const ctx::Ctx& c) {
  syncx::Lock l(mu_);
  if (personTyping(backend_.HumanActivity(c, opts_.Settings.Session), nowSeconds())) return false;
  const std::string& provider = opts_.Settings.Provider;
  if (!HasReadyMarkers(provider)) return true;
  auto screen = backend_.Capture(c, opts_.Settings.Session, false);
  std::string k = ClassifyComposer(screen.ok() ? *screen : std::string(), screen.ok(), provider);
  if (k == kComposerReady) {
    composerSeen_ = true;
    return true;
  }
  if (k == kComposerDialog) return false;
  if (k == kComposerWaiting) return composerSeen_;
  return true;
}

Result<Courier::delivered> Courier::deliver(const ctx::Ctx& c, const std::vector<jsonx::Object>& group) {
  const std::string& user = opts_.Identity.Username;
  const jsonx::Value conversation = group.front().Get("conversation_id").first;
  claims::Claims* store = opts_.Claims;

  if (store) {
    claims::Owner owner = store->ConversationOwner(user, conversation);
    if (owner.Found && !owner.Mine) return delivered::skipped;
  }
  std::vector<jsonx::Object> claimed;
  for (const jsonx::Object& m : group) {
    if (!store || store->ClaimMessage(user, m.Get("id").first, conversation)) claimed.push_back(m);
  }
  if (claimed.empty()) return delivered::skipped;
  claimedConversations_[jsonx::ToString(conversation)] = conversation;

  const jsonx::Value first = claimed.front().Get("id").first;
  // A person typing in the terminal owns its composer: a pointer typed now would land in their
  // draft and go out with it. Looked at again after a look at the screen that waited (it can take
  // 30 s); one that answered at once leaves the first answer as fresh as a second would be.
  const auto person_typing = [&] {
    return personTyping(backend_.HumanActivity(c, opts_.Settings.Session), nowSeconds());
  };
  const term::Backend::Look look = backend_.LookAt(c, opts_.Settings.Session);
  bool person = personTyping(look.HumanActivity, nowSeconds());
  const clock::Time look_began = clock_.Now();
  const std::string k = person ? std::string(kComposerUnknown) : awaitComposer(c, look.Screen);
  if (!person && !mustHold(k, composerSeen_) && clock_.Now().Sub(look_began) >= kComposerPoll)
    person = person_typing();
  if (person || mustHold(k, composerSeen_)) {
    // Another session may take the messages meanwhile; the conversation stays ours.
    if (store) {
      for (const jsonx::Object& m : claimed) store->ReleaseMessage(user, m.Get("id").first);
    }
    // A person at the terminal is held like a question: someone is needed there, not the tool.
    const bool question = person || k == kComposerDialog;
    noteHeld(first, question, person);
    if (!pointerHeldLogged_) {
      pointerHeldLogged_ = true;
      if (person) {
        log("attention: pointer for #" + jsonx::ToString(first) + " held — " + PersonTyping(user) +
            "; it is typed once they have left it alone for " + std::to_string(kPersonQuietSeconds) + " s");
      } else {
        log("attention: pointer for #" + jsonx::ToString(first) + " held — " + user + "'s terminal is " +
            HeldReason(question, user) + "; it is typed once the composer appears");
      }
    }
    if (launchImpossible_ && launchFailure_) {
      // The page answers the held message in its own conversation.
      const message held{.id = first, .key = messageKey(first), .conversationID = conversation};
      pageLaunchFailure(c, *launchFailure_, &held);
    }
    return delivered::held;
  }

  pointerHeldLogged_ = false;
  clearHeld("typed");
  noteTypedWithoutMarker(k, "pointer for #" + jsonx::ToString(first));
  const std::string line = claimed.size() >= 2 ? GroupPointer(claimed, user) : Pointer(claimed.front(), user);
  typingRecord mark{.Line = line, .ConversationID = conversation, .At = nowMillis()};
  for (const jsonx::Object& m : claimed) {
    mark.Messages.push_back({m.Get("id").first, m.ObjectAt("sender").Get("username").first});
  }
  // Saved before typing: a courier ended between the text and its Enter leaves the line in the
  // composer, and the next one must press Enter rather than type a second copy behind it.
  state_->Typing = mark;
  saveState();
  const clock::Time typed_at = clock_.Now();
  // A failed Type leaves no record and keeps the claims and the mark: the next cycle looks for the
  // line in the composer first.
  RETURN_IF_ERROR(backend_.Type(c, opts_.Settings.Session, line, EnterPauseOf(opts_.Settings.Provider)));
  if (opts_.Hooks.CheckPermissions) opts_.Hooks.CheckPermissions(line, typed_at);
  codexmon_->queuePermissionCheck(line, typed_at);
  recordTyped(mark);
  return delivered::typed;
}

void Courier::recordTyped(const typingRecord& mark) {
  const std::int64_t now = nowMillis();
  for (const typingRecord::message& m : mark.Messages) {
    const std::string key = messageKey(m.ID);
    state_->Deliveries[key] = delivery{.DeliveredAt = now, .ConversationID = mark.ConversationID};
    if (!outstanding_) {
      outstanding_ =
          message{.id = m.ID, .key = key, .conversationID = mark.ConversationID, .deliveredAt = now};
    }
    ++deliveredCount_;
    emit({{"event", "delivered"},
          {"message_id", m.ID},
          {"conversation_id", mark.ConversationID},
          {"sender", m.Sender},
          {"session", opts_.Settings.Session}});
  }
  // One save: the records and the end of the mark reach the file together.
  state_->Typing.reset();
  saveState();
}

Status Courier::finishTyping(const ctx::Ctx& c) {
  if (!state_->Typing) return {};
  // An Enter now would send a person's draft along; the mark waits for them.
  if (personTyping(backend_.HumanActivity(c, opts_.Settings.Session), nowSeconds())) return {};
  const typingRecord mark = *state_->Typing;
  auto screen = backend_.Capture(c, opts_.Settings.Session, false);
  if (!screen.ok() || !lineOnScreen(*screen, mark.Line)) {
    // Never reached the composer: its messages are new again and typed as any others.
    state_->Typing.reset();
    saveState();
    return {};
  }
  const std::string first = jsonx::ToString(mark.Messages.front().ID);
  RETURN_IF_ERROR(backend_.Type(c, opts_.Settings.Session, "", EnterPauseOf(opts_.Settings.Provider)));
  log("pointer for #" + first +
      " was on screen, maybe without its Enter — pressed Enter instead of typing it again");
  if (claims::Claims* store = opts_.Claims) {
    const std::string& user = opts_.Identity.Username;
    for (const typingRecord::message& m : mark.Messages)
      (void)store->ClaimMessage(user, m.ID, mark.ConversationID);
  }
  claimedConversations_[jsonx::ToString(mark.ConversationID)] = mark.ConversationID;
  recordTyped(mark);
  return {};
}

}  // namespace brannox::courier
