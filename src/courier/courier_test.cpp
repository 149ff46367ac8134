#include "courier/courier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "courier/internal.h"
#include "courier/state.h"
#include "netx/client.h"
#include "registry/registry.h"
#include "syncx/mutex.h"
#include "testing/courierkit.h"
#include "testing/fakeclock.h"
#include "testing/fakeplatform.h"
#include "testing/faketerm.h"
#include "testing/json.h"
#include "testing/tempdir.h"
#include "version/version.h"

namespace brannox::courier {

// Reaches the courier's fields that only a delivery cycle sets.
struct testAccess {
  static void setOutstanding(Courier& c, const jsonx::Value& id, const std::string& key,
                             std::int64_t delivered_ms) {
    syncx::Lock l(c.mu_);
    c.outstanding_ = Courier::message{.id = id, .key = key, .deliveredAt = delivered_ms};
    delivery d;
    d.DeliveredAt = delivered_ms;
    c.state_->Deliveries[key] = d;
  }
  static void claimedConversation(Courier& c, const jsonx::Value& id) {
    syncx::Lock l(c.mu_);
    c.claimedConversations_[jsonx::ToString(id)] = id;
  }
  static std::int64_t pagedAt(Courier& c) {
    syncx::Lock l(c.mu_);
    return c.outstanding_ ? c.outstanding_->pagedAt : -1;
  }
  static std::int64_t remindedAt(Courier& c) {
    syncx::Lock l(c.mu_);
    return c.outstanding_ ? c.outstanding_->remindedAt : -1;
  }
};

namespace {

term::PaneState pane(bool dead, const std::string& command = "") {
  term::PaneState st;
  st.Dead = dead;
  st.CurrentCommand = command;
  return st;
}

const std::string& kSession = testkit::kAliceSession;
const std::string kExe = "/opt/brannox/bin/brannox";

// The fake clock, except that one-shot timers are only counted, never armed: the startup peek is
// seen scheduled without its timer joining the settle waits.
class TimerCountingClock : public clock::Clock {
 public:
  explicit TimerCountingClock(testkit::FakeClock& inner) : inner_(inner) {}
  clock::Time Now() override { return inner_.Now(); }
  std::function<bool()> AfterFunc(clock::Duration, std::function<void()>) override {
    ++timers;
    return [] { return true; };
  }
  Status Sleep(const ctx::Ctx& c, clock::Duration d) override { return inner_.Sleep(c, d); }
  std::atomic<int> timers{0};

 private:
  testkit::FakeClock& inner_;
};

class CourierTest : public ::testing::Test {
 protected:
  CourierTest() {
    std::filesystem::create_directories(dir.Join("proj/.brannox/agents"));
    config_path = dir.Join("proj/.brannox/agents/alice.json");
  }

  // Points the courier at a fake platform where alice's owner is "owner".
  void onPlatform(Options& o) {
    if (!platform) {
      platform = std::make_unique<testkit::FakePlatform>();
      auto agent = platform->AddAgent("alice");
      token = agent.Token;
      auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
      ASSERT_TRUE(net.ok());
      mcp = mcpclient::New(*net, session::Session("s-1", "courier"));
    }
    o.Config.File =
        testkit::ObjectOf(R"({"token":")" + token + R"(","mcp_url":")" + platform->MCPURL() + R"("})");
    o.MCP = mcp.get();
    o.Identity.Owner = "owner";
  }

  std::unique_ptr<Courier> make(const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.ConfigPath = config_path;
    o.Config.Path = config_path;
    o.Settings = settings;
    o.Identity.Username = "alice";
    o.Backend = term;
    o.Locator.GOOS = "linux";
    o.Executable = executable;
    o.Clock = &clock;
    sink.Attach(o);
    o.Hooks = hooks;
    if (tweak) tweak(o);
    return New(std::move(o));
  }

