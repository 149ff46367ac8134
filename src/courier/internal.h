#pragma once
// The courier package's own helpers, shared by its files and reached by its tests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "courier/courier.h"
#include "courier/settings.h"
#include "courier/texts.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "syncx/mutex.h"

namespace brannox::courier {

// --- paths ---

// path resolved against folder by the rules of goos: "windows" by the Windows rules, else an
// absolute path cleaned and a relative one joined to folder and cleaned.
std::string resolveIn(std::string_view goos, const std::string& folder, const std::string& path);
// The Windows rules: slashes become backslashes, the drive or share root is kept, "." and ".."
// resolved.
std::string winClean(std::string_view path);
// The folder of a Windows path (the drive root kept; a path whose only separator is its first
// character, or that has none, is its own folder).
std::string winDir(std::string_view path);

// The terminal settings of a courier block (an absent Object for none).
[[nodiscard]] Result<Terminal> terminalOf(const jsonx::Object& block, const std::string& config_path,
                                          const std::string& agent, const std::string& backend,
                                          const std::string& goos, const std::string& project,
                                          const std::string& machine_tmux);

// line with flag right after its program word (the text up to the first whitespace), or at the
// end after a blank when the line has no whitespace.
std::string insertAfterProgram(std::string_view line, std::string_view flag);

// Whether a help text lists "--no-daemon" in its "Options:" or "Flags:" section.
bool helpListsFlag(std::string_view text);

// --- texts ---

// The screen lines of a report as one line: joined by " | ".
std::string joinTail(const std::vector<std::string>& tail);

// Each run of control characters (U+0000..U+001F, U+007F..U+009F, and bytes that start no UTF-8
// sequence) as one blank: nothing typed from a message can press Enter or start an escape sequence.
std::string cleanControls(std::string_view s);
// The excerpt rule: controls, then whitespace runs, as one blank each, trimmed, cut to at most
// max_units UTF-16 units.
std::string cleanExcerpt(std::string_view s, std::ptrdiff_t max_units);

std::string pageBody(const std::string& owner, const std::string& agent, const jsonx::Value& id,
                     double age_seconds, const std::string& attach);
std::string launchFailureBody(const std::string& owner, const std::string& agent, const DeathReport& report,
                              const jsonx::Value& id);
std::string startupDeadBody(const std::string& name, const DeathReport& report);
std::string unrecordedSessionBody(const std::string& name, const DeathReport& report);
std::string unapprovedServerBody(const std::string& name, const DeathReport& report);
std::string startupDialogBody(const std::string& name, const std::string& dialog);

// --- state file ---

struct delivery {
  std::int64_t DeliveredAt = 0;  // Unix milliseconds
  jsonx::Value ConversationID;   // as the platform gave it
  std::int64_t RemindedAt = 0;   // Unix seconds; 0 before the reminder
  std::int64_t PagedAt = 0;      // Unix seconds; 0 before the page
};

struct heldRecord {
  jsonx::Value ID;         // as the platform gave it
  std::int64_t Since = 0;  // Unix milliseconds
  bool Question = false;
  bool Person = false;
};

// A pointer line saved just before it is typed and cleared once its deliveries are saved: a
// courier ended in between may have left it in the composer without its Enter.
struct typingRecord {
  std::string Line = {};
  jsonx::Value ConversationID = {};
  struct message {
    jsonx::Value ID = {};
    jsonx::Value Sender = {};  // the sender's username, none when absent
  };
  std::vector<message> Messages = {};
  std::int64_t At = 0;  // Unix milliseconds
};

struct deliveryState {
  std::int64_t LaunchedAt = 0;  // Unix milliseconds; 0 when never launched
  std::map<std::string, delivery> Deliveries;
  std::optional<heldRecord> Held;
  std::optional<typingRecord> Typing;

