// `brannox mcp` run as an AI tool runs it: the built binary over real pipes against the fake
// platform, driven by a real MCP client (the TypeScript SDK, installed at test time outside the
// repository), and a tool that closes its side of standard output. `brannox listen`, the other
// command an AI tool runs, where the two share a rule.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctx/wait.h"
#include "jsonx/jsonx.h"
#include "procenv/command.h"
#include "strx/strx.h"
#include "testing/child.h"
#include "testing/fakeplatform.h"
#include "testing/standinproc.h"
#include "testing/tempdir.h"
#include "tests/e2e.h"
#include "wiring/wiring.h"

namespace brannox {
namespace {

namespace fs = std::filesystem;

class Mcp : public ::testing::Test {
 protected:
  void AddAgent(const std::string& name) {
    platform.AddAgent(name);
    testkit::WriteFile(
        project.Join(".brannox/agents/" + name + ".json"),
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

// An agent of the stand-in platform, with its config in project.
Result<testkit::StandinAgent> standin_agent(testkit::StandinProcess& standin, const std::string& name,
                                            const testkit::TempDir& project) {
  auto agent = standin.AddAgent(name);
  if (agent.ok()) {
    testkit::WriteFile(
        project.Join(".brannox/agents/" + name + ".json"),
        "{\n  \"token\": \"" + agent->token + "\",\n  \"host\": \"" + standin.Origin() + "\"\n}\n");
  }
  return agent;
}

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"test","version":"1"}}})";
constexpr const char* kWhoami =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})";

// The bridge as a tool starts it: the entry's command in the working folder dir, given the
// initialize and one call, until its input ends.
procenv::Outcome start_bridge(const std::vector<std::string>& command, const std::string& dir,
                              const std::vector<std::string>& env) {
  procenv::Cmd cmd;
  cmd.Program = command.at(0);
  cmd.Args.assign(command.begin() + 1, command.end());
  cmd.Env = env;
  cmd.Dir = dir;
  cmd.Stdin = procenv::Stdio::Input(std::string(kInitialize) + "\n" + kWhoami + "\n");
  cmd.Stdout = procenv::Stdio::Capture(1 << 20);
  cmd.Stderr = procenv::Stdio::Capture(1 << 16);
  cmd.Timeout = std::chrono::seconds(20);
  return cmd.Run();
}

// The nearest folder from dir up that holds rel; "" when none does below the repository's top
// (the folder holding .git) or, without stop_at_top, the root.
std::string found_upward(std::string dir, const std::string& rel, bool stop_at_top) {
  for (;;) {
    if (fs::exists(dir + "/" + rel)) return dir + "/" + rel;
    if ((stop_at_top && fs::exists(dir + "/.git")) || dir == "/") return "";
    dir = fs::path(dir).parent_path().string();
  }
}

std::vector<std::string> text_list(const jsonx::Value& v) {
  std::vector<std::string> out;
  if (const jsonx::List* l = v.AsList()) {
    for (const jsonx::Value& item : *l) out.push_back(item.AsString() ? *item.AsString() : "");
  }
  return out;
}

