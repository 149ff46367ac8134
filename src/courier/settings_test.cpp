/*
 * Checks how the courier block of an agent's config, together with overrides and a machine-wide
 * tmux line, becomes command lines, timings, terminal values and error texts. Most tables go
 * through resolve(), which wraps a block in a config object, hands ResolveSettings a counting
 * probe and gathers the notices it emits. The terminal cases run a second time through TerminalOf,
 * so both entry points have to agree. The later tests call the provider, flag and path helpers
 * directly. The operating system is a plain string argument, which lets one run cover both Linux
 * and Windows rules.
 */
#include "courier/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "courier/internal.h"
#include "fault/fault.h"
#include "jsonx/jsonx.h"

namespace brannox::courier {
namespace {

// The session suffix expected below is derived from this path, so changing it also changes
// "ca85a3" in several tests.
const std::string kProject = "/p";
// Sits two folders below the project, in .brannox/agents, because the project root is found by
// climbing from the config's own folder.
const std::string kConfig = "/p/.brannox/agents/bob.json";

// The block is spliced in as raw text, so a case can supply an array, a string or null as the
// courier value. Empty text means something else: a config with no courier key.
jsonx::Object configOf(const std::string& block_json) {
  if (block_json.empty()) return jsonx::NewObject();
  auto o = jsonx::DecodeObject(R"({"token":"t","courier":)" + block_json + "}");
  // EXPECT is used because gtest's ASSERT macros need a function returning void. On bad JSON the
  // test is marked failed and an empty object lets the caller carry on.
  EXPECT_TRUE(o.ok()) << block_json;
  return o.ok() ? *o : jsonx::NewObject();
}

// Holds the result next to the side effects of one call, so a table can also check that a notice
// or a probe did not happen.
struct Resolved {
  Result<Settings> settings;
  std::vector<std::string> notices;
  int probe_calls = 0;
};

// probe: -1 none, 0 answers false, 1 answers true.
Resolved resolve(const std::string& block_json, int probe = 1, Overrides overrides = {},
                 const std::string& machine_tmux = "") {
  // The settings value is a placeholder until ResolveSettings returns. Both callbacks write into
  // this local by reference, so they are valid only while resolve() runs.
  Resolved r{Err(), {}, 0};
  // With probe at -1 this stays empty, which stands for a caller that cannot ask the tool. Codex
  // then starts without --no-daemon and without a notice.
  Probe p;
  if (probe >= 0) {
    p = [&r, probe](const std::string& program) {
      ++r.probe_calls;
      // The probe gets the bare program name even when the config has a custom line such as "codex
      // --x".
      EXPECT_EQ(program, "codex");
      return probe == 1;
    };
  }
  // The callbacks fill notices and probe_calls during the call, and the assignment afterwards
  // replaces only settings, so what they recorded is kept.
  r.settings = ResolveSettings(
      configOf(block_json), kConfig, "bob", "linux", kProject, machine_tmux, p,
      [&](const std::string& line) { r.notices.push_back(line); }, overrides);
  return r;
}

// Expected only when a probe exists and answers false; a missing probe leaves the notices empty.
const std::string kCodexNoDaemon =
    "codex: this Codex does not offer --no-daemon (or its help could not be read) — its sessions share "
    "Codex's "
    "background service";

// Start and resume lines are built separately from the provider's row. For codex, flags go
// straight after the program: "codex resume --last" first takes --no-daemon, then the
// full-permissions flag at the same spot, which puts the latter in front, and the model goes last.
// The other providers get their flags at the end.
TEST(ResolveSettings, CommandLines) {
  struct Case {
    const char* name;
    std::string block;
    int probe;
    Overrides overrides;
    // The resume line is checked for each case because its rules differ: a custom command leaves
    // resume to be built from the row, while an unknown provider reuses the start line for both.
    std::string command, resume;
    // Compared as a whole list, so an unexpected extra notice fails the case too.
    std::vector<std::string> notices;
    // Stays at 1 when two codex lines are built, so one answer serves both. It is 0 when both
    // lines are custom or the provider has no --no-daemon flag.
    int probe_calls;
  };
  // Custom lines are kept word for word, and full permissions reach only the lines still built
  // from the row. A custom command brings a notice naming the flag to add, a custom resume brings
  // none. Model names are shell-quoted: it's becomes 'it'\''s', which closes the quote, adds an
  // escaped one and opens it again. Null or empty command and resume values count as absent.
  const Case cases[] = {
      {"codex full with a model: no-daemon first, then the full flag in front of it",
       R"({"provider":"codex","model":"gpt-5","permissions":"full"})",
       1,
       {},
       "codex --dangerously-bypass-approvals-and-sandbox --no-daemon -m 'gpt-5'",
       "codex --dangerously-bypass-approvals-and-sandbox --no-daemon resume --last -m 'gpt-5'",
       {},
       1},
      {"claude full with a model: flags at the end",
       R"({"provider":"claude","model":"opus","permissions":"full"})",
       1,
       {},
       "claude --model 'opus' --dangerously-skip-permissions",
       "claude --continue --model 'opus' --dangerously-skip-permissions",
       {},
       0},
      {"a model with a quote stays one shell word",
       R"({"provider":"claude","model":"it's"})",
       1,
       {},
       "claude --model 'it'\\''s'",
       "claude --continue --model 'it'\\''s'",
       {},
       0},
      {"opencode has no model flag",
       R"({"provider":"opencode","model":"big"})",
       1,
       {},
       "opencode",
       "opencode",
       {},
       0},
      {"an empty model adds nothing",
       R"({"provider":"claude","model":""})",
       1,
       {},
       "claude",
       "claude --continue",
       {},
       0},
      {"codex whose help lacks the flag",
       R"({"provider":"codex"})",
       0,
       {},
       "codex",
       "codex resume --last",
       {kCodexNoDaemon},
       1},
      {"codex without a probe", R"({"provider":"codex"})", -1, {}, "codex", "codex resume --last", {}, 0},
      {"a custom codex command under full permissions",
       R"({"provider":"codex","command":"codex --x"})",
       1,
       {.Permissions = "full"},
       "codex --x",
       "codex --dangerously-bypass-approvals-and-sandbox --no-daemon resume --last",
       {"bob: full permissions requested but courier.command is custom — add "
        "--dangerously-bypass-approvals-and-sandbox to it yourself"},
       1},
      {"both lines custom: no probe run",
       R"({"provider":"codex","command":"codex a","resume":"codex b"})",
       1,
       {},
       "codex a",
       "codex b",
       {},
       0},
      {"a custom resume is left alone under full permissions",
       R"({"provider":"claude","resume":"claude -r x","permissions":"full"})",
       1,
       {},
       "claude --dangerously-skip-permissions",
       "claude -r x",
       {},
       0},
      {"an unknown tool: the resume line is the start line",
       R"({"command":"mytool --x","permissions":"full"})",
       1,
       {},
       "mytool --x",
       "mytool --x",
       {"bob: full permissions requested but provider \"other\" has no known flag — the terminal starts "
        "normally"},
       0},
      {"the provider in capitals", R"({"provider":"CoDeX"})", -1, {}, "codex", "codex resume --last", {}, 0},
      {"the provider override wins",
       R"({"provider":"codex"})",
       -1,
       {.Provider = "Cursor"},
       "agent",
       "agent --continue",
       {},
       0},
      {"cursor full",
       R"({"provider":"cursor","permissions":"FULL"})",
       -1,
       {},
       "agent --force",
       "agent --continue --force",
       {},
       0},
      {"opencode full",
       R"({"provider":"opencode","permissions":"full"})",
       -1,
       {},
       "opencode --auto",
       "opencode --auto",
       {},
       0},
      {"an empty command builds the row's line",
       R"({"provider":"claude","command":""})",
       -1,
       {},
       "claude",
       "claude --continue",
       {},
       0},
      {"a null command builds the row's line",
       R"({"provider":"claude","command":null,"resume":null})",
       -1,
       {},
       "claude",
       "claude --continue",
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resolved r = resolve(c.block, c.probe, c.overrides);
    // ASSERT, because the checks below dereference the settings. A failure here ends the whole
    // test, so the remaining cases do not run.
    ASSERT_TRUE(r.settings.ok()) << r.settings.error().Text();
    EXPECT_EQ(r.settings->Command, c.command);
    EXPECT_EQ(r.settings->ResumeCommand, c.resume);
    EXPECT_EQ(r.notices, c.notices);
    EXPECT_EQ(r.probe_calls, c.probe_calls);
  }
}

// Permissions end up as one of two words: "full" in any letter case gives "full", and another
// value such as "yes" falls back to "normal" without an error. The override beats the block.
TEST(ResolveSettings, ProviderPermissionsAndModel) {
  struct Case {
    std::string block;
    Overrides overrides;
    std::string provider, permissions;
    // Null and a missing key both give nullopt. A model is kept even for opencode, which has no
    // flag to pass it with.
    std::optional<std::string> model;
  };
  // A provider that is not a string is taken as its JSON text, so 5 becomes "5" and null becomes
  // "null", while a missing one becomes "other". None of these has a row, hence the explicit
  // command.
  const Case cases[] = {
      {R"({"provider":"opencode","model":"m1"})", {}, "opencode", "normal", "m1"},
      {R"({"provider":5,"command":"x"})", {}, "5", "normal", std::nullopt},
      {R"({"provider":null,"command":"x"})", {}, "null", "normal", std::nullopt},
      {R"({"command":"x","permissions":"FULL"})", {}, "other", "full", std::nullopt},
      {R"({"command":"x","permissions":"yes"})", {}, "other", "normal", std::nullopt},
      {R"({"command":"x","permissions":"normal"})", {.Permissions = "full"}, "other", "full", std::nullopt},
      {R"({"command":"x","model":null})", {}, "other", "normal", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    Resolved r = resolve(c.block, -1, c.overrides);
    ASSERT_TRUE(r.settings.ok()) << r.settings.error().Text();
    EXPECT_EQ(r.settings->Provider, c.provider);
    EXPECT_EQ(r.settings->Permissions, c.permissions);
    EXPECT_EQ(r.settings->Model, c.model);
  }
}

// Each rejected value must be named with its key, the config path and its JSON text. Null is
// refused for cwd, session and wait_seconds, although command, resume and model accept it in the
// tests above.
TEST(ResolveSettings, BlockValidation) {
  const std::string p = kConfig;
  struct Case {
    std::string block;
    std::string message;  // empty: resolves
  };
  // tmux uses "." and ":" in its target syntax and ";" between commands, so such session names
  // fail under tmux but "a.b" passes with the native backend. For timings, 1e400 overflows a
  // double and is refused, yet the message still shows the original digits. Blank strings are
  // refused too, while -0 and "0x10" pass.
  const Case cases[] = {
      {R"([])", "\"courier\" in " + p + " is not a JSON object"},
      {R"("x")", "\"courier\" in " + p + " is not a JSON object"},
      {R"({"provider":"claude","model":5})", "courier.model in " + p + " must be a string, not 5"},
      {R"({"command":["a"]})", "courier.command in " + p + " must be a string, not [\"a\"]"},
      {R"({"command":"x","resume":{}})", "courier.resume in " + p + " must be a string, not {}"},
      {R"({"command":"x","cwd":null})", "courier.cwd in " + p + " must be a string, not null"},
      {R"({"command":"x","session":""})", "courier.session in " + p + " must not be empty, not \"\""},
      {R"({"command":"x","session":null})", "courier.session in " + p + " must be a string, not null"},
      {R"({"command":"x","session":"a.b"})",
       "courier.session in " + p +
           " cannot be a tmux session name (it contains \".\" or \":\", or "
           "ends with \";\"), not \"a.b\""},
      {R"({"command":"x","session":"a:b"})",
       "courier.session in " + p +
           " cannot be a tmux session name (it contains \".\" or \":\", or "
           "ends with \";\"), not \"a:b\""},
      {R"({"command":"x","session":"ab;"})",
       "courier.session in " + p +
           " cannot be a tmux session name (it contains \".\" or \":\", or "
           "ends with \";\"), not \"ab;\""},
      {R"({"command":"x","session":"a.b","backend":"native"})", ""},
      {R"({"command":"x","backend":""})", "courier.backend in " + p + " must not be empty, not \"\""},
      {R"({"command":"x","backend":"screen"})",
       "courier.backend in " + p + " must be \"tmux\" or \"native\", not \"screen\""},
      {R"({"command":"x","backend":"TMUX"})", ""},
      {R"({"command":"x","tmux":" \t"})", "courier.tmux in " + p + " names no program, not \" \\t\""},
      {R"({"command":"x","tmux":""})", "courier.tmux in " + p + " must not be empty, not \"\""},
      {R"({"command":"x","wait_seconds":""})",
       "courier.wait_seconds in " + p + " must be a number of seconds, 0 or more, not \"\""},
      {R"({"command":"x","wait_seconds":"  "})",
       "courier.wait_seconds in " + p + " must be a number of seconds, 0 or more, not \"  \""},
      {R"({"command":"x","wait_seconds":-1})",
       "courier.wait_seconds in " + p + " must be a number of seconds, 0 or more, not -1"},
      {R"({"command":"x","wait_seconds":true})",
       "courier.wait_seconds in " + p + " must be a number of seconds, 0 or more, not true"},
      {R"({"command":"x","wait_seconds":null})",
       "courier.wait_seconds in " + p + " must be a number of seconds, 0 or more, not null"},
      {R"({"command":"x","page_after_seconds":1e400})",
       "courier.page_after_seconds in " + p + " must be a number of seconds, 0 or more, not 1e400"},
      {R"({"command":"x","receipt_timeout_seconds":"soon"})",
       "courier.receipt_timeout_seconds in " + p + " must be a number of seconds, 0 or more, not \"soon\""},
      {R"({"command":"x","relaunch_after_seconds":-0})", ""},
      {R"({"command":"x","relaunch_after_seconds":"0x10"})", ""},
      // The value is cut to 60 UTF-16 units: the quote and 59 letters.
      {R"({"command":"x","session":")" + std::string(80, 'a') + R"(.b"})",
       "courier.session in " + p +
           " cannot be a tmux session name (it contains \".\" or \":\", or ends with \";\"), not \"" +
           std::string(59, 'a') + "…"},
      // A character of two units that would be split at the cut becomes U+FFFD.
      {R"({"command":"x","backend":")" + std::string(58, 'a') + "😀b\"}",
       "courier.backend in " + p + " must be \"tmux\" or \"native\", not \"" + std::string(58, 'a') +
           "\uFFFD…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    Resolved r = resolve(c.block, -1);
    // A case without a message must succeed. EXPECT and continue let the later cases run even if
    // this one fails.
    if (c.message.empty()) {
      EXPECT_TRUE(r.settings.ok()) << r.settings.error().Text();
      continue;
    }
    ASSERT_FALSE(r.settings.ok());
    EXPECT_EQ(r.settings.error().Text(), c.message);
    // Text() gives the bare message, so the operation and the config path have to be checked on
    // the structured error.
    auto e = fault::As<fault::Error>(r.settings.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Kind, fault::KindInvalid);
    EXPECT_EQ(e->Op, "resolve settings");
    EXPECT_EQ(e->Target, kConfig);
  }
}

// With neither a command nor a known provider there is nothing to start. The reason is held as the
// wrapped cause rather than as a message, unlike the block errors above.
TEST(ResolveSettings, NoCommandIsTheCause) {
  const std::string cause =
      "no terminal command: pass --command \"<how to start the agent terminal>\" (or set courier.command / a "
      "known "
      "--provider)";
  // A null courier block counts as absent here, whereas an array or a string is refused as not
  // being an object.
  for (const std::string block : {"", "null", R"({})", R"({"provider":"other"})", R"({"provider":5})"}) {
    SCOPED_TRACE(block);
    // The empty case passes a default-constructed object, which configOf does not return, so that
    // form is covered as well.
    jsonx::Object config = block.empty() ? jsonx::Object() : configOf(block);
    // Probe and notice callback are empty too, so the error has to come back without needing
    // either.
    auto s = ResolveSettings(config, kConfig, "bob", "linux", kProject, "", {}, {}, {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), cause);
    EXPECT_EQ(fault::KindOf(s.error()), fault::KindInvalid);
    auto e = fault::As<fault::Error>(s.error());
    ASSERT_TRUE(e);
    // The message is empty, so the text compared above comes from the wrapped error.
    EXPECT_TRUE(e->Message.empty());
    EXPECT_EQ(e->Err.Text(), cause);
  }
}

// Defaults are 240, 720, 0 and 20 seconds. Numbers may also be written as strings with spaces
// around them: " 30 " gives 30.
TEST(ResolveSettings, TimingsAndFlags) {
  struct Case {
    std::string block;
    Overrides overrides;
    // Exact comparison is fine here, since 1.5 and the whole numbers used have exact double
    // values.
    double receipt, page, relaunch, wait;
    // wait_set tells a configured wait from the default of 20. Only a JSON false turns page or
    // idle off: the string "false" and the number 0 leave them on. The NoPage override has the
    // same effect as "page": false.
    bool wait_set, no_page, idle, no_ws, fresh;
  };
  const Case cases[] = {
      {R"({"command":"x"})", {}, 240, 720, 0, 20, false, false, true, false, false},
      {R"({"command":"x","wait_seconds":" 30 "})", {}, 240, 720, 0, 30, true, false, true, false, false},
      {R"({"command":"x","receipt_timeout_seconds":1.5,"page_after_seconds":"60","relaunch_after_seconds":900})",
       {},
       1.5,
       60,
       900,
       20,
       false,
       false,
       true,
       false,
       false},
      {R"({"command":"x","page":false,"idle":false})", {}, 240, 720, 0, 20, false, true, false, false, false},
      {R"({"command":"x","page":"false","idle":0})", {}, 240, 720, 0, 20, false, false, true, false, false},
      {R"({"command":"x"})",
       {.NoWS = true, .NoPage = true, .Fresh = true},
       240,
       720,
       0,
       20,
       false,
       true,
       true,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    Resolved r = resolve(c.block, -1, c.overrides);
    ASSERT_TRUE(r.settings.ok()) << r.settings.error().Text();
    const Settings& s = *r.settings;
    EXPECT_EQ(s.ReceiptTimeout, c.receipt);
    EXPECT_EQ(s.PageAfter, c.page);
    EXPECT_EQ(s.RelaunchAfter, c.relaunch);
    EXPECT_EQ(s.Wait, c.wait);
    EXPECT_EQ(s.WaitSet, c.wait_set);
    EXPECT_EQ(s.NoPage, c.no_page);
    EXPECT_EQ(s.Idle, c.idle);
    EXPECT_EQ(s.NoWS, c.no_ws);
    EXPECT_EQ(s.Fresh, c.fresh);
  }
}

// A relative cwd is joined to the project and cleaned, so "sub/../work" gives "/p/work". The
// default session does not change with it, because the suffix comes from the project folder and
// not from cwd.
TEST(ResolveSettings, Terminal) {
  struct Case {
    std::string block;
    // An empty override means no override; "TMUX" is lowercased and beats the block. For the tmux
    // line the block wins over the machine value, and a blank machine value falls back to "tmux",
    // although a blank in the block is an error.
    std::string backend_override, machine_tmux;
    std::string cwd, session, backend, tmux;
  };
  const std::string def = "brannox-bob-ca85a3";  // SHA-1 of "/p"
  const Case cases[] = {
      {R"({"command":"x"})", "", "", "/p", def, "tmux", "tmux"},
      {R"({"command":"x","cwd":""})", "", "", "/p", def, "tmux", "tmux"},
      {R"({"command":"x","cwd":"sub/../work"})", "", "", "/p/work", def, "tmux", "tmux"},
      {R"({"command":"x","cwd":"/abs/x/.."})", "", "", "/abs", def, "tmux", "tmux"},
      {R"({"command":"x","session":"mine"})", "", "", "/p", "mine", "tmux", "tmux"},
      {R"({"command":"x","backend":"Native"})", "", "", "/p", def, "native", "tmux"},
      {R"({"command":"x","backend":"native"})", "TMUX", "", "/p", def, "tmux", "tmux"},
      {R"({"command":"x"})", "", "  ", "/p", def, "tmux", "tmux"},
      {R"({"command":"x"})", "", "tmux -L work", "/p", def, "tmux", "tmux -L work"},
      {R"({"command":"x","tmux":"/opt/tmux"})", "", "tmux -L work", "/p", def, "tmux", "/opt/tmux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block + " " + c.backend_override + " " + c.machine_tmux);
    Resolved r = resolve(c.block, -1, {.Backend = c.backend_override}, c.machine_tmux);
    ASSERT_TRUE(r.settings.ok()) << r.settings.error().Text();
    Terminal t = r.settings->Terminal();
    EXPECT_EQ(t.Cwd, c.cwd);
    EXPECT_EQ(t.Session, c.session);
    EXPECT_EQ(t.Backend, c.backend);
    EXPECT_EQ(t.Tmux, c.tmux);
    // Runs the same input without resolving commands, to show that both ways find the same session
    // and folder. A difference would point the two callers at different terminals.
    auto alone =
        TerminalOf(configOf(c.block), kConfig, "bob", c.backend_override, "linux", kProject, c.machine_tmux);
    ASSERT_TRUE(alone.ok()) << alone.error().Text();
    EXPECT_EQ(alone->Session, c.session);
    EXPECT_EQ(alone->Cwd, c.cwd);
  }
  // A relative config path is taken from the project folder.
  auto rel = TerminalOf(jsonx::Object(), ".brannox/agents/bob.json", "bob", "", "linux", kProject, "");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->Cwd, "/p");
  // The same suffix as for the absolute config path, so both spellings lead to one session.
  EXPECT_EQ(rel->Session, def);
  // The backend override passes the same check as the block's value.
  auto bad = TerminalOf(jsonx::Object(), kConfig, "bob", "screen", "linux", kProject, "");
  ASSERT_FALSE(bad.ok());
  // The text names the config file even though the bad value came from the override.
  EXPECT_EQ(bad.error().Text(),
            "courier.backend in " + kConfig + " must be \"tmux\" or \"native\", not \"screen\"");
  auto not_object = TerminalOf(configOf("[1]"), kConfig, "bob", "", "linux", kProject, "");
  EXPECT_FALSE(not_object.ok());

  // Windows rules: the native backend by default, so a dotted session name passes.
  auto win = TerminalOf(configOf(R"({"cwd":"work/x","session":"a.b"})"), ".brannox\\agents\\bob.json", "bob",
                        "", "windows", "C:\\p", "");
  // The block has no command, which TerminalOf accepts where ResolveSettings would fail.
  ASSERT_TRUE(win.ok()) << win.error().Text();
  // The forward slash in "work/x" is turned into a backslash.
  EXPECT_EQ(win->Cwd, "C:\\p\\work\\x");
  EXPECT_EQ(win->Backend, "native");
  Terminal win_default = FallbackTerminal(".brannox\\agents\\bob.json", "bob", "", "windows", "C:\\p", "");
  EXPECT_EQ(win_default.Cwd, "C:\\p");
  // The suffix is derived from "C:\p" and matches what DefaultSession gives for the absolute
  // Windows path further down.
  EXPECT_EQ(win_default.Session, "brannox-bob-ae756c");
}

// Returns a plain Terminal with no error to handle. A backend that TerminalOf refuses, such as
// "screen", is replaced by the platform's default: tmux on Linux, native on Windows.
TEST(FallbackTerminal, NeverFails) {
  struct Case {
    std::string backend, goos, machine_tmux;
    std::string want_backend, want_tmux;
  };
  const Case cases[] = {
      {"", "linux", "", "tmux", "tmux"},
      {"NATIVE", "linux", "", "native", "tmux"},
      {"screen", "linux", " ", "tmux", "tmux"},
      {"screen", "windows", "tmux -2", "native", "tmux -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend + "/" + c.goos);
    Terminal t = FallbackTerminal(kConfig, "bob", c.backend, c.goos, kProject, c.machine_tmux);
    EXPECT_EQ(t.Backend, c.want_backend);
    EXPECT_EQ(t.Tmux, c.want_tmux);
  }
  // The function takes no block, so folder and session are the defaults for the config path.
  Terminal t = FallbackTerminal(kConfig, "bob", "", "linux", kProject, "");
  EXPECT_EQ(t.Cwd, "/p");
  EXPECT_EQ(t.Session, "brannox-bob-ca85a3");
}

// The lookup is exact: "Codex" finds nothing. Capitals in a config work because ResolveSettings
// lowercases the provider first.
TEST(ProviderNamed, Rows) {
  struct Case {
    std::string name;
    bool found;
    // The defaults let a case that expects no row give just its name and false. An empty
    // model_flag, as for opencode, is what makes a configured model drop out of the command line.
    std::string command = {}, resume = {}, model_flag = {}, quit = {}, full = {}, no_daemon = {};
    bool after_program = false;
    // Codex alone overrides this pause, with one second.
    clock::Duration enter_pause = std::chrono::milliseconds(250);
  };
  const Case cases[] = {
      {"codex", true, "codex", "codex resume --last", "-m", "/quit",
       "--dangerously-bypass-approvals-and-sandbox", "--no-daemon", true, std::chrono::seconds(1)},
      {"claude", true, "claude", "claude --continue", "--model", "/exit", "--dangerously-skip-permissions",
       "", false},
      {"cursor", true, "agent", "agent --continue", "--model", "/exit", "--force", "", false},
      {"opencode", true, "opencode", "opencode", "", "/exit", "--auto", "", false},
      {"other", false},
      {"Codex", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = ProviderNamed(c.name);
    // Must stop on a mismatch, since an unexpectedly missing row would skip the field checks below
    // without a failure.
    ASSERT_EQ(row.has_value(), c.found);
    if (!row) continue;
    EXPECT_EQ(row->Name, c.name);
    EXPECT_EQ(row->Command, c.command);
    EXPECT_EQ(row->ResumeCommand, c.resume);
    EXPECT_EQ(row->ModelFlag, c.model_flag);
    EXPECT_EQ(row->QuitCommand, c.quit);
    EXPECT_EQ(row->FullPermissionsFlag, c.full);
    EXPECT_EQ(row->NoDaemonFlag, c.no_daemon);
    EXPECT_EQ(row->FlagAfterProgram, c.after_program);
    EXPECT_EQ(row->EnterPause, c.enter_pause);
  }
  // A tool without a row keeps the common pause.
  EXPECT_EQ(EnterPauseOf("codex"), std::chrono::seconds(1));
  EXPECT_EQ(EnterPauseOf("other"), std::chrono::milliseconds(250));
}

// For codex the flag goes in at the first whitespace, and that whitespace is kept after it. U+00A0
// counts as well, though it takes two bytes in UTF-8. An empty line or one starting with a space
// comes back unchanged, as there is no program at its start to put the flag behind.
TEST(WithFullPermissions, Placement) {
  const ProviderProfile codex = *ProviderNamed("codex");
  const ProviderProfile claude = *ProviderNamed("claude");
  // A copy of a real row with the flag removed, to show that a tool without one keeps its line as
  // it is.
  ProviderProfile none = claude;
  none.FullPermissionsFlag.clear();
  struct Case {
    std::string line;
    // Points at the local rows above, which outlive the table.
    const ProviderProfile* row;
    std::string want;
  };
  const std::string f = "--dangerously-bypass-approvals-and-sandbox";
  const Case cases[] = {
      {"codex resume", &codex, "codex " + f + " resume"},
      {"codex", &codex, "codex " + f},
      {"codex\tx", &codex, "codex " + f + "\tx"},
      {"codex\u00A0x", &codex, "codex " + f + "\u00A0x"},
      {"", &codex, ""},
      {" codex", &codex, " codex"},
      {"claude --continue", &claude, "claude --continue --dangerously-skip-permissions"},
      {"claude", &none, "claude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(WithFullPermissions(c.line, *c.row), c.want);
  }
}

// The root lies two levels above the config's folder, worked out on the text alone.
// "agents/bob.json" climbs from "agents" to "..", and a bare "bob.json" gives "../..". Climbing
// stops at "/" or "C:\", and Windows results use backslashes even for input with forward slashes.
TEST(Paths, ProjectRootAndSession) {
  struct Case {
    std::string config, goos, root;
  };
  const Case cases[] = {
      {"/p/.brannox/agents/bob.json", "linux", "/p"},
      {"/p/x/../.brannox/agents/bob.json", "linux", "/p"},
      {"agents/bob.json", "linux", ".."},
      {"bob.json", "linux", "../.."},
      {"/bob.json", "linux", "/"},
      {"C:\\p\\.brannox\\agents\\bob.json", "windows", "C:\\p"},
      {"C:/p/.brannox/agents/bob.json", "windows", "C:\\p"},
      {"C:\\bob.json", "windows", "C:\\"},
      {"\\\\srv\\share\\.brannox\\agents\\bob.json", "windows", "\\\\srv\\share"},
      {"\\\\srv\\share\\q\\.brannox\\agents\\bob.json", "windows", "\\\\srv\\share\\q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(ProjectRoot(c.config, c.goos), c.root);
  }
  EXPECT_EQ(DefaultSession("bob", "/p/.brannox/agents/bob.json", "linux"), "brannox-bob-ca85a3");
  // Same agent name, different project: the suffix keeps the two sessions apart.
  EXPECT_EQ(DefaultSession("bob", "/q/.brannox/agents/bob.json", "linux"), "brannox-bob-7269bd");
  EXPECT_EQ(DefaultSession("bob", "C:\\p\\.brannox\\agents\\bob.json", "windows"), "brannox-bob-ae756c");
}

// An absolute path replaces the folder, a relative one is joined to it, and an empty one gives the
// folder itself. Dots and doubled slashes are cleaned afterwards.
TEST(Paths, Resolve) {
  struct Case {
    std::string goos, folder, path, want;
  };
  // On Windows a path counts as absolute with a drive and a separator, or as a network share.
  // "D:x" and "\x" are therefore joined to the folder like plain names. Climbing stops at the
  // drive or share: "a\..\..\b" under \\srv\share stays at \\srv\share\b. The drive letter keeps
  // its case.
  const Case cases[] = {
      {"linux", "/p", "sub", "/p/sub"},
      {"linux", "/p", "", "/p"},
      {"linux", "/p", "../q", "/q"},
      {"linux", "/p", "/abs/../x", "/x"},
      {"linux", "/p", "//x//y/", "/x/y"},
      {"windows", "C:\\p", "sub\\x", "C:\\p\\sub\\x"},
      {"windows", "C:\\p", "sub/x", "C:\\p\\sub\\x"},
      {"windows", "C:\\p", "", "C:\\p"},
      {"windows", "C:\\p", "D:\\x\\.\\y", "D:\\x\\y"},
      {"windows", "C:\\p", "d:/x", "d:\\x"},
      {"windows", "C:\\p", "D:x", "C:\\p\\D:x"},
      {"windows", "C:\\p", "\\x", "C:\\p\\x"},
      {"windows", "C:\\p", "..\\..\\..", "C:\\"},
      {"windows", "C:\\p", "\\\\srv\\share\\x\\..", "\\\\srv\\share"},
      {"windows", "C:\\p", "//srv/share/x", "\\\\srv\\share\\x"},
      {"windows", "\\\\srv\\share", "a\\..\\..\\b", "\\\\srv\\share\\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.goos + " " + c.folder + " " + c.path);
    EXPECT_EQ(resolveIn(c.goos, c.folder, c.path), c.want);
  }
}

// Cuts at the last separator of either kind and leaves the other slashes as written. "C:\" keeps
// its separator, because "C:" alone means the current folder on that drive. With no separator, or
// just a leading one, the path comes back whole.
TEST(Paths, WindowsFolder) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"C:\\p\\bob.json", "C:\\p"}, {"C:\\bob.json", "C:\\"},     {"C:/bob.json", "C:/"}, {"a/b\\c", "a/b"},
      {"bob.json", "bob.json"},     {"\\bob.json", "\\bob.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(winDir(c.path), c.want);
  }
}

}  // namespace
}  // namespace brannox::courier
