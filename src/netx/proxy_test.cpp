// The proxy rule against real proxies: tinyproxy (HTTP, CONNECT) and microsocks (SOCKS5), started
// on loopback. They connect out from 127.0.0.3, so the target server tells a proxied request by
// its peer address.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "netx/client.h"
#include "netx/internal.h"
#include "testing/httpserver.h"
#include "testing/netenv.h"
#include "testing/tempdir.h"

namespace brannox::netx {
namespace {

using fault::Kind;
using testkit::HttpReply;
using testkit::HttpRequest;
using testkit::HttpServer;
using testkit::Proxy;

struct Proxies {
  // First, so the folder goes only after every proxy has stopped.
  testkit::TempDir tmp{"netx-test"};
  const std::string dir = tmp.path();
  Proxy http, http_auth, socks, socks_auth;
  std::string failed;  // why one could not be started
};

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);  // as main does; OpenSSL in the TLS server writes with write(2)
    p = new Proxies;
    struct Start {
      Proxy* proxy;
      Proxy::Kind kind;
      const char* user;
      const char* pass;
      const char* sub;
    } starts[] = {
        {&p->http, Proxy::Tinyproxy, "", "", "/http"},
        {&p->http_auth, Proxy::Tinyproxy, "bob", "s3cret", "/http_auth"},
        {&p->socks, Proxy::Microsocks, "", "", "/socks"},
        {&p->socks_auth, Proxy::Microsocks, "bob", "s3cret", "/socks_auth"},
    };
    for (const auto& s : starts) {
      std::string dir = p->dir + s.sub;
      ::mkdir(dir.c_str(), 0700);
      if (std::string why = s.proxy->Start(s.kind, dir, s.user, s.pass); !why.empty()) {
        p->failed += why + "\n";
      }
    }
  }
  static void TearDownTestSuite() {
    delete p;  // stops the proxies, then removes their folder
    p = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(p->failed.empty()) << "a proxy these tests need could not be started:\n" << p->failed;
    ASSERT_TRUE(v4.Start("127.0.0.1").ok());
    ASSERT_TRUE(v6.Start("::1").ok()) << "::1 must be usable on the loopback interface";
    for (HttpServer* s : {&v4, &v6}) {
      s->Handle("*", [](const HttpRequest& r) { return HttpReply::Text(200, "from " + r.peer); });
    }
  }

  Client client_for(const std::string& proxy) {
    auto c = NewClient(proxy, "test", {});
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : Client();
  }

  // The peer address the target saw for a GET of url, or the failure's text.
  std::string peer_of(Client& c, const std::string& url) {
    Request r;
    r.URL = url;
    auto resp = c.HTTP.Do(ctx::Background(), r);
    if (!resp.ok()) return "failed: " + resp.error().Text();
    auto body = c.ReadBody(*resp, 1 << 16);
    if (!body.ok()) return "failed: " + body.error().Text();
    return body->rfind("from ", 0) == 0 ? body->substr(5) : "unexpected: " + *body;
  }

  static Proxies* p;
  HttpServer v4, v6;
};

Proxies* ProxyTest::p = nullptr;

TEST_F(ProxyTest, LoopbackGoesDirectAndEverythingElseThroughTheProxy) {
  std::string port = std::to_string(v4.port());
  struct Target {
    std::string url;
    std::string peer;
  } targets[] = {
      {"http://127.0.0.1:" + port + "/", "127.0.0.1"},
      {"http://[::1]:" + std::to_string(v6.port()) + "/", "::1"},
      {"http://a.localhost:" + port + "/", "127.0.0.1"},
      {"http://localhost:" + port + "/", "127.0.0.1"},
      // The name compares byte-exact: in capitals it is no loopback name and the proxy resolves it.
      {"http://LOCALHOST:" + port + "/", testkit::kProxyOut},
  };
  for (Proxy* proxy : {&p->http, &p->http_auth, &p->socks, &p->socks_auth}) {
    Client c = client_for(proxy->setting());
    for (const auto& t : targets) EXPECT_EQ(peer_of(c, t.url), t.peer) << proxy->setting() << " " << t.url;
  }
}

// A connection slot that kept nothing serves whichever route comes next: the proxy choice is
// made again for each request, never left from the one before.
TEST_F(ProxyTest, TheProxyRuleHoldsForEachRequestOfAReusedSlot) {
  HttpReply held = HttpReply::Text(200, "from nowhere");
  held.hold = std::chrono::seconds(3);
  v4.Handle("/held", [held](const HttpRequest&) { return held; });
  const std::string port = std::to_string(v4.port());
  const std::string direct = "http://127.0.0.1:" + port + "/";
  const std::string proxied = "http://LOCALHOST:" + port + "/";
  Client c = client_for(p->http.setting());
  auto cut_short = [&](const std::string& url) {
    Request r;
    r.URL = url;
    auto [cc, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(150));
    auto resp = c.HTTP.Do(cc, r);
    EXPECT_FALSE(resp.ok()) << url;
    cancel();
  };
  // Each cut-short request leaves its slot without a connection, for the next one to take.
  cut_short(direct + "held");
  EXPECT_EQ(peer_of(c, proxied), testkit::kProxyOut);
  cut_short(proxied + "held");
  EXPECT_EQ(peer_of(c, direct), "127.0.0.1");
  cut_short(direct + "held");
  EXPECT_EQ(peer_of(c, proxied), testkit::kProxyOut);
}

