#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "ctx/wait.h"
#include "leader/internal.h"
#include "testing/tempdir.h"

namespace brannox::leader {
namespace {

using namespace std::chrono_literals;

// Records what the role asks of the push hub.
class fakeHub : public pushHub {
 public:
  struct State {
    syncx::Mutex mu;
    std::vector<std::string> calls GUARDED_BY(mu);
    std::map<std::string, hub::WakeFunc> wakes GUARDED_BY(mu);
    std::map<std::string, std::string> tokens GUARDED_BY(mu);
    bool connected GUARDED_BY(mu) = true;
    std::function<void(bool)> onState;
  };
  explicit fakeHub(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Err Start() override { return nullptr; }
  void Stop() override { note("stop"); }
  void Add(const std::string& u, const std::string& token, hub::WakeFunc w) override {
    syncx::Lock l(s_->mu);
    s_->calls.push_back("add " + u);
    s_->wakes[u] = std::move(w);
    s_->tokens[u] = token;
  }
  void Remove(const std::string& u) override {
    syncx::Lock l(s_->mu);
    s_->calls.push_back("remove " + u);
    s_->wakes.erase(u);
  }
  void SetIdleVote(const std::string& u, bool v) override { note("idle " + u + (v ? " true" : " false")); }
  void Wake() override { note("wake"); }
  bool IsConnected() override {
    syncx::Lock l(s_->mu);
    return s_->connected;
  }
  bool IsAsleep() override { return false; }
  std::vector<std::string> Subscribed() override {
    syncx::Lock l(s_->mu);
    std::vector<std::string> out;
    for (const auto& [u, _] : s_->wakes) out.push_back(u);
    return out;
  }

 private:
  void note(const std::string& c) {
    syncx::Lock l(s_->mu);
    s_->calls.push_back(c);
  }
  std::shared_ptr<State> s_;
};

// A follower's side spoken by hand.
class rawClient {
 public:
  explicit rawClient(int port) {
    auto c = dialLoopback(ctx::Background(), ctx::Background(), port, 3s);
    EXPECT_TRUE(c.ok());
    if (c.ok()) conn_ = *c;
    reader_ = std::make_unique<lineReader>(
        [this](char* b, std::size_t n) { return conn_->read(b, n, ctx::Steady::now() + 10s); });
  }
  // Raw bytes, exactly as given.
  void send(const std::string& raw) {
    std::size_t done = 0;
    while (done < raw.size()) {
      ssize_t w = ::send(conn_->fd(), raw.data() + done, raw.size() - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EAGAIN) {
        auto ready = ctx::WaitWritable(ctx::Background(), conn_->fd(), ctx::Steady::now() + 10s);
        ASSERT_TRUE(ready.ok() && *ready);
        continue;
      }
      if (w < 0) return;  // the leader may close while a long line is on its way
      done += static_cast<std::size_t>(w);
    }
  }
  // The next line, "EOF" when the leader closed, "ERR" on a timeout or error.
  std::string line() {
    auto l = reader_->next();
    if (l.ok()) return *l;
    return fault::Is(l.error(), fault::EndOfInput()) ? "EOF" : "ERR: " + l.error()->Text();
  }
  // The next line whose event is this one, skipping others; absent when the stream ended.
  jsonx::Object event(const std::string& name) {
    for (;;) {
      std::string l = line();
      if (l == "EOF" || l.starts_with("ERR")) return {};
      auto o = jsonx::DecodeObject(l);
      if (o.ok() && o->String("event") == name) return *o;
    }
  }
  // Reads until the leader closes: true when it did.
  bool closed() {
    for (;;) {
      std::string l = line();
      if (l == "EOF" || l.find("connection reset") != std::string::npos) return true;
      if (l.starts_with("ERR")) return false;
    }
  }
  connPtr conn_;

