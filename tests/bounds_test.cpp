// `brannox mcp` under the loads that once took it to gigabytes: lines of 16 MiB from the tool,
// answers of 16 MiB or without end from the platform, and a list of 16 MiB pages. Every request
// is answered, and the bridge process's peak resident memory (VmHWM) stays under 512 MB.
// BRANNOX_HOSTILE_COUNT sets how many lines or calls each case sends (16 unless given; 3 in the
// sanitizer build, where reading one line of 16 MiB takes seconds).
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jsonx/jsonx.h"
#include "testing/httpserver.h"
#include "testing/tempdir.h"
#include "tests/e2e.h"

namespace brannox {
namespace {

constexpr std::size_t kLine = std::size_t{16} << 20;
constexpr double kMiB = 1 << 20;

int count() {
  const char* n = std::getenv("BRANNOX_HOSTILE_COUNT");
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kDefault = 3;
#else
  constexpr int kDefault = 16;
#endif
  return n && std::atoi(n) > 0 ? std::atoi(n) : kDefault;
}

// A JSON list of zeros, or a string, of about n bytes.
std::string zeros(std::size_t n) {
  std::string s = "[0";
  s.reserve(n);
  while (s.size() + 3 < n) s += ",0";
  return s + "]";
}
std::string long_string(std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

// A tools/call of a platform tool whose arguments hold value, the line kLine bytes at most.
std::string call(int id, const std::function<std::string(std::size_t)>& value) {
  const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                           R"(,"method":"tools/call","params":{"name":"whoami","arguments":{"x":)";
  return head + value(kLine - head.size() - 8) + "}}}\n";
}
std::string small_call(int id) { return call(id, [](std::size_t) { return std::string("0"); }); }

// The answer's body as JSON-RPC over HTTP.
testkit::HttpReply json_reply(std::string body) {
  testkit::HttpReply r = testkit::HttpReply::Text(200, std::move(body));
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

std::string result_of(const std::string& result) { return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}"; }

std::size_t peak_of(int pid) {
  const std::string status = e2e::ReadProcFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

TEST(Bounds, TheBridgesMemoryStaysBoundedWhateverEitherSideSends) {
  const int n = count();
  const std::string big_zeros = result_of(R"({"x":)" + zeros(kLine - 64) + "}");
  struct Case {
    const char* name;
    std::function<std::string(int id)> line;  // the tool's line for request id (1..n)
    testkit::HttpHandler platform;
    int requests;  // lines the tool sends
  } cases[] = {
      {"lines of 16 MiB of zeros", [](int id) { return call(id, zeros); },
       [](const testkit::HttpRequest&) { return json_reply(result_of("{}")); }, n},
      {"lines of 16 MiB strings", [](int id) { return call(id, long_string); },
       [](const testkit::HttpRequest&) { return json_reply(result_of("{}")); }, n},
      {"answers of 16 MiB of zeros", small_call,
       [&big_zeros](const testkit::HttpRequest&) { return json_reply(big_zeros); }, n},
      {"answers without end", small_call,
       [](const testkit::HttpRequest&) {
         testkit::HttpReply r = json_reply(std::string(kLine + (1 << 20), ' '));
         r.declared_length = std::size_t{1} << 34;
         r.fault = testkit::HttpFault::CloseAfterBody;
         return r;
       },
       n},
      {"a list of 20 pages of 16 MiB",
       [](int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})" "\n"; },
       [](const testkit::HttpRequest& r) {
         auto req = jsonx::DecodeObject(r.body);
         const std::string cursor = req.ok() ? req->ObjectAt("params").String("cursor") : "";
         const int page = cursor.empty() ? 1 : std::atoi(cursor.c_str());
         std::string tools = R"({"tools":[{"name":"t)" + std::to_string(page) + R"(","description":)" +
                             long_string(kLine - 200) + "}]";
         if (page < 20) tools += R"(,"nextCursor":")" + std::to_string(page + 1) + "\"";
         return json_reply(result_of(tools + "}"));
       },
       1},
  };
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory and red zones come on top; its quarantine is turned off.
  const double most = 768 * kMiB;
  const std::string asan = "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0";
#else
  const double most = 512 * kMiB;
  const std::string asan = "ASAN_OPTIONS=";
#endif
  for (const auto& tc : cases) {
    e2e::NothingLeftBehind guard;
    testkit::HttpServer platform;
    ASSERT_TRUE(platform.Start().ok());
    platform.Handle("/mcp", tc.platform);
    testkit::TempDir home{"brannox-bounds-home"}, project{"brannox-bounds-project"};
    testkit::WriteFile(project.Join(".brannox/agents/bob.json"),
                       "{\"token\": \"tok-bob\", \"mcp_url\": \"" + platform.url("/mcp") + "\"}\n");
    e2e::Proc bridge(BRANNOX_BINARY, {"mcp", "--agent", "bob"}, {"HOME=" + home.path(), "PATH=/usr/bin:/bin", asan},
                     project.Join("stderr"), project.path(), true);
    ASSERT_TRUE(bridge.Started());
    std::thread writer([&] {
      for (int id = 1; id <= tc.requests; ++id) {
        if (!bridge.Send(tc.line(id))) return;
      }
    });
    int answered = 0;
    while (answered < tc.requests && !bridge.LineWith("\"jsonrpc\"", std::chrono::seconds(120)).empty()) ++answered;
    const std::size_t peak = peak_of(bridge.Pid());
    writer.join();
    bridge.CloseIn();
    EXPECT_EQ(bridge.Wait(), 0) << tc.name << ": " << testkit::ReadFile(project.Join("stderr"));
    EXPECT_EQ(answered, tc.requests) << tc.name;
    EXPECT_LE(static_cast<double>(peak), most) << tc.name;
    std::printf("[ bounds   ] %s (%d): peak %.0f MiB\n", tc.name, tc.requests, static_cast<double>(peak) / kMiB);
    platform.Stop();
  }
}

}  // namespace
}  // namespace brannox
