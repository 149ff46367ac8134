/*
 * Tests the pool from reading configs to closing terminals, mostly against a fake platform and a
 * fake terminal, with two end-to-end tests on a private tmux server. The shared fixture builds
 * Options whose factories and callbacks record what the pool asks for and says, and each test
 * changes the few it cares about before making the pool. Courier tasks run in the background, so
 * tests poll for their effects or call StopAll or Wait before checking. Tests on a fake clock need
 * another thread to move it, or the pool would sleep forever. A pool must be gone before the
 * clocks, platforms and locals it points at.
 */
#include "pool/pool.h"

#include <unistd.h>

#include <csignal>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "courier/state.h"
#include "courier/texts.h"
#include "listen/listen.h"
#include "lockfile/lockfile.h"
#include "mcpclient/mcpclient.h"
#include "netx/client.h"
#include "registry/registry.h"
#include "syncx/mutex.h"
#include "term/tmux.h"
#include "testing/child.h"
#include "testing/fakeclock.h"
#include "testing/fakeplatform.h"
#include "testing/fakeprogram.h"
#include "testing/fakepusher.h"
#include "testing/faketerm.h"
#include "testing/httpserver.h"
#include "testing/lines.h"
#include "testing/rawhttp.h"
#include "testing/standin.h"
#include "testing/tempdir.h"
#include "testing/tmuxserver.h"
#include "testing/twin.h"
#include "version/version.h"
#include "wake/test_sign.h"
#include "wiring/checks.h"

namespace brannox::pool {

// The friend named in pool.h, which opens the few private members the tests need.
struct poolAccess {
  static void note(Pool& p, const std::shared_ptr<Agent>& a, const jsonx::Object& ev) { p.note(a, ev); }
  static bool closeTerminal(Pool& p, const std::shared_ptr<Agent>& a, const SayFunc& say) {
    return p.closeTerminal(ctx::Background(), a, say);
  }
  // Gives an agent the settings a start would leave behind, so closing a terminal can be tested
  // without running a courier.
  static void setSettings(Agent& a, courier::Settings s) {
    syncx::Lock l(a.mu_);
    a.settings_ = std::move(s);
  }
};

namespace {

using testkit::Lines;

// A receiver that records its routes and never listens.
class fakeReceiver final : public Receiver {
 public:
  // A null fail makes Start succeed; otherwise Start returns that fault, which stands for a port
  // that cannot be bound.
  explicit fakeReceiver(Err fail) : fail_(std::move(fail)) {}
  Result<int> Start() override {
    if (fail_) return fail_;
    // A fixed port, whatever was asked for. The tests check the requested address through the
    // fixture's receivers list instead.
    return 8787;
  }
  Status Stop() override { return {}; }
  void Route(const std::string&, std::string, wake::WakeFunc) override {}
  void Unroute(const std::string&) override {}
  std::optional<clock::Time> LastWakeAt() override { return std::nullopt; }

 private:
  Err fail_;
};

// A leader hub that records who registered and runs until stopped.
class fakeHub final : public Hub {
 public:
  // Blocks until Stop, as the Hub interface demands of an election loop; returning at once would
  // look like a hub that ended.
  Err Start() override {
    stopped_->Wait();
    return {};
  }
  void Stop() override { stop_(); }
  void Add(const std::string& username, const std::string&, const std::string&, hub::WakeFunc) override {
    // Couriers register from their own tasks while the test thread polls Added, so the list needs
    // the lock.
    syncx::Lock l(mu_);
    added_.push_back(username);
  }
  void Remove(const std::string&) override {}
  void SetIdleVote(const std::string&, bool) override {}
  bool IsAsleep() override { return false; }
  bool IsConnectedFor(const std::string&) override { return false; }
  void Wake() override {}
  std::vector<std::string> Added() const {
    syncx::Lock l(mu_);
    return added_;
  }
  // Stays true once Stop was called, so a test can ask after the pool has let go of the hub.
  bool Stopped() const { return stopped_->Done(); }

 private:
  ctx::Ctx stopped_;
  ctx::CancelFunc stop_;
  mutable syncx::Mutex mu_;
  std::vector<std::string> added_ GUARDED_BY(mu_);

 public:
  // WithCancel returns the context and its cancel function as a pair, and tie puts them into the
  // two members together.
  fakeHub() { std::tie(stopped_, stop_) = ctx::WithCancel(ctx::Background()); }
};

// The platform's realtime answer offers push wake (at a port where nothing listens).
void offerPushWake(testkit::FakePlatform& platform) {
  // An answer with these settings is what moves a courier from long-poll to a hub. The tests that
  // use it replace the hub with fakeHub, which registers agents without connecting.
  platform.Handle("/api/v1/kit/realtime", [](const testkit::HttpRequest&) {
    testkit::HttpReply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"data":{"reverb":{"host":"127.0.0.1","port":1,"scheme":"http","app_key":"k"}}})";
    return r;
  });
}

// Holds the fakes, the recorded output and the pool under test. Tests put their pool in p so that
// TearDown can stop it even when an assertion ends the test early.
class PoolTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Keeps the agent that AddAgent returns, because the tests write its Token into alice's
    // config.
    alice =
        platform.AddAgent(testkit::FakeAgent{.Username = "alice", .Token = "", .Provider = "claude_code"});
    auto made = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    net = std::make_unique<netx::Client>(*made);
    mcp = mcpclient::New(*net, session::Session("sess-1", "courier"));
    std::tie(group, std::ignore) = run::Group::New(ctx::Background());
    std::filesystem::create_directories(dir.Join(".brannox/agents"));
  }

  // Couriers are stopped first since they call back into the pool, then the shared hubs and
  // receiver, and last the group they ran in. A test that already reset p skips the first two.
  void TearDown() override {
    if (p) {
      p->StopAll();
      p->Close();
    }
    group->Stop();
    (void)group->Wait();
  }

  // The baseline for the tests: no claims, no process registry, no menu and the system clock. A
  // test that needs one of these sets it on the returned copy before New.
  Options options() {
    Options o;
    o.Project = dir.path();
    o.AgentsDir = dir.Join(".brannox/agents");
    o.GOOS = "linux";
    o.Locator = machine::Locator{"linux", dir.Join("home"), ""};
    o.HostID = "host-1";
    // The real pid, so a lock the pool writes names a live process and can be compared with
    // getpid().
    o.PID = getpid();
    // A fixed environment, so the variables of the machine running the tests do not change the
    // outcome.
    o.Snapshot = procenv::Snapshot({"PATH=/usr/bin:/bin"});
    o.Net = net.get();
    o.MCP = mcp.get();
    o.Session = session::Session("sess-1", "courier");
    o.Group = group;
    o.Executable = "/usr/bin/brannox";
    o.Log = [this](const std::string& line) { logs.Add(line); };
    o.Say = [this](const std::string& line) { says.Add(line); };
    // Reads term at each call rather than copying it, so a test may swap in a new FakeTerm between
    // pools.
    o.NewBackend = [this](const courier::Terminal&) -> Result<std::shared_ptr<term::Backend>> {
      return term;
    };
    o.NewReceiver = [this](int port, const std::string& bind, wake::LogFunc, clock::Clock*,
                           std::shared_ptr<run::Group>) -> std::shared_ptr<Receiver> {
      // One entry for each receiver made, not for each agent, so the length of the list shows
      // whether agents share one.
      receivers.push_back(bind + ":" + std::to_string(port));
      return std::make_shared<fakeReceiver>(receiverFails);
    };
    o.NewHub = [this](leader::Options lo) -> std::shared_ptr<Hub> {
      auto h = std::make_shared<fakeHub>();
      // Hubs are made from courier tasks, so this can run while the test thread reads the list
      // through madeHubs.
      syncx::Lock l(hubsMu);
      hubs.emplace_back(lo.Origin, h);
      return h;
    };
    return o;
  }

  // Returns a copy, so callers can walk it without the lock while more hubs are added.
  std::vector<std::pair<std::string, std::shared_ptr<fakeHub>>> madeHubs() {
    syncx::Lock l(hubsMu);
    return hubs;
  }

  std::string configPath(const std::string& name) const {
    return dir.Join(".brannox/agents/" + name + ".json");
  }

  // Writes the agent's config: token and host are the fake platform's, extra joins the courier
  // block ("session" is "pool-<name>", an existing live session of the fake terminal).
  void writeConfig(const std::string& name, const std::string& token, const std::string& extra = "") {
    // extra lands after the closing brace of the courier block and must start with a comma:
    // ,"endpoint":{"port":9100} becomes a key next to "courier".
    std::string json = "{\"token\":\"" + token + "\",\"host\":\"" + platform.Origin() +
                       "\",\"courier\":{\"session\":\"pool-" + name + "\"}" + extra + "}\n";
    testkit::WriteFile(configPath(name), json);
    // With its session already there, a start takes over the running terminal and launches
    // nothing.
    term->SetExists("pool-" + name, true);
  }

  // Assigning p builds the new pool before the previous one is destroyed. The reference returned
  // is p itself, so a later make or reset changes what it refers to.
  std::unique_ptr<Pool>& make() {
    p = New(options());
    return p;
  }

  // Keeps the pool's own lines and the two courier lines about the lock. Other courier diagnostics
  // are dropped, so tests can compare the whole list without depending on them.
  std::vector<std::string> poolLines() const {
    std::vector<std::string> out;
    for (const auto& line : logs.Get()) {
      if (line.starts_with("brannox: ") || line.starts_with("brannox-courier: courier already") ||
          line.starts_with("brannox-courier: could not acquire"))
        out.push_back(line);
    }
    return out;
  }

  testkit::FakePlatform platform;
  testkit::FakeAgent alice;
  testkit::TempDir dir{"pool_test"};
  std::unique_ptr<netx::Client> net;
  std::shared_ptr<mcpclient::Client> mcp;
  std::shared_ptr<run::Group> group;
  std::shared_ptr<testkit::FakeTerm> term = std::make_shared<testkit::FakeTerm>();
  std::vector<std::string> receivers;
  syncx::Mutex hubsMu;
  std::vector<std::pair<std::string, std::shared_ptr<fakeHub>>> hubs GUARDED_BY(hubsMu);
  Err receiverFails;
  Lines logs, says;
  // Declared last and so destroyed first, while the logs, the terminal and the hub list its
  // callbacks write to still exist.
  std::unique_ptr<Pool> p;
};

