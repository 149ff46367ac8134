// Codex rollout files of valid form with one outsized line: the line is never put together or
// decoded, so the check costs little whatever the line holds.

#include <gtest/gtest.h>

#include "courier/codexmon.h"
#include "testing/peakmemory.h"
#include "testing/tempdir.h"

namespace brannox::courier {
namespace {

// 8 MiB of {"x":[0,0,...]}, twice the cap: decoded whole it would take some 190 MB.
std::string outsized_line() {
  std::string zeros = ",0";
  while (zeros.size() < (8u << 20)) zeros += zeros;
  return R"({"x":[0)" + zeros + "]}";
}

TEST(OutsizedFiles, ARolloutLineOverTheCapIsAnUnparseableLine) {
  const std::string meta =
      R"({"timestamp":"2026-01-01T00:00:00Z","type":"session_meta","payload":{"source":"cli"}})";
  const std::string line = outsized_line();
  testkit::TempDir dir("courier-memory");
  struct Case {
    const char* name;
    std::string bytes;
    std::function<std::string(fsx::File&, std::int64_t&)> read;
    std::vector<std::string> visited;  // by the walk, newest first
  } cases[] = {
      {"its first line",
       line + "\n" + meta + "\n",
       [](fsx::File& f, std::int64_t& budget) {
         return codexRolloutSubagent(ctx::Background(), f, budget).Reason;
       },
       {}},
      {"a line in the middle", meta + "\n" + line + "\n" + meta + "\n", nullptr, {meta}},
  };
  for (auto& tc : cases) {
    std::vector<std::string> visited;
    if (!tc.read) {
      tc.read = [&](fsx::File& f, std::int64_t& budget) {
        return walkCodexRollout(ctx::Background(), f, budget, [&](std::string_view l) {
          visited.emplace_back(l);
          return true;
        });
      };
    }
    testkit::WriteFile(dir.Join("rollout-a.jsonl"), tc.bytes);
    auto f = fsx::OpenRead(dir.Join("rollout-a.jsonl"));
    ASSERT_TRUE(f.ok());
    std::int64_t budget = kRolloutBudget;
    std::string reason;
    auto peak = testkit::PeakBytesDuring([&] { reason = tc.read(*f, budget); });
    EXPECT_EQ(reason, kReasonUnparseable) << tc.name;
    EXPECT_EQ(visited, tc.visited) << tc.name;
    if (peak) {
      EXPECT_LE(*peak, 3 * kRolloutLine) << tc.name << ": " << (*peak >> 10) << " KiB";
    }
  }
}

}  // namespace
}  // namespace brannox::courier
