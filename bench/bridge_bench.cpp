// `brannox mcp --agent bob` against the fake platform on loopback, beside a minimal Node.js
// stdio→HTTP forwarder (mcp_forwarder.mjs) and a direct HTTP call from this process:
//   Startup      spawn to the initialize answer on stdout, 100 runs; also the same forwarder in
//                C linked to libcurl (curl_forwarder.c), the least a libcurl client pays here;
//                beside them the answers that need no network (the unbound session, a binding
//                that failed) and `brannox version` to its end, the program's own floor
//   Frame        ping and tools/call round trips, 1,000 frames, one at a time
//   Throughput   tools/call with 16 requests in flight
//   LargeRequest one request line of 16 MiB to its answer, beside the C forwarder: a long
//                string, and the small values ([0,0,...], [{},{},...], "\u00e9" escapes)
// and two reports on the bridge's own limits:
//   Hostile      list pages that never end (one cursor forever, two cursors in a cycle) and 20
//                pages of 16 MiB: pages asked for and the peak RSS of the bridge process
//   Pipelined    10,000 requests written at once while every call takes 50 ms: the bridge's
//                peak thread count and RSS
//   SlowReader   a tool that reads slowly (below): every answer, the ping's wait, a cancel
// Each latency benchmark reports p50 and p99 in ms as counters.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchkit.h"
#include "netx/client.h"
#include "testing/fakeplatform.h"
#include "testing/httpserver.h"
#include "testing/tempdir.h"

namespace {

using namespace std::chrono_literals;
using brannox::testkit::FakePlatform;
using brannox::testkit::ToolReply;
using Clock = std::chrono::steady_clock;

constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";

std::string ping(int id) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id);
}
std::string whoami(int id) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"whoami","arguments":{{}}}}}})",
      id);
}

// A child with pipes on its standard input and output.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& dir, const std::string& home) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::string h = "HOME=" + home, path = "PATH=/usr/local/bin:/usr/bin:/bin";
    char* env[] = {h.data(), path.data(), nullptr};
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), env) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    CloseInput();
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
  }
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Send(const std::string& bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
      ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // The next line, or "" once the child's output ended.
  std::string ReadLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char tmp[65536];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // From now on the output is read at most rate bytes a second, as a slow tool reads it.
  void Pace(double rate) {
    rate_ = rate;
    paced_from_ = Clock::now();
    paced_ = 0;
  }
  // The first n bytes not taken as a line yet, read at the pace; fewer once the output ended.
  std::string Head(std::size_t n) {
    while (buf_.size() < n) {
      char tmp[4096];
      ssize_t got = ::read(out_, tmp, std::min(sizeof tmp, n - buf_.size()));
      if (got <= 0) break;
      paced_ += static_cast<std::size_t>(got);
      buf_.append(tmp, static_cast<std::size_t>(got));
    }
    return buf_.substr(0, n);
  }
  // The next line read at the pace, or "" once the output ended.
  std::string ReadLinePaced() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto due = paced_from_ + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(paced_) / rate_));
      std::this_thread::sleep_until(due);
      char tmp[65536];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) return "";
      paced_ += static_cast<std::size_t>(n);
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  double rate_ = 0;
  Clock::time_point paced_from_;
  std::size_t paced_ = 0;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

// The fake platform with agent bob, a project whose config names it, and a home folder.
struct World {
  FakePlatform platform;
  brannox::testkit::TempDir project{"brannox-bench-project"};
  brannox::testkit::TempDir home{"brannox-bench-home"};
  World() {
    for (const char* name : {"bob", "carol"}) {
      platform.AddAgent(name);
      brannox::testkit::WriteFile(
          project.Join(fmt::format(".brannox/agents/{}.json", name)),
          fmt::format("{{\"token\": \"tok-{}\", \"mcp_url\": \"{}\"}}\n", name, platform.MCPURL()));
    }
  }
  std::vector<std::string> Argv(const std::string& side) const {
    if (side == "brannox") return {BRANNOX_BINARY, "mcp", "--agent", "bob"};
    if (side == "unbound") return {BRANNOX_BINARY, "mcp"};
    if (side == "error_state") return {BRANNOX_BINARY, "mcp", "--agent", "ghost"};
    if (side == "version") return {BRANNOX_BINARY, "version"};
    if (side == "curl") return {BRANNOX_CURL_FORWARDER, platform.MCPURL(), "tok-bob"};
    return {"node", BRANNOX_FORWARDER, platform.MCPURL(), "tok-bob"};
  }
};

World& world() {
  static World w;
  return w;
}

void percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

