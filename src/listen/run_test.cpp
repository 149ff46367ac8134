// Whole runs: --once, the long-poll loop's pauses and asks, the goodbye, and push mode with a
// scripted waker and with the machine's socket leader over the fake Pusher endpoint.

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "listen/test_fixture.h"
#include "testing/fakepusher.h"
#include "version/version.h"

namespace brannox::listen {
namespace {

using testkit::ToolReply;

// A waker the test drives: it connects, fires wakes and fails on demand.
struct ScriptedWaker : Waker {
  // Held by shared_ptr because the listener destroys its waker in cleanup, while the test still
  // reads stopped and destroyed after the run has ended.
  struct State {
    syncx::Mutex mu;
    syncx::CondVar cv;
    hub::WakeFunc wake GUARDED_BY(mu);
    std::string added GUARDED_BY(mu);
    bool connected GUARDED_BY(mu) = false;
    bool stopped GUARDED_BY(mu) = false;
    bool destroyed GUARDED_BY(mu) = false;
    Err start_error GUARDED_BY(mu);
    std::function<void(bool)> on_state GUARDED_BY(mu);

    // The wake callback once the listener registered; empty when it did not within 10 s.
    hub::WakeFunc registered() {
      // Ends on whichever comes first, a registered callback or the deadline; a wakeup without a
      // callback just waits again for the time left. The callback is returned as a copy, so the
      // caller runs it with mu released.
      syncx::Lock l(mu);
      auto until = std::chrono::steady_clock::now() + 10s;
      while (!wake && cv.WaitUntil(l, until)) {
      }
      return wake;
    }
  };
  explicit ScriptedWaker(std::shared_ptr<State> s) : s(std::move(s)) {}
  ~ScriptedWaker() override {
    syncx::Lock l(s->mu);
    s->destroyed = true;
  }
  void Add(const std::string& username, const std::string& token, const std::string& path,
           hub::WakeFunc on_wake) override {
    syncx::Lock l(s->mu);
    // Joined into one string so that a test checks agent, token and config path with a single
    // comparison.
    s->added = username + " " + token + " " + path;
    s->wake = std::move(on_wake);
    // One condition variable serves both registered() and Start(), so all waiters are woken: a
    // single notification could go to Start(), which would go back to waiting and leave the test
    // asleep until its deadline.
    s->cv.NotifyAll();
  }
  bool IsConnectedFor(const std::string& username) override {
    syncx::Lock l(s->mu);
    return s->connected && username == "alice";
  }
  // Blocks like a running hub until Stop(), since the push loop runs it as a task of its own
  // group. With start_error set it returns at once instead, and the push loop then finishes with
  // OutcomeHubFailed.
  Err Start() override {
    syncx::Lock l(s->mu);
    if (s->start_error) return s->start_error;
    while (!s->stopped) s->cv.Wait(l);
    return nullptr;
  }
  // The flag stays set, so a Stop() that comes before Start() still makes Start() return. Without
  // the notification cleanup would hang, because it waits for the task running Start() right after
  // this call.
  void Stop() override {
    syncx::Lock l(s->mu);
    s->stopped = true;
    s->cv.NotifyAll();
  }
  std::shared_ptr<State> s;
};

// Runs the listener on a task of the test until the context ends.
struct Running {
  // The thread starts in the constructor's body, when mu, result and done are already initialised,
  // although they are declared after it. Started from the initialiser list, it could touch them
  // too early.
  explicit Running(Options o) {
    std::tie(c, cancel) = ctx::WithCancel(ctx::Background());
    thread = std::thread([this, o = std::move(o)]() mutable {
      auto r = listen::Run(c, std::move(o));
      syncx::Lock l(mu);
      result = r;
      done = true;
    });
  }
  // A failed ASSERT leaves the test early with the run still going. Cancelling first lets the join
  // finish, and the join is needed because destroying a joinable std::thread terminates the
  // process. After wait() there is nothing left to join.
  ~Running() {
    cancel();
    if (thread.joinable()) thread.join();
  }
  // Does not cancel: the caller cancels first, or expects the run to end by itself. Call it once
  // only, as a second join on the same thread throws.
  std::pair<Outcome, Err> wait() {
    thread.join();
    syncx::Lock l(mu);
    return result;
  }
  bool finished() {
    syncx::Lock l(mu);
    return done;
  }
  ctx::Ctx c;
  ctx::CancelFunc cancel;
  std::thread thread;
  syncx::Mutex mu;
  std::pair<Outcome, Err> result GUARDED_BY(mu){OutcomeStopped, nullptr};
  bool done GUARDED_BY(mu) = false;
};

// The runs sleep on a fake clock, so a loop moves on only when a test advances it. Tests call
// BlockUntil(1) first, to be sure the loop is already sleeping: time advanced earlier would not
// count towards a pause that begins afterwards.
class RunTest : public ListenTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pusher.Start().ok());
    routes = std::make_unique<testkit::PusherRoutes>(platform, pusher);
    routes->AddIdentity("alice", "tok-alice");
  }
  void TearDown() override { pusher.Stop(); }

  // Realtime settings withheld: the platform's answer without data.reverb.
  void withholdRealtime() {
    // Queued for one ask only. The next ask gets the routes' ordinary answer, which is how a later
    // ask can be granted within the same test.
    routes->Queue("realtime", testkit::HttpReply::Text(200, R"({"data":{"reason":"plan"}})"));
  }
  // The agent's unread messages, at once: no hold.
  void answerUnreadAtOnce() {
    // Unread is looked up at each call, so a message delivered in mid-test shows up in the next
    // poll. The requested wait is ignored, which keeps real time out of the fallback rounds.
    platform.OnTool("await_messages", [this](const testkit::ToolCall&) {
      jsonx::List unread;
      for (auto& m : platform.Unread("alice")) unread.push_back(m);
      jsonx::Object a = jsonx::NewObject();
      a.Set("messages", unread);
      return ToolReply::Ok(a);
    });
  }
  std::size_t calls() { return platform.Calls("await_messages").size(); }
  bool callsReach(std::size_t n) { return platform.WaitForCalls("await_messages", n, 10s); }

  testkit::FakePusher pusher;
  std::unique_ptr<testkit::PusherRoutes> routes;
};