  // The state file's compact JSON, delivery keys in ECMAScript own-key order.
  [[nodiscard]] Result<std::string> encode() const;
};

// Whether a comes before b among an ECMAScript object's own keys: array indices first by value,
// then the rest by bytes.
bool keyBefore(std::string_view a, std::string_view b);

// The state file read back, with deliveries and a typing mark older than one hour before now_ms
// dropped. Never fails: anything unreadable is the empty state.
deliveryState loadState(const std::string& path, std::int64_t now_ms);
// loadState of the file's bytes.
deliveryState stateFrom(std::string_view bytes, std::int64_t now_ms);

// Replaces the state file by bytes through an exclusively created temporary sibling
// "..<base>.<pid>.<n>.tmp" (n from 0 to 8, mode 0666); the old file stays whole on failure.
[[nodiscard]] Status writeState(const std::string& path, std::string_view bytes);

// ECMAScript Number of a member cut toward zero; 0 when not finite or beyond 2^63.
std::int64_t wholeNumber(const jsonx::Value& v, bool present);

// --- delivery cycle ---

// The key of a message id: its ECMAScript String() text, so 12 and "12" are one message.
std::string messageKey(const jsonx::Value& id);
// A key turned back into an id: the number whose plain shortest decimal is the key ("12" gives
// 12), else the key as text ("1e3", "012" and "x7" stay texts).
jsonx::Value messageIDOf(const std::string& key);
// Keys that both read as numbers by value, the rest by bytes, both ascending.
void sortMessageKeys(std::vector<std::string>& keys);

// The new messages of one conversation, in answer order.
struct conversationGroup {
  jsonx::Value conversationID;  // from the group's first message
  std::vector<jsonx::Object> messages;
};
// Groups in the order the messages first name their conversation (compared by its text).
std::vector<conversationGroup> groupByConversation(const std::vector<jsonx::Object>& messages);

// A person's keystroke this recent holds pointers back and stops the receipt ladder.
inline constexpr std::int64_t kPersonQuietSeconds = 120;
// Whether the backend's HumanActivity (Unix seconds, 0 unknown) says a person typed less than
// kPersonQuietSeconds before now.
bool personTyping(std::int64_t human_activity, std::int64_t now);

// Whether the screen shows line, read without the blanks and line ends that a composer's
// wrapping and a capture add or drop.
bool lineOnScreen(std::string_view screen, std::string_view line);

// Whether a pointer must wait: a question is on screen, or the tool has shown no composer since
// it was last started.
bool mustHold(std::string_view composer, bool composer_seen);

// "42s" under a minute, else whole minutes: "3 min"; both cut toward zero.
std::string heldFor(clock::Duration held);

// --- owner pages and notices ---

// Whether a failed send_message refused its mention of the owner ("mention" or "participant" in
// the error's text, in any ASCII case): the page is sent again without it.
bool mentionRefusal(const Err& err);

// How long the platform's floor asks a held send_message to wait before it is tried again: the
// answer's retry_after_ms (0 for 0 or less), 5 s when it names none, never above 30 s. held is
// false when the message went out.
struct floorPause {
  clock::Duration pause{0};
  bool held = false;
};
floorPause heldPause(const jsonx::Object& answer);

// --- transport loops ---

// An answer that ends a loop for good: its outcome and the line to log.
struct fatalAnswer {
  Outcome outcome = OutcomeStopped;
  std::string line;
};
// The outdated client (OutcomeOutdated) or a token refused with HTTP 401 or 403 (OutcomeRefused);
// none for every other error.
std::optional<fatalAnswer> fatalOf(const Err& err, const std::string& username);
// The pause after a failed turn: next (the back-off's delay), or for a rate limit its retry-after
// held to 3 s to 60 s.
clock::Duration failurePause(const Err& err, clock::Duration next);
// Whole seconds of d, halves rounded up.
std::int64_t wholeSecondsOf(clock::Duration d);

// --- startup peek ---

// Keeps a fired peek timer from reaching a courier that is gone: the timer's callback holds it,
// and the courier's destructor closes it and waits for a running peek.
struct peekLife {
  syncx::Mutex mu;  // a leaf
  syncx::CondVar ended;
  bool closed GUARDED_BY(mu) = false;
  int running GUARDED_BY(mu) = 0;
};

}  // namespace brannox::courier