double since_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_Startup(benchmark::State& state, std::string side) {
  World& w = world();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Child c(w.Argv(side), w.project.path(), w.home.path());
    c.Send(std::string(kInit) + "\n");
    std::string answer = c.ReadLine();
    // `version` to the end of its output.
    while (side == "version" && !c.ReadLine().empty()) {
    }
    ms.push_back(since_ms(t0));
    // A binding that failed refuses the initialize: that refusal is its first answer.
    const char* want = side == "version" ? "" : side == "error_state" ? "\"error\"" : "\"result\"";
    if (answer.find(want) == std::string::npos) {
      state.SkipWithError(("no initialize answer: " + answer).c_str());
      break;
    }
  }
  percentiles(state, ms);
}

// The same frame over and over, one at a time, through a child kept running.
void BM_Frame(benchmark::State& state, std::string side, bool call) {
  World& w = world();
  std::vector<double> ms;
  if (side == "direct") {
    auto net = brannox::benchkit::Client();
    int id = 1;
    for (auto _ : state) {
      auto req = brannox::netx::NewRequest("POST", w.platform.MCPURL(), call ? whoami(id) : ping(id));
      req->Header.Set("Authorization", "Bearer tok-bob");
      req->Header.Set("Content-Type", "application/json");
      req->Header.Set("Accept", "application/json, text/event-stream");
      auto t0 = Clock::now();
      auto resp = net.HTTP.Do(brannox::ctx::Background(), *req);
      if (!resp.ok()) {
        state.SkipWithError(resp.error().Text().c_str());
        break;
      }
      auto body = net.ReadBody(*resp, 1 << 20);
      resp->Close();
      ms.push_back(since_ms(t0));
      ++id;
    }
    percentiles(state, ms);
    return;
  }
  Child c(w.Argv(side), w.project.path(), w.home.path());
  c.Send(std::string(kInit) + "\n");
  c.ReadLine();
  int id = 1;
  for (auto _ : state) {
    auto t0 = Clock::now();
    c.Send((call ? whoami(id) : ping(id)) + "\n");
    std::string answer = c.ReadLine();
    ms.push_back(since_ms(t0));
    if (answer.empty()) {
      state.SkipWithError("the child ended");
      break;
    }
    ++id;
  }
  percentiles(state, ms);
}

// tools/call with 16 in flight: a new request goes out as each answer comes back.
void BM_Throughput16(benchmark::State& state, std::string side) {
  World& w = world();
  Child c(w.Argv(side), w.project.path(), w.home.path());
  c.Send(std::string(kInit) + "\n");
  c.ReadLine();
  int id = 1;
  for (int i = 0; i < 16; ++i) c.Send(whoami(id++) + "\n");
  for (auto _ : state) {
    if (c.ReadLine().empty()) {
      state.SkipWithError("the child ended");
      break;
    }
    c.Send(whoami(id++) + "\n");
  }
  for (int i = 0; i < 16; ++i) c.ReadLine();
  state.SetItemsProcessed(state.iterations());
}

