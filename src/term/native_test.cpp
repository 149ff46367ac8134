/*
 * Checks the native backend against two kinds of daemon. FakeDaemon answers from a script on its
 * own thread, which lets the tests fix each answer, stay silent or refuse the cookie, and then
 * compare the exact request lines that arrived. RealDaemon starts a helper program the way the
 * backend does, and counts starts through a file of process ids. Both meet the backend through the
 * state file in a temporary project folder, so a test decides by that file's content which daemon
 * is found.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ctx/wait.h"
#include "jsonx/jsonx.h"
#include "lockfile/alive.h"
#include "syncx/mutex.h"
#include "term/internal.h"
#include "term/native.h"
#include "termd/termd.h"
#include "testing/httpserver.h"
#include "testing/tempdir.h"

namespace brannox::term {
namespace {

using namespace std::chrono_literals;

constexpr clock::Duration kPause = 250ms;  // the common pause before Enter

const std::string kDaemon = std::string(BRANNOX_TEST_BINDIR) + "/helpers/term_daemon";
// Matches the message connect gives when it may not start a daemon; the tests look for it inside
// the error text.
const std::string kNotRunning = "native terminal daemon is not running for this project";

ctx::TimePoint in(std::chrono::milliseconds d) {
  return ctx::Steady::now() + d;
}

// A loopback listener that speaks the daemon's lines from a script: the first line of every
// connection is the authentication, each later line a request answered by its "cmd".
class FakeDaemon {
 public:
  // The socket listens and ctx_ is set before the thread starts, so a client can connect as soon
  // as the constructor returns.
  explicit FakeDaemon(bool accept_cookie = true) : accept_(accept_cookie) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    // The port was left 0 for bind, which lets the kernel pick a free one; it is read back here.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    ctx_ = c;
    cancel_ = cancel;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    // Both waits in serve watch ctx_, so the cancel has to come before the join, which would
    // otherwise hang. The listening socket is closed last, when no thread uses it.
    cancel_();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Replaces the answer to cmd from the next request on; a command without one gets a plain
  // {"ok":true}.
  void Answer(const std::string& cmd, const std::string& line) {
    syncx::Lock l(mu_);
    answers_[cmd] = line;
  }
  // Takes the cookie, then never answers a request.
  void Silent() {
    syncx::Lock l(mu_);
    silent_ = true;
  }
  // A copy of the lines received after authentication, so a test can compare them while the thread
  // goes on. Cookie lines are not in it.
  std::vector<std::string> Requests() {
    syncx::Lock l(mu_);
    return requests_;
  }

 private:
  // Serves one connection at a time. The next is accepted only after the client closes, an error
  // occurs or, unless silent, 5 seconds pass without data.
  void serve() {
    for (;;) {
      auto ready = ctx::WaitReadable(ctx_, fd_, std::nullopt);
      if (!ready.ok()) return;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string buf;
      bool first = true;
      for (;;) {
        bool silent = false;
        {
          syncx::Lock l(mu_);
          silent = silent_;
        }
        // A silent daemon keeps the connection open for as long as the test runs.
        auto r = ctx::WaitReadable(ctx_, conn, silent ? std::optional<ctx::TimePoint>() : in(5000ms));
        if (!r.ok() || !*r) break;
        char tmp[4096];
        ssize_t n = ::recv(conn, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(n));
        std::size_t nl;
        // One recv may bring several lines or part of one; an unfinished tail stays in buf until
        // the rest arrives.
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          std::string out;
          if (first) {
            first = false;
            // The cookie itself is not compared: accept_ alone decides the answer.
            out = accept_ ? R"({"ok":true})" : R"({"ok":false,"error":"bad cookie"})";
          } else {
            auto o = jsonx::DecodeObject(line);
            syncx::Lock l(mu_);
            // Recorded before the silent check, so a request that gets no answer still shows up in
            // Requests.
            requests_.push_back(line);
            if (silent_) continue;
            auto it = answers_.find(o.ok() ? o->String("cmd") : "");
            out = it == answers_.end() ? R"({"ok":true})" : it->second;
          }
          out += "\n";
          (void)!::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
        }
      }
      ::close(conn);
    }
  }

  // Set before the thread starts and not changed afterwards, so serve reads it without mu_.
  bool accept_;
  int fd_ = -1;
  int port_ = 0;
  ctx::Ctx ctx_;
  ctx::CancelFunc cancel_;
  std::thread thread_;
  syncx::Mutex mu_;
  std::map<std::string, std::string> answers_ GUARDED_BY(mu_);
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  bool silent_ GUARDED_BY(mu_) = false;
};

void writeState(const testkit::TempDir& dir, const std::string& body) {
  testkit::WriteFile(termd::StatePath(dir.path()), body);
}

// The named program does not exist, so an operation that may start a daemon fails right there
// instead of launching one.
Native nativeFor(const testkit::TempDir& dir) {
  return NewNative({.Project = dir.path(), .Executable = "/nonexistent/brannox"});
}

// Each case is a state file that leads to no usable daemon. Operations that only look must then
// agree: the bool ones give false, HumanActivity gives 0, and the rest fail as KindMissing with
// the same message.
TEST(Native, NoDaemonCountsAsNotRunning) {
  FakeDaemon refusing(false);
  int stale = testkit::FreePort();
  // 65536 is the first number that does not fit a 16-bit port; cut to 16 bits it would be 0.
  struct Case {
    const char* name;
    std::string state;  // empty: no state file
  } cases[] = {
      {"missing", ""},
      {"port 0", R"({"port":0,"cookie":"abc","pid":1})"},
      {"no cookie", R"({"port":)" + std::to_string(refusing.port()) + "}"},
      {"stale port", R"({"port":)" + std::to_string(stale) + R"(,"cookie":"abc"})"},
      {"wrong cookie", R"({"port":)" + std::to_string(refusing.port()) + R"(,"cookie":"abc"})"},
      {"not json", "{port"},
      {"port past 65535", R"({"port":65536,"cookie":"abc"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testkit::TempDir dir;
    if (!tc.state.empty()) writeState(dir, tc.state);
    Native n = nativeFor(dir);
    auto c = ctx::Background();
    EXPECT_FALSE(n.Exists(c, "s"));
    EXPECT_EQ(n.HumanActivity(c, "s"), 0);
    EXPECT_FALSE(n.Shutdown(c));
    EXPECT_FALSE(LiveDaemon(c, dir.path()));
    auto st = n.State(c, "s");
    auto pid = n.RootPID(c, "s");
    auto cap = n.Capture(c, "s", false);
    for (const Err& e : {st.error(), pid.error(), cap.error()}) {
      EXPECT_TRUE(fault::Is(e, fault::KindMissing)) << e.Text();
      EXPECT_NE(e.Text().find(kNotRunning), std::string::npos) << e.Text();
    }
  }
  // Cookie lines are not recorded, so an empty list shows that no request followed a refused
  // cookie.
  EXPECT_TRUE(refusing.Requests().empty());
}

TEST(Native, SilentDaemonEndsEveryRequestAtTheDeadline) {
  FakeDaemon silent;
  silent.Silent();
  testkit::TempDir dir;
  writeState(dir, R"({"port":)" + std::to_string(silent.port()) + R"(,"cookie":"c","pid":1})");
  Native n = nativeFor(dir);
  // The caller's context would wait far longer: the request's own limit ends it.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
  auto start = ctx::Steady::now();
  EXPECT_FALSE(n.Exists(c, "s"));
  // One request takes its 5 second limit; staying under 8 shows that the 20 seconds of the context
  // did not decide.
  EXPECT_LT(ctx::Steady::now() - start, 8s);
  auto st = n.State(c, "s");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(fault::Is(st.error(), fault::KindTimeout)) << st.error().Text();
  EXPECT_NE(st.error().Text().find("the terminal daemon did not answer within 5s"), std::string::npos)
      << st.error().Text();
  // Two requests of 5 seconds make about 10, so 15 leaves room for a slow machine and is still
  // below the context's 20.
  EXPECT_LT(ctx::Steady::now() - start, 15s);
  cancel();
}

TEST(Native, StateFileThroughALinkIsNotRead) {
  FakeDaemon daemon;
  testkit::TempDir dir;
  std::string elsewhere = dir.Join("elsewhere.json");
  // The content is valid and names a listening daemon, so only the link can keep it from being
  // used.
  testkit::WriteFile(elsewhere, R"({"port":)" + std::to_string(daemon.port()) + R"(,"cookie":"c","pid":1})");
  testkit::WriteFile(termd::StatePath(dir.path()), "");
  ::unlink(termd::StatePath(dir.path()).c_str());
  // symlink fails on a path that exists, hence the unlink before it.
  ASSERT_EQ(::symlink(elsewhere.c_str(), termd::StatePath(dir.path()).c_str()), 0);
  Native n = nativeFor(dir);
  EXPECT_FALSE(n.Exists(ctx::Background(), "s"));
  // This is the check that tells: had the link been followed, Exists would still be false, because
  // the default answer has no "exists", but a state request would be recorded.
  EXPECT_TRUE(daemon.Requests().empty());
}

// With no state file the first dial fails, and the start fails next, so the error comes from
// startDaemon without the wait for an answer.
TEST(Native, StartFailureNamesTheProgram) {
  testkit::TempDir dir;
  Native n = nativeFor(dir);
  auto st = n.Type(ctx::Background(), "s", "hi", kPause);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(fault::Is(st.error(), fault::KindMissing));
  EXPECT_NE(st.error().Text().find("could not start the terminal daemon ("), std::string::npos)
      << st.error().Text();
}

TEST(Native, AnswersOfTheDaemon) {
  FakeDaemon d;
  testkit::TempDir dir;
  writeState(dir, R"({"port":)" + std::to_string(d.port()) + R"(,"cookie":"c00k"})");
  Native n = nativeFor(dir);
  auto c = ctx::Background();
  EXPECT_TRUE(LiveDaemon(c, dir.path()));

  // Once decoded, the error reads unknown cmd "capture", the text Capture searches for. The next
  // answer is an ordinary refusal and must stay KindCrashed.
  d.Answer("capture", R"({"ok":false,"error":"unknown cmd \"capture\""})");
  auto cap = n.Capture(c, "s", true);
  ASSERT_FALSE(cap.ok());
  EXPECT_TRUE(fault::Is(cap.error(), fault::KindMissing));
  EXPECT_NE(cap.error().Text().find("started by an older CLI (0.2.x) and keeps no screen to read"),
            std::string::npos)
      << cap.error().Text();

  d.Answer("capture", R"({"ok":false,"error":"no such session"})");
  cap = n.Capture(c, "s", false);
  ASSERT_FALSE(cap.ok());
  EXPECT_TRUE(fault::Is(cap.error(), fault::KindCrashed));
  EXPECT_NE(cap.error().Text().find("no such session"), std::string::npos);

  d.Answer("capture", R"({"ok":true,"text":"screen"})");
  EXPECT_EQ(n.Capture(c, "s", false).value(), "screen");
  // A text that is not a string reads as empty and is not an error.
  d.Answer("capture", R"({"ok":true,"text":7})");
  EXPECT_EQ(n.Capture(c, "s", false).value(), "");

  d.Answer("kill", R"({"ok":false,"error":"no such session"})");
  auto k = n.Kill(c, "gone");
  ASSERT_FALSE(k.ok());
  EXPECT_TRUE(fault::Is(k.error(), fault::KindCrashed));
  EXPECT_EQ(fault::As<fault::Error>(k.error())->Message, "no such session");
  EXPECT_EQ(fault::As<fault::Error>(k.error())->Op, "term kill");

  struct StateCase {
    const char* answer;
    bool dead;
    std::int64_t activity;
    int pid;  // 0: RootPID fails
    std::int64_t input;
  } states[] = {
      {R"({"ok":true,"exists":true,"dead":false,"activity":1700000000.7,"pid":12.9,"client_input":"42"})",
       false, 1700000000, 12, 42},
      {R"({"ok":true,"exists":false})", true, 0, 0, 0},
      {R"({"ok":true,"exists":true,"dead":true,"activity":"x","pid":null})", true, 0, 0, 0},
  };
  // The first answer shows the number rules: 1700000000.7 and 12.9 lose their fractions and the
  // text "42" counts as 42. In the last one "x" and null both become 0, which RootPID refuses.
  for (const auto& sc : states) {
    SCOPED_TRACE(sc.answer);
    d.Answer("state", sc.answer);
    auto st = n.State(c, "s");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Dead, sc.dead);
    EXPECT_EQ(st->Activity, sc.activity);
    EXPECT_EQ(n.HumanActivity(c, "s"), sc.input);
    auto pid = n.RootPID(c, "s");
    if (sc.pid) {
      EXPECT_EQ(pid.value(), sc.pid);
    } else {
      ASSERT_FALSE(pid.ok());
      EXPECT_TRUE(fault::Is(pid.error(), fault::KindProtocolError));
      EXPECT_NE(pid.error().Text().find("the terminal daemon gave no process id for s"), std::string::npos);
    }
  }

  // Requests keeps every line since the daemon began, so the count taken now is the index of the
  // first new one.
  auto before = d.Requests().size();
  ASSERT_TRUE(n.Launch(c, "s", "/tmp", "echo 'hi'").ok());
  ASSERT_TRUE(n.Respawn(c, "s", "/w", "top").ok());
  ASSERT_TRUE(n.Type(c, "s", "hello", 1s).ok());
  EXPECT_TRUE(n.Shutdown(c));
  auto reqs = d.Requests();
  // The lines are compared as exact text, so the order of the keys is part of what is checked.
  ASSERT_EQ(reqs.size(), before + 4);
  EXPECT_EQ(
      reqs[before],
      R"({"cmd":"new","name":"s","command":["sh","-c","echo 'hi'"],"cwd":"/tmp","cols":200,"rows":50})");
  EXPECT_EQ(reqs[before + 1], R"({"cmd":"respawn","name":"s","command":["sh","-c","top"],"cwd":"/w"})");
  EXPECT_EQ(reqs[before + 2], R"({"cmd":"send","name":"s","text":"hello","pause_ms":1000})");
  EXPECT_EQ(reqs[before + 3], R"({"cmd":"shutdown"})");

  // A text longer than one request goes in pieces, never cut inside a character; only the last
  // one brings the Enter.
  const std::string head(65535, 'a');
  before = d.Requests().size();
  // The é takes two bytes in UTF-8 and starts right after byte 65535. A cut at 65536 would split
  // it, so the first piece ends before it and the second begins with it.
  ASSERT_TRUE(n.Type(c, "s", head + "é" + "tail", kPause).ok());
  reqs = d.Requests();
  ASSERT_EQ(reqs.size(), before + 2);
  EXPECT_EQ(reqs[before], R"({"cmd":"send","name":"s","text":")" + head + R"(","enter":false})");
  EXPECT_EQ(reqs[before + 1], R"({"cmd":"send","name":"s","text":"étail","pause_ms":250})");
}

// ---- a real daemon, started the way the program starts it

class RealDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    starts_ = dir_.Join("starts");
    // This is the whole environment the daemon gets; the second entry names the file from which
    // startedPids reads.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM_DAEMON_STARTS=" + starts_};
    native_ = std::make_unique<Native>(
        NewNative({.Project = dir_.path(), .Snapshot = procenv::Snapshot(env), .Executable = kDaemon}));
  }
  void TearDown() override {
    if (native_) (void)native_->Shutdown(ctx::Background());
    // Whatever still runs (a shutdown that failed) is ended here.
    for (int pid : startedPids()) {
      ::kill(pid, SIGKILL);
      // Waiting here keeps a dying daemon from still using the folder when the fixture is
      // destroyed.
      waitGone(pid);
    }
  }
  // One line for each start, so the number of ids is the number of starts. A last line without its
  // line feed may be half written and is left out.
  std::vector<int> startedPids() {
    std::vector<int> pids;
    std::string text = testkit::ReadFile(starts_);
    if (text == "<absent>") return pids;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      if (nl == std::string::npos) break;
      pids.push_back(std::stoi(text.substr(pos, nl - pos)));
      pos = nl + 1;
    }
    return pids;
  }
  // Polls every 10ms and gives up after 10 seconds, so a daemon that will not end fails the test
  // instead of hanging it.
  static bool waitGone(int pid) {
    auto deadline = in(10000ms);
    while (lockfile::ProcessAlive(pid)) {
      if (ctx::Steady::now() > deadline) return false;
      ctx::Background()->WaitFor(10ms);
    }
    return true;
  }

  testkit::TempDir dir_;
  std::string starts_;
  std::unique_ptr<Native> native_;
};

// Both threads find no daemon at about the same time. The mutex in Native makes one of them start
// it and the other find it running.
TEST_F(RealDaemon, ConcurrentTypesStartOneDaemon) {
  auto c = ctx::Background();
  Status a, b;
  std::thread t1([&] { a = native_->Type(c, "none", "x", kPause); });
  std::thread t2([&] { b = native_->Type(c, "none", "y", kPause); });
  t1.join();
  t2.join();
  for (const Status* s : {&a, &b}) {
    ASSERT_FALSE(s->ok());
    // The session "none" was never launched, so a refusal is expected; KindCrashed proves that
    // each request reached a daemon and was answered.
    EXPECT_TRUE(fault::Is(s->error(), fault::KindCrashed)) << s->error().Text();
  }
  auto pids = startedPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(LiveDaemon(c, dir_.path()));
  // Detached: a session of its own, so the signals of our terminal and group never reach it.
  EXPECT_NE(::getsid(pids[0]), ::getsid(0));
  EXPECT_NE(::getpgid(pids[0]), ::getpgid(0));

  EXPECT_TRUE(native_->Shutdown(c));
  EXPECT_TRUE(waitGone(pids[0]));
  // The daemon is gone by now, so nothing accepts the same call a second time.
  EXPECT_FALSE(native_->Shutdown(c));
}

TEST_F(RealDaemon, PlantedStateFileIsClearedByTheNewDaemon) {
  // A live process that is not this program's daemon, and a port that is not its.
  testkit::WriteFile(termd::StatePath(dir_.path()), R"({"port":1,"cookie":"c","pid":1})");
  auto c = ctx::Background();
  // The dial with the planted file fails, so Launch starts a daemon and keeps dialing until the
  // state file names the new one.
  Status st = native_->Launch(c, "s", dir_.path(), "cat");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_TRUE(native_->Exists(c, "s"));
  EXPECT_EQ(startedPids().size(), 1u);
}

TEST_F(RealDaemon, KilledDaemonIsStartedAgainOnce) {
  auto c = ctx::Background();
  ASSERT_TRUE(native_->Launch(c, "s", dir_.path(), "cat").ok());
  EXPECT_TRUE(native_->Exists(c, "s"));
  auto pids = startedPids();
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  ASSERT_TRUE(waitGone(pids[0]));

  // SIGKILL leaves the daemon no chance to tidy up, so a state file it left would name a dead
  // port. The looking operations must report that as not running and start nothing.
  EXPECT_FALSE(native_->Exists(c, "s"));
  auto st = native_->State(c, "s");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find(kNotRunning), std::string::npos);

  ASSERT_TRUE(native_->Launch(c, "s", dir_.path(), "cat").ok());
  // One start for each Launch; Exists and State in between added none.
  EXPECT_EQ(startedPids().size(), 2u);
  EXPECT_TRUE(native_->Exists(c, "s"));
  EXPECT_GT(native_->RootPID(c, "s").value(), 0);
}

}  // namespace
}  // namespace brannox::term