// The configs are written as bob, then alice, but the pool lists alice first: the order comes from
// the names. The dot file in the same folder is no agent.
TEST_F(PoolTest, NewListsTheConfigsAndAdoptAppends) {
  writeConfig("bob", "tok-bob");
  writeConfig("alice", alice.Token);
  testkit::WriteFile(dir.Join(".brannox/agents/.last-session.json"), "{}\n");
  auto& pool = make();
  auto agents = pool->Agents();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0]->Entry.Username, "alice");
  EXPECT_EQ(agents[1]->Entry.Username, "bob");
  EXPECT_EQ(agents[0]->Name(), "alice");
  EXPECT_FALSE(agents[0]->Running());
  EXPECT_EQ(agents[0]->StoppedReason(), "stopped");
  EXPECT_EQ(pool->AgentNamed("bob"), agents[1]);
  // Names match exactly, case included.
  EXPECT_EQ(pool->AgentNamed("Bob"), nullptr);
  // The name is known, so the existing agent comes back and the other path is ignored.
  EXPECT_EQ(pool->Adopt("bob", "/elsewhere"), agents[1]);
  auto carol = pool->Adopt("carol", configPath("carol"));
  ASSERT_EQ(pool->Agents().size(), 3u);
  EXPECT_EQ(pool->Agents()[2], carol);
  EXPECT_EQ(carol->Entry.Path, configPath("carol"));
}

// Each case stops Start at a different early check. All share the same stopped reason, and the one
// log line tells them apart. The lock check shows that a failed start leaves no lock of its own
// and does not remove one that another courier holds.
TEST_F(PoolTest, StartFailuresSayWhyAndLeaveTheLockAlone) {
  struct Case {
    const char* name;
    std::function<void(PoolTest&)> arrange;
    std::string want_line;   // the agent's one line; {path} is its config path
    bool lock_kept = false;  // a lock file that was there before stays
  };
  const Case cases[] = {
      {.name = "a config without a token",
       .arrange =
           [](PoolTest& t) {
             testkit::WriteFile(t.configPath("alice"), "{\"host\":\"" + t.platform.Origin() + "\"}\n");
           },
       .want_line = "brannox: alice: config {path} is missing \"token\" — skipped"},
      {.name = "whoami names no username",
       .arrange =
           [](PoolTest& t) {
             t.writeConfig("alice", t.alice.Token);
             jsonx::Object user = jsonx::NewObject();
             user.Set("username", "");
             jsonx::Object who = jsonx::NewObject();
             who.Set("user", user);
             t.platform.QueueTool("whoami", testkit::ToolReply::Ok(who));
           },
       .want_line = "brannox: alice: whoami returned no username — is the token valid? — skipped"},
      {.name = "its listener runs",
       .arrange =
           [](PoolTest& t) {
             t.writeConfig("alice", t.alice.Token);
             testkit::WriteFile(listen::LockPath(t.configPath("alice")),
                                "{\"pid\":" + std::to_string(getpid()) + "}");
           },
       .want_line = "brannox: alice: its listener is running — leaving that in charge (stop it to move this "
                    "agent under the pool)"},
      {.name = "a live process holds the courier lock",
       .arrange =
           [](PoolTest& t) {
             t.writeConfig("alice", t.alice.Token);
             testkit::WriteFile(courier::LockPath(t.configPath("alice")),
                                "{\"pid\":" + std::to_string(getpid()) + "}");
           },
       .want_line = "brannox-courier: courier already running for this agent — reusing it, exiting cleanly",
       .lock_kept = true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Wipes the folder so that a lock or config from the previous case cannot decide this one.
    std::filesystem::remove_all(dir.Join(".brannox"));
    std::filesystem::create_directories(dir.Join(".brannox/agents"));
    PoolTest& self = *this;
    tc.arrange(self);
    logs.Clear();
    auto& pool = make();
    auto a = pool->AgentNamed("alice");
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(pool->Start(ctx::Background(), a, ""));
    EXPECT_FALSE(a->Running());
    EXPECT_EQ(a->StoppedReason(), "start failed — the logs say why");
    std::string want = tc.want_line;
    // 6 is the length of "{path}". The real path is known only at run time, since the folder is
    // temporary.
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, configPath("alice"));
    auto got = poolLines();
    // Exactly one line: a failure must be explained, and not twice.
    ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(logs.Get());
    EXPECT_EQ(got[0], want);
    // True only for the case that planted a courier lock beforehand; in the others no lock may be
    // left.
    EXPECT_EQ(lockfile::Read(courier::LockPath(configPath("alice"))).Exists, tc.lock_kept);
  }
}

// These failures come after the courier lock was taken, so giving it back is part of the failure
// path. Otherwise a later start would find the agent held by this very process.
TEST_F(PoolTest, StartFailuresAfterTheLockReleaseIt) {
  struct Case {
    const char* name;
    std::string provider;  // whoami's agent_provider
    bool backend_fails = false;
    std::string want_prefix;
    std::string want_suffix;
  };
  const Case cases[] = {
      {.name = "no tool named anywhere",
       .provider = "",
       .want_prefix = "brannox: alice: ",
       .want_suffix = " — skipped (set courier.provider or courier.command in its config)"},
      {.name = "the backend cannot be built",
       .provider = "claude_code",
       .backend_fails = true,
       .want_prefix = "brannox: alice: cannot start its terminal — ",
       .want_suffix = "no tmux here"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A platform for each case, because the provider that whoami reports belongs to the registered
    // agent.
    testkit::FakePlatform own;
    own.AddAgent(testkit::FakeAgent{.Username = "alice", .Token = "tok-a", .Provider = tc.provider});
    testkit::WriteFile(configPath("alice"), "{\"token\":\"tok-a\",\"host\":\"" + own.Origin() +
                                                "\",\"courier\":{\"session\":\"s\"}}\n");
    logs.Clear();
    Options o = options();
    if (tc.backend_fails) {
      // Replaces the fixture's factory with one that fails, as on a machine without a terminal
      // backend.
      o.NewBackend = [](const courier::Terminal&) -> Result<std::shared_ptr<term::Backend>> {
        return fault::Make({.Kind = fault::KindNotFound, .Message = "no tmux here"});
      };
    }
    p = New(std::move(o));
    auto a = p->AgentNamed("alice");
    EXPECT_FALSE(p->Start(ctx::Background(), a, ""));
    auto got = poolLines();
    ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(logs.Get());
    // Only the two ends are compared, which leaves the wording between them free.
    EXPECT_TRUE(got[0].starts_with(tc.want_prefix)) << got[0];
    EXPECT_TRUE(got[0].ends_with(tc.want_suffix)) << got[0];
    EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath("alice"))).Exists);
    // The platform belongs to this pass of the loop, so the pool has to go before it does.
    p.reset();
  }
}

