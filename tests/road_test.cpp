// The whole road from outside: the built binary and the stand-in platform program both as child
// processes, HOME and the project in a temporary folder, the agents' tools in sessions of a
// private tmux server. Every case ends every process it started; the fixture's teardown fails a
// case that left one behind.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "courier/state.h"
#include "jsonx/jsonx.h"
#include "lockfile/lockfile.h"
#include "procenv/command.h"
#include "procenv/procenv.h"
#include "registry/processes.h"
#include "term/tmux.h"
#include "testing/fakeprogram.h"
#include "testing/standin.h"
#include "testing/standinproc.h"
#include "testing/tempdir.h"
#include "testing/tmuxserver.h"
#include "tests/e2e.h"

namespace brannox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Proc;

// A loopback port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

int CountWith(const std::vector<std::string>& lines, const std::string& want) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(want) != std::string::npos; }));
}

// One project on one machine: a HOME, a project folder, the stand-in platform, a private tmux
// server, and a stand-in tool for every agent (which is also on PATH as "claude").
class World {
 public:
  explicit World(std::vector<std::string> standin_args = {}) : standin_(std::move(standin_args)) {
    fs::create_directories(project);
    fs::create_directories(home);
    testkit::WriteStandInTool(tmp_ / "bin/claude", tmp_ / "claude.read");
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  bool ok() const { return standin_.ok() && tmux_.ok(); }
  std::string why() const { return standin_.ok() ? tmux_.error().Text() : standin_.error(); }
  testkit::StandinProcess& standin() { return standin_; }
  const std::string& socket() const { return server_.sock; }

  std::vector<std::string> env() const {
    return {"HOME=" + home, "PATH=" + (tmp_ / "bin") + ":/usr/bin:/bin", "SHELL=/bin/sh"};
  }
  std::string configPath(const std::string& agent) const {
    return project + "/.brannox/agents/" + agent + ".json";
  }
  std::string readLog(const std::string& agent) const { return tmp_ / (agent + ".read"); }
  std::string errPath(const std::string& name) const { return tmp_ / (name + ".stderr"); }
  std::string errors(const std::string& name = "run") const { return testkit::ReadFile(errPath(name)); }
  // The lines the agent's tool read, one per line typed into it.
  std::vector<std::string> typed(const std::string& agent) const {
    std::string log = testkit::ReadFile(readLog(agent));
    return log == "<absent>" ? std::vector<std::string>{} : LinesOf(log);
  }

  // An agent the stand-in knows, with a config whose courier runs the stand-in tool in the
  // session "brannox-<agent>" of the private server.
  void addAgent(const std::string& agent) {
    auto a = standin_.AddAgent(agent);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    const std::string tool = tmp_ / (agent + "-tool.sh");
    testkit::WriteStandInTool(tool, readLog(agent));
    testkit::WriteFile(configPath(agent),
                       "{\"token\":\"" + a->token + "\",\"host\":\"" + standin_.Origin() +
                           "\",\"courier\":{\"provider\":\"claude\",\"command\":\"" + tool +
                           "\",\"session\":\"brannox-" + agent + "\",\"tmux\":\"" + server_.Setting() +
                           "\",\"cwd\":\"" + project +
                           "\",\"receipt_timeout_seconds\":86400,\"page_after_seconds\":172800}}\n");
  }

  // The agent's tool already running at its composer in its session, as a terminal that outlived
  // an earlier run leaves it: the courier reuses it instead of launching one and waiting for it to
  // settle.
  void launchTool(const std::string& agent) {
    ASSERT_TRUE(tmux_->Launch(bg_, "brannox-" + agent, project, tmp_ / (agent + "-tool.sh")).ok());
    ASSERT_TRUE(testkit::PollUntil(
        [&] { return screen("brannox-" + agent).find(testkit::kStandInComposer) != std::string::npos; },
        20s));
  }

  // The binary (or a copy of it) run to its end.
  procenv::Outcome brannox(std::vector<std::string> args, std::string input = "",
                           std::chrono::seconds limit = 30s,
                           const std::string& program = BRANNOX_BINARY) const {
    procenv::Cmd cmd;
    cmd.Program = program;
    cmd.Args = std::move(args);
    cmd.Env = env();
    cmd.Dir = project;
    if (!input.empty()) cmd.Stdin = procenv::Stdio::Input(std::move(input));
    cmd.Stdout = procenv::Stdio::Capture(1 << 20);
    cmd.Stderr = procenv::Stdio::Capture(1 << 20);
    cmd.Timeout = limit;
    return cmd.Run();
  }
  // The binary (or a copy of it) left running; its standard error goes to errPath(name).
  std::unique_ptr<Proc> start(const std::vector<std::string>& args, const std::string& name = "run",
                              const std::string& program = BRANNOX_BINARY, bool stdin_pipe = false) const {
    return std::make_unique<Proc>(program, args, env(), errPath(name), project, stdin_pipe);
  }
  // A byte-identical copy of the binary at <tmp>/<folder>/brannox, as a second install is.
  std::string copyProgram(const std::string& folder) const {
    const std::string to = tmp_ / (folder + "/brannox");
    fs::create_directories(tmp_ / folder);
    fs::copy_file(BRANNOX_BINARY, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
    return to;
  }
  std::unique_ptr<Proc> runAll(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"run", "--all", "--dir", project, "--host", standin_.Origin()};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(args);
  }

  // What an AI tool in the agent's terminal does with a message it handled: mark_read through
  // this program's own bridge.
  void markRead(const std::string& agent, const std::string& id) const {
    const std::string frames =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"mark_read","arguments":{"message_id":")" +
        id + R"("}}})" + "\n";
    auto o = brannox({"mcp", "--agent", agent}, frames);
    ASSERT_EQ(o.ExitCode, 0) << o.Stderr;
    ASSERT_NE(o.Stdout.find("\"id\":2"), std::string::npos) << o.Stdout << o.Stderr;
  }

  bool sessionExists(const std::string& session) { return tmux_->Exists(bg_, session); }
  std::string screen(const std::string& session) {
    auto s = tmux_->Capture(bg_, session, false);
    return s.ok() ? *s : "";
  }

  // The claim files this machine holds for any agent.
  std::vector<std::string> claimFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    const std::string dir = home + "/.config/brannox";
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string p = it->path().string();
      if (it->is_regular_file() && p.find("claims") != std::string::npos) out.push_back(p);
    }
    return out;
  }

 private:
  testkit::RealPathDir tmp_;

 public:
  const std::string home = tmp_ / "home";
  const std::string project = tmp_ / "proj";

 private:
  testkit::StandinProcess standin_;
  testkit::TmuxServer server_{tmp_ / "tmux.sock"};
  procenv::Snapshot snapshot_{{"PATH=/usr/bin:/bin", "HOME=" + home, "SHELL=/bin/sh"}};
  Result<term::Tmux> tmux_ = term::NewTmux(server_.Setting(), snapshot_);
  const ctx::Ctx bg_ = ctx::Background();
};

