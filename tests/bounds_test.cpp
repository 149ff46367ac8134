// `brannox mcp` under the loads that test its memory bound: lines of 16 MiB from the tool, many
// answers of up to 16 MiB at once, answers behind thousands of streamed notifications, one
// answer of millions of small numbers, answers without end, and a list of 16 MiB pages. Every
// answer within its cap reaches the tool as a result (an error reply is no answer), one over its
// cap as an error, and the bridge process's peak resident memory (VmHWM) stays within its bound.
// Each row is a case of its own. The slow tool reader's rows run scaled down in the bridge's own
// tests, and at full size in bench/bridge_bench.
//
// The binary is this build's own, or the one BRANNOX_RELEASE_BINARY names (the release build,
// whose peak is the one that counts: ctest runs it so when this is a sanitizer build). The
// sanitizer build's own binary gets a looser bound and narrower rows: its shadow memory comes on
// top, and reading a line of 16 MiB takes it seconds.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jsonx/jsonx.h"
#include "testing/httpserver.h"
#include "testing/tempdir.h"
#include "tests/e2e.h"

namespace brannox {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLine = std::size_t{16} << 20;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// A JSON list of about n bytes of one-digit numbers.
std::string digits(std::size_t n) {
  if (n % 2 == 0) --n;  // "[" and "]" around d,d,...,d
  std::string s(n, ',');
  s.front() = '[';
  s.back() = ']';
  for (std::size_t i = 1; i + 1 < n; i += 2) s[i] = static_cast<char>('0' + (i / 2) % 10);
  return s;
}
std::string zeros(std::size_t n) {
  std::string s = digits(n);
  for (std::size_t i = 1; i + 1 < s.size(); i += 2) s[i] = '0';
  return s;
}
std::string long_string(std::size_t n) {
  return "\"" + std::string(n - 2, 'a') + "\"";
}

// A tools/call of a platform tool whose arguments hold value, the line kLine bytes at most. Each
// value is made once: making 64 of 16 MiB would take longer than the bridge takes for them.
std::string call(int id, std::string (*value)(std::size_t)) {
  static std::map<std::pair<std::string (*)(std::size_t), std::size_t>, std::string> made;
  const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                           R"(,"method":"tools/call","params":{"name":"whoami","arguments":{"x":)";
  const std::size_t n = kLine - head.size() - 8;
  auto [at, fresh] = made.try_emplace({value, n});
  if (fresh) at->second = value(n);
  std::string line = head;
  line.reserve(kLine);
  line += at->second;
  return line.append("}}}\n");
}
std::string small_call(int id) {
  return call(id, [](std::size_t) { return std::string("0"); });
}

// Copied once: the answers of a row come to gigabytes.
std::string answer(const std::string& id, const std::string& result) {
  std::string a = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)";
  a.reserve(a.size() + result.size() + 1);
  return a.append(result).append("}");
}

testkit::HttpReply json_reply(std::string body) {
  testkit::HttpReply r = testkit::HttpReply::Text(200, std::move(body));
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}
// Every request answered with result, a shared text.
testkit::HttpHandler answers(std::string result) {
  return [result = std::make_shared<const std::string>(std::move(result))](const testkit::HttpRequest& r) {
    return json_reply(answer(e2e::RequestIdIn(r.body), *result));
  };
}

// A line the bridge wrote, read from its head: decoding an answer of 16 MiB here would take
// longer than the bridge took for it. Frames keep their keys in order: jsonrpc, then id and
// result or error, or method for a message relayed from an event stream.
struct written {
  enum Kind { Other, Result, Error, Message } kind = Other;
  std::string id;
  std::string message;  // an error's
};
written read_line(const std::string& line) {
  written w;
  constexpr std::string_view head = R"({"jsonrpc":"2.0",)";
  if (!line.starts_with(head)) return w;
  std::string_view rest = std::string_view(line).substr(head.size());
  if (rest.starts_with(R"("method":)")) {
    w.kind = written::Message;
    return w;
  }
  if (!rest.starts_with(R"("id":)")) return w;
  rest.remove_prefix(5);
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return w;
  w.id = std::string(rest.substr(0, comma));
  rest.remove_prefix(comma + 1);
  if (rest.starts_with(R"("result":)")) w.kind = written::Result;
  if (rest.starts_with(R"("error":)")) {
    w.kind = written::Error;
    auto frame = jsonx::DecodeObject(line);
    w.message = frame.ok() ? frame->ObjectAt("error").String("message") : line.substr(0, 200);
  }
  return w;
}