// The child's peak resident set (VmHWM) in MiB, and its thread count now.
double peak_rss_mib(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
int threads_of(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// A tools/list whose pages never end, or end after 20 pages of 16 MiB; the bridge process's
// peak RSS and the pages it asked for. Reads the peak just before the child's input closes.
void BM_Hostile(benchmark::State& state, std::string kind) {
  for (auto _ : state) {
    World w;
    const std::string big((16 << 20) - 200, 'x');
    const int pages = kind == "pages_of_16MiB" ? 20 : 40;
    for (int i = 0; i < pages; ++i) {
      std::string cursor = kind == "same_cursor"        ? "c"
                           : kind == "two_cursor_cycle" ? (i % 2 ? "b" : "a")
                                                        : fmt::format("p{}", i + 2);
      brannox::jsonx::Object tool = brannox::jsonx::NewObject();
      tool.Set("name", fmt::format("t{}", i));
      if (kind == "pages_of_16MiB") tool.Set("description", big);
      brannox::jsonx::Object result = brannox::jsonx::NewObject();
      result.Set("tools", brannox::jsonx::List{tool});
      if (kind != "pages_of_16MiB" || i < 19) result.Set("nextCursor", cursor);
      w.platform.QueueMethod("tools/list", ToolReply::Result(result));
    }
    Child c(w.Argv("brannox"), w.project.path(), w.home.path());
    c.Send(std::string(kInit) + "\n");
    c.ReadLine();
    auto before = w.platform.Requests().size();
    c.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
           "\n");
    std::string answer = c.ReadLine();
    state.counters["pages_asked"] = static_cast<double>(w.platform.Requests().size() - before);
    state.counters["answer_MiB"] = static_cast<double>(answer.size()) / (1 << 20);
    state.counters["peak_rss_MiB"] = peak_rss_mib(c.pid());
  }
}

// A JSON value of exactly n bytes (n >= 8) of one shape: a long plain string, or many small
// values, which cost a validating scan the most per byte.
std::string shaped(const std::string& shape, std::size_t n) {
  std::string v;
  v.reserve(n);
  if (shape == "zeros" || shape == "empty_objects") {
    const std::string item = shape == "zeros" ? "0" : "{}";
    v = "[" + item;
    while (v.size() + item.size() + 2 <= n) v += "," + item;
    v += "]";
  } else {
    const std::string unit = shape == "u_escapes" ? "\\u00e9" : "x";
    v = "\"";
    while (v.size() + unit.size() + 1 <= n) v += unit;
    v += "\"";
  }
  // The few bytes short of n, as spaces before the closing bracket or quote.
  v.insert(v.size() - 1, n - v.size(), ' ');
  return v;
}

// A platform that answers every frame at once, without decoding it, as a real one can answer a
// large call: what the bridge adds to posting the line shows beside the C forwarder.
struct QuickPlatform {
  brannox::testkit::HttpServer server;
  brannox::testkit::TempDir project{"brannox-bench-quick"};
  QuickPlatform() {
    server.LogBodies(false);
    if (!server.Start().ok()) std::abort();
    server.Handle("/mcp", [](const brannox::testkit::HttpRequest& r) {
      // The request's id from its head: the line as it came, or its encoding, "jsonrpc" first.
      const std::string_view head = std::string_view(r.body).substr(0, 64);
      const std::size_t at = head.find(R"("id":)");
      if (at == std::string_view::npos) return brannox::testkit::HttpReply::Text(202, "");
      const std::size_t end = head.find_first_of(",}", at);
      auto reply = brannox::testkit::HttpReply::Text(
          200, fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"content":[]}}}})",
                           head.substr(at + 5, end - at - 5)));
      reply.headers.push_back({"Content-Type", "application/json"});
      return reply;
    });
    brannox::testkit::WriteFile(
        project.Join(".brannox/agents/bob.json"),
        fmt::format("{{\"token\": \"tok-bob\", \"mcp_url\": \"{}\"}}\n", server.url("/mcp")));
  }
  std::vector<std::string> Argv(const std::string& side) const {
    if (side == "curl") return {BRANNOX_CURL_FORWARDER, server.url("/mcp"), "tok-bob"};
    return {BRANNOX_BINARY, "mcp", "--agent", "bob"};
  }
};

// One request line of 16 MiB (a tools/call whose arguments carry one value of the shape) through
// a child kept running, to its answer: the bridge beside the C forwarder, which posts the line as
// it read it.
void BM_LargeRequest(benchmark::State& state, std::string side, std::string shape) {
  static QuickPlatform platform;
  Child c(platform.Argv(side), platform.project.path(), world().home.path());
  c.Send(std::string(kInit) + "\n");
  c.ReadLine();
  const std::string head = R"({"jsonrpc":"2.0","id":)";
  const std::string tail = R"(,"method":"tools/call","params":{"name":"whoami","arguments":{"note":)";
  const std::string value = shaped(shape, (16 << 20) - 1024);
  std::vector<double> ms;
  int id = 1;
  for (auto _ : state) {
    std::string line = head + std::to_string(id++) + tail + value + "}}}\n";
    auto t0 = Clock::now();
    std::thread writer([&] { c.Send(line); });
    std::string answer = c.ReadLine();
    writer.join();
    ms.push_back(since_ms(t0));
    if (answer.find("\"result\"") == std::string::npos) {
      state.SkipWithError(("no result: " + answer.substr(0, 200)).c_str());
      break;
    }
  }
  percentiles(state, ms);
}