TEST_F(RunTest, OnceOutcomes) {
  struct Case {
    const char* name;
    std::function<void(testkit::FakePlatform&, Options&)> given;
    Outcome want;
    std::string log_start;  // a line that must have been logged, by its start
  } cases[] = {
      {"no unread message", [](testkit::FakePlatform&, Options&) {}, OutcomeOnceDrained, ""},
      {"a message",
       [](testkit::FakePlatform& p, Options&) { p.QueueTool("await_messages", answer(messages(1, 1))); },
       OutcomeOnceDrained, ""},
      {"the platform unreachable",
       [](testkit::FakePlatform&, Options& o) {
         // Replaces the address of the case's own platform, so that platform sees no poll at all;
         // the call count below leaves this case out for that reason.
         o.Config.File.Set("mcp_url", "http://127.0.0.1:1/mcp/messaging");
       },
       OutcomeOnceFailed, "poll failed: "},
      {"the client refused",
       [](testkit::FakePlatform& p, Options&) {
         p.QueueTool("await_messages", answer("[]", R"("shed":true,"shed_reason":"client_outdated")"));
       },
       OutcomeOutdated,
       "this brannox (" + std::string(version::ClientVersion) + ") is older than the platform accepts"},
      {"stdout closed",
       [](testkit::FakePlatform& p, Options& o) {
         p.QueueTool("await_messages", answer(messages(1, 1)));
         // EPIPE is the error of a pipe whose reader is gone. It must end the run with its own
         // outcome and not count as a failed poll.
         o.Stdout = [](const ctx::Ctx&, std::string_view) -> Status { return fault::FromErrno(EPIPE); };
       },
       OutcomeStdoutClosed, ""},
  };
  for (const auto& c : cases) {
    // A platform for each case, so queued answers and counted calls do not carry over into the
    // next one.
    testkit::FakePlatform p;
    p.AddAgent("alice");
    p.OnTool("await_messages", [](const testkit::ToolCall&) { return answer("[]"); });
    Logged log;
    Options o = options();
    o.Config.File.Set("mcp_url", p.MCPURL());
    o.Log = [&log](const std::string& l) { log.add(l); };
    o.Once = true;
    o.Net = net;
    bool made = false;
    // Only records that it was called: a single drain has no use for a push wake, so --once must
    // not build a waker.
    o.NewWaker = [&made](const agentcfg::Config&, std::function<void(bool)>) {
      made = true;
      return std::unique_ptr<Waker>();
    };
    // Applied last, so a case can override the address and the writer set above.
    c.given(p, o);
    auto [outcome, err] = listen::Run(ctx::Background(), o);
    EXPECT_EQ(outcome, c.want) << c.name;
    // Even the failing cases return no error; the outcome alone tells them apart.
    EXPECT_FALSE(err) << c.name;
    EXPECT_FALSE(made) << c.name;
    if (!c.log_start.empty()) {
      EXPECT_TRUE(log.has_prefix(c.log_start)) << c.name;
    }
    EXPECT_FALSE(log.has_prefix("no push wake yet")) << c.name;
    auto calls = p.Calls("await_messages");
    if (c.want != OutcomeOnceFailed) {
      // One poll is enough, with the usual hold of 20 seconds: --once waits for a message like the
      // loop's first round does, then returns without a second round.
      ASSERT_EQ(calls.size(), 1u) << c.name;
      EXPECT_EQ(testkit::Compact(calls[0].arguments.Get("wait_seconds").first), "20") << c.name;
    }
    // No realtime ask; the goodbye still goes.
    for (const auto& r : p.Requests()) EXPECT_NE(r.path(), "/api/v1/kit/realtime") << c.name;
  }
}