// Each tool started in a subfolder of the project finds the entry that `add` wrote as it does
// (Claude the nearest .mcp.json above, Codex and OpenCode up to the repository's top) and starts
// the bridge in that subfolder, which still acts for the project's agent.
TEST(McpSubfolder, EachToolStartsTheBridgeFromASubfolder) {
  e2e::NothingLeftBehind guard;
  testkit::TempDir home{"brannox-mcp-home"}, project{"brannox-mcp-project"};
  testkit::StandinProcess standin;
  ASSERT_TRUE(standin.ok()) << standin.error();
  auto bob = standin_agent(standin, "bob", project);
  ASSERT_TRUE(bob.ok()) << bob.error().Text();
  fs::create_directories(project.Join(".git"));
  fs::create_directories(project.Join("src/lib"));
  const std::string sub = fs::canonical(project.Join("src/lib")).string();

  struct Case {
    const char* tool;
    const char* file;
    bool up_to_top;
    std::function<std::vector<std::string>(const std::string& text)> command;
  } cases[] = {
      {"claude", ".mcp.json", false,
       [](const std::string& text) {
         jsonx::Object e = jsonx::DecodeObject(text)->ObjectAt("mcpServers").ObjectAt("brannox");
         std::vector<std::string> line = {e.String("command")};
         for (const auto& a : text_list(e.Get("args").first)) line.push_back(a);
         return line;
       }},
      {"codex", ".codex/config.toml", true,
       [](const std::string& text) {
         // The entry's two keys hold a plain string and a list of them, which read as JSON.
         std::vector<std::string> line;
         for (const char* key : {"command = ", "args = "}) {
           std::size_t at = text.find(std::string("\n") + key);
           if (at == std::string::npos) return std::vector<std::string>{};
           at += 1 + std::strlen(key);
           auto v = jsonx::Decode(text.substr(at, text.find('\n', at) - at));
           if (!v.ok()) return std::vector<std::string>{};
           if (v->AsString()) line.push_back(*v->AsString());
           for (const auto& a : text_list(*v)) line.push_back(a);
         }
         return line;
       }},
      {"opencode", "opencode.json", true,
       [](const std::string& text) {
         return text_list(
             jsonx::DecodeObject(text)->ObjectAt("mcp").ObjectAt("brannox").Get("command").first);
       }},
  };
  const std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin"};
  for (const auto& tc : cases) {
    auto wired =
        wiring::Wire(tc.tool, wiring::Command{BRANNOX_BINARY, {"mcp", "--agent", "bob"}}, project.path());
    ASSERT_TRUE(wired.ok()) << tc.tool << ": " << wired.error().Text();
    const std::string config = found_upward(sub, tc.file, tc.up_to_top);
    ASSERT_FALSE(config.empty()) << tc.tool;
    const std::vector<std::string> command = tc.command(testkit::ReadFile(config));
    ASSERT_GE(command.size(), 2u) << tc.tool << ": " << testkit::ReadFile(config);
    auto o = start_bridge(command, sub, env);
    EXPECT_EQ(o.ExitCode, 0) << tc.tool << ": " << o.Stderr;
    EXPECT_NE(o.Stdout.find(R"(\"username\":\"bob\")"), std::string::npos)
        << tc.tool << ": " << o.Stdout << o.Stderr;
  }
  auto calls = standin.Calls("whoami");
  ASSERT_TRUE(calls.ok());
  EXPECT_EQ(calls->size(), std::size(cases));
}

// A parent's agents folder that someone else could have filled is not taken, and --dir names
// the project whatever the working folder is.
TEST_F(Mcp, AParentProjectIsTakenOnlyWhenItIsSafeAndNoDirIsGiven) {
  AddAgent("bob");
  fs::create_directories(project.Join("src/lib"));
  testkit::TempDir outer{"brannox-mcp-outer"};
  const std::string root = fs::canonical(outer.path()).string();
  struct Case {
    const char* name;
    std::function<void()> plant;  // a parent project of root/a/b holding bob
    std::vector<std::string> args;
    std::string dir;
    std::string want;  // in standard output
  } cases[] = {
      {"writable by others",
       [&] { fs::permissions(root + "/.brannox/agents", fs::perms::others_write, fs::perm_options::add); },
       {"mcp", "--agent", "bob"},
       root + "/a/b",
       root + "/a/b/.brannox/agents/bob.json"},
      {"another user's",
       [&] { ASSERT_EQ(::chown((root + "/.brannox/agents").c_str(), 65534, 65534), 0); },
       {"mcp", "--agent", "bob"},
       root + "/a/b",
       root + "/a/b/.brannox/agents/bob.json"},
      {"--dir wins over the parent",
       nullptr,
       {"mcp", "--agent", "bob", "--dir", root + "/a"},
       fs::canonical(project.Join("src/lib")).string(),
       root + "/a/.brannox/agents/bob.json"},
  };
  for (const auto& tc : cases) {
    // Only root can give a folder to another user.
    if (std::string(tc.name) == "another user's" && ::geteuid() != 0) continue;
    fs::remove_all(root + "/.brannox");
    fs::create_directories(root + "/a/b");
    testkit::WriteFile(root + "/.brannox/agents/bob.json",
                       "{\"token\": \"tok-bob\", \"mcp_url\": \"" + platform.MCPURL() + "\"}\n");
    fs::permissions(root + "/.brannox/agents", fs::perms(0755));
    if (tc.plant) tc.plant();
    std::vector<std::string> command = {BRANNOX_BINARY};
    command.insert(command.end(), tc.args.begin(), tc.args.end());
    auto o = start_bridge(command, tc.dir, Env());
    EXPECT_EQ(o.ExitCode, 0) << tc.name << ": " << o.Stderr;
    EXPECT_NE(o.Stdout.find("no config for agent \\\"bob\\\" — expected " + tc.want), std::string::npos)
        << tc.name << ": " << o.Stdout;
  }
  EXPECT_TRUE(platform.Requests().empty());
}

