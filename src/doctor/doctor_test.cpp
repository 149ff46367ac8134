/*
 * Runs the whole doctor against a fake platform, a fake socket server and a temporary project
 * folder, and compares the printed report. The fixture fills the options, a test adds agent and
 * tool files or makes a server misbehave, and report() then runs the checks and replaces the parts
 * that vary. It also leaves the verdict in passed, so passed is meaningful only after that call.
 * The two Handshake tests need no server and call the message and address helpers directly with
 * tables of cases.
 */
#include "doctor/doctor.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "doctor/internal.h"
#include "jsrt/jsrt.h"
#include "session/session.h"
#include "testing/fakeplatform.h"
#include "testing/fakepusher.h"
#include "testing/tempdir.h"
#include "version/version.h"

namespace brannox::doctor {
namespace {

using testkit::HttpReply;
using testkit::HttpRequest;

// A healthy Linux setup with no agents yet. Each test changes the one thing it is about, so other
// failures in its report come from the defaults here.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pusher.Start().ok());
    routes = std::make_unique<testkit::PusherRoutes>(platform, pusher);
    // The platform knows these two agents under the tokens "tok-bob" and "tok-ann", the same form
    // that agent() writes. Another name, such as cid, has no identity.
    for (auto [name, provider] : {std::pair{"bob", "claude_code"}, std::pair{"ann", "opencode"}}) {
      testkit::FakeAgent a;
      a.Username = name;
      a.Provider = provider;
      platform.AddAgent(a);
      routes->AddIdentity(name, std::string("tok-") + name);
    }
    platform.Handle("/up", [](const HttpRequest&) { return HttpReply::Text(200, "ok"); });
    // A version far above the build's own, so the line about a newer CLI appears whenever this
    // manifest is read.
    platform.Handle("/website-assets/cli/build-manifest.json",
                    [](const HttpRequest&) { return HttpReply::Text(200, R"({"cli_version":"99.0.0"})"); });
    auto net = netx::NewClient("", "brannox-test", {});
    ASSERT_TRUE(net.ok());
    mcp = mcpclient::New(*net, session::Session("sess-1", "client"));
    o.Project = dir.path();
    o.AgentsDir = dir.Join(".brannox/agents");
    o.Host = platform.Origin();
    o.Locator = machine::Locator{"linux", dir.Join("home"), ""};
    // Stands for a host id that was stored properly, which gives the passing host id line that the
    // expected reports begin with.
    o.HostID = machine::HostID{.ID = "host-1",
                               .Path = dir.Join("home/.config/brannox/host.json"),
                               .Created = false,
                               .Persisted = true,
                               .Unreadable = nullptr};
    // Fixed here and not taken from the machine, so the file mode and tmux checks run and the
    // first line reads "linux x64".
    o.GOOS = "linux";
    o.Arch = "amd64";
    o.Net = *net;
    // A plain pointer: the mcp member has to stay alive for as long as the options are used.
    o.MCP = mcp.get();
    o.Cwd = dir.path();
    o.Snapshot = procenv::Snapshot({"PATH=/usr/bin:/bin"});
    // Looks in the programs map, which starts with claude alone. That is why ann's opencode is
    // reported as missing.
    o.LookPath = [this](std::string_view name) -> Result<std::string> {
      auto it = programs.find(std::string(name));
      if (it == programs.end()) return fault::Plain("not found");
      return it->second;
    };
    o.Warn = [this](const std::string& line) { warnings.push_back(line); };
  }

