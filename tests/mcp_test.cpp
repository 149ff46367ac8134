// `brannox mcp` run as an AI tool runs it: the built binary over real pipes against the fake
// platform, driven by a real MCP client (the TypeScript SDK, installed at test time outside the
// repository), and a tool that closes its side of standard output.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonx/jsonx.h"
#include "procenv/command.h"
#include "testing/child.h"
#include "testing/fakeplatform.h"
#include "testing/standinproc.h"
#include "testing/tempdir.h"
#include "tests/e2e.h"

namespace brannox {
namespace {

namespace fs = std::filesystem;

class Mcp : public ::testing::Test {
 protected:
  void AddAgent(const std::string& name) {
    platform.AddAgent(name);
    testkit::WriteFile(project.Join(".brannox/agents/" + name + ".json"),
                       "{\n  \"token\": \"tok-" + name + "\",\n  \"mcp_url\": \"" + platform.MCPURL() + "\"\n}\n");
  }
  std::vector<std::string> Env() const { return {"HOME=" + home.path(), "PATH=/usr/bin:/bin"}; }

  testkit::FakePlatform platform;
  testkit::TempDir home{"brannox-mcp-home"};
  testkit::TempDir project{"brannox-mcp-project"};
};

TEST_F(Mcp, AToolThatClosesStandardOutputEndsTheBridgeCleanly) {
  AddAgent("bob");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // the tool stopped reading
  procenv::Cmd cmd;
  cmd.Program = BRANNOX_BINARY;
  cmd.Args = {"mcp", "--agent", "bob"};
  cmd.Env = Env();
  cmd.Dir = project.path();
  cmd.Stdin = procenv::Stdio::Input(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                    "\n");
  cmd.Stdout = procenv::Stdio::Fd(fds[1]);
  cmd.Stderr = procenv::Stdio::Capture(1 << 16);
  cmd.Timeout = std::chrono::seconds(20);
  auto o = cmd.Run();
  ::close(fds[1]);
  EXPECT_EQ(o.ExitCode, 0) << o.Stderr;
  EXPECT_NE(o.Stderr.find("brannox: stdout closed — the tool went away\n"), std::string::npos) << o.Stderr;
  EXPECT_EQ(o.Stderr.find("tok-"), std::string::npos);
}

// The MCP TypeScript SDK in a scratch folder: BRANNOX_MCP_SDK_DIR, else one under /tmp that
// later runs reuse. Empty with the reason when it cannot be had.
std::string sdk_folder(std::string& why) {
  const char* given = std::getenv("BRANNOX_MCP_SDK_DIR");
  const std::string dir = given && *given ? given : "/tmp/brannox-mcp-sdk";
  if (!procenv::LookPathIn("node", "/usr/local/bin:/usr/bin:/bin").ok()) {
    why = "node is not installed";
    return "";
  }
  procenv::Cmd install;
  install.Program = "/bin/sh";
  install.Args = {std::string(BRANNOX_SOURCE_DIR) + "/tests/mcp_sdk/install.sh", dir};
  install.Env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir + "-home"};
  install.Stderr = procenv::Stdio::Capture(1 << 16);
  install.Timeout = std::chrono::seconds(220);  // inside ctest's 300 s per test
  auto o = install.Run();
  if (o.ExitCode != 0) {
    why = "npm could not install @modelcontextprotocol/sdk: " + o.Stderr;
    return "";
  }
  // Copies of this process's own: the folder is shared with other checkouts' tests, whose scripts
  // may differ.
  for (const char* script : {"client", "platform"}) {
    fs::copy_file(std::string(BRANNOX_SOURCE_DIR) + "/tests/mcp_sdk/" + script + ".mjs",
                  dir + "/" + script + "-" + std::to_string(::getpid()) + ".mjs", fs::copy_options::overwrite_existing);
  }
  return dir;
}

class McpSdk : public Mcp {
 protected:
  void SetUp() override {
    std::string why;
    sdk = sdk_folder(why);
    if (sdk.empty()) GTEST_SKIP() << "MCP TypeScript SDK end-to-end test skipped: " << why;
  }