  // Runs f on its own thread and answers each settle wait: the pane is left dead or alive as the
  // next entry of deaths says (alive once they run out), then the 8 s pass. Returns f's status.
  Status settled(const std::function<Status()>& f, std::vector<bool> deaths, int* settles = nullptr) {
    std::atomic<bool> done{false};
    Status result;
    std::thread t([&] {
      result = f();
      done = true;
    });
    std::size_t n = 0;
    while (!done) {
      if (!clock.BlockUntil(1, std::chrono::milliseconds(20))) continue;
      term->SetState(kSession, pane(n < deaths.size() && deaths[n]));
      ++n;
      clock.Advance(std::chrono::seconds(8));
    }
    t.join();
    if (settles) *settles = static_cast<int>(n);
    return result;
  }

  std::string self(const std::string& command) const {
    return LaunchCommand(kExe, "alice", dir.Join("proj"), kSession, "tmux", "linux", command);
  }

  // The calls that change or read the screen, as "Op" or "Op:<command>" for launches.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& call : term->Calls()) {
      if (call.op == "Launch" || call.op == "Respawn") {
        std::string what = call.op + ":";
        for (const char* cmd : {"claude --continue", "claude"}) {
          if (call.b == self(cmd)) {
            what += cmd;
            break;
          }
        }
        if (call.a != settings.Cwd) what += " in " + call.a;
        out.push_back(what);
      } else if (call.op == "Kill" || call.op == "Capture") {
        out.push_back(call.op);
      }
    }
    return out;
  }

  std::vector<std::string> logLines() { return sink.Logs(); }
  std::vector<std::string> eventLines() { return sink.Events(); }

  testkit::TempDir dir;
  std::unique_ptr<testkit::FakePlatform> platform;
  std::string token;
  std::shared_ptr<mcpclient::Client> mcp;
  std::string config_path;
  Settings settings = testkit::AliceSettings(kSession);
  std::string executable = kExe;
  Hooks hooks;
  testkit::FakeClock clock;
  std::shared_ptr<testkit::FakeTerm> term = std::make_shared<testkit::FakeTerm>();
  testkit::CourierSink sink;
};

const std::string& kPrefix = testkit::kCourierPrefix;
const std::string kLaunched =
    R"({"event":"launched","session":"brannox-alice-abc123","command":"claude","model":null,"provider":"claude"})";
const std::string kAttach = kPrefix + "attach with:  tmux attach -t brannox-alice-abc123";

