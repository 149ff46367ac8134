/*
 * Turns captured terminal screens into verdicts, and messages and failures into the sentences
 * people and agents read. ClassifyComposer weighs the last ready marker against the last dialog
 * phrase, and ClassifyDeath keeps the final lines of an exited terminal in a DeathReport whose
 * reason and tail the failure bodies quote. Pointer and GroupPointer build their lines from shared
 * helpers that clean message fields before inserting them. Nothing here keeps state between calls,
 * so the same input gives the same text.
 */
#include "courier/texts.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "courier/internal.h"
#include "jsrt/jsrt.h"
#include "strx/strx.h"
#include "uni/utf8.h"

namespace brannox::courier {

namespace {

// The texts are alternatives: one of them on the screen is enough to show that the composer is up.
struct Markers {
  std::string_view provider;
  std::vector<std::string_view> texts;
};

// Matched byte for byte, case included, unlike the dialog phrases. A provider without a row here
// gets the unknown verdict for every screen.
const Markers kReadyMarkers[] = {
    {"claude", {"? for shortcuts", "shift+tab to cycle", "↓ to manage"}},
    {"codex", {"Ask Codex"}},
    {"cursor", {"Add a follow-up", "Plan, search, build anything"}},
};

// The description is a noun phrase, so it fits after "is waiting on" in startupDialogBody. Two
// phrases may share one description.
struct DialogPhrase {
  std::string_view phrase;
  std::string_view description;
};

// Compared without regard to ASCII case: Codex asks "Trust this folder?".
const DialogPhrase kDialogs[] = {
    {"trust this folder", "a folder-trust question"},
    {"Do you trust", "a folder-trust question"},
    {"Bypass Permissions mode", "the bypass-permissions warning"},
    {"Yes, I accept", "a confirmation waiting to be accepted"},
    // Claude asks about the server our own wiring adds before it shows a composer.
    {"New MCP server found in this project", "the question about the project's new MCP server"},
};

// The result points into the constant table and stays valid for the life of the program; null
// means that the provider is not listed.
const std::vector<std::string_view>* markersOf(std::string_view provider) {
  for (const Markers& m : kReadyMarkers) {
    if (m.provider == provider) return &m.texts;
  }
  return nullptr;
}

// Only a dialog at or after Cursor's last marker is its own: its transcript keeps old dialogs above.
bool dialogAfterMarkerOnly(std::string_view provider) {
  return provider == "cursor";
}

// The sign a tool puts before entries in its transcript. Empty turns the quoted-question rule off
// for that provider.
std::string_view questionBullet(std::string_view provider) {
  if (provider == "claude") return "●";
  if (provider == "codex") return "•";
  return {};
}

// Doubles as the test for a question: an empty label means an ordinary message, and no question
// clause is written.
std::string_view questionTypeLabel(std::string_view message_type) {
  if (message_type == "single_choice") return "single-choice";
  if (message_type == "multiple_choice") return "multiple-choice";
  return {};
}

// Leading spaces, tabs and no-break spaces removed.
std::string_view dropIndent(std::string_view s) {
  for (;;) {
    if (s.starts_with(' ') || s.starts_with('\t')) {
      s.remove_prefix(1);
    } else if (s.starts_with("\u00A0")) {
      // A no-break space takes two bytes in UTF-8, so both must go; dropping one would leave half
      // a character at the front.
      s.remove_prefix(2);
    } else {
      return s;
    }
  }
}

// A screen line as the quoted-question rule reads it: line ends dropped, then the indent.
std::string_view readLine(std::string_view line) {
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  return dropIndent(line);
}

// True for a line made only of horizontal bars, with blanks allowed around them. An empty line is
// not a rule, though nothing would remain of it either.
bool isRule(std::string_view line) {
  std::string_view t = jsrt::Trim(line);
  if (t.empty()) return false;
  constexpr std::string_view kBar = "─";
  while (t.starts_with(kBar)) t.remove_prefix(kBar.size());
  return t.empty();
}

// The start is a byte offset into the screen, so it can be compared with the positions that find
// and rfind return. The text borrows from the screen and must not outlive it.
struct Line {
  std::size_t start;
  std::string_view text;  // with its line feed
};

// "a\nb" gives "a\n" at 0 and "b" at 2. A final line feed adds no empty line after it, and an
// empty screen gives no lines.
std::vector<Line> splitKeepingEnds(std::string_view screen) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < screen.size()) {
    std::size_t end = screen.find('\n', start);
    end = end == std::string_view::npos ? screen.size() : end + 1;
    lines.push_back({start, screen.substr(start, end - start)});
    start = end;
  }
  return lines;
}

