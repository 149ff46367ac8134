/*
 * Checks the courier's text functions by their exact output, so a changed word, space or quote
 * mark in a typed line or chat body fails a test. Inputs and full expected results sit in tables,
 * and each test loops over its table and compares. Messages are written as JSON and decoded first,
 * the way structured fields such as ids and senders reach the functions. A second block reads
 * saved terminal screens from test data and runs the two classifiers on them, beside the handmade
 * screens of the first block.
 */
#include "courier/texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "courier/internal.h"
#include "jsonx/jsonx.h"
#include "testing/tempdir.h"

namespace brannox::courier {
namespace {

// Malformed JSON in a row is recorded as a failure that prints the text, and an empty object is
// returned, so the test goes on without reading a result that holds no value.
jsonx::Object msg(const std::string& json) {
  auto o = jsonx::DecodeObject(json);
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? *o : jsonx::NewObject();
}

// The rule character takes three bytes in UTF-8, so the string is built by appending it twenty
// times (60 bytes); the count-and-char constructor used for long bodies elsewhere takes one-byte
// characters only.
std::string claudeRule() {
  std::string r;
  for (int i = 0; i < 20; ++i) r += "─";
  return r;
}

// Neighbouring rows mostly differ in one detail, and that detail decides the result. For claude, a
// trust phrase on a bulleted line above a complete composer (rule, prompt, rule) is quoted chat
// and the screen is ready. Take away the bullet, or the rules around the prompt with the shortcuts
// line kept, and the same words count as a dialog.
TEST(ClassifyComposer, Screens) {
  const std::string rule = claudeRule();
  struct Case {
    const char* name;
    std::string provider;
    std::string screen;
    // When false, the screen text must be ignored: the failed-capture row holds a valid claude
    // marker and still expects "unknown".
    bool captured;
    std::string want;
  };
  // The cursor rows depend on order: an accept phrase above the follow-up marker is old output and
  // gives ready, while the same phrase below it gives dialog. The claude rows with an unquoted
  // phrase expect dialog on either side of the marker. Phrases also match in any ASCII case, as
  // the all-capitals bypass row shows.
  const Case cases[] = {
      {"claude ready", "claude", "Welcome\n" + rule + "\n❯ \n" + rule + "\n  ? for shortcuts\n", true,
       "ready"},
      {"claude other marker", "claude", "  ⏵⏵ accept edits on (shift+tab to cycle)\n", true, "ready"},
      {"claude dialog below the marker", "claude",
       "  ? for shortcuts\n Do you trust the files in this folder?\n", true, "dialog"},
      {"claude dialog above the marker still counts", "claude",
       " Do you trust the files in this folder?\n  ? for shortcuts\n", true, "dialog"},
      {"claude bypass warning without a marker", "claude",
       " WARNING: Claude Code running in Bypass Permissions mode\n", true, "dialog"},
      {"claude starting up", "claude", "Loading…\n", true, "waiting"},
      {"claude quotes a message with a trust phrase", "claude",
       "● Bob asks: do you trust this folder?\n" + rule + "\n❯ \n" + rule + "\n  ? for shortcuts\n", true,
       "ready"},
      {"claude quoted phrase before the composer is up", "claude",
       "● Bob asks: do you trust this folder?\n" + rule + "\n❯ \n", true, "waiting"},
      {"claude phrase with no bullet above the composer", "claude",
       "Bob asks: do you trust this folder?\n" + rule + "\n❯ \n" + rule + "\n  ? for shortcuts\n", true,
       "dialog"},
      {"claude composer line without a rule above", "claude",
       "● quoted: trust this folder\n❯ \n  ? for shortcuts\n", true, "dialog"},
      {"claude phrase after the composer", "claude",
       "● earlier\n" + rule + "\n❯ \n" + rule + "\n Do you trust the files in this folder?\n", true,
       "dialog"},
      {"codex ready", "codex", "\n› Ask Codex to do anything\n\n  ⏎ send\n", true, "ready"},
      {"codex quotes a question", "codex",
       "• The message says: Yes, I accept the terms\n\n› Ask Codex to do anything\n", true, "ready"},
      {"codex dialog", "codex", "  Do you trust the contents of this directory?\n› 1. Yes, continue\n", true,
       "dialog"},
      {"codex waiting", "codex", "  booting\n", true, "waiting"},
      {"codex folder question in its own case", "codex",
       "  Trust this folder?\n\n› 1. Yes, continue\n  2. No, quit\n", true, "dialog"},
      {"claude asks about the project's new server", "claude",
       " New MCP server found in this project: brannox\n\n ❯ 1. Use this and all future MCP servers\n", true,
       "dialog"},
      {"any ASCII case of a phrase", "claude", " BYPASS PERMISSIONS MODE\n  ? for shortcuts\n", true,
       "dialog"},
      {"cursor dialog before the marker is old", "cursor", "  Yes, I accept\n\n → Add a follow-up\n", true,
       "ready"},
      {"cursor dialog after the marker", "cursor", " → Add a follow-up\n  Yes, I accept\n", true, "dialog"},
      {"cursor dialog without a marker", "cursor", "  Do you trust this workspace?\n", true, "dialog"},
      {"cursor start screen", "cursor", " → Plan, search, build anything\n", true, "ready"},
      {"opencode is never classified", "opencode", "  Ask anything\n", true, "unknown"},
      {"an unknown tool", "other", "? for shortcuts\n", true, "unknown"},
      {"a failed capture", "claude", "? for shortcuts\n", false, "unknown"},
      {"an empty screen", "claude", "", true, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyComposer(c.screen, c.captured, c.provider), c.want);
  }
}

// The providers that are false here are the ones the table above expects to be "unknown" even with
// text on screen, so the two functions have to agree on which tools can be read.
TEST(ClassifyComposer, Markers) {
  EXPECT_TRUE(HasReadyMarkers("claude"));
  EXPECT_TRUE(HasReadyMarkers("codex"));
  EXPECT_TRUE(HasReadyMarkers("cursor"));
  EXPECT_FALSE(HasReadyMarkers("opencode"));
  EXPECT_FALSE(HasReadyMarkers("other"));
}

// The winner is the earliest phrase in the function's own table, not the earliest on screen. In
// the first row the accept line stands above the trust line, yet the folder-trust description is
// returned. A new phrase must therefore be placed with its rank in mind.
TEST(DialogHint, FirstRowInTableOrder) {
  struct Case {
    std::string screen;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Yes, I accept\nDo you trust this?", "a folder-trust question"},
      {"Bypass Permissions mode\nYes, I accept", "the bypass-permissions warning"},
      {"Yes, I accept", "a confirmation waiting to be accepted"},
      {"Trust this folder?", "a folder-trust question"},
      {"New MCP server found in this project: brannox", "the question about the project's new MCP server"},
      {"nothing here", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    EXPECT_EQ(DialogHint(c.screen), c.want);
  }
}

// The tool's name comes from the first word of the command line: "\tagent  -x" gives agent, and an
// empty command gives "the tool". The tail drops blank lines and the pane's own death notice, and
// loses trailing spaces and carriage returns.
TEST(ClassifyDeath, Reports) {
  struct Case {
    const char* name;
    std::string screen;
    bool captured;
    std::string command;
    // Filled by position, in the order of the struct: NotFound, Unrecorded, Unapproved, Reason,
    // Tail. A field added in the middle of DeathReport would shift these initializers.
    DeathReport want;
  };
  // Six numbered lines must keep 2 to 6, so the oldest is dropped. In the unrecorded row the
  // "brannox: " prefix is cut from the reason but stays in the tail. In the last row the screen
  // does say "not found", but the capture failed, so neither NotFound nor a tail may come from it.
  const Case cases[] = {
      {"a missing claude",
       "sh: 1: claude: not found\n\nPane is dead (status 127, Tue Dec 16 10:00:00 2025)\n",
       true,
       "claude --continue",
       {true,
        false,
        false,
        "the \"claude\" command is not installed on this machine (or not on PATH)",
        {"sh: 1: claude: not found"}}},
      {"the Windows interpreter",
       "'codex' is not recognized as an internal or external command,\r\n",
       true,
       "codex",
       {true,
        false,
        false,
        "the \"codex\" command is not installed on this machine (or not on PATH)",
        {"'codex' is not recognized as an internal or external command,"}}},
      {"a missing file, any case",
       "exec: No Such File Or Directory",
       true,
       "\tagent  -x",
       {true,
        false,
        false,
        "the \"agent\" command is not installed on this machine (or not on PATH)",
        {"exec: No Such File Or Directory"}}},
      {"six lines keep the last five",
       "1\n2\n3\n4\n5\n6\n",
       true,
       "opencode",
       {false, false, false, "\"opencode\" exited at startup", {"2", "3", "4", "5", "6"}}},
      {"an unrecorded session",
       "brannox: cannot record the session x (disk full)   \n",
       true,
       "claude",
       {false,
        true,
        false,
        "the session could not be recorded before \"claude\" started — cannot record the session x (disk "
        "full)",
        {"brannox: cannot record the session x (disk full)"}}},
      {"nothing written",
       "\n  \npane is dead\n",
       true,
       "claude",
       {false, false, false, "\"claude\" exited at startup before writing anything", {}}},
      {"a failed capture",
       "claude: not found",
       false,
       "",
       {false, false, false, "\"the tool\" exited at startup before writing anything", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // DeathReport's defaulted equality compares the flags, the reason and every tail line
    // together, so a row fails if any one of them differs.
    EXPECT_EQ(ClassifyDeath(c.screen, c.captured, c.command), c.want);
  }
}

// These lines are typed into a live terminal, where a carriage return or an escape sequence would
// act as a key press. Many rows therefore put control characters into ids, names, bodies, choice
// keys and labels, and expect spaces in their place.
TEST(Pointer, Lines) {
  // Longer than the 120 units a pointer quotes, so the expected line holds 120 of the 200
  // characters and an ellipsis.
  const std::string long_body(200, 'x');
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  };
  // The closing instruction for a question that the agent itself may answer. Conversation 7 and
  // message 42 are written into it, so only rows with those ids can append it; the other question
  // rows spell out their own ending.
  const std::string ask =
      ". Answer it with answer_question (conversation_id 7, message_id 42, choice_keys such as [\"c1\"]) — a "
      "text "
      "reply does not answer a question — then mark_read.";
  // The cut is counted in UTF-16 units. With 119 letters and then an emoji of two units, the cut
  // at 120 falls inside the pair, and the lone half is printed as U+FFFD. A body of exactly 120
  // units already gets the ellipsis. A run of whitespace or control characters becomes one space:
  // an id of "1\r\n/quit" prints as "1 /quit". Bodies and labels are also trimmed at the ends,
  // while ids, names and choice keys keep the space, which explains the double spaces in some
  // expected lines.
  const Case cases[] = {
      {"plain", R"({"id":42,"conversation_id":7,"sender":{"username":"alice"},"body":"Hello"})",
       "Brannox message #42 from @alice in conversation 7 — \"Hello\""},
      {"a long body",
       R"({"id":42,"conversation_id":7,"sender":{"username":"alice"},"body":")" + long_body + "\"}",
       "Brannox message #42 from @alice in conversation 7 — \"" + std::string(120, 'x') + "…\""},
      {"exactly 120 units",
       R"({"id":1,"conversation_id":2,"sender":{"username":"a"},"body":")" + std::string(120, 'y') + "\"}",
       "Brannox message #1 from @a in conversation 2 — \"" + std::string(120, 'y') + "…\""},
      {"a blank body", R"({"id":42,"conversation_id":7,"sender":{"username":"alice"},"body":" \t\n\u00a0"})",
       "Brannox message #42 from @alice in conversation 7"},
      {"a surrogate pair at the cut",
       R"({"id":1,"conversation_id":2,"sender":{"username":"a"},"body":")" + std::string(119, 'z') +
           "😀tail\"}",
       "Brannox message #1 from @a in conversation 2 — \"" + std::string(119, 'z') + "\uFFFD…\""},
      {"runs folded",
       R"({"id":1,"conversation_id":2,"sender":{"username":"a"},"body":"  a\r\n\r\nb\u2003\u3000c  "})",
       "Brannox message #1 from @a in conversation 2 — \"a b c\""},
      {"id 12.0 prints as 12", R"({"id":12.0,"conversation_id":"c-1","sender":{"username":"a"},"body":"x"})",
       "Brannox message #12 from @a in conversation c-1 — \"x\""},
      {"no sender, no ids", R"({"body":"x"})",
       "Brannox message #null from @unknown in conversation null — \"x\""},
      {"a null sender name", R"({"id":1,"conversation_id":2,"sender":{"username":null}})",
       "Brannox message #1 from @unknown in conversation 2"},
      {"outside fields cannot press keys",
       R"({"id":"1\r\n/quit","conversation_id":"2\u001b[A","sender":{"username":"ev\nil\u007f"},"body":"b"})",
       "Brannox message #1 /quit from @ev il  in conversation 2 [A — \"b\""},
      {"a question for me",
       R"({"id":42,"conversation_id":7,"sender":{"username":"alice"},"body":"Pick","message_type":"single_choice",)"
       R"("target":{"username":"bob"},"choices":[{"key":"c1","label":"Yes"},{"key":"","label":"skip"},)"
       R"({"key":"c2"},"junk",{"key":"c3","label":" \n "}]})",
       "Brannox message #42 from @alice in conversation 7 — \"Pick\" — a single-choice question for you — "
       "choices: "
       "c1 \"Yes\", c2, c3" +
           ask},
      {"a question for nobody",
       R"({"id":42,"conversation_id":7,"sender":{"username":"alice"},)"
       R"("message_type":"multiple_choice","choices":"none"})",
       "Brannox message #42 from @alice in conversation 7 — a multiple-choice question" + ask},
      {"a question for someone else",
       R"({"id":42,"conversation_id":7,"sender":{"username":"alice"},"message_type":"single_choice",)"
       R"("target":{"username":"carol"},"choices":[{"key":"a","label":")" +
           std::string(50, 'L') + R"("}]})",
       "Brannox message #42 from @alice in conversation 7 — a single-choice question for @carol (only they "
       "can "
       "answer it) — choices: a \"" +
           std::string(40, 'L') + "\" — reply with reply_to_id 42 only if it needs you, then mark_read."},
      {"C1 controls are cleaned too",
       R"({"id":"1\u009b2J","conversation_id":"2\u0085\u0080","sender":{"username":"a\u009fb"},"body":"x\u009by",)"
       R"("message_type":"single_choice","choices":[{"key":"k\u0090","label":"l\u009dz"}]})",
       "Brannox message #1 2J from @a b in conversation 2  — \"x y\" — a single-choice question — choices: k "
       " "
       "\"l z\". Answer it with answer_question (conversation_id 2 , message_id 1 2J, choice_keys such as "
       "[\"c1\"]) — a text reply does not answer a question — then mark_read."},
      {"characters past C1 stay",
       R"({"id":1,"conversation_id":2,"sender":{"username":"\u00a1\u00ff"},"body":"é"})",
       "Brannox message #1 from @\u00a1\u00ff in conversation 2 — \"é\""},
      {"choice keys and labels cannot press keys",
       R"({"id":1,"conversation_id":2,"sender":{"username":"a"},"message_type":"single_choice",)"
       R"("target":{"username":"c\rd"},"choices":[{"key":"k\r\n","label":"l\u001b"}]})",
       "Brannox message #1 from @a in conversation 2 — a single-choice question for @c d (only they can "
       "answer it) "
       "— choices: k  \"l\" — reply with reply_to_id 1 only if it needs you, then mark_read."},
      {"another type is no question",
       R"({"id":1,"conversation_id":2,"sender":{"username":"a"},"message_type":"text"})",
       "Brannox message #1 from @a in conversation 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument makes bob the reader. A question aimed at bob says "for you" and lists
    // the choices with answer instructions; one aimed at carol says only she can answer and offers
    // a plain reply instead; one without a target names nobody but keeps the answer instructions.
    // Choices with an empty key or of the wrong type are left out, and a missing or blank label
    // leaves the bare key.
    EXPECT_EQ(Pointer(msg(c.message), "bob"), c.want);
  }
}