TEST_F(CourierTest, EnsureTerminalPaths) {
  struct Case {
    const char* name;
    bool exists = false;
    bool dead = false;
    bool fresh = false;
    bool launched_before = false;
    std::string resume = "claude --continue";
    std::vector<bool> deaths = {};               // per settle wait: the pane's program ended
    std::vector<std::string> death_screen = {};  // what a capture with history shows
    bool no_executable = false;
    bool cursor = false;       // a Cursor agent whose working folder is no workspace of the project
    std::string fail_op = {};  // a backend call that fails
    std::vector<std::string> want_actions = {};
    std::vector<std::string> want_logs = {};  // without the prefix
    std::vector<std::string> want_events = {};
    std::string want_launch_error = {};  // the failed command of a LaunchError
    fault::Kind want_kind = fault::KindNone;
    int want_settles = 0;
    bool want_peek = false;
    bool want_launched_at = false;
  };
  const std::string q = "\"" + kSession + "\"";
  const Case cases[] = {
      {.name = "first launch",
       .want_actions = {"Launch:claude"},
       .want_logs = {"launching session " + q + " in /work/p: claude",
                     "attach with:  tmux attach -t " + kSession},
       .want_events = {kLaunched},
       .want_settles = 2,
       .want_peek = true,
       .want_launched_at = true},
      {.name = "first launch dies in the settle wait",
       .deaths = {true},
       .death_screen = {"sh: 1: claude: not found"},
       .want_actions = {"Launch:claude", "Capture"},
       .want_logs = {"launching session " + q + " in /work/p: claude"},
       .want_launch_error = "claude",
       .want_settles = 1},
      {.name = "launched before: the resume runs",
       .launched_before = true,
       .want_actions = {"Launch:claude --continue"},
       .want_logs = {"launching session " + q + " in /work/p: claude --continue",
                     "attach with:  tmux attach -t " + kSession},
       .want_events =
           {R"({"event":"launched","session":"brannox-alice-abc123","command":"claude --continue","model":null,"provider":"claude"})"},
       .want_settles = 2,
       .want_peek = true,
       .want_launched_at = true},
      {.name = "launched before: the resume exits, the fresh start runs in the kept pane",
       .launched_before = true,
       .deaths = {true, false},
       .death_screen = {"No conversation found to continue"},
       .want_actions = {"Launch:claude --continue", "Capture", "Respawn:claude"},
       .want_logs = {"launching session " + q + " in /work/p: claude --continue",
                     "resume exited immediately (screen said: No conversation found to continue) — starting "
                     "fresh: claude",
                     "attach with:  tmux attach -t " + kSession},
       .want_events = {kLaunched},
       .want_settles = 3,
       .want_peek = true,
       .want_launched_at = true},
      {.name = "an empty resume screen says nothing to resume",
       .launched_before = true,
       .deaths = {true, true},
       .want_actions = {"Launch:claude --continue", "Capture", "Respawn:claude", "Capture"},
       .want_logs = {"launching session " + q + " in /work/p: claude --continue",
                     "resume exited immediately (nothing to resume?) — starting fresh: claude"},
       .want_launch_error = "claude",
       .want_settles = 2},
      {.name = "a resume that is not installed gets no fresh try",
       .launched_before = true,
       .deaths = {true},
       .death_screen = {"sh: 1: claude: not found"},
       .want_actions = {"Launch:claude --continue", "Capture"},
       .want_logs = {"launching session " + q + " in /work/p: claude --continue"},
       .want_launch_error = "claude --continue",
       .want_settles = 1},
      {.name = "a resume line equal to the start line is tried once",
       .launched_before = true,
       .resume = "claude",
       .deaths = {true},
       .death_screen = {"bye"},
       .want_actions = {"Launch:claude", "Capture"},
       .want_logs = {"launching session " + q + " in /work/p: claude"},
       .want_launch_error = "claude",
       .want_settles = 1},
      {.name = "a live session is reused",
       .exists = true,
       .want_logs = {"reusing live session " + q + " (running: node)"},
       .want_peek = true},
      {.name = "a dead session is resumed",
       .exists = true,
       .dead = true,
       .want_actions = {"Respawn:claude --continue"},
       .want_logs = {"session " + q + " exists but its terminal exited — resuming: claude --continue"},
       .want_events =
           {R"({"event":"relaunched","session":"brannox-alice-abc123","command":"claude --continue","reason":"exited"})"},
       .want_settles = 1,
       .want_peek = true},
      {.name = "--fresh replaces a live session",
       .exists = true,
       .fresh = true,
       .want_actions = {"Kill", "Launch:claude"},
       .want_logs = {"--fresh: replacing the existing session " + q,
                     "launching session " + q + " in /work/p: claude",
                     "attach with:  tmux attach -t " + kSession},
       .want_events = {kLaunched},
       .want_settles = 2,
       .want_peek = true,
       .want_launched_at = true},
      {.name = "a failed kill is returned",
       .exists = true,
       .fresh = true,
       .fail_op = "Kill",
       .want_actions = {"Kill"},
       .want_logs = {"--fresh: replacing the existing session " + q},
       .want_kind = fault::KindBusy},
      {.name = "a failed launch is returned",
       .fail_op = "Launch",
       .want_actions = {"Launch:claude"},
       .want_logs = {"launching session " + q + " in /work/p: claude"},
       .want_kind = fault::KindBusy},
      {.name = "no executable path starts nothing",
       .no_executable = true,
       .want_logs = {"launching session " + q + " in /work/p: claude"},
       .want_kind = fault::KindInvalid},
      {.name = "the Cursor check refuses the start", .cursor = true, .want_launch_error = "claude"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    term = std::make_shared<testkit::FakeTerm>();
    sink.ClearLogs();
    sink.ClearEvents();
    std::filesystem::remove(StatePath(config_path));
    if (tc.launched_before) {
      ASSERT_TRUE(
          writeState(StatePath(config_path), R"({"launched_at":1700000000000,"deliveries":{}})").ok());
    }
    if (tc.exists) {
      term->SetExists(kSession, true);
      term->SetState(kSession, pane(tc.dead, "node"));
    }
    if (!tc.death_screen.empty()) term->SetHistoryScreens(kSession, {tc.death_screen[0]});
    if (!tc.fail_op.empty())
      term->FailNext(tc.fail_op, fault::Make({.Kind = fault::KindBusy, .Message = "scripted"}));
    settings.Fresh = tc.fresh;
    settings.ResumeCommand = tc.resume;
    executable = tc.no_executable ? "" : kExe;
    settings.Provider = tc.cursor ? "cursor" : "claude";
    TimerCountingClock timers(clock);
    std::shared_ptr<run::Group> group = run::Group::New(ctx::Background()).first;
    auto courier = make([&](Options& o) {
      o.Clock = &timers;
      o.Group = group;
    });

    int settles = 0;
    Status st = settled([&] { return courier->EnsureTerminal(ctx::Background()); }, tc.deaths, &settles);

    if (!tc.want_launch_error.empty()) {
      ASSERT_FALSE(st.ok());
      auto le = fault::As<LaunchError>(st.error());
      ASSERT_NE(le, nullptr) << st.error().Text();
      EXPECT_EQ(le->Command, tc.want_launch_error);
      EXPECT_EQ(le->Report.Unapproved, tc.cursor);
      EXPECT_EQ(st.error().Text(), le->Report.Reason);
    } else if (tc.want_kind != fault::KindNone) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(fault::KindOf(st.error()), tc.want_kind) << st.error().Text();
    } else {
      EXPECT_TRUE(st.ok()) << st.error().Text();
    }
    EXPECT_EQ(actions(), tc.want_actions);
    std::vector<std::string> want_logs;
    for (const auto& line : tc.want_logs) want_logs.push_back(kPrefix + line);
    EXPECT_EQ(logLines(), want_logs);
    EXPECT_EQ(eventLines(), tc.want_events);
    EXPECT_EQ(settles, tc.want_settles);
    EXPECT_EQ(timers.timers, tc.want_peek ? 1 : 0);
    const std::int64_t launched_at = loadState(StatePath(config_path), clock.Now().UnixMilli()).LaunchedAt;
    if (tc.want_launched_at) {
      EXPECT_EQ(launched_at, clock.Now().UnixMilli() - 8000);
    } else {
      EXPECT_EQ(launched_at, tc.launched_before ? 1700000000000 : 0);
    }
  }
}