// Claude's prompt sign counts only directly below a rule, since the sign alone can stand elsewhere
// on the screen; the first line has nothing above it and never qualifies. Codex's sign needs its
// placeholder text on the same line.
bool isComposerLine(std::string_view provider, const std::vector<Line>& lines, std::size_t i) {
  std::string_view line = readLine(lines[i].text);
  if (provider == "claude") return line.starts_with("❯") && i > 0 && isRule(readLine(lines[i - 1].text));
  if (provider == "codex") return line.starts_with("›") && line.find("Ask Codex") != std::string_view::npos;
  return false;
}

// A dialog phrase that the tool's transcript quotes (a bulleted line above the composer that
// follows the phrase) is a message's text, not a question put to a person.
bool quotedQuestion(std::string_view screen, std::size_t dialog_at, std::string_view provider) {
  std::string_view bullet = questionBullet(provider);
  if (bullet.empty()) return false;
  const std::vector<Line> lines = splitKeepingEnds(screen);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lines that begin at or before the phrase are skipped, including the one that contains it.
    // With no composer below the phrase, the dialog is taken as real.
    if (lines[i].start <= dialog_at || !isComposerLine(provider, lines, i)) continue;
    // Searched from the top of the screen, so the bullet may stand well above the phrase: a long
    // message has it only on its first line.
    for (std::size_t j = 0; j < i; ++j) {
      if (dropIndent(lines[j].text).starts_with(bullet)) return true;
    }
    // The first composer below the phrase decides; later ones are not looked at.
    return false;
  }
  return false;
}

// Text of a message field: the String conversion, with absent and null as empty.
std::string fieldText(const jsonx::Object& o, std::string_view key) {
  auto [v, present] = o.Get(key);
  if (!present || v.IsNone()) return {};
  return jsonx::ToString(v);
}

// The id or conversation id as typed: its String conversion ("null" when absent), cleaned.
std::string idText(const jsonx::Object& message, std::string_view key) {
  return cleanControls(jsonx::ToString(message.Get(key).first));
}

std::string usernameOf(const jsonx::Object& message, std::string_view key) {
  return fieldText(message.ObjectAt(key), "username");
}

// "unknown" stands in only for an absent or null name.
std::string senderOf(const jsonx::Object& message) {
  jsonx::Object sender = message.ObjectAt("sender");
  auto [v, present] = sender.Get("username");
  if (!present || v.IsNone()) return "unknown";
  return cleanControls(jsonx::ToString(v));
}

std::string excerptClause(const jsonx::Object& message) {
  std::string excerpt = cleanExcerpt(fieldText(message, "body"), 120);
  if (excerpt.empty()) return {};
  // Length is counted in UTF-16 units, the same measure the cut uses, so a cut body can be told by
  // its length: 300 letters give 120 and an ellipsis, 50 letters are quoted as they are.
  return " — \"" + excerpt + (jsrt::UTF16Len(excerpt) == 120 ? "…" : "") + "\"";
}

