// The two waits of the doctor and self-update: a 100 MB release downloaded and verified by
// update::Download beside curl fetching the same URL to a file, and the doctor's whole report on
// 10 agents over 2 fake platforms (each with its push-wake socket server); then the same report
// with the second origin one that accepts connections and never answers.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "doctor/doctor.h"
#include "session/session.h"
#include "testing/fakeplatform.h"
#include "testing/fakepusher.h"
#include "testing/httpserver.h"
#include "testing/tempdir.h"
#include "update/update.h"

namespace {

using namespace brannox;
using namespace std::chrono_literals;

// Measures downloads and doctor reports against servers set up by the benchmark itself. A single
// release, built on first use, serves one 100 MB body to both update::Download and curl, so the
// two fetch the same bytes. The doctor benchmarks each build a project with agent files, fake
// platforms and options, then run the report on it repeatedly. All these fixtures are static
// locals made ahead of the timed loops, so their setup is not in the figures.
std::string sha256_hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Members are initialised in order of declaration: hash is computed from binary and must stay
// below it.
struct Release {
  testkit::HttpServer area;
  testkit::TempDir dir{"update_bench"};
  std::string binary = std::string(100 * 1024 * 1024, 'b');
  std::string hash = sha256_hex(binary);
  netx::Client net = benchkit::Client();
  Release() {
    if (!area.Start().ok()) std::exit(1);
    // The handler keeps this, so a Release must not be moved or copied once built; release() hands
    // out a reference to the only one.
    area.Handle("/cli/brannox-linux-amd64",
                [this](const testkit::HttpRequest&) { return testkit::HttpReply::Text(200, binary); });
  }
};

// Built on the first call, so a run filtered to the doctor benchmarks never allocates or hashes
// the 100 MB.
Release& release() {
  static Release r;
  return r;
}

void BM_Download100MB(benchmark::State& state) {
  Release& r = release();
  for (auto _ : state) {
    // Passing the hash puts the verification inside the measured time. The file is removed in
    // every iteration, so the next one starts without it.
    auto path = update::Download(ctx::Background(), r.net, r.area.url("/cli"), "brannox-linux-amd64",
                                 r.dir.path(), r.hash);
    if (!path.ok()) {
      state.SkipWithError(path.error().Text().c_str());
      break;
    }
    ::unlink(path->c_str());
  }
  // Ten iterations of 104857600 bytes are reported as 1048576000 bytes over the run's time.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(r.binary.size()));
}
BENCHMARK(BM_Download100MB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Curl100MB(benchmark::State& state) {
  Release& r = release();
  const std::string out = r.dir.Join("curl-copy");
  const std::string url = r.area.url("/cli/brannox-linux-amd64");
  // With -f an HTTP error becomes a non-zero exit, so an error page cannot count as a download. No
  // shell is involved, so curl receives the asterisk as it stands, and it switches proxies off for
  // every host.
  std::vector<std::string> args = {"curl", "-sf", "--noproxy", "*", "-o", out, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // curl gets an empty environment and so no proxy variables. It is still found, because
  // posix_spawnp searches this process's PATH.
  char* envp[] = {nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), envp) != 0) {
      state.SkipWithError("curl could not start");
      break;
    }
    // Waiting for the exit makes an iteration cover curl's start and end as well as the transfer.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  ::unlink(out.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(r.binary.size()));
}
BENCHMARK(BM_Curl100MB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Everything a doctor report looks at, kept together so that the servers and the directory outlive
// the options that refer to them.
struct Project {
  benchkit::SilentOrigin silent;
  testkit::FakePusher pusher;
  std::unique_ptr<testkit::FakePlatform> platforms[2];
  std::unique_ptr<testkit::PusherRoutes> routes[2];
  testkit::TempDir dir{"doctor_bench"};
  std::shared_ptr<mcpclient::Client> mcp;
  doctor::Options o;

  // silent: the second origin's agents name the silent origin.
  explicit Project(bool silent_second = false) {
    if (!pusher.Start().ok()) std::exit(1);
    auto net = benchkit::Client();
    mcp = mcpclient::New(net, session::Session("bench", "client"));
    for (int p = 0; p < 2; ++p) {
      platforms[p] = std::make_unique<testkit::FakePlatform>();
      routes[p] = std::make_unique<testkit::PusherRoutes>(*platforms[p], pusher);
      platforms[p]->Handle("/up",
                           [](const testkit::HttpRequest&) { return testkit::HttpReply::Text(200, "ok"); });
      for (int i = 0; i < 5; ++i) {
        // The first digit is the platform and the second the agent: agent00 to agent04 belong to
        // the first, agent10 to agent14 to the second.
        std::string name = fmt::format("agent{}{}", p, i);
        platforms[p]->AddAgent(name);
        // The token registered here must equal the one written to the agent's file below, as it
        // ties the file to the identity on the platform.
        routes[p]->AddIdentity(name, "tok-" + name);
        // Only the origin in the file changes: in the silent case agent10 to agent14 point at the
        // silent server, though their platform is set up as usual.
        const std::string origin = p == 1 && silent_second ? silent.Origin() : platforms[p]->Origin();
        testkit::WriteFile(dir.Join(".brannox/agents/" + name + ".json"),
                           fmt::format(R"({{"token":"tok-{}","host":"{}"}})", name, origin) + "\n");
      }
    }
    o.Project = dir.path();
    o.AgentsDir = dir.Join(".brannox/agents");
    o.Host = platforms[0]->Origin();
    o.Locator = machine::Locator{"linux", dir.Join("home"), ""};
    o.HostID = machine::HostID{.ID = "host-1",
                               .Path = dir.Join("host.json"),
                               .Created = false,
                               .Persisted = true,
                               .Unreadable = nullptr};
    o.GOOS = "linux";
    o.Arch = netx::Arch();
    o.Net = net;
    // A plain pointer; the mcp member keeps the client alive for as long as the project exists.
    o.MCP = mcp.get();
    o.Cwd = dir.path();
    o.Snapshot = procenv::Snapshot({"PATH=/usr/bin:/bin"});
    // Every program looked up is reported as found, so the result does not depend on what the
    // machine has installed.
    o.LookPath = [](std::string_view) -> Result<std::string> { return std::string("/usr/bin/true"); };
    o.Warn = [](const std::string&) {};
  }
};

void BM_Doctor10Agents2Origins(benchmark::State& state) {
  static Project p;
  for (auto _ : state) {
    auto [ok, checks] = doctor::Run(ctx::Background(), p.o);
    // A failed report could end early and look fast, so it stops the benchmark and its text
    // becomes the error message.
    if (!ok) {
      state.SkipWithError(doctor::Format(ok, checks).c_str());
      break;
    }
    benchmark::DoNotOptimize(checks);
  }
}
BENCHMARK(BM_Doctor10Agents2Origins)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The report fails there; what counts is how long it takes to say so.
void BM_Doctor10AgentsSilentOrigin(benchmark::State& state) {
  static Project p(true);
  for (auto _ : state) {
    auto [ok, checks] = doctor::Run(ctx::Background(), p.o);
    // The reverse of the healthy case: a passing report would mean that the silent origin was not
    // really consulted.
    if (ok) {
      state.SkipWithError("the silent origin passed");
      break;
    }
    benchmark::DoNotOptimize(checks);
  }
}
// Two iterations are enough, since each may have to wait for an origin that never answers.
BENCHMARK(BM_Doctor10AgentsSilentOrigin)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
