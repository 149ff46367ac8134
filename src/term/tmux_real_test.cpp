// The tmux backend against the real tmux, each test on a private server.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "term/tmux.h"
#include "testing/fakeprogram.h"

namespace brannox::term {
namespace {

using namespace std::chrono_literals;

constexpr clock::Duration kPause = 250ms;  // the common pause before Enter
using testkit::PollUntil;
using testkit::ReadFile;
using testkit::RealPathDir;

// Every test gets a server of its own, reached through a socket in the test's folder, so sessions
// of other tests or of the person running them are neither seen nor touched.
class RealTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    // No locale and no terminal, as under CI; SHELL is what tmux runs the command line with.
    procenv::Snapshot snap({"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "SHELL=/bin/sh"});
    auto t = NewTmux(setting(), snap, &clk);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    tmux.emplace(*t);
  }
  // The server outlives the test's tmux runs, so it has to be ended here. GoogleTest calls this
  // after a skipped SetUp too, and some tests start no server; the result is therefore ignored.
  void TearDown() override {
    procenv::Cmd kill;
    kill.Program = "/usr/bin/tmux";
    // The socket must be the one in setting(), or the kill would reach another server.
    kill.Args = {"-S", dir / "sock", "-f", "/dev/null", "kill-server"};
    kill.Env = {"PATH=/usr/bin:/bin"};
    kill.Timeout = 10s;
    (void)kill.Run();
  }
  // NewTmux splits this on whitespace, so the folder's path must hold none. With /dev/null as its
  // configuration, tmux ignores the user's own settings.
  std::string setting() const { return "tmux -S " + (dir / "sock") + " -f /dev/null"; }

  std::string mkdir(const std::string& name) const {
    std::filesystem::create_directories(dir / name);
    return dir / name;
  }
  // A failed State counts as not dead, so a poll for a dead pane keeps waiting through it.
  bool dead(const std::string& name) {
    auto st = tmux->State(c, name);
    return st.ok() && st->Dead;
  }

  RealPathDir dir;
  testkit::InstantClock clk;
  std::optional<Tmux> tmux;
  ctx::Ctx c = ctx::Background();
};

// Each text would go wrong if tmux interpreted it: a trailing ";" separates commands, "Enter" is a
// key name, "#(...)" runs a command in a format, and leading dashes look like options.
TEST_F(RealTmux, TypedTextArrivesExactly) {
  const std::vector<std::string> texts = {"ab;;", ";;;",          "",     "-x --", "it's \"q\"",
                                          "é✓",   "#(touch pwn)", "Enter"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string name = "type" + std::to_string(i);
    // An empty IFS and -r make read keep blanks and backslashes, so the file shows the line
    // exactly as it was typed.
    ASSERT_TRUE(tmux->Launch(c, name, mkdir(name), "IFS= read -r l; printf %s \"$l\" > out").ok());
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Status s = tmux->Type(c, "type" + std::to_string(i), texts[i], kPause);
    EXPECT_TRUE(s.ok()) << texts[i] << ": " << s.error().Text();
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string name = "type" + std::to_string(i);
    // The shell exits only after printf has written, so once the pane is dead the file is
    // complete.
    ASSERT_TRUE(PollUntil([&] { return dead(name); })) << texts[i];
    EXPECT_EQ(ReadFile(dir / (name + "/out")), texts[i]);
    EXPECT_FALSE(std::filesystem::exists(dir / (name + "/pwn")));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "pwn"));
}

// The look before a pointer is one tmux run that gives the person's activity and the screen.
TEST_F(RealTmux, LookIsOneRun) {
  ASSERT_TRUE(tmux->Launch(c, "look", mkdir("look"), "printf '  first\\n\\nlast\\n'; exec cat").ok());
  ASSERT_TRUE(PollUntil(
      [&] { return tmux->Capture(c, "look", false).value_or("").find("last") != std::string::npos; }));
  const std::string log = dir / "runs";
  // The wrapper adds a line to the log for each start, then becomes the real tmux with the same
  // arguments. It uses the fixture's socket and so finds the session launched above.
  testkit::WriteFileWithMode(dir / "tmux",
                             "#!/bin/sh\necho run >> '" + log + "'\nexec /usr/bin/tmux \"$@\"\n", 0755);
  auto counted =
      NewTmux((dir / "tmux") + " -S " + (dir / "sock") + " -f /dev/null",
              procenv::Snapshot({"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "SHELL=/bin/sh"}), &clk);
  ASSERT_TRUE(counted.ok());
  Backend::Look look = counted->LookAt(c, "look");
  EXPECT_EQ(look.HumanActivity, 0);  // no client attached
  // Trimming takes the indentation of the first line but keeps the blank line inside the screen.
  EXPECT_EQ(look.Screen().value_or("?"), "first\n\nlast");
  EXPECT_EQ(ReadFile(log), "run\n");
  EXPECT_EQ(look.Screen().value_or("?"), tmux->Capture(c, "look", false).value_or("!"));
}

TEST_F(RealTmux, LaunchStateAndRespawn) {
  ASSERT_TRUE(tmux->Launch(c, "job", mkdir("job"), "exec sleep 30").ok());
  auto st = tmux->State(c, "job");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_FALSE(st->Dead);
  EXPECT_GT(st->Activity, 0);
  EXPECT_FALSE(st->CurrentCommand.empty());
  auto first = tmux->RootPID(c, "job");
  ASSERT_TRUE(first.ok()) << first.error().Text();

  // The program ends; the pane stays and says so.
  ASSERT_TRUE(tmux->Respawn(c, "job", dir.path(), "exit 3").ok());
  ASSERT_TRUE(PollUntil([&] { return dead("job"); }));
  // Launch sets remain-on-exit, without which the session would go away with its only program.
  EXPECT_TRUE(tmux->Exists(c, "job"));

  ASSERT_TRUE(tmux->Respawn(c, "job", dir.path(), "exec sleep 30").ok());
  ASSERT_TRUE(PollUntil([&] { return !dead("job"); }));
  auto second = tmux->RootPID(c, "job");
  ASSERT_TRUE(second.ok()) << second.error().Text();
  // A new pid shows that Respawn started another process in the same session.
  EXPECT_NE(*second, *first);

  ASSERT_TRUE(tmux->Kill(c, "job").ok());
  EXPECT_FALSE(tmux->Exists(c, "job"));
}

// "ends;" needs the slash that directoryArg adds, and "has#S" would become the session's name if
// tmux expanded it. The third case would create pwn if its name or folder were run as a command.
TEST_F(RealTmux, FoldersAndNamesAreTakenLiterally) {
  struct Case {
    std::string session, folder;
  } cases[] = {
      {"semi", "ends;"},
      {"fmt#S", "has#S"},
      {"cmd#(touch pwn)", "runs#(touch pwn)"},
  };
  for (const Case& k : cases) {
    std::string folder = mkdir(k.folder);
    Status s = tmux->Launch(c, k.session, folder, "pwd -P > here; exec sleep 30");
    ASSERT_TRUE(s.ok()) << k.folder << ": " << s.error().Text();
    EXPECT_TRUE(tmux->Exists(c, k.session)) << k.session;
    // Launch returns before the command has finished, so the file may still be absent or empty.
    // pwd -P prints the path without symbolic links, which is why the test folder's path must be a
    // resolved one.
    EXPECT_TRUE(PollUntil([&] { return ReadFile(folder + "/here") == folder + "\n"; }))
        << k.folder << ": " << ReadFile(folder + "/here");
    // The added 2 moves the semicolon of "ends;" inside the path, so Respawn is tried with one
    // that is not at the end.
    std::string again = mkdir(k.folder + "2");
    ASSERT_TRUE(tmux->Respawn(c, k.session, again, "pwd -P > here; exec sleep 30").ok());
    EXPECT_TRUE(PollUntil([&] { return ReadFile(again + "/here") == again + "\n"; })) << again;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "pwn"));
  for (const Case& k : cases) EXPECT_FALSE(std::filesystem::exists(dir / (k.folder + "/pwn")));
}

TEST_F(RealTmux, MissingSession) {
  // No server yet, then a server without that session.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(tmux->Exists(c, "ghost"));
    EXPECT_EQ(tmux->HumanActivity(c, "ghost"), 0);
    EXPECT_FALSE(tmux->State(c, "ghost").ok());
    EXPECT_FALSE(tmux->RootPID(c, "ghost").ok());
    EXPECT_FALSE(tmux->Kill(c, "ghost").ok());
    EXPECT_FALSE(tmux->Capture(c, "ghost", false).ok());
    if (round == 0) {
      ASSERT_TRUE(tmux->Launch(c, "ghostly", mkdir("g"), "exec sleep 30").ok());
    }
  }
  // An exact match: a session whose name merely begins with the one asked for is not it.
  EXPECT_EQ(fault::KindOf(tmux->State(c, "ghost").error()), fault::KindNotFound);
  // Without the "=" before the name, tmux would accept "ghost" as a prefix of "ghostly".
  EXPECT_TRUE(tmux->Exists(c, "ghostly"));
  EXPECT_EQ(tmux->HumanActivity(c, "ghostly"), 0) << "no client attached";
}

// Launch makes the pane 50 rows high, so 300 lines exceed the screen plus 200 lines of history and
// the limit has to cut something off.
TEST_F(RealTmux, CaptureKeepsAtMost200LinesOfHistory) {
  ASSERT_TRUE(
      tmux->Launch(c, "log", mkdir("log"), "i=1; while [ $i -le 300 ]; do echo line$i; i=$((i+1)); done")
          .ok());
  ASSERT_TRUE(PollUntil([&] { return dead("log"); }));
  // tmux may mark the pane dead before it has drawn the last output it read.
  ASSERT_TRUE(PollUntil([&] {
    auto shown = tmux->Capture(c, "log", false);
    return shown.ok() && shown->find("line300") != std::string::npos;
  }));
  auto numbers = [](const std::string& screen) {
    std::vector<int> out;
    std::size_t at = 0;
    // Each round steps over the 4 letters of "line", reads the number there and searches on from
    // it.
    while ((at = screen.find("line", at)) != std::string::npos)
      out.push_back(std::atoi(screen.c_str() + (at += 4)));
    return out;
  };
  auto screen = tmux->Capture(c, "log", false);
  auto full = tmux->Capture(c, "log", true);
  ASSERT_TRUE(screen.ok() && full.ok());
  std::vector<int> visible = numbers(*screen), all = numbers(*full);
  ASSERT_FALSE(visible.empty());
  EXPECT_EQ(visible.back(), 300);
  EXPECT_LE(visible.size(), 50u);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), 300);
  EXPECT_EQ(all.size(), visible.size() + 200) << "200 lines of history before the screen";
  // Consecutive numbers show that the history joins the screen with no line lost or repeated.
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1);
}

TEST_F(RealTmux, Version) {
  auto v = tmux->Version(c);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(v->rfind("tmux ", 0), 0u) << *v;
}

}  // namespace
}  // namespace brannox::term