// A message is claimed before its line is written, so a failed write has to give the claim back,
// or no other session would ever print the message.
TEST_F(RunTest, AClosedPipeEndsTheRunAndLeavesTheMessageUnclaimed) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  answerEmptyWhenIdle();
  platform.QueueTool("await_messages", answer(messages(1, 1)));
  Options o = options();
  o.NoWS = true;
  o.Net = net;
  // The read end is closed already, so the first write fails instead of waiting for room.
  o.Stdout = DescriptorWriter(fds[1], "stdout");
  // Both sessions carry this process's pid, which counts as alive. A claim left behind by sess-1
  // would therefore still stand and refuse sess-2, so the check below cannot pass merely because
  // the holder looks dead.
  auto alive = [](int pid, std::string_view) { return pid == ::getpid(); };
  o.Claims = std::make_shared<claims::Claims>(
      claims::Options{.Root = dir.Join("claims"), .SessionID = "sess-1", .PID = ::getpid(), .Alive = alive});
  auto [outcome, err] = listen::Run(ctx::Background(), o);
  ::close(fds[1]);
  EXPECT_EQ(outcome, OutcomeStdoutClosed);
  EXPECT_FALSE(err);
  claims::Claims other(
      {.Root = dir.Join("claims"), .SessionID = "sess-2", .PID = ::getpid(), .Alive = alive});
  EXPECT_TRUE(other.ClaimMessage("alice", jsonx::Value(1), jsonx::Value("c9")));
  // Long-poll mode says goodbye.
  ASSERT_EQ(routes->Requests("agent-release").size(), 1u);
  EXPECT_EQ(routes->Requests("agent-release")[0].body, R"({"host_id":"host-1","session_id":"sess-1"})");
}