  // Writes an agent file whose token matches its name. An empty origin means the fake platform.
  // The chmod afterwards sets the exact mode, which a umask could have narrowed when the file was
  // created.
  void agent(const std::string& name, mode_t mode, std::string origin = "") {
    if (origin.empty()) origin = platform.Origin();
    std::string path = o.AgentsDir + "/" + name + ".json";
    testkit::WriteFile(path, R"({"token":"tok-)" + name + R"(","host":")" + origin + "\"}\n", mode);
    ::chmod(path.c_str(), mode);
  }

  // The report with the variable parts named.
  std::string report(const ctx::Ctx& c = ctx::Background()) {
    auto [ok, checks] = doctor::Run(c, o);
    // Kept for the test to check, since the returned text shows the verdict only through its
    // closing line.
    passed = ok;
    std::string text = Format(ok, checks);
    const std::map<std::string, std::string> words = {
        {dir.path(), "{dir}"},
        {platform.Origin(), "{origin}"},
        {std::to_string(pusher.port()), "{wsport}"},
    };
    for (const auto& [value, word] : words) {
      // Searches from the start after each replacement. This ends because no placeholder contains
      // the value it stands for.
      for (std::size_t at; (at = text.find(value)) != std::string::npos;)
        text.replace(at, value.size(), word);
    }
    // The tmux version differs between machines.
    std::size_t t = text.find("✓ tmux — ");
    // Replaces the rest of the line up to its newline. A failed tmux line has another mark and is
    // left alone, so it still shows up as a difference.
    if (t != std::string::npos) text.replace(t, text.find('\n', t) - t, "✓ tmux — {version}");
    return text;
  }

  testkit::FakePlatform platform;
  testkit::FakePusher pusher;
  // Declared after the platform and the pusher it is built from, so it is destroyed before them.
  std::unique_ptr<testkit::PusherRoutes> routes;
  testkit::TempDir dir{"doctor_test"};
  std::shared_ptr<mcpclient::Client> mcp;
  std::map<std::string, std::string> programs = {{"claude", "/usr/bin/claude"}};
  std::vector<std::string> warnings;
  Options o;
  bool passed = true;
};

// The whole report is compared, which also proves that the run stops at the agents line: no
// platform, tmux or tool line follows.
TEST_F(DoctorTest, NoAgents) {
  EXPECT_EQ(report(),
            "  · brannox — version " + std::string(version::ClientVersion) +
                ", linux x64\n"
                "  ✓ host id — {dir}/home/.config/brannox/host.json\n"
                "  ✗ agents — no agent in {dir}/.brannox/agents — run: brannox add --host {origin}\n"
                "\nsomething above needs fixing before agents can run\n");
  EXPECT_FALSE(passed);
}