TEST(GroupPointer, Lines) {
  // Alice and bob each send two messages, so the expected line shows that a sender is named once,
  // in order of first appearance. Message 3 has no body and message 4 is a question without one.
  std::vector<jsonx::Object> four = {
      msg(R"({"id":1,"conversation_id":9,"sender":{"username":"alice"},"body":"first"})"),
      msg(R"({"id":2,"conversation_id":9,"sender":{"username":"bob"},"body":"second"})"),
      msg(R"({"id":3,"conversation_id":9,"sender":{"username":"alice"}})"),
      msg(R"({"id":4,"conversation_id":9,"sender":{"username":"bob"},"message_type":"single_choice",)"
          R"("choices":[{"key":"y"}]})"),
  };
  // Every id is listed, but only the first message's body is quoted; "second" does not appear. The
  // question is called out by its own id, so the agent knows which of the four needs
  // answer_question.
  EXPECT_EQ(
      GroupPointer(four, "me"),
      "Brannox: 4 new messages in conversation 9 from @alice, @bob — #1, #2, #3, #4 — \"first\" — #4 is a "
      "single-choice question — choices: y. Answer it with answer_question (conversation_id 9, message_id 4, "
      "choice_keys such as [\"c1\"]) — a text reply does not answer a question — then mark_read.");
  // The same cleaning must hold in the group form. The conversation id printed is the first
  // message's, "9\r", which leaves a space after the 9, and the sender that both messages share is
  // still listed once.
  std::vector<jsonx::Object> dirty = {
      msg(R"({"id":"1\n","conversation_id":"9\r","sender":{"username":"a\u001b"}})"),
      msg(R"({"id":2,"conversation_id":9,"sender":{"username":"a\u001b"}})"),
  };
  EXPECT_EQ(GroupPointer(dirty, "me"), "Brannox: 2 new messages in conversation 9  from @a  — #1 , #2");
}