// The counterpart of the closed pipe: the reader exists but never reads, so the write neither
// succeeds nor fails, and only the end of the context can free it.
TEST_F(RunTest, AFullPipeHoldsTheRunOnlyUntilItsEnd) {
  FullPipe full;
  ASSERT_GE(full.write_end, 0);
  answerEmptyWhenIdle();
  platform.QueueTool("await_messages", answer(messages(1, 1)));
  Options o = options();
  o.NoWS = true;
  o.Stdout = DescriptorWriter(full.write_end, "stdout");
  auto alive = [](int pid, std::string_view) { return pid == ::getpid(); };
  o.Claims = std::make_shared<claims::Claims>(
      claims::Options{.Root = dir.Join("claims"), .SessionID = "sess-1", .PID = ::getpid(), .Alive = alive});
  const std::string claim = dir.Join("claims/alice/message-1.json");
  Running run(o);
  // Claimed, and the line waits for room that never comes.
  ASSERT_TRUE(eventually([&] { return testkit::ReadFile(claim) != "<absent>"; }));
  run.cancel();
  EXPECT_EQ(run.wait().first, OutcomeStopped);
  // The line never went out whole, so the claim file must be gone by the time the run returns.
  EXPECT_EQ(testkit::ReadFile(claim), "<absent>");
}

TEST_F(RunTest, NoWSNeverAsks) {
  answerEmptyWhenIdle();
  Options o = options();
  o.NoWS = true;
  o.Net = net;
  Running run(o);
  ASSERT_TRUE(callsReach(1));
  ASSERT_TRUE(clock.BlockUntil(1));
  // Passes both the hourly ask (3600 s) and the alive line (300 s). The loop logs the alive line,
  // then reaches the point of asking, and only then polls, so once the second call arrives both
  // have had their turn and can be checked without waiting.
  clock.Advance(3601s);
  ASSERT_TRUE(callsReach(2));
  // Counts 1 poll because the line is written at the end of the first round, whose padding sleep
  // took in the whole advance.
  EXPECT_EQ(logs.count("alive (long-poll): 1 polls, 0 messages emitted"), 1);
  run.cancel();
  auto [outcome, err] = run.wait();
  EXPECT_EQ(outcome, OutcomeStopped);
  EXPECT_TRUE(routes->Requests("realtime").empty());
  EXPECT_FALSE(logs.has_prefix("no push wake yet"));
  EXPECT_EQ(routes->Requests("agent-release").size(), 1u);
}

// Each case measures one pause from both sides. With 2500 ms, for example, the clock moves 2499 ms
// and no new call may come, then 1 ms more and the next call must follow.
TEST_F(RunTest, LongPollPauses) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // queued before the empty ones; {"messages":...} members
    std::size_t paused_after;          // the call after which the pause is measured
    clock::Duration pause;
  } cases[] = {
      {"something written: no pause, then an empty round padded to 2 s",
       {R"("messages":[{"id":1}])"},
       2,
       2000ms},
      {"all written before: 2 s", {R"("messages":[{"id":1}])", R"("messages":[{"id":1}])"}, 2, 2000ms},
      {"shed without a delay: 2.5 s", {R"("messages":[],"shed":true)"}, 1, 2500ms},
      {"shed with a delay of 0 and no message: padded to 2 s",
       {R"("messages":[],"shed":true,"retry_after_ms":0)"},
       1,
       2000ms},
      {"shed with a delay", {R"("messages":[],"shed":true,"retry_after_ms":7000)"}, 1, 7000ms},
  };
  for (const auto& c : cases) {
    testkit::FakePlatform p;
    p.AddAgent("alice");
    p.OnTool("await_messages", [](const testkit::ToolCall&) { return answer("[]"); });
    for (const auto& a : c.answers)
      p.QueueTool("await_messages", ToolReply::Ok(testkit::ObjectOf("{" + a + "}")));
    // A clock for each case, so a sleeper or elapsed time from the previous run cannot disturb the
    // measurement.
    testkit::FakeClock fake;
    Options o = options();
    o.Config.File.Set("mcp_url", p.MCPURL());
    o.Clock = &fake;
    o.NoWS = true;
    Running run(o);
    ASSERT_TRUE(p.WaitForCalls("await_messages", c.paused_after, 10s)) << c.name;
    // The loop sleeps on the clock now; just short of the pause it still does.
    ASSERT_TRUE(fake.BlockUntil(1)) << c.name;
    fake.Advance(c.pause - 1ms);
    EXPECT_EQ(p.Calls("await_messages").size(), c.paused_after) << c.name;
    fake.Advance(1ms);
    EXPECT_TRUE(p.WaitForCalls("await_messages", c.paused_after + 1, 10s)) << c.name;
    run.cancel();
    EXPECT_EQ(run.wait().first, OutcomeStopped) << c.name;
  }
}