// Machine files that were not read are failures, worded as the start-up warning; the user's own,
// group-writable ones are not mentioned.
TEST_F(DoctorTest, MachineFilesNobodyElseCanWrite) {
  const std::string folder = dir.Join("home/.config/brannox");
  const std::string tail =
      "  ✗ agents — no agent in {dir}/.brannox/agents — run: brannox add --host {origin}\n"
      "\nsomething above needs fixing before agents can run\n";
  // Describes a file owned by uid 65533 while the user is 1000, in a folder others can write.
  // DirOpen accounts for the chmod advice about the folder in the expected line.
  machine::UntrustedError planted;
  planted.Path = o.HostID.Path;
  planted.Dir = folder;
  planted.Owner = 65533;
  planted.User = 1000;
  planted.DirOpen = true;
  // The last digit of the mode makes the difference between the first two cases: 0664 lets the
  // group write and is accepted, while 0646 lets everyone write and is reported.
  struct Case {
    const char* name;
    mode_t config_mode;  // 0: no config.json
    bool host_planted;
    std::string lines;  // between the version and the agents
  } cases[] = {
      {"own, group-writable", 0664, false, "  ✓ host id — {dir}/home/.config/brannox/host.json\n"},
      {"settings others can write", 0646, false,
       "  ✓ host id — {dir}/home/.config/brannox/host.json\n"
       "  ✗ machine settings — other users can write {dir}/home/.config/brannox/config.json — not read, the "
       "built-in settings apply; run: chmod o-w {dir}/home/.config/brannox/config.json\n"},
      {"another account's host file", 0, true,
       "  ✗ host id — {dir}/home/.config/brannox/host.json belongs to uid 65533, not to this user or root — "
       "not "
       "read, replaced with a host id of this user's own; run: chmod o-w {dir}/home/.config/brannox, which "
       "others can write\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((folder + "/config.json").c_str());
    // Removing the file before this step keeps one case's settings out of the next, so mode 0
    // really means that there is no config.json.
    if (c.config_mode != 0) {
      testkit::WriteFile(folder + "/config.json", "{\"tmux\": \"tmux\"}\n");
      ASSERT_EQ(::chmod((folder + "/config.json").c_str(), c.config_mode), 0);
    }
    // The host problem is put straight into the options, so no file of another account is needed.
    // The other cases reset it to no error.
    o.HostID.Untrusted = c.host_planted ? Err(planted) : Err();
    EXPECT_EQ(report(), "  · brannox — version " + std::string(version::ClientVersion) + ", linux x64\n" +
                            c.lines + tail);
    EXPECT_FALSE(passed);
  }
}

// Covers the order and wording of a nearly complete report in one comparison. The tmux line is
// expected to pass, so tmux must be installed where this runs.
TEST_F(DoctorTest, GoldenReport) {
  agent("bob", 0600);
  // Readable by others on purpose: the load tightens it, so the report shows 0600 and the old mode
  // is heard of only through the warning checked below.
  agent("ann", 0644);
  // This file names bob and so passes. The next one names nobody, which with two agents gives an
  // information line.
  testkit::WriteFile(dir.Join(".mcp.json"),
                     R"({"mcpServers":{"brannox":{"command":"brannox","args":["mcp","--agent","bob"]}}})");
  testkit::WriteFile(dir.Join("opencode.json"),
                     R"({"mcp":{"brannox":{"type":"local","command":["brannox","mcp"]}}})");
  EXPECT_EQ(
      report(),
      "  · brannox — version " + std::string(version::ClientVersion) +
          ", linux x64\n"
          "  ✓ host id — {dir}/home/.config/brannox/host.json\n"
          "  ✓ ann: config — {dir}/.brannox/agents/ann.json (0600)\n"
          "  ✓ bob: config — {dir}/.brannox/agents/bob.json (0600)\n"
          "  ✓ platform {origin} — answers /up\n"
          "  · newer CLI available — 99.0.0 is published at {origin} (this is " +
          std::string(version::ClientVersion) +
          ")\n"
          "  ✓ ann: token — accepted — whoami says ann, provider opencode\n"
          "  · ann: listener — not running\n"
          "  ✓ bob: token — accepted — whoami says bob, provider claude_code\n"
          "  · bob: listener — not running\n"
          "  ✓ socket server 127.0.0.1:{wsport} — pusher:connection_established\n"
          "  ✓ tmux — {version}\n"
          "  ✗ ann: tool — \"opencode\" is not on PATH — the pool cannot start this agent's terminal\n"
          "  ✓ bob: tool — claude → /usr/bin/claude\n"
          "  ✓ .mcp.json — a claude session started here is bob\n"
          "  · opencode.json — names no agent — with 2 agents here, an opencode session started the usual "
          "way is offered use_agent; re-run brannox add to name one, or start it with brannox as <agent>\n"
          "  · socket leader {origin} — none running — the first pool or listener to start will hold it\n"
          "\nsomething above needs fixing before agents can run\n");
  // The missing opencode program is the only failure, and it is enough to turn the verdict.
  EXPECT_FALSE(passed);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"brannox-courier: " + dir.Join(".brannox/agents/ann.json") +
                                      " was readable by other users — tightened to 0600 (it holds this "
                                      "agent's token)"}));
  // Both agents are offered the same socket server, so it is tried once and gets one line, not one
  // for each agent.
  EXPECT_EQ(pusher.Handshakes().size(), 1u);
  EXPECT_NE(pusher.Handshakes()[0].target.find("client=brannox-doctor&version="), std::string::npos);
  EXPECT_EQ(pusher.Handshakes()[0].header("Origin"), platform.Origin());
}

// Two separate failures in one run: a config that stops its agent at the first step, and an agent
// whose platform does not answer.
TEST_F(DoctorTest, FailuresOfTheConfigAndThePlatform) {
  // Not readable by others, so the load leaves the mode as it is and the check asks for chmod
  // instead.
  agent("bob", 0400);
  // Nothing listens on a free port, so the connection is refused at once and the report can name
  // ECONNREFUSED.
  std::string dead = "http://127.0.0.1:" + std::to_string(testkit::FreePort());
  agent("cid", 0600, dead);
  std::string text = report();
  EXPECT_NE(text.find("  ✗ bob: config — {dir}/.brannox/agents/bob.json is mode 400 — run chmod 600 "
                      "{dir}/.brannox/agents/bob.json\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  ✗ platform " + dead +
                      " — unreachable (ECONNREFUSED) — is it running? for a local platform the configs must "
                      "point at it\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  ✗ cid: token — not checked — its platform is unreachable\n"), std::string::npos)
      << text;
  // An unreachable platform ends the agent's token step before the listener is looked at, but the
  // push wake step still asks and reports its own line.
  EXPECT_EQ(text.find("cid: listener"), std::string::npos) << text;
  EXPECT_NE(text.find("  · cid: push wake — could not ask the platform ("), std::string::npos) << text;
  EXPECT_FALSE(passed);
}