class Road : public ::testing::Test {
 protected:
  // A new world; the test is skipped when this machine cannot have one.
  World& world(std::vector<std::string> standin_args = {}) {
    world_.reset();
    world_ = std::make_unique<World>(std::move(standin_args));
    if (!world_->ok()) ADD_FAILURE() << "no stand-in world: " << world_->why();
    guard_.WatchSocket(world_->socket());
    return *world_;
  }
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  }
  void TearDown() override { world_.reset(); }

  e2e::NothingLeftBehind guard_;
  std::unique_ptr<World> world_;
};

// --- add and doctor ---

TEST_F(Road, AddThroughTheDeviceCodeThenDoctor) {
  World& w = world();
  ASSERT_TRUE(w.ok());
  auto add = w.start({"add", "--host", w.standin().Origin(), "--dir", w.project}, "add");
  ASSERT_TRUE(testkit::PollUntil(
      [&] {
        auto d = w.standin().PendingDevice();
        return d.ok() && d->pending;
      },
      20s))
      << w.errors("add") << add->Seen();
  ASSERT_TRUE(w.standin().Approve({"alpha"}).ok());
  EXPECT_EQ(add->Wait(), 0) << add->ReadAll() << w.errors("add");
  const std::string out = add->Seen();
  EXPECT_NE(out.find("brannox: wrote " + w.configPath("alpha")), std::string::npos) << out;

  struct stat st {};
  ASSERT_EQ(::stat(w.configPath("alpha").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto mcp = jsonx::DecodeObject(testkit::ReadFile(w.project + "/.mcp.json"));
  ASSERT_TRUE(mcp.ok()) << testkit::ReadFile(w.project + "/.mcp.json");
  jsonx::Object entry = mcp->ObjectAt("mcpServers").ObjectAt("brannox");
  EXPECT_EQ(entry.String("command"), fs::canonical(BRANNOX_BINARY).string());
  EXPECT_EQ(jsonx::Encode(*entry.Find("args"), "").value_or(""), R"(["mcp","--agent","alpha"])");

  struct Case {
    const char* name;
    std::string fault;  // "" for none
    int code;
    std::string line;
  } cases[] = {
      {"healthy", "", 0, "  \u2713 platform " + w.standin().Origin() + " \u2014 answers /up\n"},
      {"/up answers 500", R"({"route":"/up","status":500,"times":0})", 1,
       "  \u2717 platform " + w.standin().Origin() + " \u2014 HTTP 500 from /up\n"},
      {"/up hangs", R"({"route":"/up","hang_ms":8000,"times":0})", 1,
       "  \u2717 platform " + w.standin().Origin() + " \u2014 unreachable ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(w.standin().ClearFaults().ok());
    if (!c.fault.empty()) {
      ASSERT_TRUE(w.standin().Fault(c.fault).ok());
    }
    auto o = w.brannox({"doctor", "--dir", w.project});
    EXPECT_EQ(o.ExitCode, c.code) << o.Stdout << o.Stderr;
    EXPECT_NE(o.Stdout.find(c.line), std::string::npos) << o.Stdout;
    if (c.code == 0) {
      EXPECT_EQ(o.Stdout.find("\u2717"), std::string::npos) << o.Stdout;
      EXPECT_TRUE(o.Stdout.ends_with("\nall checks passed\n")) << o.Stdout;
    } else {
      EXPECT_NE(o.Stdout.find("alpha: token \u2014 not checked \u2014 its platform is unreachable"),
                std::string::npos)
          << o.Stdout;
      EXPECT_TRUE(o.Stdout.ends_with("\nsomething above needs fixing before agents can run\n")) << o.Stdout;
    }
  }
}

// --- the pool's road: a message typed once, its events, status and stop from outside, and the
// interrupt that ends the run ---

struct WakeCase {
  const char* name;
  std::vector<std::string> standin_args;
  std::vector<std::string> run_args;
  bool webhook;
  std::string wake;  // the wake kind the stand-in sends, "" for none
  bool launches;     // the pool launches the tool (else it finds it running)
};

void PrintTo(const WakeCase& c, std::ostream* os) {
  *os << c.name;
}

class RoadWake : public Road, public ::testing::WithParamInterface<WakeCase> {};

INSTANTIATE_TEST_SUITE_P(Road, RoadWake,
                         ::testing::Values(WakeCase{"LongPoll", {}, {"--no-ws"}, false, "", true},
                                           WakeCase{"PushWake", {"--push"}, {}, false, "push", false},
                                           WakeCase{
                                               "SignedWebhook", {}, {"--no-ws"}, true, "webhook", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RoadWake, RunAllDeliversOnce) {
  const WakeCase& c = GetParam();
  {
    World& w = world(c.standin_args);
    ASSERT_TRUE(w.ok());
    w.addAgent("alice");
    if (!c.launches) w.launchTool("alice");
    if (c.webhook) {
      const std::string port = std::to_string(FreePort());
      auto reg = w.brannox({"register-endpoint", "--agent", "alice", "--url",
                            "http://127.0.0.1:" + port + "/wake/alice", "--port", port});
      ASSERT_EQ(reg.ExitCode, 0) << reg.Stderr;
    }
    auto run = w.runAll(c.run_args);
    if (c.launches) {
      EXPECT_NE(run->LineWith("{\"event\":\"launched\",\"session\":\"brannox-alice\""), "") << w.errors();
    }
    ASSERT_NE(run->LineWith("listening \u2014 one JSON line below per delivery event"), "") << w.errors();
    // The tool is up at its composer before a message comes, so the pointer is typed at once.
    ASSERT_TRUE(testkit::PollUntil(
        [&] { return w.screen("brannox-alice").find(testkit::kStandInComposer) != std::string::npos; }, 20s))
        << w.errors();
    if (c.wake == "push") {
      // Posted before the socket is up, the message would come by the poll instead.
      ASSERT_TRUE(testkit::PollUntil(
          [&] { return w.errors().find("alice: push wake active") != std::string::npos; }, 20s))
          << w.errors();
    }

    auto first = w.standin().Post("alice", "carol", "hello there");
    ASSERT_TRUE(first.ok()) << first.error().Text();
    std::string line = run->LineWith("\"event\":\"delivered\"");
    EXPECT_TRUE(line.starts_with("{\"event\":\"delivered\"")) << line << "\n" << w.errors();
    EXPECT_NE(line.find(*first), std::string::npos) << line;
    ASSERT_TRUE(testkit::PollUntil([&] { return CountWith(w.typed("alice"), "#" + *first + " ") >= 1; }))
        << w.errors();
    EXPECT_NE(w.claimFiles(), std::vector<std::string>{}) << "a delivered message is claimed";

    // status and stop from other processes while the pool runs.
    auto status = w.brannox({"status", "--dir", w.project});
    EXPECT_EQ(status.ExitCode, 0) << status.Stderr;
    EXPECT_NE(status.Stdout.find("  alice: courier running (pid " + std::to_string(run->Pid()) +
                                 "), terminal brannox-alice"),
              std::string::npos)
        << status.Stdout << status.Stderr;
    auto stop = w.brannox({"stop", "alice", "--dir", w.project});
    EXPECT_EQ(stop.ExitCode, 0) << stop.Stderr;
    EXPECT_NE(stop.Stdout.find("  alice runs inside the pool (pid " + std::to_string(run->Pid()) + ")"),
              std::string::npos)
        << stop.Stdout;

    // The tool handles it; the next look at the inbox sees it read: its receipt. A wake comes
    // with the next message; long-poll looks again after its pause for an outstanding message.
    w.markRead("alice", *first);
    std::optional<std::string> second;
    if (!c.wake.empty()) {
      auto posted = w.standin().Post("alice", "dave", "one more");
      ASSERT_TRUE(posted.ok());
      second = *posted;
    }
    line = run->LineWith("\"event\":\"receipt\"", 25s);
    EXPECT_NE(line.find(*first), std::string::npos) << line << "\n" << w.errors();
    if (second) {
      ASSERT_TRUE(testkit::PollUntil([&] { return CountWith(w.typed("alice"), "#" + *second + " ") >= 1; }))
          << w.errors();
    }
    if (!c.wake.empty()) {
      auto wakes = w.standin().Control("GET", "/_standin/wakes");
      ASSERT_TRUE(wakes.ok());
      const std::string text = jsonx::Encode(jsonx::Value(*wakes), "").value_or("");
      EXPECT_NE(text.find("\"kind\":\"" + c.wake + "\""), std::string::npos) << text;
    }

    run->Signal(SIGINT);
    EXPECT_EQ(run->Wait(), 0) << w.errors();
    // Typed once each, and nothing else reached the tool.
    const auto typed = w.typed("alice");
    EXPECT_EQ(CountWith(typed, "#" + *first + " "), 1) << testkit::ReadFile(w.readLog("alice"));
    EXPECT_EQ(typed.size(), second ? 2u : 1u) << testkit::ReadFile(w.readLog("alice"));
    EXPECT_TRUE(w.sessionExists("brannox-alice")) << "terminals stay";
    EXPECT_FALSE(lockfile::Read(courier::LockPath(w.configPath("alice"))).Exists);
    EXPECT_EQ(w.claimFiles(), std::vector<std::string>{}) << w.errors();
  }
}

// start runs one courier; stop from another process ends it and closes its terminal.
TEST_F(Road, StopEndsACourierStartedOnItsOwn) {
  World& w = world();
  ASSERT_TRUE(w.ok());
  w.addAgent("alice");
  w.launchTool("alice");
  auto courier = w.start({"start", "alice", "--no-ws", "--dir", w.project});
  ASSERT_NE(courier->LineWith("listening as "), "") << w.errors();
  ASSERT_TRUE(testkit::PollUntil([&] { return w.sessionExists("brannox-alice"); }, 20s)) << w.errors();
  auto stop = w.brannox({"stop", "alice", "--dir", w.project});
  EXPECT_EQ(stop.ExitCode, 0) << stop.Stderr;
  EXPECT_NE(stop.Stdout.find("  stopped courier for alice (pid " + std::to_string(courier->Pid()) + ")\n"),
            std::string::npos)
      << stop.Stdout << stop.Stderr;
  EXPECT_NE(stop.Stdout.find("  closed terminal brannox-alice\n"), std::string::npos) << stop.Stdout;
  EXPECT_EQ(courier->Wait(), 0) << w.errors();
  EXPECT_FALSE(w.sessionExists("brannox-alice"));
  EXPECT_FALSE(lockfile::Read(courier::LockPath(w.configPath("alice"))).Exists);
  auto status = w.brannox({"status", "--dir", w.project});
  EXPECT_EQ(status.ExitCode, 0);
  EXPECT_EQ(status.Stdout, "  alice: courier stopped, terminal none\n") << status.Stderr;
  auto unknown = w.brannox({"stop", "bob", "--dir", w.project});
  EXPECT_EQ(unknown.ExitCode, 64);
  EXPECT_NE(unknown.Stderr.find("brannox: stop: no agent \"bob\" in this project's pool\n"),
            std::string::npos)
      << unknown.Stderr;
}

// --- two copies of the program ---

// Two byte-identical copies at different paths, as a development build beside an installed one:
// each counts what the other runs as running, and stops it as its own.
TEST_F(Road, CopiesAtOtherPathsShareOneCourierAndOneListener) {
  World& w = world();
  ASSERT_TRUE(w.ok());
  w.addAgent("alice");
  w.launchTool("alice");
  const std::string one = w.copyProgram("one"), two = w.copyProgram("two");
  const std::string courier_lock = courier::LockPath(w.configPath("alice"));
  const std::string listen_lock = w.project + "/.brannox/agents/.alice.listen.lock";
  auto status = [&](const std::string& program) {
    return w.brannox({"status", "--dir", w.project}, "", 30s, program);
  };
  registry::SystemProcesses facts;

  // A listener of one copy: the other reuses it, and sees it active.
  auto listener = w.start({"listen", "--agent", "alice", "--no-ws"}, "listen", one);
  ASSERT_TRUE(testkit::PollUntil([&] { return lockfile::Read(listen_lock).PID == listener->Pid(); }, 20s))
      << w.errors("listen");
  // Its record carries its writer's start token, so a pid reused later is not this listener.
  EXPECT_EQ(lockfile::StartOf(lockfile::Read(listen_lock).Record), facts.Info(listener->Pid())->Start)
      << lockfile::Read(listen_lock).Record;
  auto again = w.brannox({"listen", "--agent", "alice", "--no-ws"}, "", 15s, two);
  EXPECT_EQ(again.ExitCode, 0) << again.Stderr;
  EXPECT_EQ(again.Stderr, "brannox-listen: listener already running for this agent (pid " +
                              std::to_string(listener->Pid()) + ") — reusing it, exiting cleanly\n");
  auto seen = status(two);
  EXPECT_EQ(seen.Stdout, "  alice: courier stopped, terminal brannox-alice  [listener active]\n")
      << seen.Stderr;
  listener->Signal(SIGINT);
  EXPECT_EQ(listener->Wait(), 0) << w.errors("listen");

  // A courier of the second copy: the first sees it running, starts no second one, and stops it.
  auto courier = w.start({"start", "alice", "--no-ws", "--dir", w.project}, "courier", two);
  ASSERT_NE(courier->LineWith("listening as "), "") << w.errors("courier");
  const std::string held = testkit::ReadFile(courier_lock);
  const std::string pid = std::to_string(courier->Pid());
  seen = status(one);
  EXPECT_EQ(seen.Stdout, "  alice: courier running (pid " + pid + "), terminal brannox-alice\n")
      << seen.Stderr;
  auto second = w.brannox({"start", "alice", "--no-ws", "--dir", w.project}, "", 20s, one);
  EXPECT_EQ(second.ExitCode, 1) << second.Stderr;
  EXPECT_NE(second.Stderr.find("courier already running for this agent — reusing it, exiting cleanly"),
            std::string::npos)
      << second.Stderr;
  EXPECT_EQ(second.Stdout.find("listening as "), std::string::npos) << second.Stdout;
  EXPECT_EQ(testkit::ReadFile(courier_lock), held);
  auto listen = w.brannox({"listen", "--agent", "alice", "--no-ws"}, "", 15s, one);
  EXPECT_EQ(listen.ExitCode, 0);
  EXPECT_NE(listen.Stderr.find("alice's courier is running (pid " + pid + ")"), std::string::npos)
      << listen.Stderr;
  auto stop = w.brannox({"stop", "alice", "--dir", w.project}, "", 30s, one);
  EXPECT_EQ(stop.ExitCode, 0) << stop.Stderr;
  EXPECT_EQ(stop.Stdout, "  stopped courier for alice (pid " + pid + ")\n  closed terminal brannox-alice\n")
      << stop.Stderr;
  // The courier ends on the request and takes its lock with it.
  EXPECT_EQ(courier->Wait(), 0) << w.errors("courier");
  EXPECT_EQ(testkit::ReadFile(courier_lock), "<absent>");
}

// A pool that ended without its clean-up (a second stop request) leaves its courier lock behind,
// and, when it ended inside its release, the reclaim guard of that moment. Two pools of two copies
// started together on them run one courier between them, with the guard or without it; a pool
// alone beside the guard runs its courier once the guard's second is over.
TEST_F(Road, PoolsStartedTogetherOnAStaleLockRunOneCourier) {
  World& w = world();
  ASSERT_TRUE(w.ok());
  w.addAgent("alice");
  w.launchTool("alice");
  const std::string copies[] = {w.copyProgram("one"), w.copyProgram("two")};
  const std::string lock = courier::LockPath(w.configPath("alice"));
  auto plant = [&](bool guard) {
    testkit::WriteFile(
        lock, R"({"pid":4194305,"kind":"pool","started_at":"2026-01-01T00:00:00.000Z","start":"linux:b:1"})",
        0666);
    fs::last_write_time(lock, fs::file_time_type::clock::now() - 30s);
    if (guard) testkit::WriteFile(lock + ".reclaim", "4194305");  // written just now
  };
  struct Case {
    const char* name;
    bool guard;
    int pools;
  } cases[] = {
      {"two pools", false, 2},
      {"two pools beside the guard", true, 2},
      {"two pools, again", false, 2},
      {"two pools beside the guard, again", true, 2},
      {"one pool beside the guard", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.guard);
    std::vector<std::unique_ptr<Proc>> pools;
    for (int i = 0; i < c.pools; ++i) {
      pools.push_back(w.start({"run", "--all", "--no-ws", "--dir", w.project, "--host", w.standin().Origin()},
                              "pool" + std::to_string(i), copies[i]));
    }
    int runs = -1;
    for (int i = 0; i < c.pools; ++i) {
      if (pools[i]->LineWith("listening — ", 30s).empty()) continue;
      EXPECT_EQ(runs, -1) << "two pools run alice's courier";
      runs = i;
    }
    ASSERT_NE(runs, -1) << w.errors("pool0") << w.errors("pool1");
    EXPECT_EQ(lockfile::Read(lock).PID, pools[runs]->Pid());
    for (int i = 0; i < c.pools; ++i) {
      if (i == runs) continue;
      EXPECT_EQ(pools[i]->Wait(), 1) << w.errors("pool" + std::to_string(i));
      EXPECT_NE(
          w.errors("pool" + std::to_string(i))
              .find(
                  "brannox-courier: courier already running for this agent — reusing it, exiting cleanly\n"),
          std::string::npos)
          << w.errors("pool" + std::to_string(i));
    }
    pools[runs]->Signal(SIGINT);
    EXPECT_EQ(pools[runs]->Wait(), 0) << w.errors("pool" + std::to_string(runs));
    EXPECT_EQ(testkit::ReadFile(lock), "<absent>");
    EXPECT_EQ(testkit::ReadFile(lock + ".reclaim"), "<absent>");
  }
}

// A courier lock that names a pid without its start token may name any process of this program:
// here a tool's bridge. It counts as held, but stop clears it and signals nothing.
TEST_F(Road, StopNeverSignalsOnAPidWithoutItsToken) {
  World& w = world();
  ASSERT_TRUE(w.ok());
  w.addAgent("alice");
  auto bridge = w.start({"mcp", "--agent", "alice"}, "mcp", BRANNOX_BINARY, true);
  ASSERT_TRUE(bridge->Started());
  const std::string pid = std::to_string(bridge->Pid());
  const std::string lock = courier::LockPath(w.configPath("alice"));
  testkit::WriteFile(
      lock, R"({"pid":)" + pid + R"(,"kind":"courier","started_at":"2026-01-01T00:00:00.000Z"})", 0666);
  auto status = w.brannox({"status", "--dir", w.project});
  EXPECT_EQ(status.Stdout, "  alice: courier running (pid " + pid + "), terminal none\n") << status.Stderr;
  auto stop = w.brannox({"stop", "alice", "--dir", w.project});
  EXPECT_EQ(stop.ExitCode, 0) << stop.Stderr;
  EXPECT_EQ(stop.Stdout, "") << stop.Stderr;
  EXPECT_EQ(testkit::ReadFile(lock), "<absent>");
  EXPECT_EQ(::waitpid(bridge->Pid(), nullptr, WNOHANG), 0) << "the bridge was signalled";
  bridge->CloseIn();
  EXPECT_EQ(bridge->Wait(), 0) << w.errors("mcp");
}

// --- listen and as ---

TEST_F(Road, ListenOncePrintsOneLinePerMessage) {
  World& w = world();
  ASSERT_TRUE(w.ok());
  w.addAgent("alice");
  std::vector<std::string> ids;
  for (const char* text : {"first", "second \u001b[31mred\u001b[0m\nand a line"}) {
    auto id = w.standin().Post("alice", "carol", text);
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  auto o = w.brannox({"listen", "--agent", "alice", "--once"});
  EXPECT_EQ(o.ExitCode, 0) << o.Stderr;
  const auto lines = LinesOf(o.Stdout);
  ASSERT_EQ(lines.size(), 2u) << o.Stdout;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto m = jsonx::DecodeObject(lines[i]);
    ASSERT_TRUE(m.ok()) << lines[i];
    EXPECT_NE(lines[i].find(ids[i]), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find('\x1b'), std::string::npos) << "a raw escape on the tool's stream";
  }
  auto none = w.brannox({"listen", "--agent", "nobody", "--once"});
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_NE(none.Stderr.find("brannox-listen: no agent config found;"), std::string::npos) << none.Stderr;
}

TEST_F(Road, AsPassesTheToolsExitCodeThrough) {
  World& w = world();
  ASSERT_TRUE(w.ok());
  w.addAgent("alice");
  struct Case {
    std::vector<std::string> command;
    int code;
    std::string err;
  } cases[] = {
      {{"sh", "-c", "exit 0"}, 0, "brannox: alice \u2192 sh -c exit 0\n"},
      {{"sh", "-c", "exit 7"}, 7, ""},
      {{"claude"}, 0, "brannox: alice \u2192 claude\n"},  // the stand-in tool, to the end of its input
      {{"no-such-tool"}, 127, "brannox: no-such-tool: not found on PATH \u2014 nothing was started\n"},
      {{"sh", "-c", "exit 3"}, 1, "brannox: bob is not an agent of this project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.back());
    std::vector<std::string> args{"as", c.code == 1 ? "bob" : "alice", "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto o = w.brannox(args);
    EXPECT_EQ(o.ExitCode, c.code) << o.Stderr;
    EXPECT_NE(o.Stderr.find(c.err), std::string::npos) << o.Stderr;
  }
}

// --- hostile outside input on the road ---

// A failing platform leaves clear lines and a retry; the message it held back is typed once, and
// no byte of its text but the printable ones reaches the tool.
struct HostileCase {
  const char* name;
  std::string fault;  // on the courier's polls, before it starts
  std::string from;
  std::string text;
  std::vector<std::pair<std::string, std::string>> extra;  // more fields of the message
  std::string logged;                                      // a line the courier writes about it, "" for none
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class RoadHostile : public Road, public ::testing::WithParamInterface<HostileCase> {};

INSTANTIATE_TEST_SUITE_P(
    Road, RoadHostile,
    ::testing::Values(
        HostileCase{"Status500",
                    R"({"route":"tool:await_messages","status":500,"body":"boom","times":1})",
                    "carol",
                    "hello",
                    {},
                    "HTTP 500"},
        HostileCase{"Status429RetryAfter",
                    R"({"route":"tool:await_messages","status":429,"headers":{"Retry-After":"1"},"times":1})",
                    "carol",
                    "hello",
                    {},
                    "429"},
        HostileCase{"ClosedMidAnswer",
                    R"({"route":"tool:await_messages","close_mid":true,"times":1})",
                    "carol",
                    "hello",
                    {},
                    "cycle failed: Post \""},
        HostileCase{"EscapesAndLineFeedsInTheFields",
                    "",
                    "eve\u001b[2J\r\nrm -rf ~\u0007",
                    "line one\n\u001b]0;title\u0007line two\r\nexit\n",
                    {{"conversation_id", "c-1\u001b[31m\nwhoami"}, {"subject", "\u001b[Afake\nenter"}},
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(RoadHostile, TypesOnceAndNoControlByte) {
  const HostileCase& c = GetParam();
  {
    World& w = world();
    ASSERT_TRUE(w.ok());
    w.addAgent("alice");
    w.launchTool("alice");
    jsonx::Object extra = jsonx::NewObject();
    for (const auto& [k, v] : c.extra) extra.Set(k, v);
    auto id = w.standin().Post("alice", c.from, c.text, extra);
    ASSERT_TRUE(id.ok()) << id.error().Text();
    if (!c.fault.empty()) {
      ASSERT_TRUE(w.standin().Fault(c.fault).ok());
    }
    auto run = w.runAll({"--no-ws"});
    std::string line = run->LineWith("\"event\":\"delivered\"", 30s);
    EXPECT_NE(line.find(*id), std::string::npos) << line << "\n" << w.errors();
    ASSERT_TRUE(testkit::PollUntil([&] { return !w.typed("alice").empty(); })) << w.errors();
    if (!c.logged.empty()) {
      EXPECT_NE(w.errors().find(c.logged), std::string::npos) << w.errors();
    }
    run->Signal(SIGINT);
    EXPECT_EQ(run->Wait(), 0) << w.errors();
    const auto typed = w.typed("alice");
    ASSERT_EQ(typed.size(), 1u) << testkit::ReadFile(w.readLog("alice"));
    EXPECT_TRUE(typed[0].starts_with("Brannox message #" + *id + " from @")) << typed[0];
    for (char ch : typed[0]) {
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
          << "control byte " << int(ch) << " typed";
    }
    const std::string screen = w.screen("brannox-alice");
    EXPECT_NE(screen.find(testkit::kStandInComposer), std::string::npos) << screen;
    for (const std::string& l : LinesOf(w.errors())) {
      EXPECT_EQ(l.find('\x1b'), std::string::npos) << "a raw escape in a log line: " << l;
    }
  }
}

}  // namespace
}  // namespace brannox