TEST_F(RunTest, FailuresBackOffAndFold) {
  answerEmptyWhenIdle();
  // Three failures, after which the standing empty answer makes the fourth poll succeed.
  for (int i = 0; i < 3; ++i) platform.QueueTool("await_messages", ToolReply::Http(500, "down"));
  Options o = options();
  o.NoWS = true;
  Running run(o);
  struct Step {
    std::size_t failed;
    clock::Duration delay;
  } steps[] = {{1, 3s}, {2, 6s}, {3, 12s}};
  // The delay doubles from 3 s to 6 s to 12 s. Each step waits for the failed call and then for
  // the sleep after it, so the advance falls wholly within that one pause.
  for (const auto& s : steps) {
    ASSERT_TRUE(callsReach(s.failed));
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(s.delay - 1ms);
    EXPECT_EQ(calls(), s.failed);
    clock.Advance(1ms);
  }
  ASSERT_TRUE(callsReach(4));
  // The first failure is logged at once and the two alike after it are only counted; the success
  // of the fourth poll brings out the total. That happens after the call is seen, hence the wait.
  ASSERT_TRUE(
      eventually([&] { return logs.has_prefix("poll failed: HTTP 500: down (repeated 2 more times"); }));
  auto all = logs.all();
  // Compares whole lines, so the folded line, which only begins the same way, is not counted.
  EXPECT_EQ(
      std::count_if(all.begin(), all.end(),
                    [](const std::string& l) { return l == "brannox-listen: poll failed: HTTP 500: down"; }),
      1);
  run.cancel();
  EXPECT_EQ(run.wait().first, OutcomeStopped);
}