// Covers a launch that happens but whose tool dies at once. The log must then carry the tool's
// last screen, often the only hint at the cause.
TEST_F(PoolTest, ATerminalThatCannotStartShowsItsScreenAndReleasesTheLock) {
  testkit::FakeClock clk;
  writeConfig("alice", alice.Token);
  // No session yet, so the start has to launch one instead of taking over a running one.
  term->SetExists("pool-alice", false);
  term->SetHistoryScreens("pool-alice", {"sh: 1: claude: not found"});
  Options o = options();
  o.Clock = &clk;
  p = New(std::move(o));
  auto a = p->AgentNamed("alice");
  std::atomic<bool> done{false};
  bool started = true;
  // Start sleeps on the fake clock, so it runs on its own thread while this one moves the time.
  std::thread t([&] {
    started = p->Start(ctx::Background(), a, "normal");
    done = true;
  });
  // The courier's settle waits see the tool's program gone.
  while (!done) {
    // Waits up to 20 ms for a sleeper. On a timeout the loop checks done again, so it also ends
    // when Start returns without another sleep.
    if (!clk.BlockUntil(1, std::chrono::milliseconds(20))) continue;
    // Set before the clock moves, so the courier finds the tool dead when it wakes.
    term->SetState("pool-alice", term::PaneState{.Dead = true, .Activity = 0, .CurrentCommand = ""});
    clk.Advance(std::chrono::seconds(8));
  }
  // The join comes before reading started, a plain bool that the other thread writes.
  t.join();
  EXPECT_FALSE(started);
  auto got = poolLines();
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(logs.Get());
  EXPECT_TRUE(got[0].starts_with("brannox: alice: cannot start its terminal — ")) << got[0];
  EXPECT_EQ(got[1], "brannox:   alice screen: sh: 1: claude: not found");
  EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath("alice"))).Exists);
  EXPECT_EQ(a->StoppedReason(), "start failed — the logs say why");
}

// A launch the tool's owner has not approved must be stopped before anything runs, and the owner
// told by one message.
TEST_F(PoolTest, AnUnapprovedLaunchTellsTheOwnerOnce) {
  testkit::WriteFile(configPath("alice"),
                     "{\"token\":\"" + alice.Token + "\",\"host\":\"" + platform.Origin() +
                         "\",\"courier\":{\"provider\":\"cursor\",\"session\":\"pool-alice\"}}\n");
  Options o = options();
  // Answers "not approved" with no error, so the start fails because of the missing approval and
  // not because the check broke.
  o.CursorApprove = [](const ctx::Ctx&, const std::string&, const std::string&) {
    return std::pair<wiring::CursorApproval, Err>{
        wiring::CursorApproval{.Approved = false, .Missing = false, .Words = "needs approval"}, nullptr};
  };
  jsonx::Object conversation = jsonx::NewObject();
  // The message needs a conversation to go into, so the chat lookup answers with one, here id 77.
  conversation.Set("id", 77);
  jsonx::Object chat = jsonx::NewObject();
  chat.Set("conversation", conversation);
  platform.OnTool("create_or_find_direct_chat",
                  [chat](const testkit::ToolCall&) { return testkit::ToolReply::Ok(chat); });
  p = New(std::move(o));
  auto a = p->AgentNamed("alice");
  EXPECT_FALSE(p->Start(ctx::Background(), a, "normal"));
  auto got = poolLines();
  ASSERT_FALSE(got.empty()) << ::testing::PrintToString(logs.Get());
  EXPECT_TRUE(got[0].starts_with("brannox: alice: cannot start its terminal — ")) << got[0];
  EXPECT_EQ(platform.Calls("send_message").size(), 1u) << ::testing::PrintToString(logs.Get());
  EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath("alice"))).Exists);
  // The approval is checked before the launch, so no Launch call may show up even though the start
  // got as far as its terminal.
  for (const auto& call : term->Calls()) EXPECT_NE(call.op, "Launch");
}

// One agent through three starts: a fresh one, one after a stop, and one after a rename on the
// platform. Each stop must give the lock back, or the next start would be refused.
TEST_F(PoolTest, StartRunsTheCourierAndStopReleasesTheLock) {
  writeConfig("alice", alice.Token);
  auto& pool = make();
  auto a = pool->AgentNamed("alice");
  ASSERT_TRUE(pool->Start(ctx::Background(), a, ""));
  EXPECT_TRUE(pool->Start(ctx::Background(), a, ""));  // already running: nothing more
  EXPECT_TRUE(a->Running());
  // The platform reports claude_code, while the agent carries the short name the terminal profiles
  // use.
  EXPECT_EQ(a->Provider(), "claude");
  EXPECT_EQ(a->Session(), "pool-alice");
  EXPECT_EQ(platform.StatusOf("alice"), "idle");
  // Read after both Start calls, so the two lines also prove that the second call printed nothing.
  // The approval hint appears because permissions were left empty; the start with "normal" further
  // down has none.
  EXPECT_EQ(says.Get(),
            (std::vector<std::string>{
                "  ● alice  →  pool-alice  (claude)   attach: brannox attach alice",
                "    alice runs without full permissions: answer its approval prompts in its terminal — "
                "brannox attach alice",
            }));
  const std::string lock = courier::LockPath(configPath("alice"));
  auto held = lockfile::Read(lock);
  ASSERT_TRUE(held.Exists);
  EXPECT_EQ(held.PID, getpid());
  // Options left LockKind empty, so the constructor's default "pool" ends up in the record.
  EXPECT_NE(held.Record.find("\"kind\":\"pool\""), std::string::npos) << held.Record;

  pool->StopAll();
  EXPECT_FALSE(a->Running());
  EXPECT_EQ(a->StoppedReason(), "stopped");
  EXPECT_EQ(a->Outcome(), 0);
  EXPECT_FALSE(lockfile::Read(lock).Exists);
  // The tasks have ended by now, so this returns at once; it shows that Wait is harmless after
  // StopAll.
  pool->Wait();

  // A stopped agent starts again through the whole pipeline, whoami and a new lock included.
  const std::size_t whoamis = platform.Calls("whoami").size();
  ASSERT_TRUE(pool->Start(ctx::Background(), a, ""));
  EXPECT_TRUE(a->Running());
  // One more whoami than before: a restart asks the platform again and does not reuse the earlier
  // answer, which is how a rename gets noticed.
  EXPECT_EQ(platform.Calls("whoami").size(), whoamis + 1);
  EXPECT_TRUE(lockfile::Read(lock).Exists);

  // Renamed on the platform meanwhile: the next start takes the new name.
  pool->StopAll();
  platform.OnTool("whoami", [](const testkit::ToolCall&) {
    jsonx::Object user = jsonx::NewObject();
    user.Set("username", "alicia");
    user.Set("agent_provider", "claude_code");
    jsonx::Object answer = jsonx::NewObject();
    answer.Set("user", user);
    return testkit::ToolReply::Ok(answer);
  });
  says.Clear();
  ASSERT_TRUE(pool->Start(ctx::Background(), a, "normal"));
  EXPECT_EQ(a->Name(), "alicia");
  // The session keeps its name because the config fixes it; only the agent's name and the attach
  // command follow the rename.
  EXPECT_EQ(says.Get(), (std::vector<std::string>{
                            "  ● alicia  →  pool-alice  (claude)   attach: brannox attach alicia",
                        }));
}

