// One whoami tool call against the fake platform on loopback: through the MCP client, which
// keeps its connection, beside the curl command making the same request as a fresh process each
// time, the way scripts call the platform. Prints the requests per second of both and the ratio.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "version/version.h"
#include "mcpclient/mcpclient.h"
#include "testing/fakeplatform.h"

namespace {

using namespace std::chrono_literals;
using brannox::mcpclient::Identity;

constexpr const char* kWhoami =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami","arguments":{}}})";

struct Bench {
  brannox::testkit::FakePlatform platform;
  std::shared_ptr<brannox::mcpclient::Client> client;
  Identity id;

  Bench() {
    auto agent = platform.AddAgent("alice");
    id = Identity{platform.MCPURL(), agent.Token, "", "", ""};
    auto net = brannox::netx::NewClient("", brannox::netx::UserAgent(brannox::version::ClientVersion), {});
    if (!net.ok()) {
      std::fprintf(stderr, "netx: %s\n", net.error().Text().c_str());
      std::exit(1);
    }
    client = brannox::mcpclient::New(*net, brannox::session::Session("bench", "client"));
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_CallTool(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    auto r = b.client->CallTool(brannox::ctx::Background(), b.id, "whoami", brannox::jsonx::Object(), 10s);
    if (!r.ok()) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallTool)->UseRealTime()->MinTime(2.0);

// curl with an empty environment, so no proxy variable redirects it, and its output dropped.
void BM_CurlCommand(benchmark::State& state) {
  Bench& b = bench();
  const std::string auth = "Authorization: Bearer " + b.id.Token;
  std::vector<std::string> args = {"curl",
                                   "-sf",
                                   "-o",
                                   "/dev/null",
                                   "--noproxy",
                                   "*",
                                   "-X",
                                   "POST",
                                   "-H",
                                   auth,
                                   "-H",
                                   "Content-Type: application/json",
                                   "-H",
                                   "Accept: application/json",
                                   "--data-binary",
                                   kWhoami,
                                   b.id.MCPURL};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/usr/bin/curl", &files, nullptr, argv.data(), envp) != 0) {
      state.SkipWithError("cannot start /usr/bin/curl");
      break;
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&files);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurlCommand)->UseRealTime()->MinTime(2.0);

// The console report, plus the requests per second of each benchmark for the summary.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0 || r.real_accumulated_time <= 0) continue;
      rates[r.run_name.function_name] = static_cast<double>(r.iterations) / r.real_accumulated_time;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up is an error value, not a signal
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto ours = reporter.rates.find("BM_CallTool");
  auto curl = reporter.rates.find("BM_CurlCommand");
  if (ours != reporter.rates.end()) fmt::print("CallTool:     {:.0f} requests/s\n", ours->second);
  if (curl != reporter.rates.end()) fmt::print("curl command: {:.0f} requests/s\n", curl->second);
  if (ours != reporter.rates.end() && curl != reporter.rates.end()) {
    fmt::print("ratio:        {:.2f}x\n", ours->second / curl->second);
  }
  return 0;
}
