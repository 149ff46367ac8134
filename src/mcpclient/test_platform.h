#pragma once
// The fixture of the client's network tests: a fake platform with one agent, and a client whose
// retry pause runs on a fake clock.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "mcpclient/mcpclient.h"
#include "testing/fakeclock.h"
#include "testing/fakeplatform.h"
#include "testing/json.h"
#include "version/version.h"

namespace brannox::mcpclient {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = platform.AddAgent("alice");
    id = Identity{platform.MCPURL(), agent.Token, "/work/p/.brannox/agents/alice.json", "host-1", ""};
    auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
    ASSERT_TRUE(net.ok()) << net.error().Text();
    net_client = *net;
    client = NewClient();
  }

  std::shared_ptr<Client> NewClient(Seams seams = {}) {
    if (!seams.RetryClock) seams.RetryClock = &clock;
    return New(net_client, session::Session("sess-1", "bridge"), std::move(seams));
  }

  // A client with a connection pool of its own, so its first request opens a new connection.
  // libcurl sends a request again by itself when a reused connection dies before any answer, so
  // tests of a reset give the reset to a fresh connection.
  std::shared_ptr<Client> FreshClient() {
    auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
    EXPECT_TRUE(net.ok());
    return New(net.ok() ? *net : net_client, session::Session("sess-1", "bridge"), Seams{&clock, nullptr});
  }

  brannox::testkit::FakePlatform platform;
  brannox::testkit::FakeAgent agent;
  brannox::testkit::FakeClock clock;
  netx::Client net_client;
  Identity id;
  std::shared_ptr<Client> client;
};

}  // namespace brannox::mcpclient