// A lock that names a live pid is not enough to keep the pool out. The pid must belong to a
// courier or listener, and these cases cover live processes that are neither.
TEST_F(PoolTest, ALockNamingNoCourierOrListenerIsTakenOver) {
  // A real process of another program, so the pid in the lock is alive but foreign.
  testkit::Child sleeper("/bin/sleep", {"60"});
  ASSERT_TRUE(sleeper.Started());
  const int sleep_pid = sleeper.Pid();
  // The start token tells two processes apart that had the same pid at different times.
  const std::string sleep_start = registry::SystemProcesses().Info(sleep_pid)->Start;
  // This program in a session started by hand: a fork with a session record of its own.
  testkit::Twin twin;
  const int hand = twin.pid();
  // Registers the twin as a session opened by hand. Its program is this one, so the program alone
  // could not tell it from a courier.
  registry::Entry rec{.PID = hand,
                      .Start = registry::SystemProcesses().Info(hand)->Start,
                      .Agent = "alice",
                      .ConfigPath = configPath("alice"),
                      .Session = "brannox as sh",
                      .Backend = "direct",
                      .CreatedAt = {}};
  ASSERT_TRUE(registry::Write(options().Locator, clock::System().Now(), rec).ok());
  auto record = [](int pid, const std::string& start) {
    // The token is left out when empty: pid 7 gives {"pid":7}, and with a token
    // {"pid":7,"start":"linux:x:1"}.
    return "{\"pid\":" + std::to_string(pid) + (start.empty() ? "" : ",\"start\":\"" + start + "\"") + "}";
  };
  struct Case {
    const char* name;
    bool listener;  // the listener's lock, else the courier's
    std::string record;
  } cases[] = {
      {"a pid reused by another program", false, record(sleep_pid, "linux:x:1")},
      {"another program, no token", false, record(sleep_pid, "")},
      {"another program with its real token", false, record(sleep_pid, sleep_start)},
      {"a session started by hand", false, record(hand, "")},
      {"a listener lock naming another program", true, record(sleep_pid, "")},
      {"a listener lock naming a session started by hand", true, record(hand, "")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeConfig("alice", alice.Token);
    const std::string lock = courier::LockPath(configPath("alice"));
    // The same kind of record goes into either the listener's or the courier's lock, since a start
    // looks at both.
    testkit::WriteFile(tc.listener ? listen::LockPath(configPath("alice")) : lock, tc.record);
    auto& pool = make();
    auto a = pool->AgentNamed("alice");
    ASSERT_TRUE(pool->Start(ctx::Background(), a, ""));
    // In the listener cases too it is the courier lock that must now name this process.
    EXPECT_EQ(lockfile::Read(lock).PID, getpid());
    pool->StopAll();
    pool->Wait();
    // Removed here so that a listener lock does not carry over into the next case.
    std::filesystem::remove(listen::LockPath(configPath("alice")));
  }
  // Taking over a lock must not touch the process it named.
  EXPECT_TRUE(lockfile::ProcessAlive(sleep_pid));
  EXPECT_TRUE(lockfile::ProcessAlive(hand));
}

// Ends the couriers by cancelling the context they were started with, without StopAll. Reasons and
// locks must come out as after an ordinary stop.
TEST_F(PoolTest, TheRunEndingStopsEveryCourier) {
  platform.AddAgent(testkit::FakeAgent{.Username = "bob", .Token = "", .Provider = "claude_code"});
  writeConfig("alice", alice.Token);
  writeConfig("bob", "tok-bob");
  auto& pool = make();
  // Uses the group's context where other tests use Background, as this is what ties the couriers
  // to the run.
  for (const auto& a : pool->Agents()) ASSERT_TRUE(pool->Start(group->Context(), a, "normal"));
  group->Stop();
  // Returns once each task has cleaned up after itself, so the checks below need no polling.
  pool->Wait();
  for (const auto& a : pool->Agents()) {
    EXPECT_FALSE(a->Running()) << a->Name();
    EXPECT_EQ(a->StoppedReason(), "stopped");
    EXPECT_FALSE(lockfile::Read(courier::LockPath(a->Entry.Path)).Exists) << a->Name();
  }
}

// The parentheses of the start line list the tool, the model and the permissions, in that order
// and only where there is something to say.
TEST_F(PoolTest, StartLinesNameTheModelAndFullPermissions) {
  writeConfig("alice", alice.Token, "");
  // Replaces the config just written with one that names a model. The first write is still needed,
  // as it marks the session as existing.
  testkit::WriteFile(configPath("alice"),
                     "{\"token\":\"" + alice.Token + "\",\"host\":\"" + platform.Origin() +
                         "\",\"courier\":{\"session\":\"pool-alice\",\"model\":\"opus\"}}\n");
  Options o = options();
  o.Menu = true;
  p = New(std::move(o));
  auto a = p->AgentNamed("alice");
  ASSERT_TRUE(p->Start(ctx::Background(), a, "full"));
  EXPECT_EQ(says.Get(),
            (std::vector<std::string>{
                "  ● alice  →  pool-alice  (claude, opus, FULL permissions)   attach: brannox attach alice",
            }));
}

// Alice and bob name the same address and share a receiver. Carol's port differs, and since a pool
// has one receiver she is refused without disturbing the other two.
TEST_F(PoolTest, WebhookAgentsShareOneReceiverPerEndpoint) {
  platform.AddAgent(testkit::FakeAgent{.Username = "bob", .Token = "", .Provider = "claude_code"});
  platform.AddAgent(testkit::FakeAgent{.Username = "carol", .Token = "", .Provider = "claude_code"});
  writeConfig("alice", alice.Token, ",\"endpoint\":{\"secret\":\"s1\",\"port\":9100}");
  writeConfig("bob", "tok-bob", ",\"endpoint\":{\"secret\":\"s2\",\"port\":9100}");
  writeConfig("carol", "tok-carol", ",\"endpoint\":{\"secret\":\"s3\",\"port\":9101}");
  auto& pool = make();
  EXPECT_TRUE(pool->Start(ctx::Background(), pool->AgentNamed("alice"), "normal"));
  EXPECT_TRUE(pool->Start(ctx::Background(), pool->AgentNamed("bob"), "normal"));
  EXPECT_FALSE(pool->Start(ctx::Background(), pool->AgentNamed("carol"), "normal"));
  // One entry for two started agents, and none for 9101: carol is turned down before a second
  // receiver is made.
  EXPECT_EQ(receivers, (std::vector<std::string>{"127.0.0.1:9100"}));
  EXPECT_EQ(poolLines(),
            (std::vector<std::string>{
                "brannox: carol: its endpoint is 127.0.0.1:9101 but this pool's wake receiver is already "
                "on 127.0.0.1:9100 — one receiver per pool, so run this agent in a pool of its own (or "
                "give them the same endpoint) — skipped",
            }));
  EXPECT_TRUE(pool->AgentNamed("alice")->Running());
  // Carol was refused after her start had begun, so her lock must not remain.
  EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath("carol"))).Exists);
}

TEST_F(PoolTest, AReceiverThatCannotListenSkipsTheAgent) {
  writeConfig("alice", alice.Token, ",\"endpoint\":{\"secret\":\"s1\"}");
  // Has to be set before Start, because the fixture's factory copies it into the receiver it
  // makes.
  receiverFails = fault::Make({.Kind = fault::KindUnreachable, .Message = "address in use"});
  auto& pool = make();
  EXPECT_FALSE(pool->Start(ctx::Background(), pool->AgentNamed("alice"), "normal"));
  EXPECT_EQ(poolLines(),
            (std::vector<std::string>{
                "brannox: alice: wake receiver could not listen (address in use) — agent NOT started",
            }));
}

// Here the courier ends by itself after a successful start. The refusal must show up as outcome 1
// and as a reason the user can read, not as a plain "stopped".
TEST_F(PoolTest, ARefusedTokenEndsTheCourierWithItsReason) {
  writeConfig("alice", alice.Token);
  auto& pool = make();
  auto a = pool->AgentNamed("alice");
  ASSERT_TRUE(pool->Start(ctx::Background(), a, "normal"));
  // Every later poll is refused.
  platform.OnTool("await_messages",
                  [](const testkit::ToolCall&) { return testkit::ToolReply::Http(401, "{}"); });
  // Ends the poll that is already waiting, so the courier asks again and meets the 401.
  platform.Release("alice");
  // Returns without any Stop because the refused task ends by itself.
  pool->Wait();
  EXPECT_FALSE(a->Running());
  EXPECT_EQ(a->Outcome(), 1);
  EXPECT_EQ(a->StoppedReason(), "stopped — the platform refused its token (the logs say why)");
  EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath("alice"))).Exists);
}