std::size_t peak_of(int pid) {
  const std::string status = e2e::ReadProcFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// The process's CPU time so far, user and system, in seconds.
double cpu_of(int pid) {
  const std::string stat = e2e::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 12th and 13th fields after the name.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Answers within their cap first, from 8 of 16 MiB to 64 of 4 MiB at once and one of millions,
// then lines and answers past what decoding or the cap allow. A row of 64 lines of 16 MiB takes a
// quarter of a minute, most of it this test's own server; of 16, half wait for their turn
// (requests hold at most half of the budget, 8 such lines).
struct Row {
  const char* name;
  int calls;      // lines the tool sends at once, in a build without the sanitizer
  int sanitized;  // as many in the sanitizer build; 0: not there
  std::function<std::string(int id)> line;
  std::function<testkit::HttpHandler()> platform;  // made only for a row that runs
  bool over_cap = false;  // every answer is over its cap: an error naming the cap, never a result
  int relayed = 0;        // the platform's messages before each result, each to reach the tool
};

// A row is reported by its name.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

std::vector<Row> rows() {
  return {
      {"answers_of_16MiB_8_at_once", 8, 2, small_call,
       [] { return answers(R"({"x":)" + zeros(kLine - 64) + "}"); }},
      {"answers_of_8MiB_16_at_once", 16, 0, small_call,
       [] { return answers(R"({"x":)" + zeros(kLine / 2 - 64) + "}"); }},
      {"answers_of_4MiB_64_at_once", 64, 0, small_call,
       [] { return answers(R"({"x":)" + zeros(kLine / 4 - 64) + "}"); }},
      {"answers_after_50000_notifications_16_at_once", 16, 0, small_call,
       [] {
         // As a platform's tool that reports its progress while it works.
         auto progress = std::make_shared<std::string>();
         for (int i = 0; i < 50000; ++i) {
           *progress +=
               "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":"
               "{\"progressToken\":\"p\",\"progress\":" +
               std::to_string(i) + "}}\n\n";
         }
         return [progress](const testkit::HttpRequest& r) {
           testkit::HttpReply reply = testkit::HttpReply::Text(
               200, *progress + "event: message\ndata: " +
                        answer(e2e::RequestIdIn(r.body), "{\"done\":true}") + "\n\n");
           reply.headers.push_back({"Content-Type", "text/event-stream"});
           return reply;
         };
       },
       false, 50000},
      {"an_answer_of_7_million_small_numbers", 1, 1, small_call,
       [] { return answers(R"({"x":)" + digits(14'000'000) + "}"); }},
      {"lines_of_16MiB_of_zeros", 16, 0, [](int id) { return call(id, zeros); },
       [] { return answers("{}"); }},
      {"lines_of_16MiB_strings", 16, 1, [](int id) { return call(id, long_string); },
       [] { return answers("{}"); }},
      {"answers_of_16MiB_64_at_once", 64, 0, small_call,
       [] { return answers(R"({"x":)" + zeros(kLine - 64) + "}"); }},
      {"answers_without_end", 16, 1, small_call,
       [] {
         return [](const testkit::HttpRequest& r) {
           testkit::HttpReply reply =
               json_reply(answer(e2e::RequestIdIn(r.body), "\"" + std::string(kLine + kMiB, 'a')));
           reply.declared_length = std::size_t{1} << 34;
           reply.fault = testkit::HttpFault::CloseAfterBody;
           return reply;
         };
       },
       true},
      {"a_list_of_20_pages_of_16MiB", 1, 0,
       [](int id) {
         return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                R"(,"method":"tools/list"})"
                "\n";
       },
       [] {
         return [](const testkit::HttpRequest& r) {
           auto req = jsonx::DecodeObject(r.body);
           const std::string cursor = req.ok() ? req->ObjectAt("params").String("cursor") : "";
           const int page = cursor.empty() ? 1 : std::atoi(cursor.c_str());
           std::string tools = R"({"tools":[{"name":"t)" + std::to_string(page) + R"(","description":)" +
                               long_string(kLine - 200) + "}]";
           if (page < 20) tools += R"(,"nextCursor":")" + std::to_string(page + 1) + "\"";
           return json_reply(answer(e2e::RequestIdIn(r.body), tools + "}"));
         };
       }},
  };
}

class Bounds : public ::testing::TestWithParam<Row> {};

TEST_P(Bounds, EveryAnswerComesWithinTheBridgesMemoryBound) {
  const Row& row = GetParam();
  const e2e::Measured measured = e2e::MeasuredBinary();
  const std::string& binary = measured.Binary;
  const bool sanitized = measured.Sanitized;
  ASSERT_TRUE(std::filesystem::exists(binary)) << binary << " is missing: scripts/setup.sh strict builds it";
  // The sanitizer's shadow memory and red zones come on top; its quarantine is turned off.
  const std::size_t most = (sanitized ? 768 : 512) * kMiB;
  const std::string asan = sanitized ? "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0" : "ASAN_OPTIONS=";
  // A tool that stops reading must not end this test by a signal.
  ::signal(SIGPIPE, SIG_IGN);

  // A bridge that hangs fails the test by then, inside ctest's limit.
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  const int n = sanitized ? row.sanitized : row.calls;
  if (n == 0) GTEST_SKIP() << "not in the sanitizer build";
  auto left = [&] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now()));
  };
  {
    e2e::NothingLeftBehind guard;
    testkit::HttpServer platform;
    platform.LogBodies(false);
    ASSERT_TRUE(platform.Start().ok());
    platform.Handle("/mcp", row.platform());
    testkit::TempDir home{"brannox-bounds-home"}, project{"brannox-bounds-project"};
    testkit::WriteFile(project.Join(".brannox/agents/bob.json"),
                       "{\"token\": \"tok-bob\", \"mcp_url\": \"" + platform.url("/mcp") + "\"}\n");
    const auto started = std::chrono::steady_clock::now();
    e2e::Proc bridge(binary, {"mcp", "--agent", "bob"}, {"HOME=" + home.path(), "PATH=/usr/bin:/bin", asan},
                     project.Join("stderr"), project.path(), true);
    ASSERT_TRUE(bridge.Started());
    std::thread writer([&] {
      for (int id = 1; id <= n; ++id) {
        if (!bridge.Send(row.line(id), left())) return;
      }
    });
    std::set<std::string> results, errors;
    std::vector<std::string> refusals, strays;
    long relayed = 0;
    while (static_cast<int>(results.size() + errors.size()) < n) {
      const std::string line = bridge.NextLine(left());
      if (line.empty()) break;
      written w = read_line(line);
      const int id = std::atoi(w.id.c_str());
      const bool ours =
          id >= 1 && id <= n && w.id == std::to_string(id) && !results.count(w.id) && !errors.count(w.id);
      if (w.kind == written::Message) {
        ++relayed;
      } else if (w.kind == written::Result && ours) {
        results.insert(w.id);
      } else if (w.kind == written::Error && ours) {
        errors.insert(w.id);
        if (refusals.size() < 3) refusals.push_back(w.message);
      } else if (strays.size() < 3) {
        strays.push_back(line.substr(0, 200));
      }
    }
    const std::size_t peak = peak_of(bridge.Pid());
    const double cpu = cpu_of(bridge.Pid());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    writer.join();
    bridge.CloseIn();
    EXPECT_EQ(bridge.Wait(20s), 0) << testkit::ReadFile(project.Join("stderr"));

    std::string seen = fmt::format(
        "{} calls: {} results, {} errors, {} messages relayed, peak {} MiB, {:.1f} s ({:.1f} s of CPU)", n,
        results.size(), errors.size(), relayed, peak / kMiB, seconds, cpu);
    std::printf("[ bounds   ] %s: %s\n", row.name, seen.c_str());
    for (const std::string& m : refusals) seen += "\n  error: " + m;
    for (const std::string& l : strays) seen += "\n  not an answer to a call: " + l;
    if (row.over_cap) {
      EXPECT_EQ(static_cast<int>(errors.size()), n) << seen;
      for (const std::string& m : refusals)
        EXPECT_NE(m.find("larger than 16777216 bytes"), std::string::npos) << m;
    } else {
      EXPECT_EQ(static_cast<int>(results.size()), n) << "every call gets its result; " << seen;
    }
    EXPECT_TRUE(strays.empty()) << seen;
    EXPECT_EQ(relayed, static_cast<long>(n) * row.relayed) << "the platform's messages before the results";
    EXPECT_LE(peak, most) << "peak " << peak / kMiB << " MiB";
    // What waited on disk is gone with the bridge.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home.Join(".cache/brannox"), ec))
      ADD_FAILURE() << "left behind: " << e.path();
    platform.Stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Bounds, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace brannox