 private:
  std::unique_ptr<lineReader> reader_;
};

class RoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [g, c] = run::Group::New(ctx::Background());
    group_ = g;
    state_ = std::make_shared<fakeHub::State>();
    roleHost h;
    h.pid = ::getpid();
    h.origin = "https://x.test";
    h.path = dir_.Join("m/" + FileName(h.origin));
    h.loadToken = [](const std::string& p) -> Result<std::string> {
      if (p == "bad") return fault::Plain("cannot read bad");
      return "tok-" + p;
    };
    h.log = [this](const std::string& l) {
      syncx::Lock lk(logMu_);
      logs_.push_back(l);
    };
    h.group = group_;
    h.authWindow = authWindow_;
    auto st = state_;
    h.makeHub = [st](std::function<void(bool)> on) {
      st->onState = std::move(on);
      return std::make_unique<fakeHub>(st);
    };
    auto r = leaderRole::make(std::move(h));
    ASSERT_TRUE(r.ok()) << r.error()->Text();
    role_ = *r;
  }
  void TearDown() override {
    if (role_) role_->end();
    group_->Stop();
    (void)group_->Wait();
  }
  rawClient client() { return rawClient(role_->port()); }
  std::vector<std::string> calls() {
    syncx::Lock l(state_->mu);
    return state_->calls;
  }
  // Waits until the hub saw this call list.
  bool callsBecome(const std::vector<std::string>& want) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (calls() == want) return true;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "calls: " << ::testing::PrintToString(calls());
    return false;
  }
  hub::WakeFunc wakeOf(const std::string& u) {
    syncx::Lock l(state_->mu);
    return state_->wakes[u];
  }

  clock::Duration authWindow_ = 10s;
  testkit::TempDir dir_;
  std::shared_ptr<run::Group> group_;
  std::shared_ptr<fakeHub::State> state_;
  std::shared_ptr<leaderRole> role_;
  syncx::Mutex logMu_;
  std::vector<std::string> logs_ GUARDED_BY(logMu_);
};


TEST_F(RoleTest, Authentication) {
  const std::string cookie = role_->cookie();
  std::string upper = cookie;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string sent;
    bool hello;
  };
  const Case cases[] = {
      {"right", R"({"auth":")" + cookie + "\"}\n", true},
      {"right with CR", R"({"auth":")" + cookie + "\"}\r\n", true},
      {"junk skipped first", "hello there\n[1]\n\"auth\"\n{\"auth\":\"" + cookie + "\"}\n", true},
      {"wrong", R"({"auth":"0123"})" "\n", false},
      {"upper case", R"({"auth":")" + upper + "\"}\n", false},
      {"cookie plus one", R"({"auth":")" + cookie + "0\"}\n", false},
      {"numeric", R"({"auth":12345})" "\n", false},
      {"missing", R"({"cmd":"wake"})" "\n", false},
      {"too long", std::string(kMaxLine + 1, 'x') + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawClient f = client();
    f.send(c.sent);
    if (c.hello) {
      auto hello = f.event("hello");
      ASSERT_TRUE(hello);
      EXPECT_EQ(*jsonx::Encode(hello, ""),
                fmt::format(R"({{"event":"hello","connected":true,"asleep":false,"subscribed":[],"leader_pid":{}}})",
                            ::getpid()));
    } else {
      EXPECT_TRUE(f.closed());
    }
  }
  EXPECT_TRUE(calls().empty());
}

class ShortAuthRoleTest : public RoleTest {
 protected:
  ShortAuthRoleTest() { authWindow_ = 200ms; }
};

TEST_F(ShortAuthRoleTest, SilenceIsClosedAtTheDeadline) {
  rawClient f = client();
  f.send("not yet\n");
  EXPECT_TRUE(f.closed());
}

TEST_F(RoleTest, CommandsReachTheHub) {
  rawClient f = client();
  f.send("{\"auth\":\"" + role_->cookie() + "\"}\n");
  ASSERT_TRUE(f.event("hello"));

  struct Step {
    const char* name;
    std::string line;
    std::vector<std::string> calls;  // added by this step
    bool state;                      // a state line follows
  };
  const Step steps[] = {
      {"add", R"({"cmd":"add","username":"alice","config_path":"a.json"})", {"add alice", "idle alice false"}, true},
      {"idle", R"({"cmd":"idle","username":"alice","mayIdle":true})", {"idle alice true"}, true},
      {"idle truthy", R"({"cmd":"idle","username":"alice","mayIdle":0})", {"idle alice false"}, true},
      {"idle never added", R"({"cmd":"idle","username":"bob","mayIdle":true})", {}, false},
      {"add null path", R"({"cmd":"add","username":"bob","config_path":null})", {}, false},
      {"add no username", R"({"cmd":"add","config_path":"b.json"})", {}, false},
      {"unknown command", R"({"cmd":"ADD","username":"bob","config_path":"b.json"})", {}, false},
      {"wake", R"({"cmd":"wake"})", {"wake"}, true},
      {"add again resets the vote", R"({"cmd":"add","username":"alice","config_path":"a.json"})", {"idle alice false"}, true},
      {"remove", R"({"cmd":"remove","username":"alice"})", {"remove alice"}, false},
  };
  std::vector<std::string> want;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    f.send(s.line + "\n");
    // A wake marks where this step's effects end.
    f.send("{\"cmd\":\"wake\"}\n");
    want.insert(want.end(), s.calls.begin(), s.calls.end());
    want.push_back("wake");
    ASSERT_TRUE(callsBecome(want));
    if (s.state) {
      ASSERT_TRUE(f.event("state"));
    }
    ASSERT_TRUE(f.event("state"));  // the marker's
  }
  EXPECT_EQ(wakeOf("alice"), nullptr);
}