// Feeds events straight to note, with no courier running, to check what is stored and what is
// passed on.
TEST_F(PoolTest, EventsRecordTheLastDeliveryAndReceipt) {
  writeConfig("alice", alice.Token);
  std::vector<std::string> emitted;
  Options o = options();
  o.Emit = [&](const jsonx::Object& ev) { emitted.push_back(ev.String("event")); };
  // A fixed time, so the stored times can be compared exactly.
  o.Now = [] { return clock::Time::FromUnixMilli(5000); };
  p = New(std::move(o));
  auto a = p->AgentNamed("alice");
  jsonx::Object delivered = jsonx::NewObject();
  delivered.Set("event", "delivered");
  // A number, to show that a sender which is not text is stored as text.
  delivered.Set("sender", 42);
  jsonx::Object receipt = jsonx::NewObject();
  receipt.Set("event", "receipt");
  receipt.Set("seconds", 7);
  jsonx::Object other = jsonx::NewObject();
  // A kind that note does not store: it must leave the delivery and receipt alone and still reach
  // Emit.
  other.Set("event", "launched");
  poolAccess::note(*p, a, delivered);
  poolAccess::note(*p, a, receipt);
  poolAccess::note(*p, a, other);
  Delivery last = a->Last();
  EXPECT_EQ(last.DeliveredAt, clock::Time::FromUnixMilli(5000));
  EXPECT_EQ(last.From, "42");
  EXPECT_EQ(last.ReceiptAt, clock::Time::FromUnixMilli(5000));
  ASSERT_TRUE(last.ReceiptSeconds.has_value());
  EXPECT_EQ(jsonx::ToString(*last.ReceiptSeconds), "7");
  EXPECT_EQ(emitted, (std::vector<std::string>{"delivered", "receipt", "launched"}));
}

// Polls f until it holds, for at most 10 s.
bool eventually(const std::function<bool()>& f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f()) {
    // Looked at after f, so f runs at least once. False lets the caller's assertion fail and print
    // its own context.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Both agents start on long-poll and move once the platform offers push. They belong to one
// origin, so the second must join the first one's hub.
TEST_F(PoolTest, PushWakeOfferedMovesAgentsOfOneOriginOntoOneHub) {
  platform.AddAgent(testkit::FakeAgent{.Username = "bob", .Token = "", .Provider = "claude_code"});
  std::atomic<int> releases{0};
  offerPushWake(platform);
  // Counts goodbye calls. The fake hub makes none, so a count above zero would come from the pool
  // itself.
  platform.Handle("/api/v1/broadcasting/agent-release", [&](const testkit::HttpRequest&) {
    ++releases;
    return testkit::HttpReply{};
  });
  writeConfig("alice", alice.Token);
  writeConfig("bob", "tok-bob");
  auto& pool = make();
  ASSERT_TRUE(pool->Start(ctx::Background(), pool->AgentNamed("alice"), "normal"));
  ASSERT_TRUE(pool->Start(ctx::Background(), pool->AgentNamed("bob"), "normal"));
  // The move happens in the courier tasks after Start has returned, so it is polled for. Both
  // names must be on the single hub before the checks go on.
  ASSERT_TRUE(eventually([&] {
    auto made = madeHubs();
    return made.size() == 1 && made[0].second->Added().size() == 2;
  }));
  auto made = madeHubs();
  EXPECT_EQ(made[0].first, platform.Origin());
  pool->StopAll();
  pool->Close();
  EXPECT_TRUE(made[0].second->Stopped());
  EXPECT_EQ(releases.load(), 0);  // the hub releases on its own stop
  EXPECT_EQ(madeHubs().size(), 1u);
  // Done here and not left to TearDown, which runs after releases has gone out of scope while the
  // handler still refers to it.
  p.reset();
}

// Push wake offered just as the run is being cancelled: the task ends there, with no hub.
TEST_F(PoolTest, PushWakeOfferedWhileTheRunEndsStopsTheCourier) {
  offerPushWake(platform);
  writeConfig("alice", alice.Token);
  auto [run, cancel] = ctx::WithCancel(ctx::Background());
  // The cancel has to land between the courier getting its push settings and the pool acting on
  // them. The log callback runs at that moment, so it is used as the trigger.
  Options o = options();
  // The courier says this once it has the push settings, right before its loop ends with them.
  o.Log = [this, cancel = cancel](const std::string& line) {
    if (line.find("push wake is in this agent's plan now") != std::string::npos) cancel();
    logs.Add(line);
  };
  p = New(std::move(o));
  auto a = p->AgentNamed("alice");
  ASSERT_TRUE(p->Start(run, a, "normal"));
  p->Wait();
  EXPECT_FALSE(a->Running());
  // The outcome still says push wake, as the courier's loop ended for that reason, but the
  // cancelled run keeps the pool from making a hub for it.
  EXPECT_EQ(a->Outcome(), courier::OutcomePushWake);
  EXPECT_EQ(a->StoppedReason(), "stopped");
  EXPECT_TRUE(madeHubs().empty());
  EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath("alice"))).Exists);
}

// The program's own hub and receiver: alice moves from long-poll onto the machine's socket leader
// over the fake Pusher endpoint, bob listens on the pool's webhook receiver; a push event and a
// signed wake call each bring their agent's message to its terminal.
TEST_F(PoolTest, TheProgramsHubAndReceiverWakeTheirCouriers) {
  testkit::FakePusher pusher;
  ASSERT_TRUE(pusher.Start().ok());
  testkit::PusherRoutes routes(platform, pusher);
  routes.AddIdentity("alice", alice.Token);
  // The pool's hub goes before the endpoint and the routes it uses.
  struct PusherStop {
    testkit::FakePusher& pusher;
    std::unique_ptr<Pool>& pool;
    ~PusherStop() {
      if (pool) {
        pool->StopAll();
        pool->Close();
      }
      pusher.Stop();
    }
  } pusher_stop{pusher, p};
  platform.AddAgent(testkit::FakeAgent{.Username = "bob", .Token = "tok-bob", .Provider = "claude_code"});
  // A free port picked at run time, since the real receiver really listens.
  const int port = testkit::FreePort();
  writeConfig("alice", alice.Token);
  writeConfig("bob", "tok-bob",
              ",\"endpoint\":{\"secret\":\"s3cret\",\"port\":" + std::to_string(port) + "}");
  // A screen without a question on it, so the couriers may type their pointers.
  for (const std::string name : {"pool-alice", "pool-bob"}) term->SetScreens(name, {"  ? for shortcuts\n"});
  Options o = options();
  // Empty factories make the constructor fall back to NewLeaderHub and NewWakeReceiver, the code
  // under test here.
  o.NewHub = {};
  o.NewReceiver = {};
  p = New(std::move(o));
  for (const auto& a : p->Agents()) ASSERT_TRUE(p->Start(ctx::Background(), a, "normal"));
  ASSERT_TRUE(pusher.WaitForReceived(0, "pusher:subscribe")) << ::testing::PrintToString(logs.Get());
  // A subscription at the endpoint does not yet mean the courier relies on it. The log line marks
  // the switch, so the message below cannot be fetched by a leftover long-poll.
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : logs.Get())
      if (line.find("alice: push wake active") != std::string::npos) return true;
    return false;
  })) << ::testing::PrintToString(logs.Get());

  platform.Deliver("alice", testkit::FakePlatform::NewMessage("m-a", "c-a", "carol", "pushed"));
  // Delivering only places the message on the platform; this event is what tells the courier to
  // fetch it.
  ASSERT_TRUE(pusher.MessageSent(0, testkit::PusherRoutes::ChannelFor("alice")).ok());
  ASSERT_TRUE(testkit::PollUntil([&] { return term->Typed("pool-alice").size() == 1; }))
      << ::testing::PrintToString(logs.Get());
  EXPECT_NE(term->Typed("pool-alice")[0].find("m-a"), std::string::npos);

  platform.Deliver("bob", testkit::FakePlatform::NewMessage("m-b", "c-b", "carol", "hooked"));
  const std::string body = "{}";
  // The current time, as it is both sent as a header and covered by the signature.
  const std::string ts = std::to_string(std::time(nullptr));
  // Written as raw HTTP to control each header. Content-Length 2 is the length of the body {}.
  auto answer =
      testkit::RawExchange("127.0.0.1", port,
                           "POST /wake/bob HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Brannox-Timestamp: " + ts +
                               "\r\nX-Brannox-Signature: " + wake::testsign::Signature("s3cret", ts, body) +
                               "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n" + body);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(testkit::RawStatus(*answer), 204) << *answer;
  ASSERT_TRUE(testkit::PollUntil([&] { return term->Typed("pool-bob").size() == 1; }))
      << ::testing::PrintToString(logs.Get());
  EXPECT_NE(term->Typed("pool-bob")[0].find("m-b"), std::string::npos);
  // Bob's wake call must not cause a second pointer in alice's terminal.
  EXPECT_EQ(term->Typed("pool-alice").size(), 1u);

  p->StopAll();
  p->Close();
  // Leaves p null, so PusherStop has only the endpoint left to stop.
  p.reset();
}