TEST_F(CourierTest, CancelDuringTheSettleWait) {
  auto courier = make();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  Status st;
  std::thread t([&, c = c] { st = courier->EnsureTerminal(c); });
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  t.join();
  ASSERT_FALSE(st.ok());
  auto e = fault::As<fault::Error>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, fault::KindCanceled);
  EXPECT_EQ(e->Op, "launch");
  EXPECT_EQ(e->Target, kSession);
  EXPECT_TRUE(eventLines().empty());
  EXPECT_EQ(loadState(StatePath(config_path), clock.Now().UnixMilli()).LaunchedAt, 0);
}

TEST_F(CourierTest, RelaunchBudget) {
  auto courier = make([&](Options& o) { onPlatform(o); });
  const clock::Time base = clock.Now();
  testAccess::setOutstanding(*courier, jsonx::Value(12), "12", base.UnixMilli() - 30000);

  struct Step {
    int at_seconds;
    bool want_relaunch;
    bool want_limit_line;
  };
  const Step steps[] = {
      {0, true, false},    {60, true, false},
      {120, true, false},  {180, false, true},  // the fourth inside ten minutes: the limit line and one page
      {240, false, false},                      // later refusals are silent
      {601, true, false},                       // the first attempt left the window
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_seconds);
    clock.Advance(base.Add(std::chrono::seconds(s.at_seconds)).Sub(clock.Now()));
    term->SetExists(kSession, true);
    term->SetState(kSession, pane(true));
    const std::size_t logs_before = logLines().size();
    const std::size_t events_before = eventLines().size();
    ASSERT_TRUE(settled([&] { return courier->WatchTerminal(ctx::Background()); }, {}).ok());
    const std::vector<std::string> all_logs = logLines();
    const std::vector<std::string> new_logs(all_logs.begin() + static_cast<std::ptrdiff_t>(logs_before),
                                            all_logs.end());
    auto new_events = eventLines().size() - events_before;
    if (s.want_relaunch) {
      EXPECT_EQ(new_logs,
                std::vector<std::string>{kPrefix + "terminal exited — relaunching with: claude --continue"});
      ASSERT_EQ(new_events, 1u);
      EXPECT_EQ(
          eventLines().back(),
          R"({"event":"relaunched","session":"brannox-alice-abc123","command":"claude --continue","reason":"exited"})");
    } else if (s.want_limit_line) {
      EXPECT_EQ(new_logs, std::vector<std::string>{
                              kPrefix + "relaunch limit reached (3 in 10 min) — leaving the terminal alone"});
      // One page, for a message delivered 30 s before the first attempt, paged 3 min later.
      ASSERT_EQ(new_events, 1u);
      EXPECT_EQ(
          eventLines().back(),
          R"({"event":"paged","message_id":12,"owner":"owner","after_seconds":210,"session":"brannox-alice-abc123"})");
      EXPECT_EQ(testAccess::pagedAt(*courier), clock.Now().Unix());
    } else {
      EXPECT_TRUE(new_logs.empty());
      EXPECT_EQ(new_events, 0u);
    }
  }
  EXPECT_EQ(platform->Calls("send_message").size(), 1u);
  // Each relaunch that ran typed the reminder again.
  EXPECT_EQ(term->Typed(kSession).size(), 4u);
  EXPECT_EQ(testAccess::remindedAt(*courier), clock.Now().Unix());
  EXPECT_EQ(loadState(StatePath(config_path), clock.Now().UnixMilli()).Deliveries.at("12").RemindedAt,
            clock.Now().Unix());
}