TEST_F(RunTest, TheHourlyAskSwitchesToPushMode) {
  platform.Deliver("alice", testkit::FakePlatform::NewMessage("m1", "c1", "bob", "first"));
  withholdRealtime();
  auto st = std::make_shared<ScriptedWaker::State>();
  std::vector<bool> had_realtime;
  Options o = options();
  o.Net = net;
  // Called twice in this test. The first configuration has no usable transport, so the null waker
  // leaves the run in long-poll mode; the second comes after the grant and gets the scripted
  // waker.
  o.NewWaker = [&](const agentcfg::Config& cfg,
                   std::function<void(bool)> on_state) -> std::unique_ptr<Waker> {
    bool usable = hub::TransportFor(cfg).has_value();
    had_realtime.push_back(usable);
    if (!usable) return nullptr;
    syncx::Lock l(st->mu);
    st->on_state = std::move(on_state);
    return std::make_unique<ScriptedWaker>(st);
  };
  answerUnreadAtOnce();
  Running run(o);
  ASSERT_TRUE(callsReach(1));
  EXPECT_TRUE(
      logs.count("no push wake yet \u2014 long-poll mode (the platform is asked for it now, then hourly)"));
  ASSERT_TRUE(eventually([&] { return out.size() == 1; }));
  // The first round wrote m1 and went on without a pause. The next was given m1 again, wrote
  // nothing and now sleeps 2 s.
  ASSERT_TRUE(clock.BlockUntil(1));
  // Exactly the ask interval, which is enough because the loop compares with >=. The ask comes
  // before the next poll, so the switch needs no further round.
  clock.Advance(3600s);

  // Push mode: the agent registered, a catch-up drain, then wakes.
  ASSERT_TRUE(st->registered());
  {
    syncx::Lock l(st->mu);
    EXPECT_EQ(st->added, "alice tok-alice " + dir.Join(".brannox/agents/alice.json"));
  }
  // The catch-up drain and the first fallback round are over once the safety net sleeps.
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_EQ(logs.count("push wake is in this agent's plan now \u2014 joining the machine's socket"), 1);
  EXPECT_EQ(
      logs.count("push wake granted \u2014 starting in push-wake mode (long-poll remains the fallback)"), 1);
  EXPECT_EQ(had_realtime, (std::vector<bool>{false, true}));
  EXPECT_EQ(routes->Requests("realtime").size(), 2u);

  std::function<void(bool)> on_state;
  hub::WakeFunc wake;
  {
    syncx::Lock l(st->mu);
    // The callbacks are copied out and run after the lock ends: the waker's own methods take mu,
    // so a call back into the waker from under it would deadlock.
    st->connected = true;
    on_state = st->on_state;
    wake = st->wake;
  }
  on_state(true);
  EXPECT_EQ(logs.count("push wake connected"), 1);
  platform.Deliver("alice", testkit::FakePlatform::NewMessage("m2", "c1", "bob", "second"));
  const std::size_t before = calls();
  // The callback drains on this thread, so the message is already written when it returns and
  // needs no waiting. The loop itself sleeps on the clock meanwhile, which makes the last recorded
  // poll the one from this wake.
  EXPECT_FALSE(wake(ctx::Background(), "alice"));
  EXPECT_EQ(out.size(), 2u);
  auto p = polls();
  ASSERT_GT(p.size(), before);
  EXPECT_EQ(p.back().String("transport"), "socket");
  EXPECT_EQ(testkit::Compact(p.back().Get("wait_seconds").first), "0");

  // A failure that is not fatal stays inside the callback: it is logged, no error is returned, and
  // the push loop keeps running.
  platform.QueueTool("await_messages", ToolReply::Http(500, "down"));
  EXPECT_FALSE(wake(ctx::Background(), "alice"));
  EXPECT_EQ(logs.count("wake drain failed: HTTP 500: down \u2014 the safety net will retry"), 1);

  // The safety net's fallback round ends; five minutes on, the alive line.
  clock.Advance(300s);
  // The label follows IsConnectedFor at the moment of logging, and connected was set above. The 2
  // ids are m1 and m2.
  ASSERT_TRUE(eventually([&] { return logs.count("alive (ws-wake): 2 ids tracked") == 1; }));
  {
    syncx::Lock l(st->mu);
    st->connected = false;
  }
  on_state(false);
  EXPECT_EQ(logs.count("push wake disconnected \u2014 long-poll fallback active"), 1);

  run.cancel();
  auto [outcome, err] = run.wait();
  EXPECT_EQ(outcome, OutcomeStopped);
  EXPECT_FALSE(err);
  syncx::Lock l(st->mu);
  // Cleanup stops the waker, waits for its task and then destroys it; both flags are readable here
  // because the test holds its own reference to the state.
  EXPECT_TRUE(st->stopped);
  EXPECT_TRUE(st->destroyed);
  // No goodbye in push mode: the hub's stop ends its role.
  EXPECT_TRUE(routes->Requests("agent-release").empty());
}