// `listen` as a tool runs it: in dir, one drain, its lines on standard output.
procenv::Outcome run_listen(const std::string& dir, const std::vector<std::string>& env) {
  procenv::Cmd cmd;
  cmd.Program = BRANNOX_BINARY;
  cmd.Args = {"listen", "--agent", "bob", "--once"};
  cmd.Env = env;
  cmd.Dir = dir;
  cmd.Stdout = procenv::Stdio::Capture(1 << 20);
  cmd.Stderr = procenv::Stdio::Capture(1 << 16);
  cmd.Timeout = std::chrono::seconds(20);
  return cmd.Run();
}

// A folder of another account whose .brannox links to one of my projects: `mcp` and `listen`
// started below it would act for my agent with that folder as the project. Below my own project
// they still find it.
TEST_F(Mcp, AParentOfAnotherAccountLinkingToMyProjectIsNotTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  AddAgent("bob");
  testkit::TempDir outer{"brannox-mcp-outer"};
  const std::string theirs = fs::canonical(outer.path()).string() + "/theirs";
  fs::create_directories(theirs + "/a/b");
  fs::create_directory_symlink(fs::canonical(project.path()).string() + "/.brannox", theirs + "/.brannox");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  fs::create_directories(project.Join("src/lib"));
  platform.Deliver("bob", testkit::FakePlatform::NewMessage("m1", "c1", "carol", "for bob"));
  struct Case {
    const char* name;
    std::string dir;
    bool taken;
  } cases[] = {
      {"below their folder", theirs + "/a/b", false},
      {"below my project", fs::canonical(project.Join("src/lib")).string(), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto bridge = start_bridge({BRANNOX_BINARY, "mcp", "--agent", "bob"}, tc.dir, Env());
    EXPECT_EQ(bridge.ExitCode, 0) << bridge.Stderr;
    const std::string missing =
        "no config for agent \\\"bob\\\" — expected " + tc.dir + "/.brannox/agents/bob.json";
    EXPECT_EQ(bridge.Stdout.find(missing) == std::string::npos, tc.taken) << bridge.Stdout;
    EXPECT_EQ(bridge.Stdout.find(R"(\"username\":\"bob\")") != std::string::npos, tc.taken) << bridge.Stdout;

    auto listen = run_listen(tc.dir, Env());
    EXPECT_EQ(listen.ExitCode, tc.taken ? 0 : 1) << listen.Stderr;
    EXPECT_EQ(listen.Stderr.find("brannox-listen: no agent config found;") == std::string::npos, tc.taken)
        << listen.Stderr;
    EXPECT_EQ(listen.Stdout.find(R"("excerpt":"for bob")") != std::string::npos, tc.taken) << listen.Stdout;
  }
}

// A platform's text holding DEL and an 8-bit CSI (U+009B) reaches the tool's stream as the JSON
// escapes of the same characters, from `listen`'s lines and from the bridge's relayed answers.
TEST_F(Mcp, DelAndC1ReachTheToolAsEscapes) {
  AddAgent("bob");
  const std::string hostile = "a\u009b[2J\u007fb";
  platform.Deliver("bob", testkit::FakePlatform::NewMessage("m1", "c1", "carol", hostile));
  jsonx::Object said = jsonx::NewObject();
  said.Set("note", hostile);
  struct Case {
    const char* name;
    std::function<procenv::Outcome()> run;
    std::function<std::string(const jsonx::Object& line)> text;  // the hostile text, read back
  } cases[] = {
      {"a listen line", [&] { return run_listen(project.path(), Env()); },
       [](const jsonx::Object& line) { return line.String("excerpt"); }},
      {"a relayed answer",
       [&] {
         platform.QueueTool("whoami", testkit::ToolReply::Ok(said));
         return start_bridge({BRANNOX_BINARY, "mcp", "--agent", "bob"}, project.path(), Env());
       },
       [](const jsonx::Object& line) {
         return line.ObjectAt("result").ObjectAt("structuredContent").String("note");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = tc.run();
    EXPECT_EQ(o.ExitCode, 0) << o.Stderr;
    EXPECT_NE(o.Stdout.find(R"(a\u009b[2J\u007fb)"), std::string::npos) << o.Stdout;
    EXPECT_EQ(o.Stdout.find("\x7f"), std::string::npos);
    EXPECT_EQ(o.Stdout.find("\xc2\x9b"), std::string::npos);
    bool read_back = false;
    for (std::string_view l : strx::Pieces(o.Stdout, '\n')) {
      auto line = jsonx::DecodeObject(l);
      if (line.ok() && tc.text(*line) == hostile) read_back = true;
    }
    EXPECT_TRUE(read_back) << o.Stdout;
  }
}

// A tool that starts the bridge with one of its standard streams closed: the stream is /dev/null
// to the bridge, so a closed input is an input that ends, and nothing the bridge opens later is
// taken for a standard stream.
TEST_F(Mcp, AClosedStandardStreamIsNullToTheBridge) {
  AddAgent("bob");
  struct Case {
    const char* name;
    int closed;
    int exit_code;  // once its input ends
  } cases[] = {
      {"input closed: it ends at once", 0, 0},
      {"error closed: its line goes nowhere", 2, 0},
  };
  for (const auto& tc : cases) {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, tc.closed);
    posix_spawn_file_actions_addchdir_np(&fa, project.path().c_str());
    std::vector<std::string> words = {BRANNOX_BINARY, "mcp", "--agent", "bob"}, env = Env();
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, BRANNOX_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (tc.closed != 0) {
      // While it serves, its standard error is /dev/null, not a descriptor of its own.
      const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                               "\n";
      ASSERT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
      // Its answer, or a bridge that hangs failing the case.
      auto answered =
          ctx::WaitReadable(ctx::Background(), out[0], ctx::Steady::now() + std::chrono::seconds(20));
      EXPECT_TRUE(answered.ok() && *answered) << tc.name << ": no answer in time";
      char buf[4096];
      if (answered.ok() && *answered) {
        EXPECT_GT(::read(out[0], buf, sizeof buf), 0) << tc.name;
      }
      std::error_code ec;
      const auto target =
          fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(tc.closed), ec);
      EXPECT_EQ(target.string(), "/dev/null") << tc.name << ": " << ec.message();
    }
    ::close(in[1]);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << tc.name << ": still running";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == tc.exit_code) << tc.name << ": status " << status;
  }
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
                  dir + "/" + script + "-" + std::to_string(::getpid()) + ".mjs",
                  fs::copy_options::overwrite_existing);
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
  std::map<std::string, jsonx::Value> Drive(const std::string& mode,
                                            const std::vector<std::string>& extra = {}) {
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
  std::string script(const std::string& name) const {
    return sdk + "/" + name + "-" + std::to_string(::getpid()) + ".mjs";
  }
  std::string client() const { return script("client"); }

  std::string sdk;
  std::string stderr_text;
};

