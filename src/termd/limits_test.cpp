// Local peers that would hang or bloat the daemon: cookie-less floods, a "new" racing a
// "shutdown", and state files left by something else.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "lockfile/alive.h"
#include "syncx/mutex.h"
#include "termd/daemon_test.h"
#include "termd/internal.h"
#include "testing/twin.h"

namespace brannox::termd {
namespace {

// Waits for the group with a limit, so a daemon that never ends fails the test instead of
// hanging it.
bool waitsOut(const std::shared_ptr<run::Group>& g, std::chrono::seconds limit) {
  auto [done, finish] = ctx::WithCancel(ctx::Background());
  std::thread waiter([g, finish = finish] {
    (void)g->Wait();
    finish();
  });
  bool ended = done->WaitFor(limit);
  if (!ended) {
    waiter.detach();  // the test fails; the hung group is left behind
    return false;
  }
  waiter.join();
  return true;
}

TEST(Limits, LongHelloLineIsDroppedAtOnce) {
  Daemon d;
  Peer p(d.port());
  // A right cookie inside a first line over 4 KiB still counts as too long.
  p.Send(R"({"auth":")" + d.cookie() + R"(","pad":")" + std::string(kHelloLine, 'x') + "\"}\n");
  auto start = ctx::Steady::now();
  EXPECT_TRUE(p.Closed(5s));
  EXPECT_LT(ctx::Steady::now() - start, 5s);
  EXPECT_EQ(p.buffer(), "");
  // After the cookie, long lines are fine.
  auto c = d.Client();
  EXPECT_EQ(c->AskText(R"({"cmd":"list","pad":")" + std::string(64 * 1024, 'x') + "\"}"),
            R"({"ok":true,"sessions":[]})");
}

TEST(Limits, AtMostThirtyTwoPeersWaitForTheirCookie) {
  Daemon d;
  std::vector<std::unique_ptr<Peer>> silent;
  for (int i = 0; i < kMaxWaiting; ++i) {
    silent.push_back(std::make_unique<Peer>(d.port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  // The daemon has taken them all in once one more is turned away; the next ones are too.
  ASSERT_TRUE([&] {
    auto deadline = in(10s);
    while (ctx::Steady::now() < deadline) {
      Peer probe(d.port());
      if (probe.Closed(200ms)) return true;
    }
    return false;
  }());
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Peer more(d.port());
    EXPECT_TRUE(more.Closed(2s));
  }
  // The waiting ones were kept; once they go, a client with the cookie is served again.
  EXPECT_FALSE(silent.front()->Closed(100ms));
  silent.clear();
  auto deadline = in(10s);
  for (;;) {
    Peer p(d.port());
    if (p.AskText(R"({"auth":")" + d.cookie() + R"("})") == R"({"ok":true,"hello":"brannox-term"})") break;
    ASSERT_LT(ctx::Steady::now(), deadline) << "the slots were never given back";
  }
}

TEST(Limits, NewRacingShutdownLeavesNoProgram) {
  // The shutdown lands before, during and after the new session's start.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    testkit::TempDir dir("brannox-termd");
    auto [g, c] = run::Group::New(ctx::Background());
    Options o;
    o.Project = dir.path();
    o.Snapshot = procenv::Snapshot({"PATH=/usr/bin:/bin"});
    o.Group = g;
    Server s = Server::New(o);
    auto port = s.Start();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    auto rec = jsonx::DecodeObject(testkit::ReadFile(StatePath(dir.path())));
    ASSERT_TRUE(rec.ok());
    std::string hello = R"({"auth":")" + rec->String("cookie") + R"("})";
    Peer maker(*port), stopper(*port);
    ASSERT_EQ(maker.AskText(hello), R"({"ok":true,"hello":"brannox-term"})");
    ASSERT_EQ(stopper.AskText(hello), R"({"ok":true,"hello":"brannox-term"})");
    maker.Line(R"({"cmd":"new","name":"x","command":["sleep","1000"]})");
    std::this_thread::sleep_for(std::chrono::microseconds(400 * round));
    stopper.Line(R"({"cmd":"shutdown"})");
    EXPECT_TRUE(s.Done()->WaitFor(10s));
    // Every program ended, so every task of the daemon ends.
    ASSERT_TRUE(waitsOut(g, 10s)) << "a session outlived the shutdown";
  }
}

// A loopback port that nobody listens on.
int refusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void makeOld(const std::string& path) {
  timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(Limits, StaleOrPlantedStateFileIsClearedAndTheDaemonStarts) {
  testkit::Twin twin;
  const std::string live_port = "1";  // pid 1 never serves it; it only has to be a port
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& folder)> plant;
    std::string why;
  } cases[] = {
      {"a live process that is not this program",
       [&](const std::string& path, const std::string&) {
         testkit::WriteFile(path, R"({"port":)" + live_port + R"(,"cookie":"c","pid":1})");
       },
       "its process 1 is not this program's daemon"},
      {"this program, but its port refuses",
       [&](const std::string& path, const std::string&) {
         testkit::WriteFile(path, R"({"port":)" + std::to_string(refusedPort()) + R"(,"cookie":"c","pid":)" +
                                      std::to_string(twin.pid()) + "}");
       },
       "refuses connections"},
      {"a dangling link",
       [](const std::string& path, const std::string& folder) {
         ASSERT_EQ(::symlink((folder + "/gone.json").c_str(), path.c_str()), 0);
         makeOld(path);
       },
       "it is a symbolic link"},
      {"a link to /dev/zero",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
         makeOld(path);
       },
       "it is a symbolic link"},
      {"a FIFO",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         makeOld(path);
       },
       "it is not a regular file"},
      // Planted a moment ago: nothing is being written there, so it does not get the second.
      {"a folder, just made",
       [](const std::string& path, const std::string&) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       "it is a folder"},
      {"a record naming no daemon, just written",
       [](const std::string& path, const std::string&) { testkit::WriteFile(path, R"({"port":1})"); },
       "it names no daemon"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testkit::TempDir dir("brannox-termd");
    const std::string path = StatePath(dir.path());
    ASSERT_EQ(::mkdir((dir.path() + "/.brannox").c_str(), 0700), 0);
    tc.plant(path, dir.path());
    auto [g, c] = run::Group::New(ctx::Background());
    syncx::Mutex mu;
    std::vector<std::string> lines;
    Options o;
    o.Project = dir.path();
    o.Group = g;
    o.Log = [&](std::string_view l) {
      syncx::Lock k(mu);
      lines.emplace_back(l);
    };
    Server s = Server::New(o);
    auto port = s.Start();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    auto rec = jsonx::DecodeObject(testkit::ReadFile(path));
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(jsonx::ToNumber(rec->Get("port").first, true), *port);
    {
      syncx::Lock k(mu);
      bool named = false;
      for (const auto& l : lines)
        named = named || (l.find(path) != std::string::npos && l.find(tc.why) != std::string::npos);
      EXPECT_TRUE(named) << ::testing::PrintToString(lines);
    }
    s.Stop();
    EXPECT_FALSE(g->Wait());
  }
}

}  // namespace
}  // namespace brannox::termd
