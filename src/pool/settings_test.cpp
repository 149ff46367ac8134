/*
 * Checks how an agent's config, the pool's flags, the start's own argument and the whoami answer
 * combine into courier settings. The pool tests call settingsFor and pass the whoami provider in
 * by hand, while the launch tests let LaunchSettings ask the test platform and look at the calls
 * or the refusal that result. The shared setup, client, project directory and captured log lines
 * come from the PlatformTest fixture.
 */
#include <gtest/gtest.h>

#include "pool/internal.h"
#include "pool/launch.h"
#include "pool/test_platform.h"

namespace brannox::pool {
namespace {

using Settings = PlatformTest;

TEST_F(Settings, PoolSettingsTakeTheFlagsAndTheWhoamiProvider) {
  // An empty want_provider marks a row that must fail. A config with a command but no provider
  // resolves to "other", even though whoami says "claude".
  struct Case {
    const char* name;
    std::string config;
    std::string provider;     // from whoami
    std::string permissions;  // the start's own argument
    pool::Flags flags;
    std::string want_provider;
    std::string want_permissions;
  } cases[] = {
      {"whoami names the tool", R"({"token":"t"})", "claude", "", {}, "claude", "normal"},
      {"the config's provider wins",
       R"({"token":"t","courier":{"provider":"opencode"}})",
       "claude",
       "",
       {},
       "opencode",
       "normal"},
      {"the config's command wins",
       R"({"token":"t","courier":{"command":"mytool --go"}})",
       "claude",
       "",
       {},
       "other",
       "normal"},
      {"an empty provider names nothing",
       R"({"token":"t","courier":{"provider":""}})",
       "claude",
       "",
       {},
       "claude",
       "normal"},
      {"a courier block that is no object", R"({"token":"t","courier":5})", "claude", "", {}, "", ""},
      {"--full-permissions", R"({"token":"t"})", "claude", "", {.Permissions = "full"}, "claude", "full"},
      {"the argument wins over the switch",
       R"({"token":"t"})",
       "claude",
       "normal",
       {.Permissions = "full"},
       "claude",
       "normal"},
      {"the argument alone", R"({"token":"t"})", "claude", "full", {}, "claude", "full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agentcfg::Config cfg = config(c.config);
    // Replaced for each row, so that "full" from one row does not leak into the next.
    setup.Flags = c.flags;
    auto s = settingsFor(setup, ctx::Background(), cfg, configPath(), "alice", c.provider, c.permissions);
    // Taken by the row whose courier block is the number 5: whoami names claude, yet the settings
    // are refused as invalid.
    if (c.want_provider.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(fault::Is(s.error(), fault::KindInvalid)) << s.error().Text();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->Provider, c.want_provider);
    EXPECT_EQ(s->Permissions, c.want_permissions);
    EXPECT_EQ(s->Agent, "alice");
  }
}

TEST_F(Settings, PoolSwitchesReachTheSettings) {
  agentcfg::Config cfg = config(R"({"token":"t"})");
  setup.Flags = {.NoPage = true, .NoWS = true, .Fresh = true, .Backend = "native"};
  auto s = settingsFor(setup, ctx::Background(), cfg, configPath(), "alice", "claude", "");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_TRUE(s->NoPage);
  EXPECT_TRUE(s->NoWS);
  EXPECT_TRUE(s->Fresh);
  EXPECT_EQ(s->Backend, "native");
  EXPECT_EQ(s->Cwd, dir.path());
  // A claude agent skips the Codex approvals step, which would have logged a notice here.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(Settings, CodexAgentGetsItsApprovalsNoticeAndStillStarts) {
  agentcfg::Config cfg = config(R"({"token":"t","courier":{"provider":"codex"}})");
  auto s = settingsFor(setup, ctx::Background(), cfg, configPath(), "alice", "", "");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->Provider, "codex");
  // No codex on this PATH, and no .codex/config.toml in the project: two notices, no failure.
  EXPECT_EQ(lines.size(), 2u);
  // The approvals notice comes last because EnsureCodexToolApprovals runs after ResolveSettings
  // has returned.
  EXPECT_EQ(lines.back(),
            "brannox-courier: codex: .codex/config.toml is missing — run brannox add to save routine tool "
            "approvals");
  // With position 0, rfind can match only at the start of the line, so this is a prefix test.
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("brannox-courier: codex: ", 0), 0u) << line;
}

TEST_F(Settings, LaunchAsksWhoamiOnlyWhenTheConfigNamesNoTool) {
  // The launch is given the name "Alias" while whoami answers "alice", so want_agent shows which
  // source supplied the name. A provider of 0 counts as naming no tool, so that row asks as well.
  struct Case {
    const char* name;
    std::string config;
    std::string permissions;
    bool asks;
    std::string want_agent, want_provider, want_permissions;
  } cases[] = {
      {"config names the tool", R"({"token":"{token}","host":"{live}","courier":{"provider":"claude"}})", "",
       false, "Alias", "claude", "normal"},
      {"config names a command", R"({"token":"{token}","host":"{live}","courier":{"command":"mytool"}})",
       "full", false, "Alias", "other", "full"},
      {"whoami decides", R"({"token":"{token}","host":"{live}"})", "", true, "alice", "codex", "normal"},
      {"whoami decides, permissions given", R"({"token":"{token}","host":"{live}","courier":{"provider":0}})",
       "full", true, "alice", "codex", "full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform's call record carries over from row to row, so each row compares the count
    // before and after its own launch.
    const std::size_t calls = platform.Calls("whoami").size();
    LaunchOptions o{.MCP = mcp.get(),
                    .Config = config(c.config),
                    .Agent = "Alias",
                    .ConfigPath = configPath(),
                    .Permissions = c.permissions,
                    .GOOS = "linux",
                    .Project = dir.path()};
    auto s = LaunchSettings(ctx::Background(), o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(platform.Calls("whoami").size() - calls, c.asks ? 1u : 0u);
    EXPECT_EQ(s->Agent, c.want_agent);
    EXPECT_EQ(s->Provider, c.want_provider);
    EXPECT_EQ(s->Permissions, c.want_permissions);
  }
}

// The config names no tool, so LaunchSettings has to ask, and the platform refuses this token. The
// error must come back as it is, with its kind kept, instead of settings without a provider.
TEST_F(Settings, LaunchReturnsAFailedWhoami) {
  LaunchOptions o{.MCP = mcp.get(),
                  .Config = config(R"({"token":"tok-nobody","host":"{live}"})"),
                  .Agent = "alice",
                  .ConfigPath = configPath()};
  auto s = LaunchSettings(ctx::Background(), o);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(fault::Is(s.error(), fault::KindRefused)) << s.error().Text();
}

}  // namespace
}  // namespace brannox::pool