// The id may be a number or a string. The string form carries a line break in its middle, which
// must be folded to one space ("4 2") since this line is typed into the terminal too.
TEST(Reminder, Line) {
  EXPECT_EQ(
      Reminder(jsonx::Value(42)),
      "Brannox reminder: message #42 is still unread on the server — mark_read it if you handled it, else "
      "handle it now.");
  EXPECT_EQ(
      Reminder(jsonx::Value("4\r\n2")),
      "Brannox reminder: message #4 2 is still unread on the server — mark_read it if you handled it, else "
      "handle it now.");
}

// Covers the chat messages about an agent that is silent or cannot start. An empty owner name
// drops the "@" mention and leaves the rest of the sentence as it is.
TEST(OwnerTexts, Bodies) {
  // Has two last lines, so the bodies that show the screen must join them with " | " inside one
  // pair of backquotes.
  DeathReport tail{true,
                   false,
                   false,
                   "the \"claude\" command is not installed on this machine (or not on PATH)",
                   {"sh: claude: not found", "exit"}};
  // Has no screen lines. The launch failure body built from it must leave out the whole "Its last
  // screen" sentence and not print empty backquotes.
  DeathReport empty{false, false, false, "\"claude\" exited at startup before writing anything", {}};
  struct Case {
    std::string got, want;
  };
  // The wait is given in seconds and shown as the nearest minute, but at least one: 29 and 0 give
  // 1 min, 90 gives 2 min, and 149, just under two and a half minutes, also gives 2. Three of
  // these rows compare only the first 58 characters, exactly the length of the text up to "2 min",
  // so the unchanging rest need not be repeated. A longer agent name or id there would need
  // another length.
  const Case cases[] = {
      {pageBody("olive", "bob", jsonx::Value(42), 29, "brannox attach bob"),
       "[courier] @olive bob has not acknowledged message #42 after 1 min — its terminal may be waiting on "
       "an "
       "approval or a prompt, or the agent cannot reach Brannox (a sandbox without network). Attach with: "
       "brannox "
       "attach bob"},
      {pageBody("", "bob", jsonx::Value(42), 90, "x").substr(0, 58),
       "[courier] bob has not acknowledged message #42 after 2 min"},
      {pageBody("", "bob", jsonx::Value(42), 149, "x").substr(0, 58),
       "[courier] bob has not acknowledged message #42 after 2 min"},
      {pageBody("", "bob", jsonx::Value(42), 0, "x").substr(0, 58),
       "[courier] bob has not acknowledged message #42 after 1 min"},
      {launchFailureBody("olive", "bob", tail, jsonx::Value(7)),
       "[courier] @olive bob cannot start: the \"claude\" command is not installed on this machine (or not "
       "on PATH). "
       "Its last screen: `sh: claude: not found | exit`. Message #7 is waiting. Install or fix the tool on "
       "that "
       "machine, then run: brannox"},
      {launchFailureBody("", "bob", empty, jsonx::Value("m-7")),
       "[courier] bob cannot start: \"claude\" exited at startup before writing anything. Message #m-7 is "
       "waiting. "
       "Install or fix the tool on that machine, then run: brannox"},
      {startupDeadBody("bob", tail),
       "[courier] bob cannot take work — its terminal exited right after start: the \"claude\" command is "
       "not "
       "installed on this machine (or not on PATH). Its last screen: `sh: claude: not found | exit`. Fix the "
       "tool "
       "on that machine, then run: brannox"},
      {unrecordedSessionBody("bob", empty),
       "[courier] bob cannot take work — \"claude\" exited at startup before writing anything. Fix the "
       "Brannox state "
       "folder on that machine, then run: brannox"},
      {unapprovedServerBody("bob", empty),
       "[courier] bob cannot take work — \"claude\" exited at startup before writing anything. In the "
       "project, run: "
       "agent mcp enable brannox (or re-run brannox add), then: brannox"},
      {startupDialogBody("bob", "a folder-trust question"),
       "[courier] bob cannot take work — its terminal is waiting on a folder-trust question. Open it once "
       "and "
       "answer: brannox attach bob (or menu option 3)."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Held times are cut down, not rounded: 59900 ms is still 59s, and 150000 ms, two and a half
// minutes, is 2 min. Seconds give way to minutes at exactly 60000 ms, and there is no hour form,
// so two hours read as 120 min.
TEST(Held, Words) {
  struct Case {
    std::int64_t held_ms;
    std::string want;
  };
  const Case cases[] = {{0, "0s"},        {45000, "45s"},    {59900, "59s"},
                        {60000, "1 min"}, {150000, "2 min"}, {7200000, "120 min"}};
  // A fixed start time keeps the results independent of the real clock; only the difference
  // between the two times matters.
  const clock::Time since = clock::Time::FromUnixMilli(1700000000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_ms);
    EXPECT_EQ(HeldFor(since, since.Add(std::chrono::milliseconds(c.held_ms))), c.want);
  }
  EXPECT_EQ(HeldReason(true, "bob"),
            "showing a question that needs a person (menu option 3, or: brannox attach bob)");
  EXPECT_EQ(HeldReason(false, "bob"), "not at its composer yet");
  // A person at the terminal is held as a question is, but the notice says who holds it.
  EXPECT_EQ(HeldNotice(true, true, "bob"), "a person is typing in bob's terminal");
  EXPECT_EQ(HeldNotice(true, false, "bob"),
            "its terminal is showing a question that needs a person (menu option 3, or: brannox attach bob)");
  // With neither a question nor a person, the notice falls back to the composer wording, so a
  // status line always has some reason to show after the held time.
  EXPECT_EQ(HeldNotice(false, false, "bob"), "its terminal is not at its composer yet");
}

}  // namespace
}  // namespace brannox::courier

