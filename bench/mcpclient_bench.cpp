// Tool calls against the fake platform on loopback, beside two anchors making the same requests:
// - BM_CallTool (whoami) and BM_Await (await_messages with no hold, one unread message): through
//   the MCP client, which keeps its connection.
// - BM_ReusedHandle/whoami and /await: a plain libcurl loop over one easy handle whose options
//   are set once, posting the same bytes; the cost of the transfer itself.
// - BM_CurlCommand: the curl command as a fresh process per request, the way scripts call the
//   platform.
// - BM_SideBySide/whoami and /await: the client's call and the reused handle's request one after
//   the other in each round (their order swapped every round), each timed on its own, so that both
//   meet the same machine; the ratio of their medians is the figure least moved by other load.
//   With parse:1 the handle's answer is then read with nlohmann::json::parse, as any client must
//   read it (the client's own reading is in its figure). The calling thread's CPU time per request
//   of each side is printed beside it. The fake server's threads share one CPU and the caller has
//   another, so neither side is placed better.
// - BM_TransportSideBySide/whoami and /await: the same, with the netx client under the MCP client
//   posting the same bytes and reading the answer's body without decoding it: the transport's
//   share of the gap.
// Prints the requests per second of each and the ratios to the reused handle.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

// Puts the calling thread on one CPU of those it may use: the n-th, counted from the lowest.
// False when there are not that many.
bool pinTo(int n) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || seen++ != n) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

// The server's threads start from the thread that makes the platform, so they all share one CPU
// and the caller gets another: both sides meet the same placement, whatever the scheduler does.
struct ServerCPU {
  ServerCPU() { pinTo(1); }
};

struct Bench {
  ServerCPU server_cpu;
  brannox::testkit::FakePlatform platform;
  std::shared_ptr<brannox::mcpclient::Client> client;
  brannox::netx::Client transport;  // the one under client, for the transport-only side
  brannox::session::Session session{"bench", "client"};
  Identity id;
  std::string await_body;  // the frame Await sends, as the anchor posts it