std::string choicesClause(const jsonx::Object& message) {
  // Kept in a local because the list pointer below is used throughout the loop and depends on this
  // value.
  const jsonx::Value choices = message.Get("choices").first;
  const jsonx::List* list = choices.AsList();
  if (!list) return {};
  std::vector<std::string> entries;
  for (const jsonx::Value& item : *list) {
    jsonx::Object choice = item.AsObject();
    if (!choice) continue;
    std::string key = fieldText(choice, "key");
    // A choice is picked by its key, so one without a key is left out, while one without a label
    // is listed by key alone. Example: choices: c1 "Yes", c2.
    if (key.empty()) continue;
    std::string entry = cleanControls(key);
    std::string label = cleanExcerpt(fieldText(choice, "label"), 40);
    if (!label.empty()) entry += " \"" + label + "\"";
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return {};
  return fmt::format(" — choices: {}", fmt::join(entries, ", "));
}

// The question clause, or none when the message is no question.
std::optional<std::string> questionClause(const jsonx::Object& message, const std::string& self) {
  // The text forms of the type are matched exactly; any other type, or none, ends here without a
  // clause.
  std::string_view label = questionTypeLabel(fieldText(message, "message_type"));
  if (label.empty()) return std::nullopt;
  const std::string target = usernameOf(message, "target");
  const std::string id = idText(message, "id");
  // An untargeted question and one aimed at this agent both get the answering instructions; "for
  // you" is added only for the latter. The raw name is compared, and cleaning is applied only
  // where a name is printed.
  if (target.empty() || target == self) {
    return fmt::format(
        "{} question{}{}. Answer it with answer_question (conversation_id {}, message_id {}, choice_keys "
        "such as "
        "[\"c1\"]) — a text reply does not answer a question — then mark_read.",
        label, target.empty() ? "" : " for you", choicesClause(message), idText(message, "conversation_id"),
        id);
  }
  return fmt::format(
      "{} question for @{} (only they can answer it){} — reply with reply_to_id {} only if it needs "
      "you, then mark_read.",
      label, cleanControls(target), choicesClause(message), id);
}

// " Its last screen: `a | b`." or nothing for an empty tail.
std::string screenPart(const DeathReport& report) {
  if (report.Tail.empty()) return {};
  return fmt::format(" Its last screen: `{}`.", fmt::join(report.Tail, " | "));
}

// Brings its own trailing space, so the agent's name follows correctly with an owner ("@ann bob")
// and without one ("bob").
std::string ownerPart(const std::string& owner) {
  return owner.empty() ? std::string() : "@" + owner + " ";
}

}  // namespace

// The one place that chooses how control characters are shown, so pointers, excerpts and reminders
// treat them alike.
std::string cleanControls(std::string_view s) {
  return strx::CleanControls(s, strx::Shown::Blank);
}

// The order matters: controls are handled first, then each run of whitespace becomes one space,
// then the ends are trimmed, and only then is the text cut. The limit is therefore spent on
// visible text: "  a    b" with a limit of 3 gives "a b".
std::string cleanExcerpt(std::string_view s, std::ptrdiff_t max_units) {
  const std::string controls = cleanControls(s);
  std::string spaced;
  spaced.reserve(controls.size());
  bool in_run = false;
  for (std::size_t i = 0; i < controls.size();) {
    // Decoded a character at a time so that whitespace of several bytes is recognised; other
    // characters are copied with all their bytes.
    auto r = uni::DecodeRune(controls, i);
    if (jsrt::IsWhitespace(r.r)) {
      if (!in_run) spaced.push_back(' ');
      in_run = true;
    } else {
      spaced.append(controls, i, r.width);
      in_run = false;
    }
    i += r.width;
  }
  return jsrt::UTF16Prefix(jsrt::Trim(spaced), max_units);
}

bool HasReadyMarkers(const std::string& provider) {
  return markersOf(provider) != nullptr;
}

// No markers, no capture or an empty screen gives unknown. Otherwise an open dialog wins, then a
// marker means ready, and a screen with neither is still waiting.
std::string ClassifyComposer(const std::string& screen, bool captured, const std::string& provider) {
  const auto* markers = markersOf(provider);
  if (!markers || !captured || screen.empty()) return std::string(kComposerUnknown);
  std::optional<std::size_t> dialog_at, marker_at;
  // ASCII lower-casing keeps every byte where it was, so positions hold for the screen itself.
  const std::string folded = strx::ToLowerASCII(screen);
  for (const DialogPhrase& d : kDialogs) {
    std::size_t at = folded.rfind(strx::ToLowerASCII(d.phrase));
    // Keeps the lowest occurrence of any phrase, since text further down the screen is newer.
    if (at != std::string::npos && (!dialog_at || at > *dialog_at)) dialog_at = at;
  }
  for (std::string_view m : *markers) {
    std::size_t at = screen.rfind(m);
    if (at != std::string::npos && (!marker_at || at > *marker_at)) marker_at = at;
  }
  // With the phrase at byte 100 and the last marker at 900, Cursor is ready because the dialog is
  // old transcript. For Claude the same positions mean a dialog, unless the phrase turns out to be
  // quoted.
  if (dialog_at && (!dialogAfterMarkerOnly(provider) || !marker_at || *dialog_at >= *marker_at) &&
      !quotedQuestion(screen, *dialog_at, provider)) {
    return std::string(kComposerDialog);
  }
  return std::string(marker_at ? kComposerReady : kComposerWaiting);
}

