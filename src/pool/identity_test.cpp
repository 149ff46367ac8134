/*
 * Tests for learning who an agent is and for repairing a config whose origin differs from --host.
 * The parsing tests run on plain text, while those on the PlatformTest fixture call a test
 * platform and then look at the logged lines, the recorded tool calls and the config file on disk.
 * In most heal tests a first whoami error is handed to heal, which may make a second whoami at the
 * repaired address and save only if that succeeds. Placeholders such as {live} and {dead} in
 * expected texts are filled in before comparing.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "jsonx/jsonx.h"
#include "pool/internal.h"
#include "pool/test_platform.h"
#include "testing/tempdir.h"

namespace brannox::pool {
namespace {

using testkit::ReadFile;

// The rows fix two rules of identityFrom: a member of the wrong type reads as absent, and a
// non-empty owner at the top of the answer replaces the one inside user. With bob inside and dave
// on top the owner is dave; with an empty text on top it stays bob.
TEST(IdentityFrom, ReadsTheWhoamiAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    std::string username, owner;
    bool can_message;
    // The tool's name, not the platform's word for it: "claude_code" becomes "claude", while
    // "claude" itself is not in the table and gives an empty provider.
    std::string provider;
  } cases[] = {
      {"everything",
       R"({"user":{"username":"alice","agent_provider":"claude_code","owner":{"username":"bob"}},"can_message_owner":true})",
       "alice", "bob", true, "claude"},
      {"codex", R"({"user":{"username":"a","agent_provider":"codex"}})", "a", "", false, "codex"},
      {"cursor", R"({"user":{"username":"a","agent_provider":"cursor"}})", "a", "", false, "cursor"},
      {"opencode", R"({"user":{"username":"a","agent_provider":"opencode"}})", "a", "", false, "opencode"},
      {"a tool outside the table", R"({"user":{"username":"a","agent_provider":"claude"}})", "a", "", false,
       ""},
      {"a provider that is no text", R"({"user":{"username":"a","agent_provider":1}})", "a", "", false, ""},
      {"no user", R"({"can_message_owner":true})", "", "", true, ""},
      {"no user, owner at the top", R"({"owner":{"username":"carol"}})", "", "carol", false, ""},
      {"user that is no object", R"({"user":"alice","owner":{"username":"carol"}})", "", "carol", false, ""},
      {"username that is no text", R"({"user":{"username":7}})", "", "", false, ""},
      {"empty top owner keeps the user's",
       R"({"user":{"username":"a","owner":{"username":"bob"}},"owner":{"username":""}})", "a", "bob", false,
       ""},
      {"top owner wins",
       R"({"user":{"username":"a","owner":{"username":"bob"}},"owner":{"username":"dave"}})", "a", "dave",
       false, ""},
      {"owner that is no object", R"({"user":{"username":"a","owner":"bob"}})", "a", "", false, ""},
      {"can_message_owner as text", R"({"user":{"username":"a"},"can_message_owner":"true"})", "a", "", false,
       ""},
      {"can_message_owner as 1", R"({"user":{"username":"a"},"can_message_owner":1})", "a", "", false, ""},
      {"can_message_owner false", R"({"user":{"username":"a"},"can_message_owner":false})", "a", "", false,
       ""},
      {"empty answer", "{}", "", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = jsonx::DecodeObject(c.answer);
    ASSERT_TRUE(answer.ok()) << c.answer;
    agentIdentity got = identityFrom(*answer);
    EXPECT_EQ(got.Identity.Username, c.username);
    EXPECT_EQ(got.Identity.Owner, c.owner);
    EXPECT_EQ(got.Identity.CanMessageOwner, c.can_message);
    EXPECT_EQ(got.Provider, c.provider);
  }
}

using Identity = PlatformTest;

TEST_F(Identity, WhoamiCarriesTheConfigsAddressing) {
  agentcfg::Config cfg = config(R"({"token":"{token}","host":"{live}"})");
  auto who = identityOf(*mcp, ctx::Background(), cfg);
  ASSERT_TRUE(who.ok()) << who.error().Text();
  EXPECT_EQ(who->Identity.Username, "alice");
  EXPECT_EQ(who->Identity.Owner, "bob");
  EXPECT_TRUE(who->Identity.CanMessageOwner);
  EXPECT_EQ(who->Provider, "codex");
  ASSERT_EQ(platform.Calls("whoami").size(), 1u);
  // The platform's record of the caller shows that the config's token travelled with the call.
  EXPECT_EQ(platform.Calls("whoami")[0].agent, "alice");
}

TEST_F(Identity, StatusIdleIsSetAndItsFailureIgnored) {
  setStatusIdle(*mcp, ctx::Background(), config(R"({"token":"{token}","host":"{live}"})"));
  EXPECT_EQ(platform.StatusOf("alice"), "idle");
  auto calls = platform.Calls("set_status");
  ASSERT_EQ(calls.size(), 1u);
  // The whole argument object is compared, so an extra member would fail as well.
  EXPECT_EQ(jsonx::Encode(calls[0].arguments, "").value(), R"({"status":"idle"})");
  // Nobody answers: nothing to report.
  setStatusIdle(*mcp, ctx::Background(), config(R"({"token":"{token}","host":"{dead}"})"));
}

// Each row runs heal once and checks the single line logged, the file and the returned config. A
// repair needs a --host whose origin parses and differs from the config's, and a token that the
// new address accepts.
TEST_F(Identity, HealRepairsTheOriginOnlyWhenTheHostSaysSo) {
  // Real takes the first error from a whoami sent to the row's config. Synthetic passes a
  // ready-made one and sends nothing first, which the row with neither host nor mcp_url needs,
  // because its call would go to the default platform address.
  enum First { Real, Synthetic };
  // A timeout counts as a network failure, so the line shows its token, ETIMEDOUT.
  const Err timeout =
      fault::Make({.Kind = fault::KindTimeout, .Message = "took too long", .Token = "ETIMEDOUT"});
  // A server error is not among the network kinds, so the line shows the whole message although a
  // token is set.
  const Err server =
      fault::Make({.Kind = fault::KindServerError, .Message = "HTTP 502 from x", .Token = "HTTP 502"});
  // Shared by the rows where heal has no repair to try: the same origin, no --host, and a --host
  // that does not parse.
  const std::string cannot_reach =
      "brannox: alice: cannot reach {dead}/mcp/messaging (ECONNREFUSED) — is the platform reachable from "
      "this "
      "machine? — skipped";
  struct Case {
    const char* name;
    std::string config;
    // Only the origin of this value is used: {live}/ignored/path with an mcp_url of
    // {dead}/mcp/messaging gives {live}/mcp/messaging.
    std::string host;  // the --host value
    First first;
    Err synthetic;          // the first whoami's error when Synthetic
    std::string want_line;  // "": the line is the refusal of the first whoami
    // Compared byte for byte, so member order counts: a changed key keeps its place and a new one
    // goes last. When host and mcp_url are both present only host changes, and the old mcp_url
    // stays in the file.
    std::string want_file;  // the config afterwards; "": unchanged
  } cases[] = {
      {"host and mcp_url: host repaired",
       R"({"token":"{token}","host":"{dead}","mcp_url":"{dead}/mcp/messaging"})", "{live}", Real, nullptr,
       "brannox: alice: host updated to {live} (was {dead}) — the token verified against your --host",
       "{\n  \"token\": \"{token}\",\n  \"host\": \"{live}\",\n  \"mcp_url\": \"{dead}/mcp/messaging\"\n}\n"},
      {"only mcp_url: its origin replaced, its path kept",
       R"({"token":"{token}","mcp_url":"{dead}/mcp/messaging"})", "{live}/ignored/path", Real, nullptr,
       "brannox: alice: mcp_url updated to {live}/mcp/messaging (was {dead}/mcp/messaging) — the token "
       "verified "
       "against your --host",
       "{\n  \"token\": \"{token}\",\n  \"mcp_url\": \"{live}/mcp/messaging\"\n}\n"},
      {"neither: host added last", R"({"token":"{token}","agent":"Alice"})", "{live}", Synthetic, timeout,
       "brannox: alice: host updated to {live} (was https://platform.brannox.invalid) — the token verified "
       "against your --host",
       "{\n  \"token\": \"{token}\",\n  \"agent\": \"Alice\",\n  \"host\": \"{live}\"\n}\n"},
      {"the same origin as --host", R"({"token":"{token}","host":"{dead}"})", "{dead}/", Real, nullptr,
       cannot_reach, ""},
      {"no --host", R"({"token":"{token}","host":"{dead}"})", "", Real, nullptr, cannot_reach, ""},
      {"a --host that is no URL", R"({"token":"{token}","host":"{dead}"})", "nonsense", Real, nullptr,
       cannot_reach, ""},
      {"the token fails at --host too", R"({"token":"tok-nobody","host":"{dead}"})", "{live}", Real, nullptr,
       "brannox: alice: cannot reach {dead}/mcp/messaging (ECONNREFUSED) — is the platform reachable from "
       "this "
       "machine? — skipped",
       ""},
      {"refused token", R"({"token":"tok-nobody","host":"{live}"})", "{dead}", Real, nullptr, "", ""},
      {"a timeout says its token", R"({"token":"{token}","host":"{dead}"})", "", Synthetic, timeout,
       "brannox: alice: cannot reach {dead}/mcp/messaging (ETIMEDOUT) — is the platform reachable from this "
       "machine? — skipped",
       ""},
      {"a server error says its text", R"({"token":"{token}","host":"{dead}"})", "", Synthetic, server,
       "brannox: alice: cannot reach {dead}/mcp/messaging (HTTP 502 from x) — is the platform reachable from "
       "this "
       "machine? — skipped",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so lines from the row before would break the comparison below.
    lines.clear();
    agentcfg::Config cfg = config(c.config);
    const std::string before = ReadFile(configPath());
    // Taken before heal so that the end of the loop can show that heal worked on a clone and left
    // the caller's object alone.
    const std::string loaded = jsonx::Encode(cfg.File, "").value();
    // Set anew for each row, the empty value included, so no --host carries over from the row
    // before.
    setup.Flags.Host = fill(c.host);
    Err first = c.synthetic;
    if (c.first == Real) {
      auto who = identityOf(*mcp, ctx::Background(), cfg);
      ASSERT_FALSE(who.ok());
      first = who.error();
    }
    auto healed = heal(setup, ctx::Background(), "alice", configPath(), cfg, first);
    // A refused token ends heal before it looks at --host, so that row gets the refusal line even
    // though its --host names another origin.
    const std::string want_line = c.want_line.empty()
                                      ? "brannox: alice: token rejected (" + first.Text() + ") — skipped"
                                      : fill(c.want_line);
    // Comparing the whole list also proves that heal logs exactly one line for each outcome.
    EXPECT_EQ(lines, std::vector<std::string>{want_line});
    if (c.want_file.empty()) {
      EXPECT_FALSE(healed.has_value());
      // Without a repair the file must keep its exact bytes; even a save of equal content in
      // another layout would fail here.
      EXPECT_EQ(ReadFile(configPath()), before);
      continue;
    }
    ASSERT_TRUE(healed.has_value());
    EXPECT_EQ(ReadFile(configPath()), fill(c.want_file));
    EXPECT_EQ(healed->Who.Identity.Username, "alice");
    EXPECT_EQ(healed->Who.Provider, "codex");
    // Holds for the row with only an mcp_url too, where no host member is written and the host has
    // to come from the repaired URL.
    EXPECT_EQ(healed->Config.Host(), platform.Origin());
    EXPECT_EQ(healed->Config.Path, cfg.Path);
    EXPECT_EQ(healed->Config.HostID, "host-1");
    // The config as loaded is left as it was.
    EXPECT_EQ(jsonx::Encode(cfg.File, "").value(), loaded);
  }
}

// The save must start from the file as it is after the second whoami, not from the config loaded
// earlier. It runs once on a plain file and once through a symbolic link.
TEST_F(Identity, HealKeepsWhatWasWrittenMeanwhileAndFollowsALink) {
  // The handler set below replaces the platform's own whoami answer, so the identity has to be
  // spelled out here.
  const std::string answer =
      R"({"user":{"username":"alice","agent_provider":"codex","owner":{"username":"bob"}},"can_message_owner":true})";
  const Err timeout =
      fault::Make({.Kind = fault::KindTimeout, .Message = "took too long", .Token = "ETIMEDOUT"});
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a linked config" : "a plain config");
    lines.clear();
    std::string real = linked ? dir.Join("shared/alice.json") : configPath();
    // Clears the plain file of the first round; create_symlink would throw in the second if the
    // name were still taken.
    std::filesystem::remove_all(dir.Join(".brannox"));
    testkit::WriteFile(real, fill(R"({"token":"{token}","host":"{dead}"})") + "\n");
    if (linked) {
      std::filesystem::create_directories(dir.Join(".brannox/agents"));
      std::filesystem::create_symlink(real, configPath());
    }
    // Loaded before the endpoint block exists, so cfg knows nothing of it and a save made from cfg
    // would drop the block.
    auto cfg = agentcfg::Load(configPath(), "host-1");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    // register-endpoint adds its block while the second whoami is on its way.
    const std::string meanwhile = fill(
        R"({"token":"{token}","host":"{dead}","endpoint":{"url":"http://127.0.0.1:8787","secret":"s"}})");
    // The handler runs inside heal's own whoami, which puts the other writer's change between the
    // load and the save in every run, with no threads or waits.
    platform.OnTool("whoami", [&](const testkit::ToolCall&) {
      testkit::WriteFile(configPath(), meanwhile);
      return testkit::ToolReply::Ok(jsonx::DecodeObject(answer).value());
    });
    setup.Flags.Host = platform.Origin();
    // The ready-made timeout stands in for the first whoami, so the handler fires only for the one
    // that checks the repaired address.
    auto healed = heal(setup, ctx::Background(), "alice", configPath(), *cfg, timeout);
    ASSERT_TRUE(healed.has_value()) << (lines.empty() ? "" : lines[0]);
    // Read through the real path: host has the new origin in its old place, and the endpoint block
    // written meanwhile is still there.
    EXPECT_EQ(ReadFile(real),
              fill("{\n  \"token\": \"{token}\",\n  \"host\": \"{live}\",\n  \"endpoint\": {\n"
                   "    \"url\": \"http://127.0.0.1:8787\",\n    \"secret\": \"s\"\n  }\n}\n"));
    // The save replaces the file that the link names. Writing over the link's own name would leave
    // a regular file here and the shared one unchanged.
    EXPECT_EQ(std::filesystem::is_symlink(configPath()), linked);
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The mask drops the file type bits. The config holds a token, so only its owner may read or
    // write it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(healed->Config.Block("endpoint")) << "the courier starts with the config as saved";
    EXPECT_EQ(healed->Config.Host(), platform.Origin());
  }
}

// The token verifies at the live platform, because the call uses cfg, but the path given for
// saving lies below a regular file. The failure therefore comes from the save, and heal must
// return nothing although the identity was confirmed.
TEST_F(Identity, HealThatCannotSaveSaysWhy) {
  agentcfg::Config cfg = config(R"({"token":"{token}","host":"{dead}"})");
  testkit::WriteFile(dir.Join("plain"), "a file, not a folder");
  setup.Flags.Host = platform.Origin();
  const std::string elsewhere = dir.Join("plain/alice.json");
  auto healed = heal(setup, ctx::Background(), "alice", elsewhere, cfg,
                     identityOf(*mcp, ctx::Background(), cfg).error());
  EXPECT_FALSE(healed.has_value());
  // Only the cause is quoted in the brackets, since the line already names the path.
  EXPECT_EQ(lines, std::vector<std::string>{"brannox: alice: could not save the repaired host to " +
                                            elsewhere + " (not a directory) — skipped"});
}

// A run that is already ending must leave no trace: no line, no write and no call, even with a
// --host that would otherwise lead to a repair.
TEST_F(Identity, HealDuringCancellationWritesNothing) {
  agentcfg::Config cfg = config(R"({"token":"{token}","host":"{dead}"})");
  const std::string before = ReadFile(configPath());
  setup.Flags.Host = platform.Origin();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Cancelled before heal starts, so the check at its entry returns before the error is looked at.
  cancel();
  EXPECT_FALSE(heal(setup, c, "alice", configPath(), cfg, ctx::Canceled()).has_value());
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(ReadFile(configPath()), before);
  EXPECT_TRUE(platform.Calls("whoami").empty());
}

// An existing escape is copied whole, so %20 does not become %2520, while other bytes outside the
// path set are escaped one by one: the two UTF-8 bytes of é give %C3%A9.
TEST(EscapedPath, KeepsValidEscapesAndEscapesTheRest) {
  struct Case {
    const char* url;
    // An empty text means a usable URL without a path, which heal can join to the new origin. No
    // value means the URL cannot be used, as with %zz, whose z is no hex digit, and then no repair
    // is tried.
    std::optional<std::string> want;
  } cases[] = {
      {"https://h.example/mcp/messaging", "/mcp/messaging"},
      {"https://h.example/mcp/messaging?x=1#f", "/mcp/messaging"},
      {"https://h.example", ""},
      {"https://h.example?q", ""},
      {"https://h.example/a%20b/c", "/a%20b/c"},
      {"https://h.example/a:b@c;d=e", "/a:b@c;d=e"},
      {"https://h.example/caf\xc3\xa9", "/caf%C3%A9"},
      {"https://h.example/a%zzb", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(escapedPath(c.url), c.want);
  }
}

}  // namespace
}  // namespace brannox::pool