// Two runs: the first has a platform that answers with an error status, the second a healthy
// platform that refuses the token and a server that refuses the socket.
TEST_F(DoctorTest, TokenAndSocketRefusals) {
  agent("bob", 0600);
  platform.Handle("/up", [](const HttpRequest&) { return HttpReply::Text(503, "down"); });
  std::string text = report();
  EXPECT_NE(text.find("  ✗ platform {origin} — HTTP 503 from /up\n"), std::string::npos) << text;

  platform.Handle("/up", [](const HttpRequest&) { return HttpReply::Text(200, "ok"); });
  // The message of 200 letters is far over the limit for quoted errors, so the length measured
  // below shows whether it was cut.
  platform.QueueTool("whoami",
                     testkit::ToolReply::Http(401, R"({"message":")" + std::string(200, 'x') + "\"}"));
  // An upgrade refused with 403 gets the same words as a server that does not greet at all, as the
  // expected line shows.
  pusher.SetHandshakeStatus(403);
  text = report();
  std::size_t at = text.find("  ✗ bob: token — refused (");
  ASSERT_NE(at, std::string::npos) << text;
  std::size_t open = at + std::string_view("  ✗ bob: token — refused (").size();
  std::size_t close = text.find(") — re-authorize with: brannox add --host {origin}\n", open);
  ASSERT_NE(close, std::string::npos) << text;
  // Counts bytes, while the report cuts by UTF-16 units. The two agree here because the quoted
  // text is plain ASCII.
  EXPECT_LE(close - open, 60u);
  EXPECT_NE(
      text.find(
          "  ✗ socket server 127.0.0.1:{wsport} — no handshake within 5s — is reverb running? is the app "
          "key current?\n"),
      std::string::npos)
      << text;
}

// A tool's config that its tool cannot load gives that tool no Brannox server: a failed line names
// the file and why, so the report cannot end with "all checks passed".
TEST_F(DoctorTest, AToolConfigThatDoesNotParse) {
  agent("bob", 0600);
  struct Case {
    const char* file;
    const char* content;  // nullptr: a folder stands there
    std::string line;
  } cases[] = {
      {".mcp.json", "{\"mcpServers\": {\"brannox\": ",
       "  ✗ .mcp.json — {dir}/.mcp.json does not parse as JSON (jsonx: unexpected end of JSON input) — "
       "claude "
       "cannot load it\n"},
      {"opencode.json", "[1]",
       "  ✗ opencode.json — {dir}/opencode.json does not parse as JSON (jsonx: the document is not a JSON "
       "object) — opencode cannot load it\n"},
      {".codex/config.toml", "[mcp_servers.brannox]\ncommand = = 1\n",
       "  ✗ .codex/config.toml — {dir}/.codex/config.toml does not parse as TOML (line 2: "},
      {".cursor/mcp.json", nullptr,
       "  ✗ .cursor/mcp.json — {dir}/.cursor/mcp.json could not be read (is a directory) — cursor cannot "
       "load "
       "it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.Join(c.file);
    std::error_code ec;
    // Cleared before and after each case, so a run sees one broken file at a time. The error code
    // keeps a failed removal from throwing.
    std::filesystem::remove_all(path, ec);
    if (c.content) {
      testkit::WriteFile(path, c.content);
    } else {
      // A folder in the file's place opens a different path: the content cannot be read at all, so
      // the expected line speaks of reading and not of parsing.
      std::filesystem::create_directories(path);
    }
    std::string text = report();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_FALSE(passed);
    std::filesystem::remove_all(path, ec);
  }
  // Blank and valid files are no finding.
  testkit::WriteFile(dir.Join(".mcp.json"), " \n");
  testkit::WriteFile(dir.Join(".codex/config.toml"), "model = \"x\"\n");
  std::string text = report();
  // Both the JSON and the TOML message contain this word, so one search rules out a finding for
  // either file.
  EXPECT_EQ(text.find("parse"), std::string::npos) << text;
}

// The /up body is read within the check's deadline: a platform that stalls after its head is not
// taken for one that answers.
TEST_F(DoctorTest, APlatformThatStallsAfterItsHead) {
  agent("bob", 0600);
  platform.Handle("/up", [](const HttpRequest&) {
    // Declares two bytes but sends one and then hangs, so the reader has a good status and waits
    // for a body that does not finish.
    HttpReply r = HttpReply::Text(200, "o");
    r.declared_length = 2;
    r.fault = testkit::HttpFault::HangAfterBody;
    return r;
  });
  // A shorter limit around the whole run, which ends the wait after half a second and not after
  // the five seconds of a single request.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(500));
  std::string text = report(c);
  cancel();
  EXPECT_NE(text.find("  ✗ platform {origin} — unreachable ("), std::string::npos) << text;
  EXPECT_EQ(text.find("answers /up"), std::string::npos) << text;
  EXPECT_NE(text.find("  ✗ bob: token — not checked — its platform is unreachable\n"), std::string::npos)
      << text;
}

TEST(Handshake, Messages) {
  // The data member is itself JSON inside a string. A missing code prints as null, as in
  // "pusher:error null m", and a message that is not a string is left out. Data given as an object
  // or as broken JSON leaves the bare event name. A document that is not an object is not taken
  // for a refusal.
  struct Case {
    const char* message;
    HandshakeEvent::Kind kind;
    const char* error;
  } cases[] = {
      {R"({"event":"pusher:connection_established","data":"{}"})", HandshakeEvent::Established, ""},
      {R"({"event":"pusher:error","data":"{\"code\":4001,\"message\":\"App key not in this app\"}"})",
       HandshakeEvent::Refused, "pusher:error 4001 App key not in this app"},
      {R"({"event":"pusher:error","data":"{\"message\":\"m\"}"})", HandshakeEvent::Refused,
       "pusher:error null m"},
      {R"({"event":"pusher:error","data":"{\"code\":1,\"message\":5}"})", HandshakeEvent::Refused,
       "pusher:error 1"},
      {R"({"event":"pusher:error","data":{"code":4200}})", HandshakeEvent::Refused, "pusher:error"},
      {R"({"event":"pusher:error","data":"not json"})", HandshakeEvent::Refused, "pusher:error"},
      {R"({"event":"pusher:pong"})", HandshakeEvent::Other, ""},
      {R"(["pusher:error"])", HandshakeEvent::Other, ""},
  };
  for (const auto& c : cases) {
    HandshakeEvent e = readHandshakeMessage(c.message);
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.error, c.error) << c.message;
  }
}