// Searches the whole screen without regard to provider, markers or quoting, so it tells what a
// dialog is about and not whether one is open. With several phrases present, the first in the
// table wins.
std::optional<std::string> DialogHint(const std::string& screen) {
  const std::string folded = strx::ToLowerASCII(screen);
  for (const DialogPhrase& d : kDialogs) {
    if (folded.find(strx::ToLowerASCII(d.phrase)) != std::string::npos) return std::string(d.description);
  }
  return std::nullopt;
}

// Reasons are tried from the most specific down: a missing command, a session that could not be
// recorded, then a plain exit. An empty command is called "the tool".
DeathReport ClassifyDeath(const std::string& screen, bool captured, const std::string& command) {
  std::vector<std::string> words = jsrt::Fields(command);
  const std::string program = words.empty() ? "the tool" : words[0];
  DeathReport report;
  if (captured) {
    std::vector<std::string> kept;
    std::size_t start = 0;
    // Runs up to and including the screen's length so that a last line without a line feed is
    // seen; the empty line after a final line feed is dropped with the other blanks.
    while (start <= screen.size()) {
      std::size_t end = screen.find('\n', start);
      if (end == std::string::npos) end = screen.size();
      std::string_view line = jsrt::TrimEnd(std::string_view(screen).substr(start, end - start));
      start = end + 1;
      // Also leaves out the notice a terminal multiplexer prints for an ended pane, which would
      // otherwise take one of the five places.
      if (jsrt::Trim(line).empty() || strx::ToLowerASCII(line).starts_with("pane is dead")) continue;
      kept.emplace_back(line);
    }
    // With eight lines kept, the tail starts at index 3 and holds the last five; with five or
    // fewer it holds them all.
    const std::size_t from = kept.size() > 5 ? kept.size() - 5 : 0;
    report.Tail.assign(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end());
  }
  // Joined by line feeds, so a phrase cannot match across the end of one line and the start of the
  // next.
  const std::string joined = strx::ToLowerASCII(fmt::format("{}", fmt::join(report.Tail, "\n")));
  if (joined.find("not found") != std::string::npos ||
      joined.find("is not recognized as an internal or external command") != std::string::npos ||
      joined.find("no such file or directory") != std::string::npos) {
    report.NotFound = true;
    report.Reason = "the \"" + program + "\" command is not installed on this machine (or not on PATH)";
    return report;
  }
  for (const std::string& line : report.Tail) {
    std::size_t at = line.find("cannot record the session");
    if (at == std::string::npos) continue;
    report.Unrecorded = true;
    // Quotes the line from the phrase onward, dropping whatever stood before it.
    report.Reason = "the session could not be recorded before \"" + program + "\" started — " +
                    std::string(jsrt::Trim(std::string_view(line).substr(at)));
    return report;
  }
  report.Reason = report.Tail.empty() ? "\"" + program + "\" exited at startup before writing anything"
                                      : "\"" + program + "\" exited at startup";
  return report;
}

// Example: Brannox message #7 from @bob in conversation c1 — "hello". A question adds its clause
// after that.
std::string Pointer(const jsonx::Object& message, const std::string& self) {
  std::string line =
      fmt::format("Brannox message #{} from @{} in conversation {}{}", idText(message, "id"),
                  senderOf(message), idText(message, "conversation_id"), excerptClause(message));
  if (auto q = questionClause(message, self)) line += " — a " + *q;
  return line;
}

// The conversation id and the excerpt come from the first message, so the messages must belong to
// one conversation, with the one to quote in front. An empty list gives an empty line.
std::string GroupPointer(const std::vector<jsonx::Object>& messages, const std::string& self) {
  if (messages.empty()) return {};
  std::vector<std::string> senders;
  std::vector<std::string> ids;
  for (const jsonx::Object& m : messages) {
    std::string sender = "@" + senderOf(m);
    // A linear search keeps senders in order of first appearance, each once, while every id is
    // listed: two from ann and one from bob read "3 new messages … from @ann, @bob — #1, #2, #3".
    if (std::find(senders.begin(), senders.end(), sender) == senders.end())
      senders.push_back(std::move(sender));
    ids.push_back("#" + idText(m, "id"));
  }
  std::string line = fmt::format("Brannox: {} new messages in conversation {} from {} — {}{}",
                                 messages.size(), idText(messages[0], "conversation_id"),
                                 fmt::join(senders, ", "), fmt::join(ids, ", "), excerptClause(messages[0]));
  for (const jsonx::Object& m : messages) {
    // Each question carries its own id here, because one line may hold several.
    if (auto q = questionClause(m, self)) line += " — #" + idText(m, "id") + " is a " + *q;
  }
  return line;
}

