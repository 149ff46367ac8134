/*
 * Checks the last stage of adding an agent against a fake platform and a temporary project. The
 * harness collects the lines written, and most tests compare those lines and the files left in the
 * project. saved_agent() must run before complete(), which needs both the saved config and an
 * agent the platform knows. The Cursor fixture adds a small shell script in place of Cursor's
 * program, whose answers are set through files.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "authorize/internal.h"
#include "authorize/test_fixture.h"
#include "wiring/checks.h"

namespace brannox::authorize {
namespace {

namespace fs = std::filesystem;
using testfix::Harness;
using testkit::FakeAgent;
using testkit::HttpReply;
using testkit::ReadFile;
using testkit::WriteFile;

// An agent the platform knows, with its saved config.
void saved_agent(Harness& h, const std::string& name, const std::string& provider) {
  // Registers the agent and saves a config whose token has the form "tok-<name>", which lets the
  // later whoami succeed. A test that wants whoami to fail writes another token itself.
  FakeAgent a;
  a.Username = name;
  a.Provider = provider;
  h.platform.AddAgent(a);
  WriteFile(h.AgentFile(name),
            "{\"host\": \"" + h.platform.Origin() + "\", \"token\": \"tok-" + name + "\"}\n");
}

// The lines complete wrote, without their prefix.
std::vector<std::string> lines_of(const Harness& h) {
  std::vector<std::string> out;
  for (const std::string& w : h.writes) {
    std::string l = w;
    // Drops the nine characters of "brannox: " and then the newline, so expected lines can be
    // written as bare text.
    if (l.starts_with("brannox: ")) l = l.substr(9);
    if (l.ends_with('\n')) l.pop_back();
    out.push_back(l);
  }
  return out;
}

TEST(Complete, UnknownToolGetsTheManualOnly) {
  struct {
    const char* name;
    std::string provider;  // "" : whoami fails
    std::string line;
  } cases[] = {
      {"whoami fails", "",
       "provider 'unknown' has no dedicated tool config — manual and config are in place"},
      {"claude is not claude_code", "claude",
       "provider 'claude' has no dedicated tool config — manual and config are in place"},
  };
  for (const auto& c : cases) {
    Harness h;
    // The config is valid but its token belongs to no agent, so loading works and only whoami
    // fails.
    if (c.provider.empty()) {
      WriteFile(h.AgentFile("alpha"),
                "{\"host\": \"" + h.platform.Origin() + "\", \"token\": \"nobody's\"}\n");
    } else {
      saved_agent(h, "alpha", c.provider);
    }
    flow f(h.opts);
    EXPECT_FALSE(f.complete(ctx::Background(), "alpha")) << c.name;
    // Compares the whole list: the manual comes first, and nothing about wiring or instructions
    // follows.
    EXPECT_EQ(lines_of(h), (std::vector<std::string>{"manual placed at .brannox/SKILL.md", c.line}))
        << c.name;
    EXPECT_EQ(ReadFile(h.project + "/.brannox/SKILL.md"), "# manual\n");
    EXPECT_FALSE(fs::exists(h.project + "/CLAUDE.md")) << c.name;
    EXPECT_FALSE(fs::exists(h.project + "/.mcp.json")) << c.name;
  }
}

// Shows who stays the default when alpha joins. With beta and gamma in the pool and beta in the
// entry, beta stays and the count is 3. With zeta in the entry but not in the pool, alpha takes
// over and the count is 2, the default included.
TEST(Complete, PinnedAgentAndPoolSize) {
  struct {
    const char* name;
    std::vector<std::string> pool;  // besides alpha, the agent being added
    std::string pinned_before;      // the agent the .mcp.json entry names; "" for no file
    std::string want_pinned;
    std::string want_count;
  } cases[] = {
      {"alone", {}, "", "alpha", "1 agent"},
      {"an agent of the pool stays pinned", {"beta", "gamma"}, "beta", "beta", "3 agents"},
      {"a pin outside the pool gives way", {"beta"}, "zeta", "alpha", "2 agents"},
  };
  for (const auto& c : cases) {
    Harness h;
    saved_agent(h, "alpha", "claude_code");
    for (const auto& other : c.pool) saved_agent(h, other, "claude_code");
    if (!c.pinned_before.empty()) {
      // An entry from an earlier install with another program path, so the test also sees the
      // command being renewed while the agent is kept.
      WriteFile(h.project + "/.mcp.json",
                R"({"mcpServers": {"brannox": {"command": "/old/brannox", "args": ["mcp", "--agent", ")" +
                    c.pinned_before + R"("]}}})");
    }
    flow f(h.opts);
    ASSERT_FALSE(f.complete(ctx::Background(), "alpha")) << c.name;
    auto lines = lines_of(h);
    // The manual, the wiring and the instructions, in that order. The exact count also shows that
    // Claude gets no approval or trust line.
    ASSERT_EQ(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines[1], "wired claude: " + h.project + "/.mcp.json — a session started the usual way is " +
                            c.want_pinned + "; `brannox as <agent>` starts one as any other of this pool's " +
                            c.want_count)
        << c.name;
    auto mcp = jsonx::DecodeObject(ReadFile(h.project + "/.mcp.json"));
    ASSERT_TRUE(mcp.ok()) << c.name;
    jsonx::Object entry = mcp->ObjectAt("mcpServers").ObjectAt("brannox");
    EXPECT_EQ(entry.String("command"), "/opt/brannox/brannox");
    // Compared as encoded text, which fixes the order and shows that the old arguments were
    // replaced, not appended to.
    EXPECT_EQ(jsonx::Encode(*entry.Find("args"), "").value_or(""),
              R"(["mcp","--agent",")" + c.want_pinned + "\"]");
  }
}

// What the tools read back names the bridge, and the manual sits where each looks.
TEST(Complete, ToolsReadTheBridgeBack) {
  // Codex reads the user's own config: give this test a home of its own.
  Harness h;
  const char* old_home = ::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", h.home.c_str(), 1);

  // An outdated Claude copy, although neither agent uses Claude. It has to be refreshed along with
  // the common one.
  WriteFile(h.project + "/.claude/skills/brannox-messaging/SKILL.md", "old");
  saved_agent(h, "alpha", "codex");
  saved_agent(h, "beta", "opencode");
  flow f(h.opts);
  // Codex first, then OpenCode, into the same project. The line numbers below rely on this order.
  ASSERT_FALSE(f.complete(ctx::Background(), "alpha"));
  ASSERT_FALSE(f.complete(ctx::Background(), "beta"));
  // The variable is restored before the results are examined, and removed again if it was not set
  // at the start.
  if (old_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }

  auto lines = lines_of(h);
  // Guards the indexes used below. The exact total is not the point here.
  ASSERT_GE(lines.size(), 5u);
  // A Claude copy already there is kept up to date first, whatever the tool.
  EXPECT_EQ(lines[0], "manual placed at .claude/skills/brannox-messaging/SKILL.md + .brannox/SKILL.md");
  EXPECT_EQ(ReadFile(h.project + "/.claude/skills/brannox-messaging/SKILL.md"), "# manual\n");
  // AGENTS.md is new at this moment because the Codex agent is the first to need it.
  EXPECT_EQ(lines[2], "instructions: " + h.project + "/AGENTS.md (created)");
  // The home folder is the harness's own and records no trust for this project, so the hint must
  // appear.
  EXPECT_EQ(lines[3], wiring::CodexTrustLine(h.project));

  toml::table codex;
  // The parser throws on bad TOML, and catching it turns a malformed file into an ordinary test
  // failure with its message.
  try {
    codex = toml::parse(ReadFile(h.project + "/.codex/config.toml"));
  } catch (const toml::parse_error& e) {
    FAIL() << e.what();
  }
  EXPECT_EQ(codex["mcp_servers"]["brannox"]["command"].value_or(std::string()), "/opt/brannox/brannox");
  auto* args = codex["mcp_servers"]["brannox"]["args"].as_array();
  ASSERT_TRUE(args);
  // The arguments are "mcp", "--agent" and the name, so the name is at index 2.
  ASSERT_EQ(args->size(), 3u);
  EXPECT_EQ((*args)[2].value_or(std::string()), "alpha");

  auto opencode = jsonx::DecodeObject(ReadFile(h.project + "/opencode.json"));
  ASSERT_TRUE(opencode.ok());
  jsonx::Object entry = opencode->ObjectAt("mcp").ObjectAt("brannox");
  // OpenCode keeps program and arguments in a single list, where Codex has separate keys. beta is
  // named because no earlier entry existed for this tool.
  EXPECT_EQ(jsonx::Encode(*entry.Find("command"), "").value_or(""),
            R"(["/opt/brannox/brannox","mcp","--agent","beta"])");
  EXPECT_EQ(entry.String("type"), "local");
}

TEST(Complete, StopsOnlyForTheConfigTheBridgeOrAWrite) {
  Harness h;
  flow f(h.opts);
  Err missing = f.complete(ctx::Background(), "ghost");
  EXPECT_TRUE(missing);
  // No line at all, not even about the manual, shows that the config is loaded before anything
  // else happens.
  EXPECT_TRUE(h.writes.empty());

  saved_agent(h, "alpha", "claude_code");
  // The platform and the config are fine here, so the failing bridge is the only thing that can
  // stop the flow. A new flow is built after the option is changed.
  h.opts.Bridge = [] { return Result<wiring::Command>(fault::Plain("readlink failed")); };
  flow g(h.opts);
  EXPECT_EQ(g.complete(ctx::Background(), "alpha").Text(),
            "could not find this program's own path (readlink failed)");
}

// The byte order mark disappears and the invalid byte FF becomes EF BF BD, the UTF-8 form of the
// replacement character. The large answer has 1048577 bytes, one more than the limit named in the
// message. "<absent>" is what ReadFile gives for a file that does not exist.
TEST(PlaceManual, PlatformAnswers) {
  struct {
    const char* name;
    HttpReply reply;
    std::string line;
    std::string copy;
  } cases[] = {
      {"404", HttpReply::Text(404, "gone"), "manual not placed (SKILL.md: HTTP 404)", "<absent>"},
      {"a byte order mark and bad bytes", HttpReply::Text(200, "\xEF\xBB\xBFok \xFF\n"),
       "manual placed at .brannox/SKILL.md", "ok \xEF\xBF\xBD\n"},
      {"too large", HttpReply::Bytes(1048577),
       "manual not placed (SKILL.md: answer larger than 1048576 bytes)", "<absent>"},
  };
  for (const auto& c : cases) {
    Harness h;
    // The reply is captured by value, so the handler does not depend on the loop variable.
    h.platform.Handle(std::string(manual::kPlatformPath),
                      [r = c.reply](const testkit::HttpRequest&) { return r; });
    flow f(h.opts);
    f.placeManual(ctx::Background(), "codex");
    EXPECT_EQ(lines_of(h), std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(ReadFile(h.project + "/.brannox/SKILL.md"), c.copy) << c.name;
  }
}

// A stand-in for Cursor's program: prints <fake>/enable.out and exits with <fake>/enable.code,
// likewise for "mcp list".
class Cursor : public ::testing::Test {
 protected:
  // The script is called as "agent mcp enable ..." or "agent mcp list", so its second argument
  // picks the answer. Without an .out file it prints nothing, and without a .code file it exits
  // with 0.
  void SetUp() override {
    WriteFile(h_.tmp.Join("bin/agent"),
              "#!/bin/sh\n"
              "case \"$2\" in enable) k=enable ;; list) k=list ;; *) exit 9 ;; esac\n"
              "[ -e \"$FAKE/$k.out\" ] && cat \"$FAKE/$k.out\"\n"
              "exit $(cat \"$FAKE/$k.code\" 2>/dev/null || echo 0)\n",
              0755);
    // The script finds its answers only through FAKE, so Cursor's program must be started with
    // this snapshot as its environment. PATH is there for cat.
    h_.opts.Snapshot = procenv::Snapshot({"PATH=/usr/bin:/bin", "FAKE=" + h_.tmp.path()});
    h_.opts.LookPath = [this](std::string_view) -> Result<std::string> { return h_.tmp.Join("bin/agent"); };
  }
  // Writes the exit code along with the text, so the 2 of an earlier failing answer does not carry
  // over to the next.
  void answer(const std::string& sub, const std::string& out, int code = 0) {
    WriteFile(h_.tmp.Join(sub + ".out"), out);
    WriteFile(h_.tmp.Join(sub + ".code"), std::to_string(code));
  }
  void wire() { ASSERT_TRUE(wiring::Wire("cursor", {"/opt/brannox/brannox", {"mcp"}}, h_.project).ok()); }
  std::string line() { return cursorApprovalLine(ctx::Background(), h_.project, h_.opts); }

  Harness h_;
  // Repeats the advice word for word, since the constant in the implementation is private to its
  // source file.
  const std::string R = "run in the project: agent mcp enable brannox (or re-run brannox add)";
};

// The numbers in the comments follow the order of checks in cursorApprovalLine, not the order
// here. Each change stays in force for the rest of the test, so the checks that come first there
// are triggered last: a missing program or a git root above the project would hide the later
// answers.
TEST_F(Cursor, ApprovalLineCases) {
  // 2: nothing wired.
  auto [wired, why] = wiring::CursorWired(h_.project);
  ASSERT_FALSE(wired);
  EXPECT_EQ(line(),
            "Cursor: the brannox server was not approved — " + why + "; the authorization is saved; " + R);

  wire();
  // 4 to 7: what Cursor's program answers.
  answer("enable", "boom\n", 2);
  EXPECT_TRUE(line().starts_with("Cursor could not approve the brannox server (agent mcp enable brannox in "))
      << line();
  EXPECT_TRUE(line().ends_with(") — the authorization is saved; " + R)) << line();
  answer("enable", "MCP server 'brannox' not found in configuration\n");
  EXPECT_EQ(line(),
            "Cursor finds no brannox server in " + h_.project +
                "/.cursor/mcp.json (MCP server 'brannox' not found in configuration) — the authorization is "
                "saved; re-run brannox add");
  // Enabling confirms the approval by itself, and its words alone appear in the line.
  answer("enable", "Enabled and approved MCP server: brannox\n");
  EXPECT_EQ(
      line(),
      "Cursor: the brannox server is approved for this project (Enabled and approved MCP server: brannox)");
  // Exit code 0 with words that confirm nothing. The list is then consulted, and the line shows
  // both answers joined by " / ".
  answer("enable", "Updated\n");
  answer("list", "other: ready\n");
  EXPECT_EQ(line(),
            "Cursor did not confirm the brannox server's approval (Updated / mcp list names no brannox "
            "server) — the authorization is saved; " +
                R + ", then brannox doctor");

  // 3: no program.
  h_.opts.LookPath = [](std::string_view) -> Result<std::string> { return fault::Plain("not found"); };
  EXPECT_EQ(line(),
            "Cursor: its CLI (agent) is not on PATH, so the brannox server is not approved yet — the "
            "authorization is saved; once Cursor is installed, " +
                R);

  // 1: a git root above the project is the workspace Cursor reads.
  fs::create_directories(h_.tmp.path() + "/.git");
  auto [workspace, git_root] = wiring::CursorWorkspace(h_.project);
  EXPECT_EQ(line(),
            "Cursor: " + wiring::CursorWorkspaceMismatch(h_.project, h_.project, workspace, git_root) +
                "; the authorization is saved");
}

// The approval line stands between the wiring and the instructions, as it depends on the entry
// just written.
TEST_F(Cursor, CompleteSaysHowTheApprovalStands) {
  saved_agent(h_, "alpha", "cursor");
  answer("enable", "Enabled and approved MCP server: brannox\n");
  flow f(h_.opts);
  ASSERT_FALSE(f.complete(ctx::Background(), "alpha"));
  auto lines = lines_of(h_);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[1].starts_with("wired cursor: " + h_.project + "/.cursor/mcp.json — ")) << lines[1];
  EXPECT_EQ(
      lines[2],
      "Cursor: the brannox server is approved for this project (Enabled and approved MCP server: brannox)");
  EXPECT_EQ(lines[3], "instructions: " + h_.project + "/AGENTS.md (created)");

  // A config Cursor cannot read is left alone, and no approval is asked for.
  Harness h;
  saved_agent(h, "alpha", "cursor");
  // Broken JSON makes the wiring leave the file alone without failing. The approval line is
  // missing, so three lines remain instead of four, and the instructions are still merged.
  WriteFile(h.project + "/.cursor/mcp.json", "{broken");
  flow g(h.opts);
  ASSERT_FALSE(g.complete(ctx::Background(), "alpha"));
  auto l2 = lines_of(h);
  ASSERT_EQ(l2.size(), 3u);
  EXPECT_TRUE(l2[1].find("left untouched") != std::string::npos) << l2[1];
  EXPECT_EQ(ReadFile(h.project + "/.cursor/mcp.json"), "{broken");
  EXPECT_TRUE(l2[2].starts_with("instructions: ")) << l2[2];
}

}  // namespace
}  // namespace brannox::authorize