  // Each step's value, by step name.
  std::map<std::string, jsonx::Value> Drive(const std::string& mode, const std::vector<std::string>& extra = {}) {
    procenv::Cmd cmd;
    cmd.Program = "node";
    cmd.Args = {client(), BRANNOX_BINARY, project.path(), mode};
    cmd.Args.insert(cmd.Args.end(), extra.begin(), extra.end());
    cmd.Env = {"HOME=" + home.path(), "PATH=/usr/local/bin:/usr/bin:/bin"};
    cmd.Dir = project.path();
    cmd.Stdout = procenv::Stdio::Capture(1 << 20);
    cmd.Stderr = procenv::Stdio::Capture(1 << 20);
    cmd.Timeout = std::chrono::seconds(60);
    auto o = cmd.Run();
    EXPECT_EQ(o.ExitCode, 0) << o.Stdout << o.Stderr;
    std::map<std::string, jsonx::Value> steps;
    std::size_t start = 0;
    for (std::size_t nl; (nl = o.Stdout.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto line = jsonx::DecodeObject(std::string_view(o.Stdout).substr(start, nl - start));
      EXPECT_TRUE(line.ok()) << o.Stdout;
      if (line.ok()) steps[line->String("step")] = line->Get("value").first;
    }
    EXPECT_EQ(steps.count("error"), 0u) << o.Stdout << o.Stderr;
    stderr_text = o.Stderr;
    return steps;
  }

  static std::string Text(const jsonx::Value& v) { return jsonx::Encode(v, "").value_or("?"); }

  ~McpSdk() override {
    std::error_code ec;
    if (sdk.empty()) return;
    fs::remove(client(), ec);
    fs::remove(script("platform"), ec);
  }
  std::string script(const std::string& name) const { return sdk + "/" + name + "-" + std::to_string(::getpid()) + ".mjs"; }
  std::string client() const { return script("client"); }

  std::string sdk;
  std::string stderr_text;
};

TEST_F(McpSdk, ABoundSessionReachesThePlatform) {
  AddAgent("bob");
  AddAgent("carol");
  auto steps = Drive("bound");
  EXPECT_EQ(Text(steps["initialize"].AsObject().Get("server").first), R"({"name":"fake platform","version":"1"})");
  const std::string tools = Text(steps["tools/list"]);
  EXPECT_NE(tools.find("\"whoami\""), std::string::npos) << tools;
  EXPECT_NE(Text(steps["tools/call"]).find("bob"), std::string::npos) << Text(steps["tools/call"]);
  EXPECT_TRUE(steps["closed"].AsBool() && *steps["closed"].AsBool());

  auto requests = platform.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(jsonx::DecodeObject(requests[0].body)->String("method"), "initialize");
  EXPECT_EQ(requests[0].header("Mcp-Session-Id"), "");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Mcp-Session-Id"), "fake-session-1") << requests[i].body;
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer tok-bob");
  }
  EXPECT_EQ(stderr_text.find("tok-"), std::string::npos) << stderr_text;
}

TEST_F(McpSdk, TheUnboundSessionBindsThroughUseAgent) {
  AddAgent("bob");
  AddAgent("carol");
  auto steps = Drive("unbound");
  jsonx::Object init = steps["initialize"].AsObject();
  EXPECT_EQ(Text(init.Get("server").first), R"({"name":"brannox","version":"1.0.0"})");
  EXPECT_EQ(Text(init.Get("capabilities").first), R"({"tools":{"listChanged":true}})");
  EXPECT_EQ(Text(steps["tools/list"]), R"(["use_agent"])");
  EXPECT_NE(Text(steps["refused"]).find("No agent chosen yet"), std::string::npos) << Text(steps["refused"]);
  EXPECT_NE(Text(steps["use_agent"]).find("You are now acting as bob."), std::string::npos);
  EXPECT_EQ(Text(steps["list_changed"]), "true");
  const std::string again = Text(steps["tools/list again"]);
  EXPECT_NE(again.find("\"whoami\""), std::string::npos) << again;
  EXPECT_EQ(again.find("use_agent"), std::string::npos) << again;
  EXPECT_NE(Text(steps["tools/call"]).find("bob"), std::string::npos) << Text(steps["tools/call"]);

  // The bridge opens the platform session with the tool's initialize before the first frame.
  auto requests = platform.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(jsonx::DecodeObject(requests[0].body)->String("method"), "initialize");
  EXPECT_EQ(jsonx::DecodeObject(requests[0].body)->ObjectAt("params").ObjectAt("clientInfo").String("name"), "sdk-e2e");
  EXPECT_EQ(jsonx::DecodeObject(requests[1].body)->String("method"), "notifications/initialized");
  EXPECT_EQ(jsonx::DecodeObject(requests[2].body)->String("method"), "tools/list");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Mcp-Session-Id"), "fake-session-1") << requests[i].body;
  }
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer tok-bob");
}