namespace brannox::courier {
namespace {

// Screens captured from the real tools (tmux capture-pane -p) started without a login.
std::string screenFixture(const std::string& name) {
  // The path starts at the source directory set by the build, so the fixtures are found whatever
  // directory the test is run from.
  return testkit::ReadFile(std::string(BRANNOX_SOURCE_DIR) + "/src/courier/testdata/screens/" + name);
}

// s with line inserted before the first line that begins with prefix.
std::string insertBefore(const std::string& s, const std::string& prefix, const std::string& line) {
  // The leading newline ties the match to the start of a line, so a prefix on the very first line
  // is not found. For "a\n─b" with prefix "─" the match is at 1, and the new line goes in at 2,
  // before the rule. The inserted line must bring its own newline. If nothing matches, the check
  // fails and npos + 1 wraps to 0, so the line lands in front of the whole text.
  std::size_t at = s.find("\n" + prefix);
  EXPECT_NE(at, std::string::npos);
  return s.substr(0, at + 1) + line + s.substr(at + 1);
}

// Runs the composer rules on layouts taken from the tools, where spacing and decoration are not
// the test's own invention. The rows cover a composer that is empty, one that already holds typed
// text, and screens that have no composer yet.
TEST(ClassifyComposer, RealScreens) {
  const std::string composer = screenFixture("codex-0.177.3-composer.txt");
  // Several rows are built from this screen, so a file that could not be read stops the test here
  // and does not show up as a string of confusing classification failures.
  ASSERT_NE(composer, "<absent>");
  struct Case {
    const char* name;
    std::string provider, screen, want;
  };
  // A codex composer with text already typed in it must give waiting, not ready. The two inserted
  // trust phrases differ only in the bullet: with it the line is a quoted message and the screen
  // stays ready, without it the line is taken as a real dialog. The last codex row appends the
  // question below the composer, where it counts as well.
  const Case cases[] = {
      {"codex sign-in screen", "codex", screenFixture("codex-0.177.3-signin.txt"), "waiting"},
      {"codex composer", "codex", composer, "ready"},
      {"codex composer holding typed text", "codex", screenFixture("codex-0.177.3-typed.txt"), "waiting"},
      {"codex quoting a trust phrase above its composer", "codex",
       insertBefore(composer, "─", "• Alice asks: Do you trust this repo?\n"), "ready"},
      {"codex trust phrase without a bullet", "codex",
       insertBefore(composer, "─", "  Alice asks: Do you trust this repo?\n"), "dialog"},
      {"codex dialog below its composer", "codex",
       composer + "  Do you trust the contents of this directory?\n", "dialog"},
      {"claude that cannot reach its service", "claude", screenFixture("claude-2.1.348-offline.txt"),
       "waiting"},
      {"opencode start screen", "opencode", screenFixture("opencode-1.19.5-start.txt"), "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyComposer(c.screen, true, c.provider), c.want);
  }
}

// A tool that started but could not reach its service is not a missing program, so the general
// "exited at startup" reason is expected, without the start options in the quoted name.
TEST(ClassifyDeath, RealScreen) {
  DeathReport r = ClassifyDeath(screenFixture("claude-2.1.348-offline.txt"), true, "claude --continue");
  EXPECT_FALSE(r.NotFound);
  EXPECT_EQ(r.Reason, "\"claude\" exited at startup");
  // An assertion and not an expectation, because the lines below index into the tail and a shorter
  // one would be read out of bounds.
  ASSERT_EQ(r.Tail.size(), 5u);
  // The leading space is expected to survive: tail lines are trimmed at their end only.
  EXPECT_EQ(r.Tail[0], " Unable to connect to Anthropic services");
  EXPECT_EQ(r.Tail[4], " https://anthropic.com/supported-countries");
}

}  // namespace
}  // namespace brannox::courier