// Both runs end without a cancel: the failing hub task or the wake callback records the outcome
// and ends the loop's context, and the loop then returns what was recorded.
TEST_F(RunTest, PushModeEnds) {
  struct Case {
    const char* name;
    Err start_error;
    bool close_stdout;  // the wake drain meets a closed stdout
    Outcome want;
  } cases[] = {
      {"the hub fails", fault::Plain("the socket task broke"), false, OutcomeHubFailed},
      {"stdout closed in a wake drain", nullptr, true, OutcomeStdoutClosed},
  };
  for (const auto& c : cases) {
    testkit::FakePlatform p;
    p.AddAgent("alice");
    p.OnTool("await_messages", [](const testkit::ToolCall&) { return answer("[]"); });
    auto st = std::make_shared<ScriptedWaker::State>();
    {
      syncx::Lock l(st->mu);
      st->start_error = c.start_error;
      // Connected from the start, so after the catch-up drain the loop sleeps for the safety net's
      // 240 s instead of long-polling. As the clock is not advanced, no poll of the loop can take
      // the message meant for the wake.
      st->connected = true;
    }
    Options o = options();
    o.Config.File.Set("mcp_url", p.MCPURL());
    o.NewWaker = [st](const agentcfg::Config&, std::function<void(bool)>) {
      return std::make_unique<ScriptedWaker>(st);
    };
    Captured closed;
    {
      syncx::Lock k(closed.mu);
      // Fails from the first write on. The catch-up drain gets an empty answer and writes nothing,
      // so it does not end the run before the wake does.
      closed.fail_after = 0;
    }
    if (c.close_stdout) o.Stdout = closed.writer();
    Running run(o);
    if (c.close_stdout) {
      hub::WakeFunc wake = st->registered();
      ASSERT_TRUE(wake) << c.name;
      // The catch-up drain is over once the safety net sleeps.
      ASSERT_TRUE(clock.BlockUntil(1));
      // Queued only now, since the catch-up drain would otherwise have taken it.
      p.QueueTool("await_messages", answer(messages(1, 1)));
      // Even a fatal error is not returned to the hub; it reaches the run through the recorded
      // outcome.
      EXPECT_FALSE(wake(ctx::Background(), "alice"));
    }
    auto [outcome, err] = run.wait();
    EXPECT_EQ(outcome, c.want) << c.name;
    // Only the failed hub hands its error to the caller. A closed stdout is an ordinary end and
    // carries none.
    EXPECT_EQ(err.Text(), c.start_error.Text()) << c.name;
  }
}

// The real thing: the machine's socket leader, over the fake Pusher endpoint.
TEST_F(RunTest, PushWakeThroughTheSocketLeader) {
  // The leader's machine-wide files go under a home of the test's own, away from any real leader
  // on this machine.
  testkit::TempDir home;
  answerUnreadAtOnce();
  platform.Deliver("alice", testkit::FakePlatform::NewMessage("m1", "c1", "bob", "waiting"));
  Options o = options();
  o.Net = net;
  o.NewWaker = [&](const agentcfg::Config& cfg,
                   std::function<void(bool)> on_state) -> std::unique_ptr<Waker> {
    auto t = hub::TransportFor(cfg);
    if (!t) return nullptr;
    leader::Options lo;
    lo.Transport = *t;
    lo.Origin = cfg.Host();
    lo.Locator = machine::Locator{.GOOS = "linux", .Home = home.path(), .AppData = ""};
    lo.PID = ::getpid();
    lo.Net = net;
    lo.Session = session::Session("sess-1", "listener");
    lo.Log = [this](const std::string& l) { logs.add(l); };
    lo.OnStateChange = std::move(on_state);
    return NewLeaderWaker(std::move(lo));
  };
  Running run(o);
  // The catch-up drain writes what waited.
  ASSERT_TRUE(eventually([&] { return out.size() == 1; }));
  // The event is sent only after the connection is reported, because a push sent earlier would
  // have no subscriber to reach.
  ASSERT_TRUE(eventually([&] { return logs.count("push wake connected") == 1; }));

  platform.Deliver("alice", testkit::FakePlatform::NewMessage("m2", "c1", "bob", "pushed"));
  ASSERT_TRUE(pusher.MessageSent(0, testkit::PusherRoutes::ChannelFor("alice")).ok());
  // The clock is never advanced in this test, so the safety net's sleep cannot run out and fetch
  // m2 in place of the push.
  ASSERT_TRUE(eventually([&] { return out.size() == 2; }));
  auto lines = out.all();
  // The newline belongs to the captured write: a line and its end go out together.
  EXPECT_EQ(lines[1], R"({"conversation_id":"c1","message_id":"m2","sender":"bob","excerpt":"pushed"})"
                      "\n");
  EXPECT_EQ(polls().back().String("transport"), "socket");

  run.cancel();
  auto [outcome, err] = run.wait();
  EXPECT_EQ(outcome, OutcomeStopped);
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace brannox::listen