// The SDK's own server as the platform, as a real MCP server behaves: stateful sessions, answers
// as event streams, a tool that logs while it runs, the platform forgetting its sessions, and a
// cancelled call; the tool binds through use_agent.
TEST_F(McpSdk, TheSdksOwnServerAsThePlatform) {
  auto node = procenv::LookPathIn("node", "/usr/local/bin:/usr/bin:/bin");
  ASSERT_TRUE(node.ok());
  testkit::Child server(*node, {script("platform")});
  ASSERT_TRUE(server.Started());
  auto listening = jsonx::DecodeObject(server.ReadLine(std::chrono::seconds(30)));
  ASSERT_TRUE(listening.ok() && listening->String("event") == "listening");
  const std::string origin = listening->String("value");
  for (const char* name : {"bob", "carol"}) {
    testkit::WriteFile(project.Join(std::string(".brannox/agents/") + name + ".json"),
                       std::string("{\n  \"token\": \"tok-") + name + "\",\n  \"mcp_url\": \"" + origin + "/mcp\"\n}\n");
  }

  auto steps = Drive("platform", {origin});
  EXPECT_NE(Text(steps["use_agent"]).find("You are now acting as bob."), std::string::npos);
  const std::string again = Text(steps["tools/list again"]);
  for (const char* name : {"whoami", "work", "slow", "send_media_message", "save_attachment"}) {
    EXPECT_NE(again.find(std::string("\"") + name + "\""), std::string::npos) << name << " in " << again;
  }
  EXPECT_NE(Text(steps["tools/call"]).find(R"(\"username\":\"bob\")"), std::string::npos) << Text(steps["tools/call"]);
  jsonx::Object work = steps["work"].AsObject();
  ASSERT_TRUE(work) << Text(steps["work"]);
  EXPECT_NE(Text(work.Get("result").first).find("worked"), std::string::npos) << Text(steps["work"]);
  EXPECT_EQ(Text(work.Get("logs").first), R"(["step 1","step 2"])");
  EXPECT_EQ(Text(steps["forget"]), "200");
  EXPECT_NE(Text(steps["after forgetting"]).find(R"(\"username\":\"bob\")"), std::string::npos)
      << Text(steps["after forgetting"]);
  EXPECT_NE(Text(steps["slow"]).find("refused"), std::string::npos) << Text(steps["slow"]);
  EXPECT_NE(Text(steps["after cancelling"]).find(R"(\"username\":\"bob\")"), std::string::npos)
      << Text(steps["after cancelling"]);
  EXPECT_EQ(Text(steps["errors"]), "[]") << "nothing came for the cancelled call";
  EXPECT_NE(stderr_text.find("brannox: mcp: the platform no longer knows this session (HTTP 404)"), std::string::npos)
      << stderr_text;

  server.CloseStdin();
  std::vector<std::string> sessions, frames;
  bool cancelled = false;
  for (std::string line; !(line = server.ReadLine()).empty();) {
    auto seen = jsonx::DecodeObject(line);
    ASSERT_TRUE(seen.ok()) << line;
    const std::string event = seen->String("event");
    EXPECT_NE(event, "error") << line;
    if (event == "session") sessions.push_back(seen->String("value"));
    if (event == "cancelled") cancelled = true;
    if (event == "frame") {
      jsonx::Object f = seen->ObjectAt("value");
      frames.push_back(f.String("method") + (f.String("session").empty() ? "" : " in a session"));
    }
  }
  EXPECT_TRUE(cancelled) << "the cancellation reached the platform's tool";
  EXPECT_EQ(sessions.size(), 2u) << "one after use_agent, one after the platform forgot it";
  // The bridge opened the first session itself: the tool's initialize went to the bridge only.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0], "initialize");
  EXPECT_EQ(frames[1], "notifications/initialized in a session");
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "initialize"), 2);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "notifications/cancelled in a session"), 1);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "tools/list"), 0) << "no frame went without its session";
}

// The same session against the stand-in platform program: its tools and the two local ones, a
// forwarded call, and a file it serves saved into the project.
TEST_F(McpSdk, TheStandInPlatformServesTheWholeSession) {
  e2e::NothingLeftBehind guard;
  testkit::StandinProcess standin;
  ASSERT_TRUE(standin.ok()) << standin.error();
  auto bob = standin.AddAgent("bob");
  ASSERT_TRUE(bob.ok()) << bob.error().Text();
  testkit::WriteFile(project.Join(".brannox/agents/bob.json"),
                     "{\n  \"token\": \"" + bob->token + "\",\n  \"host\": \"" + standin.Origin() + "\"\n}\n");
  auto served = standin.Control("POST", "/_standin/files",
                                R"({"public_id":"f1","name":"notes.txt","mime":"text/plain","text":"hello file\n"})");
  ASSERT_TRUE(served.ok()) << served.error().Text();

  auto steps = Drive("attachment", {"bob", "f1"});
  const std::string tools = Text(steps["tools/list"]);
  for (const char* name : {"whoami", "await_messages", "send_message", "save_attachment", "send_media_message"}) {
    EXPECT_NE(tools.find(std::string("\"") + name + "\""), std::string::npos) << name << " in " << tools;
  }
  EXPECT_NE(Text(steps["tools/call"]).find("bob"), std::string::npos) << Text(steps["tools/call"]);
  auto whoami = standin.Calls("whoami");
  ASSERT_TRUE(whoami.ok());
  ASSERT_EQ(whoami->size(), 1u);
  EXPECT_EQ((*whoami)[0].agent, "bob");

  jsonx::Object saved = steps["save_attachment"].AsObject();
  ASSERT_TRUE(saved) << Text(steps["save_attachment"]);
  const jsonx::Value* is_error = saved.Find("isError");
  const bool* refused = is_error ? is_error->AsBool() : nullptr;
  EXPECT_FALSE(refused && *refused) << Text(steps["save_attachment"]);
  const std::string path = saved.ObjectAt("structuredContent").String("path");
  EXPECT_EQ(path, fs::canonical(project.path()).string() + "/.brannox/downloads/notes.txt") << Text(steps["save_attachment"]);
  EXPECT_EQ(testkit::ReadFile(path), "hello file\n");
  EXPECT_EQ(stderr_text.find(bob->token), std::string::npos) << stderr_text;
}

}  // namespace
}  // namespace brannox
