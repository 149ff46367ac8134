// The shared look at a tmux server's sessions behind Tmux::Watch, against real tmux on private
// servers. tmux runs through a logging wrapper, so each test sees which runs its watches made.
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "term/census.h"
#include "term/tmux.h"
#include "testing/fakeclock.h"
#include "testing/fakeprogram.h"

namespace brannox::term {
namespace {

using namespace std::chrono_literals;
using testkit::PollUntil;

class CensusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    // A file "fail" in the wrapper's folder makes every list-sessions run fail.
    wrapper.Script("case \"$*\" in *list-sessions*) if [ -e '" + wrapper.dir / "fail" +
                   "' ]; then echo 'lost track' >&2; exit 1; fi;; esac\nexec /usr/bin/tmux \"$@\"");
  }
  void TearDown() override {
    for (const char* s : {"sock1", "sock2"}) {
      procenv::Cmd kill;
      kill.Program = "/usr/bin/tmux";
      kill.Args = {"-S", wrapper.dir / s, "-f", "/dev/null", "kill-server"};
      kill.Env = {"PATH=/usr/bin:/bin"};
      kill.Timeout = 10s;
      (void)kill.Run();
    }
  }

  // A Tmux for the server on sock through the wrapper; with census when given.
  Tmux tmux(const std::string& sock, std::shared_ptr<Census> with = nullptr) const {
    auto t = NewTmux(wrapper.path() + " -S " + (wrapper.dir / sock) + " -f /dev/null", snap);
    EXPECT_TRUE(t.ok());
    return with ? t->WithCensus(with) : *t;
  }
  Tmux plain(const std::string& sock) const { return tmux(sock); }

  // Starts a session whose program runs until the server goes (or ends at once, with quick), and
  // waits until its pane shows that.
  void launch(const std::string& sock, const std::string& name, bool quick = false) {
    Tmux t = plain(sock);
    ASSERT_TRUE(t.Launch(c, name, wrapper.dir.path(), quick ? "true" : "exec sleep 60").ok());
    ASSERT_TRUE(PollUntil([&] {
      auto st = t.State(c, name);
      return st.ok() && (quick ? st->Dead : st->CurrentCommand == "sh");
    }));
  }
  std::size_t runs(const std::string& op) const {
    auto lines = wrapper.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find("[" + op + "]") != std::string::npos; });
  }

  testkit::FakeProgram wrapper{"tmux"};
  procenv::Snapshot snap{{"PATH=/usr/bin:/bin", "HOME=/nonexistent", "SHELL=/bin/sh"}};
  testkit::FakeClock clk;
  std::shared_ptr<Census> census = std::make_shared<Census>(5s, &clk);
  ctx::Ctx c = ctx::Background();
};

// What a watch answers, next to what the exact runs answer.
std::string said(const Result<std::optional<PaneState>>& r) {
  if (!r.ok()) return "error: " + r.error().Text();
  if (!*r) return "none";
  return (*r)->Dead ? "dead" : "alive " + (*r)->CurrentCommand;
}

TEST_F(CensusTest, OneLookServesEveryWatchOfTheServerWithinItsAge) {
  for (const char* name : {"a", "b", "c"}) launch("sock1", name);
  wrapper.ClearLog();
  // Two backends of one pool, built apart, reach the same server.
  Tmux one = tmux("sock1", census), two = tmux("sock1", census);
  for (int round = 0; round < 2; ++round) {
    for (const char* name : {"a", "b", "c"}) {
      EXPECT_EQ(said(one.Watch(c, name)), "alive sh") << name;
      EXPECT_EQ(said(two.Watch(c, name)), "alive sh") << name;
    }
    clk.Advance(2s);
  }
  EXPECT_EQ(runs("list-sessions"), 1u);
  EXPECT_EQ(runs("has-session") + runs("display-message"), 0u);

  clk.Advance(1s + 1ms);  // 5 s and a little after the look
  EXPECT_EQ(said(one.Watch(c, "a")), "alive sh");
  EXPECT_EQ(runs("list-sessions"), 2u);
}