// Hubs are kept by origin, so agents on different platforms must not share one even inside the
// same pool.
TEST_F(PoolTest, AgentsOfTwoOriginsGetTwoHubs) {
  testkit::FakePlatform other;
  other.AddAgent(testkit::FakeAgent{.Username = "bob", .Token = "tok-bob", .Provider = "claude_code"});
  for (testkit::FakePlatform* each : {&platform, &other}) {
    offerPushWake(*each);
  }
  writeConfig("alice", alice.Token);
  // Written by hand because writeConfig puts in the fixture's platform as host. For the same
  // reason the session has to be marked as existing below.
  testkit::WriteFile(configPath("bob"), "{\"token\":\"tok-bob\",\"host\":\"" + other.Origin() +
                                            "\",\"courier\":{\"session\":\"pool-bob\"}}\n");
  term->SetExists("pool-bob", true);
  auto& pool = make();
  for (const auto& a : pool->Agents()) ASSERT_TRUE(pool->Start(ctx::Background(), a, "normal"));
  ASSERT_TRUE(eventually([&] {
    auto made = madeHubs();
    // One agent on each hub; two on the same one would mean the origins were mixed up.
    return made.size() == 2 && made[0].second->Added().size() == 1 && made[1].second->Added().size() == 1;
  }));
  std::vector<std::string> origins;
  for (const auto& [origin, h] : madeHubs()) origins.push_back(origin);
  // Which hub is made first depends on the tasks' timing, so both lists are sorted before
  // comparing.
  std::sort(origins.begin(), origins.end());
  std::vector<std::string> want = {platform.Origin(), other.Origin()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(origins, want);
  pool->StopAll();
  pool->Close();
  // The second platform is local to this test, so the pool must go before it.
  p.reset();
}

// No courier was started and so no hub exists, which leaves the goodbye to the pool. One call
// speaks for the whole session, whichever agent's token it carries.
TEST_F(PoolTest, CloseWithoutHubsSaysGoodbyeOnceWithTheFirstUsableConfig) {
  std::vector<std::string> auths;
  platform.Handle("/api/v1/broadcasting/agent-release", [&](const testkit::HttpRequest& req) {
    for (const auto& h : req.headers) {
      if (h.name == "Authorization") auths.push_back(h.value);
    }
    return testkit::HttpReply{};
  });
  // Sorts before bob, so the pool meets this config first and has to pass over it.
  testkit::WriteFile(configPath("aaron"), "{\"host\":\"" + platform.Origin() + "\"}\n");  // no token
  writeConfig("bob", "tok-bob");
  writeConfig("carol", "tok-carol");
  make()->Close();
  p.reset();
  EXPECT_EQ(auths, (std::vector<std::string>{"Bearer tok-bob"}));
}

// Without a config there is no token to sign a goodbye with, so closing makes no call.
TEST_F(PoolTest, CloseOfAnEmptyPoolSaysNoGoodbye) {
  int calls = 0;
  platform.Handle("/api/v1/broadcasting/agent-release", [&](const testkit::HttpRequest&) {
    ++calls;
    return testkit::HttpReply{};
  });
  auto& pool = make();
  EXPECT_TRUE(pool->Agents().empty());
  pool->Close();
  p.reset();
  EXPECT_EQ(calls, 0);
}

// A courier holding a pointer behind a question on screen: the menu's notice names it, and it
// goes with the courier.
TEST_F(PoolTest, HeldNamesTheQuestionThatHoldsThePointer) {
  writeConfig("alice", alice.Token);
  // A question on screen makes the courier hold its pointer, because typed text would go into the
  // answer.
  term->SetScreens("pool-alice", {" Do you trust the files in this folder?\n"});
  auto& pool = make();
  auto a = pool->AgentNamed("alice");
  // An hour ahead, so it lies after the moment the pointer was held. Only the start of the notice
  // is compared, as the span in it depends on timing.
  const clock::Time later = clock::System().Now().Add(std::chrono::hours(1));
  EXPECT_EQ(a->Held(later), "");
  ASSERT_TRUE(pool->Start(ctx::Background(), a, "normal"));
  // A running courier with no message waiting has nothing to report, even while the question
  // shows.
  EXPECT_EQ(a->Held(later), "");
  platform.Deliver("alice", testkit::FakePlatform::NewMessage("m-1", "c-1", "carol", "hello"));
  ASSERT_TRUE(testkit::PollUntil([&] { return !a->Held(later).empty(); }))
      << ::testing::PrintToString(logs.Get());
  const std::string held = a->Held(later);
  EXPECT_TRUE(held.starts_with("a message held for ")) << held;
  EXPECT_TRUE(
      held.ends_with(": its terminal is showing a question that needs a person (menu option 3, or: "
                     "brannox attach alice)"))
      << held;
  // The message was held and not typed over the question.
  EXPECT_TRUE(term->Typed("pool-alice").empty());
  pool->StopAll();
  // Stop takes the courier out of the agent, and Held has nothing to ask after that.
  EXPECT_EQ(a->Held(later), "");
}

// StopAndClose ends the courier before its terminal; CloseTerminals closes every agent's, in order.
TEST_F(PoolTest, StopAndCloseAndCloseTerminals) {
  platform.AddAgent(testkit::FakeAgent{.Username = "bob", .Token = "", .Provider = "claude_code"});
  writeConfig("alice", alice.Token);
  writeConfig("bob", "tok-bob");
  // The tool quits when its quit command is typed.
  term->OnType([this](const std::string& name, const std::string& text) {
    // Marks the tool dead but leaves the session there, so the pool still has to close it after
    // seeing the exit.
    if (text == "/exit")
      term->SetState(name, term::PaneState{.Dead = true, .Activity = 0, .CurrentCommand = ""});
  });
  auto& pool = make();
  for (const auto& a : pool->Agents()) ASSERT_TRUE(pool->Start(ctx::Background(), a, "normal"));
  auto alice_agent = pool->AgentNamed("alice");
  std::vector<std::string> said;
  const SayFunc collect = [&](const std::string& f) { said.push_back(f); };

  EXPECT_TRUE(pool->StopAndClose(ctx::Background(), alice_agent, collect));
  EXPECT_FALSE(alice_agent->Running());
  // Gone already, so the courier ended as part of the call and not at some later time.
  EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath("alice"))).Exists);
  EXPECT_FALSE(term->Exists(ctx::Background(), "pool-alice"));
  EXPECT_TRUE(pool->AgentNamed("bob")->Running());
  // The first text has no line end and the second completes it, so together they print as one
  // line.
  EXPECT_EQ(said, (std::vector<std::string>{"  alice: typing /exit …", " exited on its own\n",
                                            "  alice: terminal closed\n"}));

  // Alice's terminal is gone already; bob's is closed while his courier still runs.
  said.clear();
  // Alice's session no longer exists, so she adds no text, and bob's texts are the whole output.
  pool->CloseTerminals(ctx::Background(), collect);
  EXPECT_EQ(said, (std::vector<std::string>{"  bob: typing /exit …", " exited on its own\n",
                                            "  bob: terminal closed\n"}));
  EXPECT_FALSE(term->Exists(ctx::Background(), "pool-bob"));
}

