#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "agentcfg/agentcfg.h"
#include "app/internal.h"
#include "app/test_support.h"
#include "testing/httpserver.h"
#include "version/version.h"

namespace brannox::app {
namespace {

using testsupport::BufferWriter;
using testsupport::Journal;
using testsupport::TempDir;

// A context over buffers, with a machine folder under tmp holding config.json's text (none when
// empty).
struct Harness {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<BufferWriter> out = std::make_shared<BufferWriter>(journal, 'o');
  std::shared_ptr<BufferWriter> err = std::make_shared<BufferWriter>(journal, 'e');
  TempDir tmp;
  Env env;

  explicit Harness(const std::string& machine_config = "") {
    env.Stdout = out;
    env.Stderr = err;
    env.Cwd = tmp.path();
    env.Locator = machine::Locator{"linux", tmp.path(), ""};
    if (!machine_config.empty()) {
      std::filesystem::create_directories(env.Locator.Dir());
      std::ofstream(env.Locator.ConfigFile()) << machine_config;
    }
  }
};

TEST(HostFor, FlagRememberedOrBuiltIn) {
  const std::string remembered = R"({"default_host": "http://remembered.test:8000//"})";
  struct {
    const char* name;
    std::string host;
    std::string machine_config;
    std::string want;
    int code;
    std::string err;
  } cases[] = {
      {"trailing slashes go", "https://p.test///", "", "https://p.test", 0, ""},
      {"scheme in any case", "HTTP://127.0.0.1:8000", "", "HTTP://127.0.0.1:8000", 0, ""},
      {"flag wins over the remembered host", "https://p.test", remembered, "https://p.test", 0, ""},
      {"remembered without its slashes", "", remembered, "http://remembered.test:8000", 0, ""},
      {"built-in origin", "", "", std::string(agentcfg::DefaultOrigin), 0, ""},
      {"no scheme", "p.test", "", "", 64,
       "brannox: --host must be an http:// or https:// origin, got \"p.test\"\n"},
      {"another scheme", "ftp://p.test", "", "", 64,
       "brannox: --host must be an http:// or https:// origin, got \"ftp://p.test\"\n"},
      {"no host", "https://", "", "", 64,
       "brannox: --host must be an http:// or https:// origin, got \"https://\"\n"},
      // The password is never echoed, and user information is never taken as an origin.
      {"user and password", "https://bob:hunter2@p.test", "", "", 64,
       "brannox: --host must be an http:// or https:// origin, got \"https://bob:xxxxx@p.test\"\n"},
      {"user alone", "https://bob@p.test", "", "", 64,
       "brannox: --host must be an http:// or https:// origin, got \"https://bob@p.test\"\n"},
  };
  for (const auto& c : cases) {
    Harness h(c.machine_config);
    Args a;
    a.Flags.Host = c.host;
    context ctx(h.env, a, {}, {}, false);
    auto [origin, code] = hostFor(ctx);
    EXPECT_EQ(origin, c.want) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(h.err->Text(), c.err) << c.name;
    EXPECT_EQ(h.err->Text().find("hunter2"), std::string::npos) << c.name;
  }
}

TEST(NewNetClient, SendsTheUserAgent) {
  testkit::HttpServer server;
  ASSERT_TRUE(server.Start().ok());
  server.Handle("/up", [](const testkit::HttpRequest&) { return testkit::HttpReply::Text(200, "ok"); });
  Harness h;
  context ctx(h.env, {}, {}, {}, false);
  auto [client, code] = newNetClient(ctx);
  ASSERT_EQ(code, 0);
  auto req = netx::NewRequest("GET", server.url("/up"));
  ASSERT_TRUE(req.ok());
  auto resp = client.HTTP.Do(ctx::Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  std::string agent = server.requests().at(0).header("User-Agent");
  EXPECT_EQ(agent, netx::UserAgent(version::ClientVersion));
  EXPECT_TRUE(agent.starts_with("brannox/" + std::string(version::ClientVersion) + " (linux; ")) << agent;
}

TEST(NewNetClient, AnUnusableProxySettingIsCodeOne) {
  Harness h(R"({"proxy": "ftp://proxy.test:21"})");
  context ctx(h.env, {}, {}, {}, false);
  auto [client, code] = newNetClient(ctx);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(h.err->Text().starts_with("brannox: ")) << h.err->Text();
  EXPECT_NE(h.err->Text().find("ftp://proxy.test:21"), std::string::npos) << h.err->Text();
}

TEST(KeyboardOf, OnlyAConsole) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct {
    const char* name;
    std::shared_ptr<Reader> in;
    int want;  // -1: absent
  } cases[] = {
      {"a pseudo terminal", std::make_shared<FdReader>(slave, "/dev/stdin"), slave},
      {"a pipe", std::make_shared<FdReader>(fds[0], "/dev/stdin"), -1},
      {"no input", nullptr, -1},
  };
  for (const auto& c : cases) {
    Env e;
    e.Stdin = c.in;
    auto kb = keyboardOf(e);
    EXPECT_EQ(kb ? kb->FD : -1, c.want) << c.name;
  }
  for (int fd : {master, slave, fds[0], fds[1]}) ::close(fd);
}

TEST(CatchInterrupts, RoomForOneThenDefaultsBack) {
  Harness h;
  context ctx(h.env, {}, {}, {}, false);
  authorize::Interrupts in = catchInterrupts(ctx);
  ASSERT_TRUE(in.Channel);
  // A second subscriber sees every signal after ours was offered it.
  signals::Queue witness(4);
  auto seen = std::make_unique<signals::Subscription>(witness);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(10));
  ::raise(SIGTERM);
  ::raise(SIGHUP);
  ASSERT_TRUE(witness.Receive(c));
  ASSERT_TRUE(witness.Receive(c));
  seen.reset();
  EXPECT_EQ(in.Channel->TryReceive(), signals::Signal::Terminate);
  // The second came while the first was still queued: dropped.
  EXPECT_EQ(in.Channel->TryReceive(), std::nullopt);
  in.Stop();
  in.Stop();
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  cancel();
}

}  // namespace
}  // namespace brannox::app