TEST_F(CensusTest, OnlyALivePaneIsAnsweredFromTheLook) {
  launch("sock1", "live");
  launch("sock1", "ended", true);
  launch("sock1", "doomed");
  Tmux t = tmux("sock1", census), exact = plain("sock1");
  ASSERT_EQ(said(t.Watch(c, "live")), "alive sh");  // the look

  // Changes after the look, made outside this census.
  launch("sock1", "late");
  ASSERT_TRUE(exact.Kill(c, "doomed").ok());
  struct Case {
    std::string name, want;
  } cases[] = {
      {"live", "alive sh"},
      {"ended", "dead"},  // read afresh
      {"absent", "none"},
      {"late", "alive sh"},    // not in the look: read afresh, so a new session is never "gone"
      {"doomed", "alive sh"},  // gone within the look's age: the staleness the age allows
  };
  for (const Case& k : cases) {
    EXPECT_EQ(said(t.Watch(c, k.name)), k.want) << k.name;
    if (k.name != "doomed") {
      EXPECT_EQ(said(t.Watch(c, k.name)), said(exact.Watch(c, k.name))) << k.name;
    }
  }
  EXPECT_EQ(runs("list-sessions"), 1u);

  clk.Advance(5s + 1ms);
  EXPECT_EQ(said(t.Watch(c, "doomed")), "none");
}

TEST_F(CensusTest, ItsOwnChangesAreSeenAtOnce) {
  launch("sock1", "x");
  launch("sock1", "y");
  Tmux t = tmux("sock1", census), other = tmux("sock1", census);
  ASSERT_EQ(said(t.Watch(c, "x")), "alive sh");
  ASSERT_TRUE(t.Kill(c, "x").ok());
  // Any backend that shares the census sees the kill, without waiting out the age.
  EXPECT_EQ(said(other.Watch(c, "x")), "none");
  ASSERT_TRUE(t.Respawn(c, "y", wrapper.dir.path(), "true").ok());
  ASSERT_TRUE(PollUntil([&] { return said(plain("sock1").Watch(c, "y")) == "dead"; }));
  EXPECT_EQ(said(other.Watch(c, "y")), "dead");
}

TEST_F(CensusTest, ServersAreKeptApart) {
  launch("sock1", "same");
  launch("sock1", "first");
  launch("sock2", "same", true);
  launch("sock2", "second");
  Tmux one = tmux("sock1", census), two = tmux("sock2", census);
  struct Case {
    Tmux* t;
    std::string name, want;
  } cases[] = {
      {&one, "same", "alive sh"}, {&two, "same", "dead"},   {&one, "first", "alive sh"},
      {&two, "first", "none"},    {&one, "second", "none"}, {&two, "second", "alive sh"},
  };
  for (const Case& k : cases) EXPECT_EQ(said(k.t->Watch(c, k.name)), k.want) << k.name;
  EXPECT_EQ(runs("list-sessions"), 2u);
}

TEST_F(CensusTest, AFailedLookFallsBackToTheExactRunsAndIsKeptForItsAge) {
  launch("sock1", "live");
  launch("sock1", "ended", true);
  testkit::WriteFileWithMode(wrapper.dir / "fail", "");
  wrapper.ClearLog();
  Tmux t = tmux("sock1", census), none = tmux("sock2", census);
  struct Case {
    Tmux* t;
    std::string name, want;
  } cases[] = {
      {&t, "live", "alive sh"},
      {&t, "ended", "dead"},
      {&t, "absent", "none"},
      {&none, "live", "none"},  // no server on sock2 at all
  };
  for (const Case& k : cases) EXPECT_EQ(said(k.t->Watch(c, k.name)), k.want) << k.name;
  EXPECT_EQ(runs("list-sessions"), 2u);  // one per server
  EXPECT_EQ(runs("has-session"), 4u);

  // A cancelled look is not kept: the next watch looks again.
  ::unlink((wrapper.dir / "fail").c_str());
  clk.Advance(5s + 1ms);
  auto [cancelled, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  (void)t.Watch(cancelled, "live");
  const std::size_t looks = runs("list-sessions"), exact = runs("has-session");
  EXPECT_EQ(said(t.Watch(c, "live")), "alive sh");
  EXPECT_EQ(said(t.Watch(c, "live")), "alive sh");
  EXPECT_EQ(runs("list-sessions"), looks + 1);
  EXPECT_EQ(runs("has-session"), exact);
}

}  // namespace
}  // namespace brannox::term