// Calls closeTerminal alone, without a courier, so each case depends only on the settings, the
// tool's reaction and the kill.
TEST_F(PoolTest, CloseTerminalTypesTheQuitCommandAndWaits) {
  struct Case {
    const char* name;
    std::string provider = {};
    bool session = true;  // a session name was ever set
    bool quits = false;   // the tool exits when the quit command is typed
    bool kill_fails = false;
    std::vector<std::string> want;
    bool want_result = true;
  };
  // A missing session name ends it in silence. Claude has a quit command and gets time to use it,
  // the unknown provider is closed straight away, and only a failed kill returns false.
  const Case cases[] = {
      {.name = "never started", .provider = "claude", .session = false, .want = {}},
      {.name = "claude quits within the wait",
       .provider = "claude",
       .quits = true,
       .want = {"  alice: typing /exit …", " exited on its own\n", "  alice: terminal closed\n"}},
      {.name = "claude still runs after the wait",
       .provider = "claude",
       .want = {"  alice: typing /exit …", " still running after 15s — closing anyway\n",
                "  alice: terminal closed\n"}},
      {.name = "no quit command known",
       .provider = "other",
       .want = {"  alice: no verified quit command for other — closing the session directly\n",
                "  alice: terminal closed\n"}},
      {.name = "the kill fails",
       .provider = "other",
       .kill_fails = true,
       .want = {"  alice: no verified quit command for other — closing the session directly\n",
                "  alice: could not close terminal pool-alice: gone\n"},
       .want_result = false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testkit::FakeClock clk;
    // A new terminal for each case, so scripted exits and failures do not carry over. The
    // fixture's backend factory reads this member and picks it up.
    term = std::make_shared<testkit::FakeTerm>();
    term->SetExists("pool-alice", true);
    if (tc.quits) {
      term->OnType([this](const std::string& name, const std::string&) {
        term->SetState(name, term::PaneState{.Dead = true, .Activity = 0, .CurrentCommand = ""});
      });
    }
    // Set to fail at the kill itself, so the steps before it run normally and their text still
    // appears.
    if (tc.kill_fails) term->FailNext("Kill", fault::Make({.Kind = fault::KindNotFound, .Message = "gone"}));
    writeConfig("alice", alice.Token);
    Options o = options();
    o.Clock = &clk;
    p = New(std::move(o));
    auto a = p->AgentNamed("alice");
    courier::Settings s;
    s.Provider = tc.provider;
    s.Session = tc.session ? "pool-alice" : "";
    // Sets provider and session directly, which stands in for an earlier start.
    poolAccess::setSettings(*a, s);
    std::vector<std::string> said;
    std::atomic<bool> done{false};
    bool result = false;
    std::thread t([&] {
      result = poolAccess::closeTerminal(*p, a, [&](const std::string& f) { said.push_back(f); });
      done = true;
    });
    while (!done) {
      // Moves one second whenever quitWait sleeps. For a tool that keeps running, 15 steps reach
      // the deadline and the "after 15s" text follows.
      if (clk.BlockUntil(1, std::chrono::milliseconds(20))) clk.Advance(std::chrono::seconds(1));
    }
    // said and result are written by the other thread without a lock, so they are read only after
    // the join.
    t.join();
    EXPECT_EQ(said, tc.want);
    EXPECT_EQ(result, tc.want_result);
    // The pool points at this pass's clock, so it must be gone before the clock is.
    p.reset();
  }
}

}  // namespace
}  // namespace brannox::pool

namespace brannox::pool {
namespace {

// The pool on a private tmux server in a folder of its own.
class PoolTmuxTest : public PoolTest {
 public:
  void SetUp() override {
    // Runs before the skip, as TearDown also runs for a skipped test and stops the group made
    // here.
    PoolTest::SetUp();
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    // The members are built before SetUp runs, so a tmux that could not be set up is reported
    // here.
    ASSERT_TRUE(tmux.ok()) << tmux.error().Text();
  }

  // The order matters: the server's socket lies in tmp, the setting comes from the server, and the
  // tmux handle is made from the setting and the environment.
  testkit::RealPathDir tmp;
  testkit::TmuxServer server{tmp / "sock"};
  std::string setting = server.Setting();
  procenv::Snapshot env{{"PATH=/usr/bin:/bin", "HOME=" + tmp.path(), "SHELL=/bin/sh"}};
  Result<term::Tmux> tmux = term::NewTmux(setting, env);
  const ctx::Ctx bg = ctx::Background();
};

// The delivery road on a real tmux server: two agents whose stand-in tools already run in their
// sessions; a message for each reaches its own terminal, the tools' reading them gives receipts,
// and StopAll leaves the terminals running with every lock released.
TEST_F(PoolTmuxTest, DeliversToEachAgentsOwnTerminal) {
  platform.AddAgent(testkit::FakeAgent{.Username = "bob", .Token = "", .Provider = "claude_code"});
  for (const std::string name : {"alice", "bob"}) {
    const std::string tool = tmp / (name + ".sh");
    testkit::WriteStandInTool(tool, tmp / (name + ".read"));
    // Differs from the fixture's "pool-<name>", so these sessions exist only on the real server.
    const std::string session = "pool-e2e-" + name;
    // The tmux setting points the agent's backend at the private server. The two timeouts are one
    // and two days in seconds, far beyond what the test's clock is meant to reach.
    testkit::WriteFile(configPath(name),
                       "{\"token\":\"tok-" + name + "\",\"host\":\"" + platform.Origin() +
                           "\",\"courier\":{\"provider\":\"claude\",\"command\":\"" + tool +
                           "\",\"session\":\"" + session + "\",\"tmux\":\"" + setting + "\",\"cwd\":\"" +
                           tmp.path() +
                           "\",\"receipt_timeout_seconds\":86400,\"page_after_seconds\":172800}}\n");
    ASSERT_TRUE(tmux->Launch(bg, session, tmp.path(), tool).ok());
    // Waits until the tool shows its composer; a pointer typed earlier could be lost to the
    // starting shell.
    ASSERT_TRUE(testkit::PollUntil([&] {
      auto screen = tmux->Capture(bg, session, false);
      return screen.ok() && screen->find(testkit::kStandInComposer) != std::string::npos;
    }));
  }
  // The couriers' pauses pass on a fake clock that moves whenever one of them waits; the
  // follow-up steps lie a day away so only delivery and receipt happen. The claims outlive the
  // clock, which stops the couriers before it goes.
  claims::Claims claims({.Root = tmp / "claims", .SessionID = "sess-1", .PID = getpid()});
  // The clock moves by itself while couriers wait on it, so it is given a way to stop them before
  // it is destroyed.
  testkit::TickingClock clk([this] {
    if (p) p->StopAll();
  });
  Lines events;
  Options o = options();
  o.Clock = &clk.fake;
  o.Claims = &claims;
  o.NewBackend = {};  // the real backend of each agent's settings
  o.Snapshot = env;
  o.Emit = [&](const jsonx::Object& ev) { events.Add(ev.MarshalJSON().value()); };
  p = New(std::move(o));
  for (const auto& a : p->Agents())
    ASSERT_TRUE(p->Start(bg, a, "normal")) << ::testing::PrintToString(logs.Get());

  platform.Deliver("alice", testkit::FakePlatform::NewMessage("m-a", "c-a", "carol", "for alice"));
  platform.Deliver("bob", testkit::FakePlatform::NewMessage("m-b", "c-b", "carol", "for bob"));
  ASSERT_TRUE(testkit::PollUntil([&] {
    return testkit::ReadFile(tmp / "alice.read").find("m-a") != std::string::npos &&
           testkit::ReadFile(tmp / "bob.read").find("m-b") != std::string::npos;
  })) << ::testing::PrintToString(logs.Get());
  // Each message must stay out of the other agent's terminal, although both share one server and
  // one pool.
  EXPECT_EQ(testkit::ReadFile(tmp / "alice.read").find("m-b"), std::string::npos);
  EXPECT_EQ(testkit::ReadFile(tmp / "bob.read").find("m-a"), std::string::npos);

  platform.MarkRead("alice", "m-a");
  platform.MarkRead("bob", "m-b");
  auto receipts = [&] {
    int n = 0;
    // The comparison adds 1 or 0 for each event.
    for (const auto& ev : events.Get()) n += ev.find("\"event\":\"receipt\"") != std::string::npos;
    return n;
  };
  // Each Release ends one waiting poll, and the courier may need more than one round to see that
  // the message was read, so it is repeated until both receipts are in.
  ASSERT_TRUE(testkit::PollUntil([&] {
    platform.Release("alice");
    platform.Release("bob");
    return receipts() == 2;
  })) << ::testing::PrintToString(events.Get())
      << ::testing::PrintToString(logs.Get());
  // A zero time would mean that no delivery was recorded.
  EXPECT_FALSE(p->AgentNamed("alice")->Last().DeliveredAt == clock::Time{});
  EXPECT_EQ(p->AgentNamed("bob")->Last().From, "carol");

  int claimed = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(tmp / "claims"))
    claimed += f.is_regular_file();
  // Shows that claims were held at all; without this the zero after StopAll would prove nothing.
  EXPECT_GT(claimed, 0);

