// `brannox mcp` given initialize lines of 16 MiB whose params are millions of small values: each
// is admitted to the bridge's memory budget as it is read, none is decoded whole, and what the
// bridge keeps for a platform session of its own is the last one's params as text. The bridge
// process's peak resident memory (VmHWM) stays within its bound.
//
// As the other bounds test, against this build's binary or the one BRANNOX_RELEASE_BINARY names.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/httpserver.h"
#include "testing/tempdir.h"
#include "tests/e2e.h"

namespace brannox {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(Bounds, InitializeLinesOf16MiBStayWithinTheBridgesMemoryBound) {
  const e2e::Measured measured = e2e::MeasuredBinary();
  const std::string& binary = measured.Binary;
  const bool sanitized = measured.Sanitized;
  ASSERT_TRUE(std::filesystem::exists(binary)) << binary << " is missing: scripts/setup.sh strict builds it";
  // The sanitizer build's own binary takes most of a minute for one such line; its bridge tests
  // show the same at a smaller scale.
  if (sanitized) GTEST_SKIP() << "measured against the release build (Bounds.ReleaseBinary)";
  constexpr std::size_t most = 512 * kMiB;
  constexpr int n = 4;
  ::signal(SIGPIPE, SIG_IGN);

  e2e::NothingLeftBehind guard;
  testkit::HttpServer platform;
  platform.LogBodies(false);
  ASSERT_TRUE(platform.Start().ok());
  platform.Handle("/mcp", [](const testkit::HttpRequest& r) {
    testkit::HttpReply reply = testkit::HttpReply::Text(
        200,
        R"({"jsonrpc":"2.0","id":)" + e2e::RequestIdIn(r.body) +
            R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"p"}}})");
    reply.headers.push_back({"Content-Type", "application/json"});
    return reply;
  });
  testkit::TempDir home{"brannox-bounds-home"}, project{"brannox-bounds-project"};
  testkit::WriteFile(project.Join(".brannox/agents/bob.json"),
                     "{\"token\": \"tok-bob\", \"mcp_url\": \"" + platform.url("/mcp") + "\"}\n");

  // Params padded with zeros up to a line of 16 MiB: decoded, one would hold 30 times that.
  std::string zeros = "[0";
  zeros.reserve(16 * kMiB);
  while (zeros.size() < 16 * kMiB - 256) zeros += ",0";
  zeros += ']';
  e2e::Proc bridge(binary, {"mcp", "--agent", "bob"}, {"HOME=" + home.path(), "PATH=/usr/bin:/bin"},
                   project.Join("stderr"), project.path(), true);
  ASSERT_TRUE(bridge.Started());
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  auto left = [&] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now()));
  };
  std::thread writer([&] {
    for (int id = 1; id <= n; ++id) {
      std::string line = fmt::format(
          R"({{"jsonrpc":"2.0","id":{},"method":"initialize","params":{{"protocolVersion":"2025-06-18",)"
          R"("capabilities":{{}},"clientInfo":{{"name":"tool","version":"1"}},"pad":)",
          id);
      line.append(zeros).append("}}\n");
      if (!bridge.Send(line, left())) return;
    }
  });
  int results = 0;
  std::string other;
  for (int i = 0; i < n; ++i) {
    const std::string line = bridge.NextLine(left());
    if (line.empty()) break;
    if (line.find(R"("result":{"protocolVersion")") != std::string::npos) {
      ++results;
    } else if (other.empty()) {
      other = line.substr(0, 300);
    }
  }
  const std::string status = e2e::ReadProcFile("/proc/" + std::to_string(bridge.Pid()) + "/status");
  const std::size_t at = status.find("VmHWM:");
  const std::size_t peak = at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
  writer.join();
  bridge.CloseIn();
  EXPECT_EQ(bridge.Wait(20s), 0) << testkit::ReadFile(project.Join("stderr"));
  std::printf("[ bounds   ] initialize lines of 16 MiB: %d of %d answered, peak %zu MiB\n", results, n,
              peak / kMiB);
  EXPECT_EQ(results, n) << other;
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, most) << "peak " << peak / kMiB << " MiB";
  platform.Stop();
}

}  // namespace
}  // namespace brannox