std::string Reminder(const jsonx::Value& id) {
  return "Brannox reminder: message #" + cleanControls(jsonx::ToString(id)) +
         " is still unread on the server — mark_read it if you handled it, else handle it now.";
}

std::string pageBody(const std::string& owner, const std::string& agent, const jsonx::Value& id,
                     double age_seconds, const std::string& attach) {
  // Rounded to whole minutes and never below one: 10 seconds reads as 1 min, 90 seconds as 2 min.
  const double minutes = std::max(1.0, jsrt::Round(age_seconds / 60));
  return fmt::format(
      "[courier] {}{} has not acknowledged message #{} after {} min — its terminal may be waiting on an "
      "approval "
      "or a prompt, or the agent cannot reach Brannox (a sandbox without network). Attach with: {}",
      ownerPart(owner), agent, jsonx::ToString(id), jsonx::FormatNumber(minutes), attach);
}

// The screen part starts with its own space and ends with a full stop, so the sentence reads well
// with or without it. The same holds for the bodies below.
std::string launchFailureBody(const std::string& owner, const std::string& agent, const DeathReport& report,
                              const jsonx::Value& id) {
  return fmt::format(
      "[courier] {}{} cannot start: {}.{} Message #{} is waiting. Install or fix the tool on that machine, "
      "then run: "
      "brannox",
      ownerPart(owner), agent, report.Reason, screenPart(report), jsonx::ToString(id));
}

// Names no message, unlike launchFailureBody: the subject here is the terminal's early exit.
std::string startupDeadBody(const std::string& name, const DeathReport& report) {
  return fmt::format(
      "[courier] {} cannot take work — its terminal exited right after start: {}.{} Fix the tool on that "
      "machine, "
      "then run: brannox",
      name, report.Reason, screenPart(report));
}

std::string unrecordedSessionBody(const std::string& name, const DeathReport& report) {
  return fmt::format(
      "[courier] {} cannot take work — {}.{} Fix the Brannox state folder on that machine, then run: brannox",
      name, report.Reason, screenPart(report));
}

std::string unapprovedServerBody(const std::string& name, const DeathReport& report) {
  return fmt::format(
      "[courier] {} cannot take work — {}.{} In the project, run: agent mcp enable brannox (or re-run "
      "brannox "
      "add), then: brannox",
      name, report.Reason, screenPart(report));
}

// The name appears twice, as the subject and as the argument of the attach command to run.
std::string startupDialogBody(const std::string& name, const std::string& dialog) {
  return fmt::format(
      "[courier] {} cannot take work — its terminal is waiting on {}. Open it once and answer: brannox "
      "attach {} (or "
      "menu option 3).",
      name, dialog, name);
}

// Both units are cut down, not rounded: 59.9 seconds is "59s" and 119 seconds is "1 min".
std::string heldFor(clock::Duration held) {
  if (held < std::chrono::seconds(60)) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(held).count());
  }
  return fmt::format("{} min", std::chrono::duration_cast<std::chrono::minutes>(held).count());
}

std::string HeldFor(clock::Time since, clock::Time now) {
  return heldFor(now.Sub(since));
}

// Worded to follow "its terminal is", as HeldNotice uses it, so a change here must still fit that
// sentence.
std::string HeldReason(bool question, const std::string& agent) {
  if (question)
    return "showing a question that needs a person (menu option 3, or: brannox attach " + agent + ")";
  return "not at its composer yet";
}

std::string PersonTyping(const std::string& agent) {
  return "a person is typing in " + agent + "'s terminal";
}

// A person typing outranks a question: with both flags set, only the typing is mentioned.
std::string HeldNotice(bool question, bool person, const std::string& agent) {
  return person ? PersonTyping(agent) : "its terminal is " + HeldReason(question, agent);
}

}  // namespace brannox::courier