TEST_F(RoleTest, RefusedWhenTheTokenCannotBeRead) {
  rawClient f = client();
  f.send("{\"auth\":\"" + role_->cookie() + "\"}\n");
  ASSERT_TRUE(f.event("hello"));
  f.send(R"({"cmd":"add","username":"carol","config_path":"bad"})" "\n");
  auto r = f.event("refused");
  ASSERT_TRUE(r);
  EXPECT_EQ(*jsonx::Encode(r, ""), R"({"event":"refused","username":"carol","reason":"cannot read bad"})");
  EXPECT_TRUE(calls().empty());
}

TEST_F(RoleTest, ThreeSubscribersShareOneHubIdentity) {
  std::atomic<int> local{0};
  identity me{.username = "alice", .token = "local-token", .configPath = "", .onWake = [&](const ctx::Ctx&, const std::string& u) -> Err {
    EXPECT_EQ(u, "alice");
    local++;
    return nullptr;
  }, .vote = false};
  role_->add(me);
  rawClient a = client(), b = client();
  for (auto* f : {&a, &b}) {
    f->send("{\"auth\":\"" + role_->cookie() + "\"}\n");
    ASSERT_TRUE(f->event("hello"));
    f->send(R"({"cmd":"add","username":"alice","config_path":"p"})" "\n");
  }
  ASSERT_TRUE(callsBecome({"add alice", "idle alice false", "idle alice false", "idle alice false"}));
  {
    syncx::Lock l(state_->mu);
    EXPECT_EQ(state_->tokens["alice"], "local-token");
  }

  // One push wake: one local task and one wake line to each follower.
  ASSERT_EQ(wakeOf("alice")(ctx::Background(), "alice"), nullptr);
  for (auto* f : {&a, &b}) {
    auto w = f->event("wake");
    ASSERT_TRUE(w);
    EXPECT_EQ(w.String("username"), "alice");
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (local.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(local.load(), 1);

  // Idle only once all three vote idle.
  role_->vote("alice", true);
  a.send(R"({"cmd":"idle","username":"alice","mayIdle":true})" "\n");
  ASSERT_TRUE(callsBecome({"add alice", "idle alice false", "idle alice false", "idle alice false",
                           "idle alice false", "idle alice false"}));
  b.send(R"({"cmd":"idle","username":"alice","mayIdle":true})" "\n");
  ASSERT_TRUE(callsBecome({"add alice", "idle alice false", "idle alice false", "idle alice false",
                           "idle alice false", "idle alice false", "idle alice true"}));

  // A follower leaving drops its subscriber; the last one removes the username.
  b.conn_->shut();
  ASSERT_TRUE(callsBecome({"add alice", "idle alice false", "idle alice false", "idle alice false",
                           "idle alice false", "idle alice false", "idle alice true", "idle alice true"}));
  role_->remove("alice");
  a.conn_->shut();
  ASSERT_TRUE(callsBecome({"add alice", "idle alice false", "idle alice false", "idle alice false",
                           "idle alice false", "idle alice false", "idle alice true", "idle alice true",
                           "idle alice true", "remove alice"}));
}

TEST_F(RoleTest, EndClosesAndReleases) {
  rawClient f = client();
  f.send("{\"auth\":\"" + role_->cookie() + "\"}\n");
  ASSERT_TRUE(f.event("hello"));
  std::string path = dir_.Join("m/" + FileName("https://x.test"));
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  role_->end();
  role_->end();
  EXPECT_TRUE(f.closed());
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  auto c = calls();
  EXPECT_EQ(std::count(c.begin(), c.end(), "stop"), 1);
}

TEST_F(RoleTest, SecondLeaderLosesTheFile) {
  roleHost h;
  h.pid = ::getpid() + 0;
  h.origin = "https://x.test";
  h.path = dir_.Join("m/" + FileName(h.origin));
  h.group = group_;
  h.makeHub = [st = state_](std::function<void(bool)>) { return std::make_unique<fakeHub>(st); };
  // Another live process holds the file.
  h.pid = ::getppid();
  auto r = leaderRole::make(std::move(h));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->Text(), "not the leader");
}

}  // namespace
}  // namespace brannox::leader
