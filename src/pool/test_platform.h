#pragma once
// The fixture of the pool's platform tests: a fake platform that knows "alice", a project folder
// with her config, and the start steps' view of a pool that logs into a list.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentcfg/agentcfg.h"
#include "mcpclient/mcpclient.h"
#include "netx/client.h"
#include "pool/internal.h"
#include "testing/fakeplatform.h"
#include "testing/httpserver.h"
#include "testing/tempdir.h"
#include "version/version.h"

namespace brannox::pool {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::FakeAgent a;
    a.Username = "alice";
    a.Provider = "codex";
    a.Owner = "bob";
    alice = platform.AddAgent(a);
    auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
    ASSERT_TRUE(net.ok()) << net.error().Text();
    mcp = mcpclient::New(*net, session::Session("sess-1", "courier"));
    setup.MCP = mcp.get();
    setup.GOOS = "linux";
    setup.Project = dir.path();
    setup.Locator = machine::Locator{"linux", dir.Join("home"), ""};
    setup.Snapshot = procenv::Snapshot({"PATH=/usr/bin:/bin"});
    setup.Log = [this](const std::string& line) { lines.push_back(line); };
    dead = "http://127.0.0.1:" + std::to_string(testkit::FreePort());
  }

  // "{dead}", "{live}" and "{token}" in text replaced by a closed port's origin, the platform's
  // origin and alice's token.
  std::string fill(std::string text) const {
    const std::map<std::string, std::string> words = {
        {"{dead}", dead}, {"{live}", platform.Origin()}, {"{token}", alice.Token}};
    for (const auto& [word, value] : words) {
      for (std::size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, word.size(), value);
    }
    return text;
  }

  // Writes alice's config and loads it.
  agentcfg::Config config(const std::string& json) {
    testkit::WriteFile(configPath(), fill(json) + "\n");
    auto cfg = agentcfg::Load(configPath(), "host-1");
    EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
    return cfg.ok() ? *cfg : agentcfg::Config{};
  }
  std::string configPath() const { return dir.Join(".brannox/agents/alice.json"); }

  testkit::FakePlatform platform;
  testkit::FakeAgent alice;
  testkit::TempDir dir{"pool_test"};
  std::shared_ptr<mcpclient::Client> mcp;
  agentSetup setup;
  std::vector<std::string> lines;
  std::string dead;
};

}  // namespace brannox::pool
