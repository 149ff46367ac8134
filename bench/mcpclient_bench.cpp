// Tool calls against the fake platform on loopback, beside two anchors making the same requests:
// - BM_CallTool (whoami) and BM_Await (await_messages with no hold, one unread message): through
//   the MCP client, which keeps its connection.
// - BM_ReusedHandle/whoami and /await: a plain libcurl loop over one easy handle whose options
//   are set once, posting the same bytes; the cost of the transfer itself.
// - BM_CurlCommand: the curl command as a fresh process per request, the way scripts call the
//   platform.
// Prints the requests per second of each and the ratios to the reused handle.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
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

#include "mcpclient/mcpclient.h"
#include "poll/poll.h"
#include "testing/fakeplatform.h"
#include "version/version.h"

namespace {

using namespace std::chrono_literals;
using brannox::mcpclient::Identity;

constexpr const char* kWhoami =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami","arguments":{}}})";

struct Bench {
  brannox::testkit::FakePlatform platform;
  std::shared_ptr<brannox::mcpclient::Client> client;
  brannox::session::Session session{"bench", "client"};
  Identity id;
  std::string await_body;  // the frame Await sends, as the anchor posts it

  Bench() {
    auto agent = platform.AddAgent("alice");
    // One unread message, so each poll answers with a message at once.
    platform.Deliver("alice", brannox::testkit::FakePlatform::NewMessage("m-1", "c-1", "bob", "hello"));
    id = Identity{platform.MCPURL(), agent.Token, "", "", ""};
    auto net = brannox::netx::NewClient("", brannox::netx::UserAgent(brannox::version::ClientVersion), {});
    if (!net.ok()) {
      std::fprintf(stderr, "netx: %s\n", net.error().Text().c_str());
      std::exit(1);
    }
    client = brannox::mcpclient::New(*net, session);
    await_body = fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"await_messages","arguments":)"
        R"({{"wait_seconds":0,"limit":25,"oldest_first":false,"addressed_only":true,"transport":"",)"
        R"("session_id":"{}","client_kind":"client","client_version":"{}"}}}}}})",
        session.ID(), brannox::version::ClientVersion);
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

void BM_Await(benchmark::State& state) {
  Bench& b = bench();
  brannox::poll::AwaitRequest req;
  for (auto _ : state) {
    auto r = brannox::poll::Await(brannox::ctx::Background(), *b.client, b.id, &b.session, req);
    if (!r.ok() || r->Messages.size() != 1) {
      state.SkipWithError(r.ok() ? "no message in the answer" : r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Await)->UseRealTime()->MinTime(2.0);

size_t keep(char* buf, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(buf, size * n);
  return size * n;
}

// One easy handle, every option set before the loop; each round only performs and checks the
// status, as a C program reusing its handle would.
void BM_ReusedHandle(benchmark::State& state) {
  Bench& b = bench();
  const std::string& body = state.range(0) == 0 ? std::string(kWhoami) : b.await_body;
  static std::string kept_body;
  kept_body = body;
  CURL* e = curl_easy_init();
  curl_slist* headers = nullptr;
  const std::string auth = "Authorization: Bearer " + b.id.Token;
  for (const char* h : {auth.c_str(), "Content-Type: application/json", "Accept: application/json"})
    headers = curl_slist_append(headers, h);
  std::string answer;
  curl_easy_setopt(e, CURLOPT_URL, b.id.MCPURL.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, kept_body.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kept_body.size()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "bench");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  for (auto _ : state) {
    answer.clear();
    CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      state.SkipWithError(rc != CURLE_OK ? curl_easy_strerror(rc) : "not 200");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReusedHandle)->ArgName("await")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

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
      rates[r.benchmark_name()] = static_cast<double>(r.iterations) / r.real_accumulated_time;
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
  auto rate = [&](const std::string& prefix) -> double {
    for (const auto& [name, r] : reporter.rates)
      if (name.rfind(prefix, 0) == 0) return r;
    return 0;
  };
  struct Line {
    const char* label;
    double ours;
    double anchor;
    const char* anchor_label;
  };
  const double call = rate("BM_CallTool"), await = rate("BM_Await");
  const double reused_call = rate("BM_ReusedHandle/await:0"), reused_await = rate("BM_ReusedHandle/await:1");
  const double command = rate("BM_CurlCommand");
  for (const Line& l : {Line{"CallTool", call, reused_call, "reused libcurl handle"},
                        Line{"Await", await, reused_await, "reused libcurl handle"},
                        Line{"CallTool", call, command, "curl command"}}) {
    if (l.ours <= 0 || l.anchor <= 0) continue;
    fmt::print("{:<9} {:>7.0f} requests/s  {:<22} {:>7.0f} requests/s  ratio {:.2f}x\n", l.label, l.ours,
               l.anchor_label, l.anchor, l.ours / l.anchor);
  }
  return 0;
}