TEST(Handshake, Address) {
  // Dereferences the result unchecked, so the literals below must be valid JSON objects.
  auto settings = [](const char* json) { return *jsonx::DecodeObject(json); };
  const std::string v = std::string(version::ClientVersion);
  // Without a port, https gives wss and 443. The other cases show that a given port wins, that a
  // null port counts as missing and falls back to 80, and that a missing host or key is written as
  // "undefined".
  EXPECT_EQ(handshakeURL(settings(R"({"scheme":"https","host":"ws.example","app_key":"k"})")),
            "wss://ws.example:443/app/k?protocol=7&client=brannox-doctor&version=" + v);
  EXPECT_EQ(handshakeURL(settings(R"({"scheme":"http","host":"h","port":8080,"app_key":"k"})")),
            "ws://h:8080/app/k?protocol=7&client=brannox-doctor&version=" + v);
  EXPECT_EQ(handshakeURL(settings(R"({"port":null})")),
            "ws://undefined:80/app/undefined?protocol=7&client=brannox-doctor&version=" + v);
}

TEST_F(DoctorTest, ASocketServerThatRefusesTheClient) {
  agent("bob", 0600);
  // The connection opens and the server then sends an error event, so the report can quote its
  // code and message, unlike the refused upgrade tested above.
  pusher.SetEstablished(testkit::FakePusher::Established::Refused);
  std::string text = report();
  EXPECT_NE(text.find("  ✗ socket server 127.0.0.1:{wsport} — the socket server refused this client: "
                      "pusher:error 4001 App key not "
                      "in this app — "
                      "is this platform's origin on its allowed list?\n"),
            std::string::npos)
      << text;
}

// A server that accepts the socket and never greets: the check gives up after its 5 s.
TEST_F(DoctorTest, ASocketServerThatNeverGreets) {
  agent("bob", 0600);
  pusher.SetEstablished(testkit::FakePusher::Established::Silent);
  auto start = std::chrono::steady_clock::now();
  std::string text = report();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(
      text.find(
          "  ✗ socket server 127.0.0.1:{wsport} — no handshake within 5s — is reverb running? is the app "
          "key current?\n"),
      std::string::npos)
      << text;
  // Shows that the check really waited and did not fail early for another reason. The bound is 100
  // ms under the 5 s limit to allow for timer inaccuracy; no upper bound is tested.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
}

}  // namespace
}  // namespace brannox::doctor