  p->StopAll();
  // Counted straight away: Stop releases the claims before it returns.
  claimed = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(tmp / "claims"))
    claimed += f.is_regular_file();
  EXPECT_EQ(claimed, 0) << "StopAll releases every claim";
  for (const std::string name : {"alice", "bob"}) {
    EXPECT_TRUE(tmux->Exists(bg, "pool-e2e-" + name)) << name;
    EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath(name))).Exists) << name;
    // Typed once.
    std::string read = testkit::ReadFile(tmp / (name + ".read"));
    // The tool writes one line for each pointer it reads, so a single line end means the message
    // was not typed again while waiting for its receipt.
    EXPECT_EQ(std::count(read.begin(), read.end(), '\n'), 1) << read;
  }
}

// The whole road for one agent on a real tmux server: the pool launches the tool through the
// stand-in self-launch line, a message wakes the long-poll and its pointer is typed, the tool's
// reading it gives the receipt, a killed pane is relaunched and the next message reaches the new
// tool, and StopAll leaves the terminal running with its lock and claims released.
TEST_F(PoolTmuxTest, WholeRoadFromLaunchToStop) {
  const std::string read_log = tmp / "read.log";
  const std::string tool = tmp / "tool.sh";
  testkit::WriteStandInTool(tool, read_log);
  testkit::WriteStandInLauncher(tmp / "brannox", tmp / "as-args");
  const std::string session = "pool-road-alice";
  // Start and resume commands are the same tool, so a relaunch brings up a program that reads and
  // logs just like the first.
  testkit::WriteFile(configPath("alice"),
                     "{\"token\":\"" + alice.Token + "\",\"host\":\"" + platform.Origin() +
                         "\",\"courier\":{\"provider\":\"claude\",\"command\":\"" + tool +
                         "\",\"resume\":\"" + tool + "\",\"session\":\"" + session + "\",\"tmux\":\"" +
                         setting + "\",\"cwd\":\"" + tmp.path() +
                         "\",\"receipt_timeout_seconds\":86400,\"page_after_seconds\":172800}}\n");
  // Declared before the clock: the couriers release their claims when it stops them.
  claims::Claims claims({.Root = tmp / "claims", .SessionID = "sess-1", .PID = getpid()});
  testkit::TickingClock clk([this] {
    if (p) p->StopAll();
  });
  Lines events;
  auto eventsNamed = [&](const std::string& name) {
    int n = 0;
    for (const auto& ev : events.Get()) n += ev.find("\"event\":\"" + name + "\"") != std::string::npos;
    return n;
  };
  auto composerShows = [&] {
    auto screen = tmux->Capture(bg, session, false);
    return screen.ok() && screen->find(testkit::kStandInComposer) != std::string::npos;
  };
  Options o = options();
  o.Clock = &clk.fake;
  o.Claims = &claims;
  o.NewBackend = {};
  o.Snapshot = env;
  o.Executable = tmp / "brannox";
  o.Emit = [&](const jsonx::Object& ev) { events.Add(ev.MarshalJSON().value()); };
  p = New(std::move(o));
  auto a = p->AgentNamed("alice");
  // Makes sure the session comes from the pool's own launch and not from the setup.
  ASSERT_FALSE(tmux->Exists(bg, session));
  ASSERT_TRUE(p->Start(bg, a, "normal")) << ::testing::PrintToString(logs.Get());
  EXPECT_EQ(eventsNamed("launched"), 1) << ::testing::PrintToString(events.Get());
  // The arguments are recorded one to a line, so this also checks that --dir comes right after the
  // agent's name.
  EXPECT_NE(testkit::ReadFile(tmp / "as-args").find("alice\n--dir\n"), std::string::npos);
  // The launch returning does not mean the tool is ready to read, so its composer is awaited
  // before a message is sent.
  ASSERT_TRUE(testkit::PollUntil(composerShows));

  const jsonx::Object first = testkit::FakePlatform::NewMessage("m-1", "c-1", "carol", "first");
  platform.Deliver("alice", first);
  // Built with the courier's own text function, so the test follows the wording instead of
  // repeating it.
  const std::string first_line = courier::Pointer(first, "alice") + "\n";
  // Compares the whole file, so an extra line fails the test as surely as a missing one.
  ASSERT_TRUE(testkit::PollUntil([&] { return testkit::ReadFile(read_log) == first_line; }))
      << testkit::ReadFile(read_log) << ::testing::PrintToString(logs.Get());
  platform.MarkRead("alice", "m-1");
  ASSERT_TRUE(testkit::PollUntil([&] {
    platform.Release("alice");
    return eventsNamed("receipt") == 1;
  })) << ::testing::PrintToString(events.Get());
  EXPECT_EQ(a->Last().From, "carol");

  // The tool dies; the courier's next look at the terminal relaunches it.
  auto pid = tmux->RootPID(bg, session);
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  // SIGKILL cannot be caught, so the tool has no chance to leave in an orderly way.
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // The courier looks at its terminal between polls, so ending the waiting poll brings the next
  // look forward.
  ASSERT_TRUE(testkit::PollUntil([&] {
    platform.Release("alice");
    return eventsNamed("relaunched") == 1;
  })) << ::testing::PrintToString(events.Get())
      << ::testing::PrintToString(logs.Get());
  // A new pid alone only shows that the pane restarted. The composer must be back too, or the
  // second message could arrive before the tool reads.
  ASSERT_TRUE(testkit::PollUntil([&] {
    auto now = tmux->RootPID(bg, session);
    return now.ok() && *now != *pid && composerShows();
  }));

  const jsonx::Object second = testkit::FakePlatform::NewMessage("m-2", "c-2", "carol", "second");
  platform.Deliver("alice", second);
  // Both tools write to the same file, so the first line is expected to stay in front of the
  // second.
  const std::string both = first_line + courier::Pointer(second, "alice") + "\n";
  ASSERT_TRUE(testkit::PollUntil([&] { return testkit::ReadFile(read_log) == both; }))
      << testkit::ReadFile(read_log) << ::testing::PrintToString(logs.Get());

  p->StopAll();
  EXPECT_FALSE(a->Running());
  EXPECT_EQ(a->StoppedReason(), "stopped");
  // Stopping the pool ends the couriers but leaves the user's terminal open.
  EXPECT_TRUE(tmux->Exists(bg, session));
  EXPECT_FALSE(lockfile::Read(courier::LockPath(configPath("alice"))).Exists);
  int claimed = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(tmp / "claims"))
    claimed += f.is_regular_file();
  EXPECT_EQ(claimed, 0);
  EXPECT_EQ(testkit::ReadFile(read_log), both);  // each typed once
  // The relaunch has an event of its own and must not be counted as a second launch.
  EXPECT_EQ(eventsNamed("launched"), 1);
  EXPECT_EQ(eventsNamed("relaunched"), 1);
}

}  // namespace
}  // namespace brannox::pool