// A tool that reads its standard input slowly, against a platform that answers at once:
//   answers      24 answers of 16 MiB read at 4 MiB/s, the platform ending any connection it
//                could not write to for 20 s
//   streams      8 calls streaming 20,000 notifications each before their results, read at 1 MiB/s
//   long_streams 8 calls streaming 4 notifications of 2 MiB each before their results, read at
//                1 MiB/s, the platform ending any connection it could not write to for 10 s
//   ping         a ping sent while 8 answers of 16 MiB wait for a tool reading at 1 MiB/s
//   cancel       the same 8 answers, one of them cancelled while it waits to be written
// Results, errors and notifications that reached the tool, the ping's answer time, lines of the
// cancelled call, the bridge's peak RSS and the files left in its cache folder.
void BM_SlowReader(benchmark::State& state, std::string kind) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const bool long_notes = kind == "long_streams";
  const bool streams = kind == "streams" || long_notes;
  const int calls = kind == "answers" ? 24 : 8;
  const double rate = (kind == "answers" ? 4.0 : 1.0) * kMiB;
  const int notes = long_notes ? 4 : streams ? 20000 : 0;
  const std::string pad = long_notes ? ",\"pad\":\"" + std::string(2 * kMiB, 'p') + "\"" : "";
  auto big = std::make_shared<const std::string>(R"({"x":")" + std::string(16 * kMiB - 128, 'a') + "\"}");
  auto progress = std::make_shared<std::string>();
  for (int i = 0; i < notes; ++i) {
    *progress += fmt::format(
        "event: message\ndata: "
        "{{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{{\"progressToken\":\"p\","
        "\"progress\":{}{}}}}}\n\n",
        i, pad);
  }
  for (auto _ : state) {
    brannox::testkit::HttpServer platform;
    platform.LogBodies(false);
    if (kind == "answers") platform.SendTimeout(20s);
    if (long_notes) platform.SendTimeout(10s);
    if (!platform.Start().ok()) {
      state.SkipWithError("no platform");
      return;
    }
    platform.Handle("/mcp", [&](const brannox::testkit::HttpRequest& r) {
      const std::size_t at = r.body.find(R"("id":)");
      const std::string id =
          at == std::string::npos ? "" : r.body.substr(at + 5, r.body.find_first_of(",}", at) - at - 5);
      if (id.empty()) return brannox::testkit::HttpReply::Text(202, "");
      const bool small = streams || r.body.find(R"("method":"ping")") != std::string::npos;
      std::string reply = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + (small ? "{}" : *big) + "}";
      brannox::testkit::HttpReply out;
      if (streams && id.front() != '"') {
        out = brannox::testkit::HttpReply::Text(200, *progress + "event: message\ndata: " + reply + "\n\n");
        out.headers.push_back({"Content-Type", "text/event-stream"});
      } else {
        out = brannox::testkit::HttpReply::Text(200, std::move(reply));
        out.headers.push_back({"Content-Type", "application/json"});
      }
      return out;
    });
    brannox::testkit::TempDir project{"brannox-bench-project"}, home{"brannox-bench-home"};
    brannox::testkit::WriteFile(project.Join(".brannox/agents/bob.json"),
                                "{\"token\": \"tok-bob\", \"mcp_url\": \"" + platform.url("/mcp") + "\"}\n");
    Child c({BRANNOX_BINARY, "mcp", "--agent", "bob"}, project.path(), home.path());
    const auto t0 = Clock::now();
    c.Pace(rate);
    for (int id = 1; id <= calls; ++id) c.Send(whoami(id) + "\n");
    platform.WaitForRequests(static_cast<std::size_t>(calls), 60s);
    int results = 0, errors = 0, cancelled_lines = 0;
    long relayed = 0;
    double ping_ms = 0;
    std::string cancelled, first_error;
    Clock::time_point ping_sent;
    const int want = calls * (notes + 1) + (kind == "ping" ? 1 : 0) - (kind == "cancel" ? 1 : 0);
    for (int got = 0; got < want;) {
      std::string line = c.ReadLinePaced();
      if (line.empty()) break;
      if (got == 0 && kind == "ping") {
        ping_sent = Clock::now();
        c.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
               "\n");
      }
      if (got == 0 && kind == "cancel") {
        // A call that is neither the one written nor the one being written now waits.
        auto id_of = [](const std::string& l) {
          const std::size_t at = l.find(R"("id":)");
          return at == std::string::npos ? 0 : std::atoi(l.c_str() + at + 5);
        };
        const int first = id_of(line), second = id_of(c.Head(64));
        for (int id = calls; id >= 1 && cancelled.empty(); --id) {
          if (id != first && id != second) cancelled = std::to_string(id);
        }
        c.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + cancelled +
               "}}\n");
      }
      ++got;
      if (line.find(R"("method":"notifications/progress")") != std::string::npos) {
        ++relayed;
      } else if (line.starts_with(R"({"jsonrpc":"2.0","id":"p",)")) {
        ping_ms = since_ms(ping_sent);
      } else if (!cancelled.empty() && line.starts_with(R"({"jsonrpc":"2.0","id":)" + cancelled + ",")) {
        ++cancelled_lines;
      } else if (line.find(R"(,"result":)") != std::string::npos) {
        ++results;
      } else {
        ++errors;
        if (first_error.empty()) first_error = line.substr(0, 300);
      }
    }
    state.counters["seconds"] = since_ms(t0) / 1000;
    state.counters["peak_rss_MiB"] = peak_rss_mib(c.pid());
    c.CloseInput();
    for (;;) {
      if (c.ReadLinePaced().empty()) break;
    }
    state.counters["calls"] = calls;
    state.counters["results"] = results;
    state.counters["errors"] = errors;
    if (streams) state.counters["notifications"] = static_cast<double>(relayed);
    if (kind == "ping") state.counters["ping_answer_ms"] = ping_ms;
    if (kind == "cancel") state.counters["cancelled_lines"] = cancelled_lines;
    std::error_code ec;
    int left = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator(home.Join(".cache/brannox"), ec))
      ++left;
    state.counters["files_left"] = left;
    if (!first_error.empty()) std::fprintf(stderr, "slow reader %s: %s\n", kind.c_str(), first_error.c_str());
  }
}