TEST_F(CourierTest, VanishedSessionIsRelaunched) {
  auto courier = make();
  ASSERT_TRUE(settled([&] { return courier->WatchTerminal(ctx::Background()); }, {}).ok());
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            kPrefix + "session \"" + kSession + "\" is gone — relaunching",
                            kPrefix + "terminal session gone — relaunching with: claude --continue"}));
  EXPECT_EQ(
      eventLines(),
      std::vector<std::string>{
          R"({"event":"relaunched","session":"brannox-alice-abc123","command":"claude --continue","reason":"session gone"})"});
}

TEST_F(CourierTest, LaunchErrorEndsRelaunching) {
  auto courier = make([&](Options& o) { onPlatform(o); });
  testAccess::setOutstanding(*courier, jsonx::Value(12), "12", clock.Now().UnixMilli());
  term->SetExists(kSession, true);
  term->SetState(kSession, pane(true));
  term->SetHistoryScreens(kSession, {"sh: 1: claude: not found"});
  ASSERT_TRUE(settled([&] { return courier->WatchTerminal(ctx::Background()); }, {true}).ok());
  EXPECT_EQ(
      logLines(),
      (std::vector<std::string>{
          kPrefix + "terminal exited — relaunching with: claude --continue",
          kPrefix +
              "terminal cannot start: the \"claude\" command is not installed on this machine (or not on "
              "PATH) — screen: sh: 1: claude: not found"}));
  EXPECT_EQ(
      eventLines(),
      (std::vector<std::string>{
          R"js({"event":"launch-failed","session":"brannox-alice-abc123","command":"claude --continue","reason":"the \"claude\" command is not installed on this machine (or not on PATH)","screen":["sh: 1: claude: not found"]})js",
          R"({"event":"paged","message_id":12,"owner":"owner","after_seconds":0,"session":"brannox-alice-abc123"})"}));
  // The owner hears of it in the outstanding message's conversation.
  auto pages = platform->Calls("send_message");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].arguments.String("markdown_body"),
            "[courier] @owner alice cannot start: the \"claude\" command is not installed on this machine "
            "(or not on "
            "PATH). Its last screen: `sh: 1: claude: not found`. Message #12 is waiting. Install or fix the "
            "tool on "
            "that machine, then run: brannox");

  // From now on a dead pane is left alone, without a line.
  const auto calls = term->Calls().size();
  ASSERT_TRUE(courier->WatchTerminal(ctx::Background()).ok());
  EXPECT_EQ(logLines().size(), 2u);
  EXPECT_EQ(term->Calls().size(), calls + 2);  // Exists and State only
}

