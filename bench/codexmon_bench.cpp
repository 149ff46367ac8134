// What one permission check costs the courier's machine: a scan over a long Codex session whose
// rollout file holds 40 MiB of earlier turns. Typical: the pointer's turn is at the end, so the
// scan stops at the first line older than the pointer. Worst: every line is newer than the
// pointer and the pointer is near the start, so the scan reads its whole 32 MiB budget.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "courier/codexmon.h"

namespace {

namespace stdfs = std::filesystem;
using brannox::clock::Time;
namespace courier = brannox::courier;

const Time kAt = Time::FromUnix(1767225600);
const std::string kPointer = "[brannox] message 17 from bob - read it with your brannox tools";

std::string line(std::int64_t secs_after, const std::string& type, const std::string& payload) {
  return fmt::format(R"({{"timestamp":"{}","type":"{}","payload":{}}})",
                     kAt.Add(brannox::clock::seconds(secs_after)).ISOMillis(), type, payload) +
         "\n";
}

std::string turn(std::int64_t at, const std::string& id, const std::string& text) {
  return line(
             at, "turn_context",
             fmt::format(
                 R"({{"turn_id":"{}","cwd":"/work/proj","approval_policy":"never","sandbox_policy":{{"type":"danger-full-access"}}}})",
                 id)) +
         line(at, "response_item",
              fmt::format(
                  R"({{"type":"message","role":"user","content":[{{"type":"input_text","text":"{}"}}]}})",
                  text)) +
         line(
             at, "event_msg",
             fmt::format(
                 R"({{"type":"item_completed","turn_id":"{}","item":{{"type":"UserMessage","content":[{{"type":"text","text":"{}"}}]}}}})",
                 id, text));
}

// A session of about 40 MiB: assistant output of a few KiB per line, as Codex writes it.
std::string session(bool pointer_first, std::int64_t filler_at) {
  std::string out = line(-3600, "session_meta", R"({"id":"s1","cwd":"/work/proj","source":"cli"})");
  if (pointer_first) out += turn(1, "t1", kPointer);
  const std::string words(3000, 'w');
  for (int i = 0; out.size() < 40u * 1024 * 1024; ++i) {
    out += line(
        filler_at, "response_item",
        fmt::format(
            R"({{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{} {}"}}]}})",
            i, words));
  }
  if (!pointer_first) out += turn(1, "t1", kPointer);
  return out;
}

struct Home {
  explicit Home(const std::string& bytes) {
    char tmpl[] = "/tmp/codexmon_bench.XXXXXX";
    path = ::mkdtemp(tmpl);
    stdfs::create_directories(path + "/.codex/sessions/2026/01/01");
    std::ofstream(path + "/.codex/sessions/2026/01/01/rollout-a.jsonl", std::ios::binary) << bytes;
  }
  ~Home() { stdfs::remove_all(path); }
  std::string path;
};

void scan(benchmark::State& state, bool worst) {
  Home home(worst ? session(true, 2) : session(false, -60));
  const courier::codexScan s{.Home = home.path,
                             .Cwd = "/work/proj",
                             .Pointer = kPointer,
                             .At = kAt,
                             .Deadline = kAt.Add(brannox::clock::seconds(240))};
  for (auto _ : state) {
    courier::codexFinding got = courier::findCodexPermissions(brannox::ctx::Background(), s);
    if (got.Reason != (worst ? courier::kReasonCap : ""))
      state.SkipWithError(("unexpected: " + got.Reason).c_str());
    benchmark::DoNotOptimize(got);
  }
}

void BM_ScanPointerAtTheEnd(benchmark::State& state) {
  scan(state, false);
}
void BM_ScanWholeBudget(benchmark::State& state) {
  scan(state, true);
  state.SetBytesProcessed(state.iterations() * courier::kRolloutBudget);
}

BENCHMARK(BM_ScanPointerAtTheEnd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanWholeBudget)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
