/*
 * Runs a real leaderRole in this process, with a fake hub behind it that records each call, and
 * talks to it over sockets as followers would. A test sends JSON lines, beginning with the cookie,
 * and checks both the events that come back and the exact list of calls the hub has recorded. That
 * list starts at SetUp and is not cleared, so expectations grow through a test. The role works on
 * tasks of its own, so effects are polled for with a deadline. Fixtures that need other time
 * windows or another accept function set them in their constructors, because SetUp copies those
 * members into the role's host.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "ctx/wait.h"
#include "leader/internal.h"
#include "lockfile/alive.h"
#include "testing/leaderfakes.h"
#include "testing/tempdir.h"

namespace brannox::leader {
namespace {

using namespace std::chrono_literals;

class RoleTest : public ::testing::Test {
 protected:
  // Builds the host and starts the role. If make fails, the assertion ends SetUp with role_ still
  // null; gtest then skips the test body but still runs TearDown.
  void SetUp() override {
    auto [g, c] = run::Group::New(ctx::Background());
    group_ = g;
    state_ = std::make_shared<testkit::FakePushHub::Record>();
    roleHost h;
    h.pid = ::getpid();
    h.origin = "https://x.test";
    h.path = dir_.Join("m/" + FileName(h.origin));
    // The config path decides the outcome, so a test picks it through the add command: "bad" gives
    // an error, and "p" gives the token "tok-p".
    h.loadToken = [](const std::string& p) -> Result<std::string> {
      if (p == "bad") return fault::Plain("cannot read bad");
      return "tok-" + p;
    };
    // The role logs from tasks on other threads, so the list is guarded by logMu_. The callback
    // holds this, so it must not run once the fixture is gone.
    h.log = [this](const std::string& l) {
      syncx::Lock lk(logMu_);
      logs_.push_back(l);
    };
    h.rawLog = h.log;
    h.group = group_;
    h.authWindow = authWindow_;
    h.writeWindow = writeWindow_;
    h.acceptConn = accept_;
    h.makeHub = testkit::FakePushHub::Factory(state_);
    // Asks about the real process and ignores the second argument, so pids given to the role must
    // belong to processes that exist or are meant to count as dead.
    h.alive = [](int pid, std::string_view) { return lockfile::ProcessAlive(pid); };
    auto r = leaderRole::make(std::move(h));
    ASSERT_TRUE(r.ok()) << r.error()->Text();
    role_ = *r;
  }
  // Ends the role first, then stops the group and waits for its tasks. The wait matters because
  // the log and accept callbacks use members of the fixture, which is destroyed right after this.
  void TearDown() override {
    if (role_) role_->end();
    group_->Stop();
    (void)group_->Wait();
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  testkit::LinePeer client() {
    auto p = testkit::LinePeer::Dial(role_->port());
    EXPECT_TRUE(p.Connected());
    return p;
  }
  std::vector<std::string> calls() { return state_->Calls(); }
  // Waits until the hub saw this call list.
  bool callsBecome(const std::vector<std::string>& want) {
    // The whole list must match, so a missing, extra or misplaced call shows up as a timeout. Pass
    // a list the record comes to rest at: one it only passes through can be missed between two
    // polls.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (calls() == want) return true;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "calls: " << ::testing::PrintToString(calls());
    return false;
  }
  // Gives the function the role handed to the hub for this username, or null when the hub does not
  // hold the name. Calling it plays a push wake and adds nothing to the recorded calls.
  hub::WakeFunc wakeOf(const std::string& u) { return state_->WakeOf(u); }

  // Counts lines, not occurrences: the comparison is a bool, so a line that holds the part twice
  // still adds one.
  int logged(const std::string& part) {
    syncx::Lock l(logMu_);
    int n = 0;
    for (const auto& line : logs_) n += line.find(part) != std::string::npos;
    return n;
  }

  // Long enough that ordinary tests do not reach it. Changing this or the next two members after
  // SetUp has no effect, as the host already has its copies.
  clock::Duration authWindow_ = 10s;
  clock::Duration writeWindow_ = kWriteWindow;
  std::function<int(int)> accept_;
  testkit::TempDir dir_;
  std::shared_ptr<run::Group> group_;
  std::shared_ptr<testkit::FakePushHub::Record> state_;
  std::shared_ptr<leaderRole> role_;
  syncx::Mutex logMu_;
  std::vector<std::string> logs_ GUARDED_BY(logMu_);
};

// Each case uses a new connection to the same role, so the cases also show that a refused stranger
// does not stop the role from serving the next one.
TEST_F(RoleTest, Authentication) {
  const std::string cookie = role_->cookie();
  std::string upper = cookie;
  // The cast to unsigned char is needed because toupper is undefined for a negative char. The
  // upper case row tests something only if the cookie holds a lower-case letter.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string sent;
    bool hello;
  };
  // Lines that are not JSON objects are passed over, so the cookie may still follow them. The
  // first object decides: without "auth", with a number there or with a wrong string, the
  // connection is closed. The cookie plus one row would pass if only the beginning were compared.
  const Case cases[] = {
      {"right", R"({"auth":")" + cookie + "\"}\n", true},
      {"right with CR", R"({"auth":")" + cookie + "\"}\r\n", true},
      {"junk skipped first", "hello there\n[1]\n\"auth\"\n{\"auth\":\"" + cookie + "\"}\n", true},
      {"wrong",
       R"({"auth":"0123"})"
       "\n",
       false},
      {"upper case", R"({"auth":")" + upper + "\"}\n", false},
      {"cookie plus one", R"({"auth":")" + cookie + "0\"}\n", false},
      {"numeric",
       R"({"auth":12345})"
       "\n",
       false},
      {"missing",
       R"({"cmd":"wake"})"
       "\n",
       false},
      {"too long", std::string(kMaxLine + 1, 'x') + "\n", false},
      // Before the cookie a line holds 4 KiB at most, the right cookie in it or not.
      {"hello over 4 KiB", R"({"auth":")" + cookie + R"(","pad":")" + std::string(kHelloLine, 'x') + "\"}\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LinePeer f = client();
    f.Send(c.sent);
    if (c.hello) {
      auto hello = f.Event("hello");
      ASSERT_TRUE(hello);
      // Comparing the encoded text pins down every field at once, so a new or changed field in the
      // hello event fails here. The doubled braces are fmt's way to write single ones.
      EXPECT_EQ(*jsonx::Encode(hello, ""),
                fmt::format(
                    R"({{"event":"hello","connected":true,"asleep":false,"subscribed":[],"leader_pid":{}}})",
                    ::getpid()));
    } else {
      EXPECT_TRUE(f.Closed());
    }
  }
  // Proving the cookie does not touch the hub by itself; only commands sent afterwards do.
  EXPECT_TRUE(calls().empty());
}

class ShortAuthRoleTest : public RoleTest {
 protected:
  // Set in the constructor because it must be in place before SetUp builds the host.
  ShortAuthRoleTest() { authWindow_ = 200ms; }
};

// The line sent is not a JSON object, so it is skipped and does not close the connection by
// itself. What closes it is the 200 ms window, which such a line does not satisfy.
TEST_F(ShortAuthRoleTest, SilenceIsClosedAtTheDeadline) {
  testkit::LinePeer f = client();
  f.Send("not yet\n");
  EXPECT_TRUE(f.Closed());
}

class FailingAcceptRoleTest : public RoleTest {
 protected:
  FailingAcceptRoleTest() {
    accept_ = [this](int fd) {
      // fetch_add returns the value before the addition, so the calls that see 0 and 1 fail and
      // the third sees 2 and accepts. The failed calls take nothing from the listening socket, so
      // the follower's connection is still queued for the third.
      if (failures_.fetch_add(1) < 2) {
        errno = EMFILE;
        return -1;
      }
      return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    };
  }
  // Atomic because the role calls the accept function from a task of its own.
  std::atomic<int> failures_{0};
};

TEST_F(FailingAcceptRoleTest, AcceptIsRetriedAfterATemporaryFailure) {
  testkit::LinePeer f = client();
  f.Send("{\"auth\":\"" + role_->cookie() + "\"}\n");
  ASSERT_TRUE(f.Event("hello"));
  // Exactly two lines, one for each failed call: the retry that succeeds logs nothing.
  EXPECT_EQ(logged("leader: cannot accept a follower, retrying: " + fault::ErrnoText(EMFILE)), 2);
}

TEST_F(RoleTest, CommandsReachTheHub) {
  testkit::LinePeer f = client();
  f.Send("{\"auth\":\"" + role_->cookie() + "\"}\n");
  ASSERT_TRUE(f.Event("hello"));

  struct Step {
    const char* name;
    std::string line;
    // Leaves out the marker's own "wake", which the loop adds. An empty list means the hub must
    // hear nothing of the step.
    std::vector<std::string> calls;  // added by this step
    bool state;                      // a state line follows
  };
  // The steps share one connection and build on each other. The first add gives both "add alice"
  // and a vote of false; the later one gives only the vote, as the hub already has the name. A
  // mayIdle of 0 counts as false. Commands for a name that was not added, with a missing or null
  // field, or with an unknown name are dropped without an answer.
  const Step steps[] = {
      {"add",
       R"({"cmd":"add","username":"alice","config_path":"a.json"})",
       {"add alice", "idle alice false"},
       true},
      {"idle", R"({"cmd":"idle","username":"alice","mayIdle":true})", {"idle alice true"}, true},
      {"idle truthy", R"({"cmd":"idle","username":"alice","mayIdle":0})", {"idle alice false"}, true},
      {"idle never added", R"({"cmd":"idle","username":"bob","mayIdle":true})", {}, false},
      {"add null path", R"({"cmd":"add","username":"bob","config_path":null})", {}, false},
      {"add no username", R"({"cmd":"add","config_path":"b.json"})", {}, false},
      {"unknown command", R"({"cmd":"ADD","username":"bob","config_path":"b.json"})", {}, false},
      {"wake", R"({"cmd":"wake"})", {"wake"}, true},
      {"add again resets the vote",
       R"({"cmd":"add","username":"alice","config_path":"a.json"})",
       {"idle alice false"},
       true},
      {"remove", R"({"cmd":"remove","username":"alice"})", {"remove alice"}, false},
  };
  std::vector<std::string> want;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Commands of one connection are handled in order, so once the marker's wake is recorded this
    // step is done. That is how a step with no effect can be checked without sleeping.
    f.Send(s.line + "\n");
    // A wake marks where this step's effects end.
    f.Send("{\"cmd\":\"wake\"}\n");
    // The wake step therefore expects two wakes in a row, its own and the marker's, and then two
    // state lines.
    want.insert(want.end(), s.calls.begin(), s.calls.end());
    want.push_back("wake");
    ASSERT_TRUE(callsBecome(want));
    if (s.state) {
      ASSERT_TRUE(f.Event("state"));
    }
    ASSERT_TRUE(f.Event("state"));  // the marker's
  }
  // Removing the last subscriber also takes the wake function out of the hub.
  EXPECT_EQ(wakeOf("alice"), nullptr);
}

TEST_F(RoleTest, AtMostThirtyTwoPeersWaitForTheCookie) {
  std::vector<testkit::LinePeer> silent;
  // These must stay open and silent: each holds one waiting place until it proves the cookie,
  // closes, or runs out of the 10 s window. The rest of the test has to fit in that time.
  for (int i = 0; i < kMaxWaiting; ++i) silent.push_back(client());
  // Once the leader has taken them all in, every further stranger is closed at once.
  auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    testkit::LinePeer probe = client();
    // A connection succeeds as soon as the kernel has queued it, perhaps before the role has
    // accepted it, so a probe may see nothing yet. A closed socket turns readable at end of
    // stream; after 200 ms without that, the probe is given up and a new one is tried.
    auto ready = ctx::WaitReadable(ctx::Background(), probe.Conn()->fd(), ctx::Steady::now() + 200ms);
    if (ready.ok() && *ready && probe.Closed()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the 33rd stranger was kept";
  }
  for (int i = 0; i < 4; ++i) {
    testkit::LinePeer more = client();
    auto ready = ctx::WaitReadable(ctx::Background(), more.Conn()->fd(), ctx::Steady::now() + 2s);
    ASSERT_TRUE(ready.ok() && *ready);
    EXPECT_TRUE(more.Closed());
  }
  // A waiting one that proves the cookie is served, and frees its place.
  silent.front().Send("{\"auth\":\"" + role_->cookie() + "\"}\n");
  // The hello shows that the place is free again, so the next stranger is let in where the ones
  // before it were turned away.
  EXPECT_TRUE(silent.front().Event("hello"));
  testkit::LinePeer next = client();
  next.Send("{\"auth\":\"" + role_->cookie() + "\"}\n");
  EXPECT_TRUE(next.Event("hello"));
}

// The leader's end of each control connection sends from a small buffer, so a follower that
// does not read fills its socket after a few long lines.
class FullSocketRoleTest : public RoleTest {
 protected:
  FullSocketRoleTest() {
    accept_ = [](int fd) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      int size = 4096;
      // Set only on a descriptor that accept really gave. The kernel treats the size as a request
      // and may use another, so tests must not count on an exact number of bytes fitting.
      if (c >= 0) (void)::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      return c;
    };
  }
  // A follower with the names subscribed; the hub's calls so far grow by what it adds.
  testkit::LinePeer follower(const std::vector<std::string>& names) {
    // want_ is shared by all followers of a test. With names a and b, the first follower adds "add
    // a", "idle a false", "add b", "idle b false"; a second one adds only the two idle entries.
    testkit::LinePeer f = client();
    f.Send("{\"auth\":\"" + role_->cookie() + "\"}\n");
    EXPECT_TRUE(f.Event("hello"));
    for (const auto& n : names) {
      // Must be read before the command is sent, since afterwards the name is in the hub either
      // way.
      bool first = !wakeOf(n);
      f.Send(R"({"cmd":"add","username":")" + n +
             R"(","config_path":"a.json"})"
             "\n");
      if (first) want_.push_back("add " + n);
      want_.push_back("idle " + n + " false");
      // Waiting after each name keeps the order of the recorded calls fixed for the caller.
      EXPECT_TRUE(callsBecome(want_));
    }
    return f;
  }
  // Reads until the other end closes: true when every line but perhaps a cut last one was whole.
  static bool wholeLinesThenTheEnd(testkit::LinePeer& f, int* lines) {
    // A connection shut in the middle of a write can leave one partial line, which does not decode
    // as an object. It can only be the last, so a whole line after it means bytes were lost in
    // between.
    int cut = 0;
    for (;;) {
      std::string l = f.Line();
      // A reset counts as a normal end, because a socket closed with data still unread on it
      // resets its peer. It is looked for before the general error check, so that a reset reported
      // as an error is not taken for a failure.
      if (l == "EOF" || l.find("connection reset") != std::string::npos) return cut <= 1;
      if (l.starts_with("ERR")) return false;
      if (jsonx::DecodeObject(l).ok()) {
        EXPECT_EQ(cut, 0) << "a whole line after a cut one";
        // Adds to the caller's count without clearing it, so callers start from zero.
        ++*lines;
      } else {
        ++cut;
      }
    }
  }
  std::vector<std::string> want_;
};

// Lines wait for a slow follower as long as it takes.
class PatientRoleTest : public FullSocketRoleTest {
 protected:
  // So long that it cannot run out during a test, which leaves the queue limit as the one thing
  // that can end a slow follower.
  PatientRoleTest() { writeWindow_ = 1h; }
};

class HastyRoleTest : public FullSocketRoleTest {
 protected:
  // Short, so that a follower that stops reading is dropped while the test is still running.
  HastyRoleTest() { writeWindow_ = 200ms; }
};

TEST_F(PatientRoleTest, FullSocketsGetEveryLineInOrderAndHoldUpNoOne) {
  // The username is repeated in each wake line, so long names make long lines. 100 rounds of two
  // names come to about 1.6 MB for each follower, which must stay under kMaxQueued or the stuck
  // one would be dropped.
  const std::string a(8000, 'a'), b(8000, 'b');
  testkit::LinePeer stuck = follower({a, b});
  testkit::LinePeer other = follower({a, b});
  hub::WakeFunc fan_a = wakeOf(a), fan_b = wakeOf(b);
  ASSERT_TRUE(fan_a && fan_b);
  // Far more than the sockets hold. The fan-out runs on this thread: had it waited for room in a
  // full socket, this would hang.
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(fan_a(ctx::Background(), a), nullptr);
    ASSERT_EQ(fan_b(ctx::Background(), b), nullptr);
  }
  // The other follower gets all of its lines while the stuck one still reads nothing; then the
  // stuck one gets all of its own, whole and in order.
  for (auto* f : {&other, &stuck}) {
    for (int i = 0; i < kRounds; ++i) {
      for (const auto* name : {&a, &b}) {
        auto w = f->Event("wake");
        ASSERT_TRUE(w) << "round " << i;
        ASSERT_EQ(w.String("username"), *name) << "round " << i;
      }
    }
  }
  EXPECT_EQ(calls(), want_);  // nobody was dropped
}

TEST_F(PatientRoleTest, LinesPastTheQueueLimitEndTheConnection) {
  const std::string name(8000, 'a');
  testkit::LinePeer f = follower({name});
  hub::WakeFunc fan = wakeOf(name);
  ASSERT_TRUE(fan);
  // The follower reads nothing: lines pile up until they pass the limit.
  want_.push_back("remove " + name);
  // This follower is the name's only subscriber, so dropping it shows up as the "remove" call that
  // ends the loop. The bound is twice the number of names that fit in kMaxQueued, so a missing
  // limit fails the test instead of looping on.
  for (int fired = 0; calls() != want_; ++fired) {
    ASSERT_LT(fired, 2 * static_cast<int>(kMaxQueued / name.size())) << "still connected";
    ASSERT_EQ(fan(ctx::Background(), name), nullptr);
  }
  int lines = 0;
  // What had reached the socket before the close can still be read; lines left in the role's queue
  // are lost, but none may arrive out of shape.
  EXPECT_TRUE(wholeLinesThenTheEnd(f, &lines));
  EXPECT_GT(lines, 0);
}

TEST_F(HastyRoleTest, AFollowerThatTakesNoLinesIsShutAndTheOthersStillGetTheirs) {
  const std::string name(8000, 'a');
  testkit::LinePeer stuck = follower({name});
  testkit::LinePeer other = follower({name});
  hub::WakeFunc fan = wakeOf(name);
  ASSERT_TRUE(fan);
  constexpr int kRounds = 100;  // more than the stuck follower's socket holds, less than the queue
  std::atomic<int> got{0};
  // The other follower has the same small buffer and the same 200 ms window, so it must read while
  // the wakes are being sent, or it could be dropped too.
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (other.Event("wake").String("username") == name) ++got;
    }
  });
  for (int i = 0; i < kRounds; ++i) ASSERT_EQ(fan(ctx::Background(), name), nullptr);
  reader.join();
  EXPECT_EQ(got.load(), kRounds);
  // Its line waited past the write window: the stuck follower is dropped, the other one stays.
  want_.push_back("idle " + name + " false");
  // The name still has a subscriber, so the hub gets a new vote result for it and no "remove".
  ASSERT_TRUE(callsBecome(want_));
  int lines = 0;
  EXPECT_TRUE(wholeLinesThenTheEnd(stuck, &lines));
  // Fewer than were sent, which shows that the lines still queued were given up with the
  // connection.
  EXPECT_LT(lines, kRounds);
  ASSERT_EQ(fan(ctx::Background(), name), nullptr);
  EXPECT_TRUE(other.Event("wake"));
}

TEST_F(RoleTest, RefusedWhenTheTokenCannotBeRead) {
  testkit::LinePeer f = client();
  f.Send("{\"auth\":\"" + role_->cookie() + "\"}\n");
  ASSERT_TRUE(f.Event("hello"));
  f.Send(R"({"cmd":"add","username":"carol","config_path":"bad"})"
         "\n");
  auto r = f.Event("refused");
  ASSERT_TRUE(r);
  // The reason is the text of loadToken's error, passed on unchanged. The token is read before the
  // hub hears of the name, so a failure leaves no calls behind.
  EXPECT_EQ(*jsonx::Encode(r, ""), R"({"event":"refused","username":"carol","reason":"cannot read bad"})");
  EXPECT_TRUE(calls().empty());
}

TEST_F(RoleTest, ThreeSubscribersShareOneHubIdentity) {
  // Atomic because the local wake runs on a task of the group and not on this thread.
  std::atomic<int> local{0};
  identity me{.username = "alice",
              .token = "local-token",
              .configPath = "",
              .onWake = [&](const ctx::Ctx&, const std::string& u) -> Err {
                EXPECT_EQ(u, "alice");
                local++;
                return nullptr;
              },
              .vote = false};
  // Added before the followers, so the hub takes the name with this token. The followers' "tok-p"
  // does not replace it.
  role_->add(me);
  testkit::LinePeer a = client(), b = client();
  for (auto* f : {&a, &b}) {
    f->Send("{\"auth\":\"" + role_->cookie() + "\"}\n");
    ASSERT_TRUE(f->Event("hello"));
    f->Send(R"({"cmd":"add","username":"alice","config_path":"p"})"
            "\n");
  }
  // The name is added once, but each of the three subscribers brings a vote of false and so a
  // call. Both followers cause the same call, so it does not matter which is served first.
  ASSERT_TRUE(callsBecome({"add alice", "idle alice false", "idle alice false", "idle alice false"}));
  EXPECT_EQ(state_->TokenOf("alice"), "local-token");

  // One push wake: one local task and one wake line to each follower.
  ASSERT_EQ(wakeOf("alice")(ctx::Background(), "alice"), nullptr);
  for (auto* f : {&a, &b}) {
    auto w = f->Event("wake");
    ASSERT_TRUE(w);
    EXPECT_EQ(w.String("username"), "alice");
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (local.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(local.load(), 1);

  // Idle only once all three vote idle.
  role_->vote("alice", true);
  a.Send(R"({"cmd":"idle","username":"alice","mayIdle":true})"
         "\n");
  // The hub is told the combined vote after each change, even when it stays the same. The local
  // vote and then a's each give false, because b has not agreed yet.
  ASSERT_TRUE(callsBecome({"add alice", "idle alice false", "idle alice false", "idle alice false",
                           "idle alice false", "idle alice false"}));
  b.Send(R"({"cmd":"idle","username":"alice","mayIdle":true})"
         "\n");
  // With b's vote all three agree, so the combined vote turns true.
  ASSERT_TRUE(callsBecome({"add alice", "idle alice false", "idle alice false", "idle alice false",
                           "idle alice false", "idle alice false", "idle alice true"}));

  // A follower leaving drops its subscriber; the last one removes the username.
  b.Conn()->shut();
  // The two that are left had both voted idle, so the result stays true and is sent again.
  ASSERT_TRUE(callsBecome({"add alice", "idle alice false", "idle alice false", "idle alice false",
                           "idle alice false", "idle alice false", "idle alice true", "idle alice true"}));
  role_->remove("alice");
  a.Conn()->shut();
  // After the local one leaves, a alone still votes idle, hence one more true. When a goes too,
  // nobody is left and the name is removed.
  ASSERT_TRUE(callsBecome({"add alice", "idle alice false", "idle alice false", "idle alice false",
                           "idle alice false", "idle alice false", "idle alice true", "idle alice true",
                           "idle alice true", "remove alice"}));
}

// Past a few followers the wake lines are sent from several tasks: still one line to each, and
// the local wake runs too.
TEST_F(RoleTest, EveryOneOfManyFollowersGetsOneWakeLine) {
  std::atomic<int> local{0};
  role_->add(identity{.username = "alice",
                      .token = "t",
                      .configPath = "",
                      .onWake = [&](const ctx::Ctx&, const std::string&) -> Err {
                        local++;
                        return nullptr;
                      },
                      .vote = false});
  std::vector<testkit::LinePeer> followers;
  for (int i = 0; i < 11; ++i) {
    followers.push_back(client());
    followers.back().Send("{\"auth\":\"" + role_->cookie() + "\"}\n");
    ASSERT_TRUE(followers.back().Event("hello"));
    followers.back().Send(R"({"cmd":"add","username":"alice","config_path":"p"})"
                          "\n");
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (calls().size() < 13 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // One "add" and twelve votes: the local subscriber's and one for each of the eleven followers.
  // Reaching 13 means all are subscribed, so no follower can miss the first wake.
  ASSERT_EQ(calls().size(), 13u) << ::testing::PrintToString(calls());

  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(wakeOf("alice")(ctx::Background(), "alice"), nullptr);
    for (auto& f : followers) {
      auto w = f.Event("wake");
      ASSERT_TRUE(w);
      EXPECT_EQ(w.String("username"), "alice");
    }
  }
  // A fresh deadline, as the earlier one has been running since the followers were set up.
  until = std::chrono::steady_clock::now() + 10s;
  while (local.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(local.load(), 2);
}

TEST_F(RoleTest, EndClosesAndReleases) {
  testkit::LinePeer f = client();
  f.Send("{\"auth\":\"" + role_->cookie() + "\"}\n");
  ASSERT_TRUE(f.Event("hello"));
  std::string path = dir_.Join("m/" + FileName("https://x.test"));
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  role_->end();
  // A second end must do nothing, which the single "stop" below confirms. TearDown then calls it
  // once more.
  role_->end();
  EXPECT_TRUE(f.Closed());
  // The file goes with the role, so that another leader can take its place.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  auto c = calls();
  EXPECT_EQ(std::count(c.begin(), c.end(), "stop"), 1);
}

TEST_F(RoleTest, SecondLeaderLosesTheFile) {
  roleHost h;
  h.pid = ::getpid() + 0;
  h.origin = "https://x.test";
  // Has to be the same path as in SetUp, or the two roles would not compete for one file.
  h.path = dir_.Join("m/" + FileName(h.origin));
  h.group = group_;
  h.makeHub = testkit::FakePushHub::Factory(state_);
  h.alive = [](int pid, std::string_view) { return lockfile::ProcessAlive(pid); };
  // Another live process holds the file.
  h.pid = ::getppid();
  // The running role took the file under this process's pid. To a host with the parent's pid, the
  // holder is therefore another process, and one that alive finds running, so make refuses.
  auto r = leaderRole::make(std::move(h));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->Text(), "not the leader");
}

}  // namespace
}  // namespace brannox::leader