TEST_F(CourierTest, OtherRelaunchErrorsAreLoggedAndTriedAgain) {
  auto courier = make();
  term->SetExists(kSession, true);
  term->SetState(kSession, pane(true));
  term->FailNext("Respawn", fault::Make({.Kind = fault::KindBusy, .Message = "server busy"}));
  ASSERT_TRUE(courier->WatchTerminal(ctx::Background()).ok());
  EXPECT_EQ(logLines().back(), kPrefix + "relaunch failed: server busy");
  term->SetState(kSession, pane(true));
  ASSERT_TRUE(settled([&] { return courier->WatchTerminal(ctx::Background()); }, {}).ok());
  EXPECT_EQ(eventLines().size(), 1u);
}

TEST_F(CourierTest, FailedStateSaveIsLoggedAndTheLaunchGoesOn) {
  std::filesystem::create_directories(StatePath(config_path) + "/blocker");
  auto courier = make();
  ASSERT_TRUE(settled([&] { return courier->EnsureTerminal(ctx::Background()); }, {}).ok());
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with(kPrefix + "could not save state: ")) << lines[1];
  EXPECT_EQ(lines[1].find(StatePath(config_path)), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], kAttach);
  EXPECT_EQ(eventLines(), std::vector<std::string>{kLaunched});
}

TEST_F(CourierTest, StateErrorOfWatchIsReturned) {
  auto courier = make();
  term->SetExists(kSession, true);
  term->FailNext("State", fault::Make({.Kind = fault::KindUnreachable, .Message = "no server"}));
  Status st = courier->WatchTerminal(ctx::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(fault::KindOf(st.error()), fault::KindUnreachable);
}

TEST_F(CourierTest, NativeAttachCommandAndNoSinks) {
  term = std::make_shared<testkit::FakeTerm>("native");
  auto courier = make();
  ASSERT_TRUE(settled([&] { return courier->EnsureTerminal(ctx::Background()); }, {}).ok());
  EXPECT_EQ(logLines().back(), kPrefix + "attach with:  brannox attach alice");

  // Without Log and Emit nothing is written anywhere.
  Options o = courier->options();
  o.Log = nullptr;
  o.Emit = nullptr;
  auto quiet = New(std::move(o));
  term->SetState(kSession, pane(true));
  ASSERT_TRUE(settled([&] { return quiet->WatchTerminal(ctx::Background()); }, {}).ok());
  EXPECT_EQ(eventLines().size(), 1u);
}

// Start tokens by pid; a pid it does not know is not running.
class FakeProcesses : public registry::Processes {
 public:
  Result<registry::ProcInfo> Info(int pid) override {
    if (pid < 1000) return fault::Make({.Kind = fault::KindNotFound, .Message = "registry: no such process"});
    registry::ProcInfo info;
    info.Start = "linux:boot:" + std::to_string(pid);
    return info;
  }
  bool ThisProgram(int) override { return false; }  // session records are told by their tokens
};

TEST_F(CourierTest, SessionRecordIsWrittenOnlyWhenMissing) {
  FakeProcesses procs;
  auto courier = make([&](Options& o) {
    o.Locator.Home = dir.Join("home");
    o.Processes = &procs;
  });
  term->SetExists(kSession, true);
  term->SetRootPID(kSession, 4242);
  term->SetState(kSession, pane(false, "node"));
  const std::string missing =
      kPrefix + "session " + kSession + " has no record of its own for alice — writing it now";

  ASSERT_TRUE(courier->EnsureTerminal(ctx::Background()).ok());
  EXPECT_EQ(logLines().back(), missing);
  auto rec = registry::Read(courier->options().Locator, 4242);
  ASSERT_TRUE(rec.ok());
  ASSERT_TRUE(rec->has_value());
  EXPECT_EQ((*rec)->Agent, "alice");
  EXPECT_EQ((*rec)->Start, "linux:boot:4242");
  EXPECT_EQ((*rec)->Session, kSession);

  // The session records itself now: no line, nothing written.
  const std::size_t lines = logLines().size();
  ASSERT_TRUE(courier->EnsureTerminal(ctx::Background()).ok());
  EXPECT_EQ(logLines().size(), lines + 1);  // only the reuse line
  EXPECT_NE(logLines().back(), missing);

  // A root process that does not run: the record cannot be written, which is logged, not fatal.
  term->SetRootPID(kSession, 7);
  ASSERT_TRUE(courier->EnsureTerminal(ctx::Background()).ok());
  const auto all = logLines();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], missing);
  EXPECT_NE(all.back().find("could not record session " + kSession), std::string::npos) << all.back();
}

