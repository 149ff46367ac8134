// A courier killed while it types, in the pause between a pointer and its Enter, and started
// again: nothing is lost and nothing is typed twice, on a real tmux server.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "courier/state.h"
#include "strx/strx.h"
#include "term/tmux.h"
#include "testing/child.h"
#include "testing/fakeplatform.h"
#include "testing/fakeprogram.h"
#include "testing/standin.h"
#include "testing/tempdir.h"
#include "testing/tmuxserver.h"

namespace brannox::courier {
namespace {

using namespace std::chrono_literals;
using testkit::FakePlatform;

// The terminal file's lines (each line typed ends in a line feed).
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view piece : strx::Split(text, '\n')) out.emplace_back(piece);
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string idOf(int n) {
  return "m" + std::to_string(n) + "x";
}

TEST(CourierRestart, KilledBetweenAPointerAndItsEnterNothingLostNothingTwice) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  // Each run starts a process; the suite keeps to a few, a reliability run asks for more.
  const char* asked = std::getenv("BRANNOX_COURIER_KILLS");
  const int kRuns = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 6;
  FakePlatform platform;
  auto agent = platform.AddAgent("alice");
  testkit::RealPathDir dir;
  std::filesystem::create_directories(dir / "proj/.brannox/agents");
  const std::string config = dir / "proj/.brannox/agents/alice.json";
  // The stand-in tool appends every line it reads here.
  const std::string typed_path = dir / "terminal";
  testkit::WriteFile(typed_path, "");
  testkit::WriteStandInTool(dir / "tool.sh", typed_path);
  const testkit::TmuxServer server{dir / "sock"};
  auto tmux = term::NewTmux(server.Setting(), procenv::Snapshot({"PATH=/usr/bin:/bin", "SHELL=/bin/sh"}));
  ASSERT_TRUE(tmux.ok()) << tmux.error().Text();
  const ctx::Ctx bg = ctx::Background();
  ASSERT_TRUE(tmux->Launch(bg, "cycles", dir.path(), dir / "tool.sh").ok());
  ASSERT_TRUE(testkit::PollUntil([&] {
    auto screen = tmux->Capture(bg, "cycles", false);
    return screen.ok() && screen->find(testkit::kStandInComposer) != std::string::npos;
  }));
  std::mt19937 rng(20261216);
  int next = 0;

  auto start = [&](int run) {
    return std::make_unique<testkit::Child>(
        testkit::HelperPath("courier_cycles"),
        std::vector<std::string>{platform.MCPURL(), agent.Token, config, dir / "claims", server.Setting(),
                                 "cycles", "run-" + std::to_string(run)});
  };
  auto typed = [&](const std::string& id) {
    return testkit::ReadFile(typed_path).find("#" + id) != std::string::npos;
  };
  auto readSome = [&](double share) {
    for (const auto& m : platform.Unread("alice")) {
      const std::string id = m.String("id");
      if (typed(id) && std::uniform_real_distribution<double>(0, 1)(rng) < share)
        platform.MarkRead("alice", id);
    }
  };

  int in_pause = 0;
  for (int run = 0; run < kRuns; ++run) {
    for (int i = 0; i < 2; ++i, ++next) {
      platform.Deliver("alice",
                       FakePlatform::NewMessage(idOf(next), "c" + std::to_string(next % 3), "bob", ""));
    }
    auto child = start(run);
    ASSERT_TRUE(child->Started());
    ASSERT_EQ(child->ReadLine(), "up");
    // The kill lands in the pause of the first or the second pointer of this courier, anywhere
    // within its 250 ms.
    bool paused = false;
    for (int skip = std::uniform_int_distribution<int>(0, 1)(rng); skip >= 0; --skip) {
      paused = child->ReadLine(std::chrono::seconds(10)) == "pause";
      if (!paused) break;
    }
    in_pause += paused;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 240)(rng)));
    ::kill(child->Pid(), SIGKILL);
    child->Wait();
    // The agent reads about half of what reached it; the rest stays unread for a while.
    readSome(0.5);
  }
  // A last courier that is left running delivers whatever is still new, while the agent reads
  // everything that reaches it (the platform lists at most 25 unread messages at a time).
  {
    auto child = start(kRuns);
    ASSERT_EQ(child->ReadLine(), "up");
    const bool all = testkit::PollUntil(
        [&] {
          for (const auto& m : platform.Unread("alice")) {
            const std::string id = m.String("id");
            if (typed(id)) platform.MarkRead("alice", id);
          }
          for (int n = 0; n < next; ++n) {
            if (!typed(idOf(n))) return false;
          }
          return true;
        },
        60s);
    ::kill(child->Pid(), SIGKILL);
    child->Wait();
    ASSERT_TRUE(all) << testkit::ReadFile(typed_path);
  }

  // Enter pressed for a line already sent reads as an empty line; every other line is one pointer
  // (the ids end in "x", so none is a prefix of another).
  int lines = 0, empty = 0;
  std::map<std::string, int> copies;
  for (const std::string& line : linesOf(testkit::ReadFile(typed_path))) {
    if (line.empty()) {
      ++empty;
      continue;
    }
    ++lines;
    std::size_t at = 0;
    int in_line = 0;
    while ((at = line.find("Brannox", at)) != std::string::npos) {
      ++in_line;
      at += 1;
    }
    EXPECT_EQ(in_line, 1) << "a line holds " << in_line << " pointers: " << line;
    for (int n = 0; n < next; ++n) copies[idOf(n)] += line.find("#" + idOf(n)) != std::string::npos;
  }
  for (int n = 0; n < next; ++n)
    EXPECT_EQ(copies[idOf(n)], 1) << idOf(n) << " typed " << copies[idOf(n)] << " times";
  EXPECT_GT(in_pause, 0);
  std::cout << "[ counts ] " << kRuns << " kills (" << in_pause << " in the pause before Enter), " << next
            << " messages, " << lines << " pointer lines, " << empty << " Enters for lines already sent\n";
}

}  // namespace
}  // namespace brannox::courier