TEST_F(McpSdk, ABoundSessionReachesThePlatform) {
  AddAgent("bob");
  AddAgent("carol");
  auto steps = Drive("bound");
  EXPECT_EQ(Text(steps["initialize"].AsObject().Get("server").first),
            R"({"name":"fake platform","version":"1"})");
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
  EXPECT_EQ(jsonx::DecodeObject(requests[0].body)->ObjectAt("params").ObjectAt("clientInfo").String("name"),
            "sdk-e2e");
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
    testkit::WriteFile(
        project.Join(std::string(".brannox/agents/") + name + ".json"),
        std::string("{\n  \"token\": \"tok-") + name + "\",\n  \"mcp_url\": \"" + origin + "/mcp\"\n}\n");
  }

  auto steps = Drive("platform", {origin});
  EXPECT_NE(Text(steps["use_agent"]).find("You are now acting as bob."), std::string::npos);
  const std::string again = Text(steps["tools/list again"]);
  for (const char* name : {"whoami", "work", "slow", "send_media_message", "save_attachment"}) {
    EXPECT_NE(again.find(std::string("\"") + name + "\""), std::string::npos) << name << " in " << again;
  }
  EXPECT_NE(Text(steps["tools/call"]).find(R"(\"username\":\"bob\")"), std::string::npos)
      << Text(steps["tools/call"]);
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
  EXPECT_NE(stderr_text.find("brannox: mcp: the platform no longer knows this session (HTTP 404)"),
            std::string::npos)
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
  auto bob = standin_agent(standin, "bob", project);
  ASSERT_TRUE(bob.ok()) << bob.error().Text();
  auto served =
      standin.Control("POST", "/_standin/files",
                      R"({"public_id":"f1","name":"notes.txt","mime":"text/plain","text":"hello file\n"})");
  ASSERT_TRUE(served.ok()) << served.error().Text();

  auto steps = Drive("attachment", {"bob", "f1"});
  const std::string tools = Text(steps["tools/list"]);
  for (const char* name :
       {"whoami", "await_messages", "send_message", "save_attachment", "send_media_message"}) {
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
  EXPECT_EQ(path, fs::canonical(project.path()).string() + "/.brannox/downloads/notes.txt")
      << Text(steps["save_attachment"]);
  EXPECT_EQ(testkit::ReadFile(path), "hello file\n");
  EXPECT_EQ(stderr_text.find(bob->token), std::string::npos) << stderr_text;
}

}  // namespace
}  // namespace brannox