// 10,000 requests written at once while each call takes 50 ms.
void BM_Pipelined10k(benchmark::State& state) {
  for (auto _ : state) {
    World w;
    w.platform.OnTool("slow", [](const brannox::testkit::ToolCall&) {
      std::this_thread::sleep_for(50ms);
      return ToolReply::Ok({});
    });
    Child c(w.Argv("brannox"), w.project.path(), w.home.path());
    c.Send(std::string(kInit) + "\n");
    c.ReadLine();
    std::atomic<bool> done{false};
    std::atomic<int> peak_threads{0};
    std::thread watch([&] {
      while (!done) {
        peak_threads = std::max(peak_threads.load(), threads_of(c.pid()));
        std::this_thread::sleep_for(5ms);
      }
    });
    std::thread writer([&] {
      std::string all;
      for (int i = 1; i <= 10000; ++i) {
        all += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"slow"}}}})",
                           i) +
               "\n";
      }
      c.Send(all);
    });
    auto t0 = Clock::now();
    int answers = 0;
    while (answers < 10000 && !c.ReadLine().empty()) ++answers;
    double secs = since_ms(t0) / 1000;
    double rss = peak_rss_mib(c.pid());
    done = true;
    watch.join();
    writer.join();
    state.counters["answers"] = answers;
    state.counters["peak_threads"] = peak_threads.load();
    state.counters["peak_rss_MiB"] = rss;
    state.counters["seconds"] = secs;
  }
}

BENCHMARK_CAPTURE(BM_Startup, brannox, "brannox")->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Startup, brannox_unbound, "unbound")->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Startup, brannox_error_state, "error_state")
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Startup, brannox_version, "version")->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Startup, node_forwarder, "node")->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Startup, c_libcurl_forwarder, "curl")->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Frame, ping_direct_http, "direct", false)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Frame, ping_brannox, "brannox", false)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Frame, ping_node_forwarder, "node", false)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Frame, call_direct_http, "direct", true)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Frame, call_brannox, "brannox", true)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Frame, call_node_forwarder, "node", true)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
// Real time: the rate is of answers through the child, not of this process's CPU.
BENCHMARK_CAPTURE(BM_Throughput16, brannox, "brannox")
    ->Iterations(5000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Throughput16, node_forwarder, "node")
    ->Iterations(5000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Hostile, same_cursor, "same_cursor")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Hostile, two_cursor_cycle, "two_cursor_cycle")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Hostile, pages_of_16MiB, "pages_of_16MiB")->Iterations(1)->Unit(benchmark::kMillisecond);
// Each shape beside the C forwarder, so both run under the same load.
BENCHMARK_CAPTURE(BM_LargeRequest, long_string_brannox, "brannox", "long_string")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeRequest, long_string_c_libcurl_forwarder, "curl", "long_string")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeRequest, zeros_brannox, "brannox", "zeros")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeRequest, zeros_c_libcurl_forwarder, "curl", "zeros")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeRequest, empty_objects_brannox, "brannox", "empty_objects")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeRequest, empty_objects_c_libcurl_forwarder, "curl", "empty_objects")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeRequest, u_escapes_brannox, "brannox", "u_escapes")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeRequest, u_escapes_c_libcurl_forwarder, "curl", "u_escapes")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pipelined10k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SlowReader, answers_24x16MiB_at_4MiBps, "answers")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SlowReader, streams_8x20000_at_1MiBps, "streams")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SlowReader, long_streams_8x4x2MiB_at_1MiBps, "long_streams")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SlowReader, ping_among_8x16MiB_at_1MiBps, "ping")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SlowReader, cancel_among_8x16MiB_at_1MiBps, "cancel")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