TEST_F(ProxyTest, HttpsTunnelsThroughConnect) {
  testkit::Key ca_key, leaf_key;
  testkit::Cert ca, leaf;
  testkit::make_cert(ca, ca_key, "brannox test CA", nullptr, -3600, 86400, true);
  testkit::make_cert(leaf, leaf_key, "localhost", "DNS:localhost", -3600, 86400, false, &ca, &ca_key);
  std::string ca_path = p->dir + "/ca.pem";
  ASSERT_TRUE(testkit::write_pem(ca, ca_path));
  testkit::TLSServer tls(leaf, leaf_key, testkit::TLSServer::Serve);

  for (Proxy* proxy : {&p->http_auth, &p->socks}) {
    Settings s;
    s.proxy = *ParseURL(proxy->setting());
    s.ca_file = ca_path;
    auto c = newClient(s);
    ASSERT_TRUE(c.ok());
    std::atomic<bool> first{false};
    Request r;
    r.URL = tls.url("LOCALHOST");
    r.FirstByte = &first;
    auto resp = c->HTTP.Do(ctx::Background(), r);
    ASSERT_TRUE(resp.ok()) << proxy->setting() << ": " << resp.error().Text();
    EXPECT_EQ(resp->Status, 200);
    auto body = c->ReadBody(*resp, 100);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "ok");
    EXPECT_TRUE(first.load());
  }
}

// Restores the named variables of the environment on destruction.
class EnvGuard {
 public:
  void Set(const char* name, const std::string& value) {
    save(name);
    ::setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    save(name);
    ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  void save(const char* name) {
    const char* old = ::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(ProxyTest, TheEnvironmentIsNeverConsulted) {
  HttpServer trap;
  ASSERT_TRUE(trap.Start().ok());
  EnvGuard env;
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    env.Set(name, trap.origin());
  }
  env.Unset("NO_PROXY");
  env.Unset("no_proxy");

  std::string capital = "http://LOCALHOST:" + std::to_string(v4.port()) + "/";
  Client direct = client_for("");
  EXPECT_EQ(peer_of(direct, capital), "127.0.0.1");
  EXPECT_EQ(peer_of(direct, v4.url("/")), "127.0.0.1");

  // Nor does a NO_PROXY there exempt anything from the configured proxy.
  env.Set("NO_PROXY", "*");
  env.Set("no_proxy", "*");
  Client proxied = client_for(p->http.setting());
  EXPECT_EQ(peer_of(proxied, capital), testkit::kProxyOut);
  EXPECT_EQ(trap.connections(), 0);
}

TEST_F(ProxyTest, ARefusedProxyIsNamedWithoutItsPassword) {
  std::string port = std::to_string(testkit::FreePort());
  struct Case {
    std::string setting;
    std::string shown;
  } cases[] = {
      {"http://alice:s3cret@127.0.0.1:" + port, "http://alice:xxxxx@127.0.0.1:" + port},
      {"socks5://alice:s3cret@127.0.0.1:" + port, "socks5://alice:xxxxx@127.0.0.1:" + port},
      {"HTTP://127.0.0.1:" + port + "/", "http://127.0.0.1:" + port + "/"},
  };
  for (const auto& c : cases) {
    Client cl = client_for(c.setting);
    Request r;
    r.URL = "http://LOCALHOST:" + std::to_string(v4.port()) + "/";
    auto resp = cl.HTTP.Do(ctx::Background(), r);
    ASSERT_FALSE(resp.ok()) << c.setting;
    fault::Error e = cl.Classify(resp.error());
    EXPECT_EQ(e.Kind, fault::KindUnreachable) << c.setting;
    EXPECT_EQ(e.Token, "ECONNREFUSED (proxy " + c.shown + ")") << c.setting;
    EXPECT_EQ(resp.error().Text().find("s3cret"), std::string::npos) << resp.error().Text();
    // Loopback never needs the proxy.
    EXPECT_EQ(peer_of(cl, v4.url("/")), "127.0.0.1");
  }
}

TEST_F(ProxyTest, AFailureBehindTheProxyHasNoNote) {
  // The proxy answers; the target behind it does not exist.
  Client c = client_for(p->socks.setting());
  Request r;
  r.URL = "http://LOCALHOST:" + std::to_string(testkit::FreePort()) + "/";
  auto resp = c.HTTP.Do(ctx::Background(), r);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(c.Classify(resp.error()).Token.find("(proxy"), std::string::npos)
      << c.Classify(resp.error()).Token;
}

}  // namespace
}  // namespace brannox::netx