  Bench() {
    pinTo(0);
    auto agent = platform.AddAgent("alice");
    // One unread message, so each poll answers with a message at once.
    platform.Deliver("alice", brannox::testkit::FakePlatform::NewMessage("m-1", "c-1", "bob", "hello"));
    id = Identity{platform.MCPURL(), agent.Token, "", "", ""};
    auto net = brannox::netx::NewClient("", brannox::netx::UserAgent(brannox::version::ClientVersion), {});
    if (!net.ok()) {
      std::fprintf(stderr, "netx: %s\n", net.error().Text().c_str());
      std::exit(1);
    }
    transport = *net;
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

// One easy handle, every option set once; each request only performs and checks the status, as
// a C program reusing its handle would.
class Reused {
 public:
  Reused(const Bench& b, const std::string& body)
      : body_(body), auth_("Authorization: Bearer " + b.id.Token) {
    for (const char* h : {auth_.c_str(), "Content-Type: application/json", "Accept: application/json"})
      headers_ = curl_slist_append(headers_, h);
    curl_easy_setopt(e_, CURLOPT_URL, b.id.MCPURL.c_str());
    curl_easy_setopt(e_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e_, CURLOPT_PROXY, "");
    curl_easy_setopt(e_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(e_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(e_, CURLOPT_USERAGENT, "bench");
    curl_easy_setopt(e_, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(e_, CURLOPT_WRITEDATA, &answer_);
  }
  ~Reused() {
    curl_easy_cleanup(e_);
    curl_slist_free_all(headers_);
  }
  // Null when the request went well.
  const char* Perform() {
    answer_.clear();
    CURLcode rc = curl_easy_perform(e_);
    long status = 0;
    curl_easy_getinfo(e_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
    if (status != 200) return "not 200";
    benchmark::DoNotOptimize(answer_);
    return nullptr;
  }
  // Perform, then the answer read as a JSON document.
  const char* PerformAndParse() {
    if (const char* err = Perform()) return err;
    auto doc = nlohmann::json::parse(answer_, nullptr, false);
    if (doc.is_discarded()) return "the answer is not JSON";
    benchmark::DoNotOptimize(doc);
    return nullptr;
  }

 private:
  const std::string body_;
  const std::string auth_;
  CURL* e_ = curl_easy_init();
  curl_slist* headers_ = nullptr;
  std::string answer_;
};

void BM_ReusedHandle(benchmark::State& state) {
  Bench& b = bench();
  Reused r(b, state.range(0) == 0 ? std::string(kWhoami) : b.await_body);
  for (auto _ : state) {
    if (const char* err = r.Perform()) {
      state.SkipWithError(err);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReusedHandle)->ArgName("await")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Runs ours() and anchor() one after the other each round, their order swapped every round.
// Counters: the medians of each side's request time (ours_us, anchor_us) and their ratio
// (anchor / ours: ours' requests per second as a share of the anchor's), and each side's CPU time
// on the calling thread per request.
void sideBySide(benchmark::State& state, const std::function<std::string()>& ours,
                const std::function<std::string()>& anchor) {
  using Steady = std::chrono::steady_clock;
  std::vector<double> ours_us, anchor_us;
  double cpu[2] = {0, 0};  // the calling thread's CPU time of each side, summed
  bool swap = false;
  for (auto _ : state) {
    double took[2];
    for (int side : {swap ? 1 : 0, swap ? 0 : 1}) {
      timespec c0, c1;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      auto t0 = Steady::now();
      std::string err = side == 0 ? ours() : anchor();
      took[side] = std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      cpu[side] += (c1.tv_sec - c0.tv_sec) * 1e6 + (c1.tv_nsec - c0.tv_nsec) / 1e3;
      if (!err.empty()) {
        state.SkipWithError(err.c_str());
        return;
      }
    }
    ours_us.push_back(took[0]);
    anchor_us.push_back(took[1]);
    swap = !swap;
  }
  const double o = median(ours_us), a = median(anchor_us);
  state.counters["ours_us"] = o;
  state.counters["anchor_us"] = a;
  state.counters["ratio"] = o > 0 ? a / o : 0;
  state.counters["ours_cpu_us"] = cpu[0] / static_cast<double>(ours_us.size());
  state.counters["anchor_cpu_us"] = cpu[1] / static_cast<double>(anchor_us.size());
}

void BM_SideBySide(benchmark::State& state) {
  Bench& b = bench();
  const bool await = state.range(0) == 1;
  const bool parse = state.range(1) == 1;
  Reused r(b, await ? b.await_body : std::string(kWhoami));
  brannox::poll::AwaitRequest req;
  auto ours = [&]() -> std::string {
    if (await) {
      auto got = brannox::poll::Await(brannox::ctx::Background(), *b.client, b.id, &b.session, req);
      if (!got.ok()) return got.error().Text();
      return got->Messages.size() == 1 ? "" : "no message in the answer";
    }
    auto got = b.client->CallTool(brannox::ctx::Background(), b.id, "whoami", brannox::jsonx::Object(), 10s);
    return got.ok() ? "" : got.error().Text();
  };
  auto anchor = [&]() -> std::string {
    const char* e = parse ? r.PerformAndParse() : r.Perform();
    return e ? e : "";
  };
  sideBySide(state, ours, anchor);
}
BENCHMARK(BM_SideBySide)
    ->ArgNames({"await", "parse"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime()
    ->MinTime(4.0);

// The client's transport alone beside the reused handle: the same bytes posted through the netx
// client under the MCP client, with its deadline, the answer's body read and its status checked,
// and nothing decoded. What is left of BM_SideBySide's gap is the client's reading of the answer.
void BM_TransportSideBySide(benchmark::State& state) {
  Bench& b = bench();
  const std::string body = state.range(0) == 1 ? b.await_body : std::string(kWhoami);
  Reused r(b, body);
  auto ours = [&]() -> std::string {
    auto [c, cancel] = brannox::ctx::WithTimeout(brannox::ctx::Background(), 10s);
    auto req = brannox::netx::NewRequest("POST", b.id.MCPURL, body);
    if (!req.ok()) {
      cancel();
      return req.error().Text();
    }
    req->Header.Add("Authorization", "Bearer " + b.id.Token);
    req->Header.Add("Content-Type", "application/json");
    req->Header.Add("Accept", "application/json");
    auto resp = b.transport.HTTP.Do(c, *req);
    std::string err;
    if (!resp.ok()) {
      err = resp.error().Text();
    } else {
      auto bytes = b.transport.ReadBody(*resp, 1 << 20);
      resp->Close();
      if (!bytes.ok())
        err = bytes.error().Text();
      else if (resp->Status != 200)
        err = "not 200";
      benchmark::DoNotOptimize(bytes);
    }
    cancel();
    return err;
  };
  auto anchor = [&]() -> std::string {
    const char* e = r.Perform();
    return e ? e : "";
  };
  sideBySide(state, ours, anchor);
}
BENCHMARK(BM_TransportSideBySide)->ArgName("await")->Arg(0)->Arg(1)->UseRealTime()->MinTime(4.0);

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
      if (auto it = r.counters.find("ratio"); it != r.counters.end()) {
        side_by_side[r.benchmark_name()] = {r.counters.at("ours_us"), r.counters.at("anchor_us"), it->second,
                                            r.counters.at("ours_cpu_us"), r.counters.at("anchor_cpu_us")};
      }
    }
  }
  struct Pair {
    double ours_us, anchor_us, ratio, ours_cpu_us, anchor_cpu_us;
  };
  std::map<std::string, double> rates;
  std::map<std::string, Pair> side_by_side;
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
  for (const auto& [name, p] : reporter.side_by_side) {
    const bool parsed = name.find("parse:1") != std::string::npos;
    const bool await_call = name.find("await:1") != std::string::npos;
    const char* label = name.rfind("BM_TransportSideBySide", 0) == 0
                            ? (await_call ? "transport (await body)" : "transport (whoami body)")
                        : await_call ? "Await"
                                     : "CallTool";
    fmt::print(
        "{:<23} {:>7.1f} us per request  {:<23} {:>7.1f} us  ratio {:.2f}x (medians, side by side); CPU "
        "{:.1f} / "
        "{:.1f} us\n",
        label, p.ours_us, parsed ? "handle + nlohmann parse" : "reused libcurl handle", p.anchor_us, p.ratio,
        p.ours_cpu_us, p.anchor_cpu_us);
  }
  for (const Line& l : {Line{"CallTool", call, reused_call, "reused libcurl handle"},
                        Line{"Await", await, reused_await, "reused libcurl handle"},
                        Line{"CallTool", call, command, "curl command"}}) {
    if (l.ours <= 0 || l.anchor <= 0) continue;
    fmt::print("{:<9} {:>7.0f} requests/s  {:<22} {:>7.0f} requests/s  ratio {:.2f}x\n", l.label, l.ours,
               l.anchor_label, l.anchor, l.ours / l.anchor);
  }
  return 0;
}
