// A courier killed at random points of its cycles and started again: nothing is lost, and a
// pointer is typed twice only when the kill fell between typing it and saving its record.
#include <signal.h>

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
#include "testing/child.h"
#include "testing/fakeplatform.h"
#include "testing/fakeprogram.h"
#include "testing/tempdir.h"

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

TEST(CourierRestart, KilledAtRandomPointsNothingLostNothingTwiceButTheUnsavedLast) {
  // Each run starts a process; the suite keeps to a few, a reliability run asks for more.
  const char* asked = std::getenv("BRANNOX_COURIER_KILLS");
  const int kRuns = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 10;
  FakePlatform platform;
  auto agent = platform.AddAgent("alice");
  testkit::TempDir dir;
  std::filesystem::create_directories(dir.Join("proj/.brannox/agents"));
  const std::string config = dir.Join("proj/.brannox/agents/alice.json");
  const std::string typed_path = dir.Join("terminal");
  testkit::WriteFile(typed_path, "");
  std::mt19937 rng(20261216);
  int next = 0;

  std::vector<std::vector<std::string>> runs;  // the lines each run typed
  std::size_t seen = 0;
  auto start = [&](int run) {
    return std::make_unique<testkit::Child>(
        testkit::HelperPath("courier_cycles"),
        std::vector<std::string>{platform.MCPURL(), agent.Token, config, dir.Join("claims"), typed_path,
                                 "run-" + std::to_string(run)});
  };
  auto collect = [&] {
    std::vector<std::string> all = linesOf(testkit::ReadFile(typed_path));
    runs.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
  };
  auto typed = [&](const std::string& id) {
    for (const auto& run : runs) {
      for (const std::string& line : run) {
        if (line.find("#" + id) != std::string::npos) return true;
      }
    }
    return false;
  };

  auto readSome = [&](double share) {
    for (const auto& m : platform.Unread("alice")) {
      const std::string id = m.String("id");
      if (typed(id) && std::uniform_real_distribution<double>(0, 1)(rng) < share)
        platform.MarkRead("alice", id);
    }
  };

  for (int run = 0; run < kRuns; ++run) {
    for (int i = 0; i < 2; ++i, ++next) {
      platform.Deliver("alice",
                       FakePlatform::NewMessage(idOf(next), "c" + std::to_string(next % 3), "bob", ""));
    }
    auto child = start(run);
    ASSERT_TRUE(child->Started());
    ASSERT_EQ(child->ReadLine(), "up");
    // The kill lands anywhere in the first cycles.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng)));
    ::kill(child->Pid(), SIGKILL);
    child->Wait();
    collect();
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
          const std::string text = testkit::ReadFile(typed_path);
          for (const auto& m : platform.Unread("alice")) {
            const std::string id = m.String("id");
            if (text.find("#" + id) != std::string::npos) platform.MarkRead("alice", id);
          }
          for (int n = 0; n < next; ++n) {
            if (text.find("#" + idOf(n)) == std::string::npos) return false;
          }
          return true;
        },
        60s);
    ::kill(child->Pid(), SIGKILL);
    child->Wait();
    collect();
    ASSERT_TRUE(all) << testkit::ReadFile(typed_path);
  }

  int lines = 0, twice = 0;
  std::map<std::string, std::pair<std::size_t, std::size_t>> first;  // id -> (run, line)
  for (std::size_t r = 0; r < runs.size(); ++r) {
    lines += static_cast<int>(runs[r].size());
    for (std::size_t l = 0; l < runs[r].size(); ++l) {
      for (int n = 0; n < next; ++n) {
        const std::string id = idOf(n);
        if (runs[r][l].find("#" + id) == std::string::npos) continue;
        auto [it, added] = first.try_emplace(id, r, l);
        if (added) continue;
        ++twice;
        // Typed again only by a later courier, and only when the earlier courier typed nothing
        // after it: the kill came before the delivery record was saved.
        const auto [fr, fl] = it->second;
        EXPECT_LT(fr, r) << id << " typed twice by one courier";
        EXPECT_EQ(fl + 1, runs[fr].size()) << id << " was typed again although its record was saved";
        it->second = {r, l};
      }
    }
  }
  for (int n = 0; n < next; ++n) EXPECT_TRUE(first.contains(idOf(n))) << idOf(n) << " was never typed";
  std::cout << "[ counts ] " << kRuns << " kills, " << next << " messages, " << lines << " pointer lines, "
            << twice << " typed again after a kill between typing and saving\n";
}

}  // namespace
}  // namespace brannox::courier