TEST_F(CourierTest, ReleaseClaimsFreesTheOutstandingMessageAndConversations) {
  const std::string root = dir.Join("claims");
  claims::Claims mine({.Root = root, .SessionID = "run-1", .PID = getpid()});
  claims::Claims other({.Root = root, .SessionID = "run-2", .PID = getpid()});
  ASSERT_TRUE(mine.ClaimMessage("alice", jsonx::Value(12), jsonx::Value("c1")));
  mine.ClaimConversation("alice", jsonx::Value("c2"));
  ASSERT_FALSE(other.ClaimMessage("alice", jsonx::Value(12), jsonx::Value("c3")));
  ASSERT_FALSE(other.ClaimMessage("alice", jsonx::Value(13), jsonx::Value("c2")));

  auto courier = make([&](Options& o) { o.Claims = &mine; });
  testAccess::setOutstanding(*courier, jsonx::Value(12), "12", clock.Now().UnixMilli());
  testAccess::claimedConversation(*courier, jsonx::Value("c1"));
  testAccess::claimedConversation(*courier, jsonx::Value("c2"));
  courier->ReleaseClaims();

  EXPECT_TRUE(other.ClaimMessage("alice", jsonx::Value(12), jsonx::Value("c3")));
  EXPECT_TRUE(other.ClaimMessage("alice", jsonx::Value(13), jsonx::Value("c2")));
  EXPECT_TRUE(term->Calls().empty());
}

TEST(LaunchCommand, Quoting) {
  struct Case {
    const char* goos;
    std::string exe, user, root, command, want;
  };
  const Case cases[] = {
      {"linux", "/usr/bin/brannox", "alice", "/home/a/proj", "claude --continue",
       "'/usr/bin/brannox' as 'alice' --dir '/home/a/proj' --session 's 1' --backend tmux -- sh -c 'claude "
       "--continue'"},
      {"darwin", "/Apps/it's/brannox", "o'neil", "/p", "echo 'hi'",
       R"('/Apps/it'\''s/brannox' as 'o'\''neil' --dir '/p' --session 's 1' --backend tmux -- sh -c 'echo '\''hi'\''')"},
      {"windows", R"(C:\Program Files\brannox.exe)", "alice", R"(C:\p)", R"(claude "x")",
       R"("C:\Program Files\brannox.exe" as "alice" --dir "C:\p" --session "s 1" --backend tmux -- cmd.exe /c "claude \"x\"")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.goos);
    EXPECT_EQ(LaunchCommand(tc.exe, tc.user, tc.root, "s 1", "tmux", tc.goos, tc.command), tc.want);
  }
}

TEST_F(CourierTest, StopAndStopped) {
  int stops = 0;
  hooks.StopPermissionChecks = [&] { ++stops; };
  auto courier = make();
  EXPECT_FALSE(courier->Stopped());
  courier->Stop();
  EXPECT_TRUE(courier->Stopped());
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(term->Calls().empty());
}

}  // namespace
}  // namespace brannox::courier
