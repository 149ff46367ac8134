/*
 * Drives the client's redirect handling against HTTP servers on loopback and checks what each hop
 * carries and where a chain ends. A test installs handlers on the fixture's servers, sends
 * requests through client.HTTP.Do and compares the answer or the servers' request logs with what
 * it expects. Logs and counts grow through a test, so later steps take a count first or look at
 * the last request. The fixture is built anew for each test.
 */
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "netx/client.h"
#include "testing/httpserver.h"

namespace brannox::netx {
namespace {

using fault::Kind;
using testkit::HttpReply;
using testkit::HttpRequest;
using testkit::HttpServer;

// Sent by with_credentials and looked up by name on every expected hop, so a name added here is
// covered on both sides.
const char* const kCredentials[] = {"Authorization", "Cookie", "Proxy-Authorization", "Www-Authenticate"};

// Three origins: a, another port on the same address, and a second address.
class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.Start("127.0.0.1").ok());
    ASSERT_TRUE(a2.Start("127.0.0.1").ok());
    ASSERT_TRUE(b.Start("127.0.0.2").ok()) << "127.0.0.2 must be usable on the loopback interface";
    auto c = NewClient("", "test", {});
    ASSERT_TRUE(c.ok());
    client = *c;
  }

  // X-Other is the control: it must arrive on every hop, so a client that dropped all fields could
  // not pass for one that drops only the credentials.
  Request with_credentials(const std::string& url) {
    Request r;
    r.URL = url;
    for (const char* name : kCredentials) r.Header.Add(name, std::string("secret-") + name);
    r.Header.Add("X-Other", "kept");
    return r;
  }

  HttpServer a, a2, b;
  Client client;
};

TEST_F(RedirectTest, CredentialsStayOnlyOnTheFirstRequestsOrigin) {
  // Gives a function rather than a string, so the URL is built when a redirect is answered. The
  // path is captured by value because the argument is gone by then.
  auto to = [](HttpServer& s, const std::string& path) { return [&s, path] { return s.url(path); }; };
  struct Hop {
    HttpServer* server;
    bool keeps;  // whether this hop still carries the credentials
  };
  struct Case {
    const char* name;
    std::vector<std::function<std::string()>> locations;  // each hop's Location, in order
    std::vector<Hop> hops;                                // the requests after the first
  } cases[] = {
      {"relative", {[] { return std::string("/end"); }}, {{&a, true}}},
      {"same origin written out", {to(a, "/end")}, {{&a, true}}},
      {"another port", {to(a2, "/end")}, {{&a2, false}}},
      {"another address", {to(b, "/end")}, {{&b, false}}},
      {"the same address by name",
       {[this] { return "http://localhost:" + std::to_string(a.port()) + "/end"; }},
       {{&a, false}}},
      {"same origin, then away", {to(a, "/mid"), to(a2, "/end")}, {{&a, true}, {&a2, false}}},
      // Once dropped they stay dropped, also when the chain comes back to the first origin.
      {"away and back", {to(b, "/mid"), to(a, "/end")}, {{&b, false}, {&a, false}}},
  };
  for (const auto& c : cases) {
    std::size_t before_a = a.count(), before_a2 = a2.count(), before_b = b.count();
    // Copies of the handler go to all three servers, so they share one hop number through the
    // pointer. In "away and back", /start on a takes 0 and points to b, /mid on b takes 1 and
    // points back to a, and /end answers 200 without taking a number. A case's last location must
    // end in /end, or the index would run past its list.
    auto hop_no = std::make_shared<std::atomic<std::size_t>>(0);
    auto handler = [&c, hop_no](const HttpRequest& r) {
      if (r.path() == "/end") return HttpReply::Text(200, "done");
      std::size_t i = (*hop_no)++;
      return HttpReply::Redirect(302, c.locations[i]());
    };
    for (HttpServer* s : {&a, &a2, &b}) s->Handle("*", handler);

    auto resp = client.HTTP.Do(ctx::Background(), with_credentials(a.url("/start")));
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Text();
    EXPECT_EQ(resp->Status, 200) << c.name;

    // Walk the hops through each server's log, in order.
    std::map<HttpServer*, std::size_t> next = {{&a, before_a + 1}, {&a2, before_a2}, {&b, before_b}};
    // Each server has its own cursor, set past the earlier cases' requests; a's is one further on,
    // past /start. For "away and back", hop 0 is read from b's log at before_b and hop 1 from a's
    // at before_a + 1.
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      HttpServer* s = c.hops[i].server;
      auto log = s->requests();
      ASSERT_LT(next[s], log.size()) << c.name << " hop " << i;
      const HttpRequest& got = log[next[s]++];
      for (const char* name : kCredentials) {
        EXPECT_EQ(got.has_header(name), c.hops[i].keeps) << c.name << " hop " << i << " " << name;
      }
      EXPECT_EQ(got.header("X-Other"), "kept") << c.name;
    }
  }
}

// A 301, 302 or 303 turns the POST into a GET without a body, while 307 and 308 send it again as
// it was.
TEST_F(RedirectTest, MethodAndBodyByStatus) {
  struct Case {
    int status;
    const char* method;
    const char* body;
  } cases[] = {
      {301, "GET", ""},         {302, "GET", ""},         {303, "GET", ""},
      {307, "POST", "payload"}, {308, "POST", "payload"},
  };
  for (const auto& c : cases) {
    a.Handle("/from", [&c](const HttpRequest&) { return HttpReply::Redirect(c.status, "/to"); });
    a.Handle("/to", [](const HttpRequest&) { return HttpReply::Text(200, "ok"); });
    Request r;
    r.Method = "POST";
    r.URL = a.url("/from");
    r.Header.Add("Content-Type", "text/plain");
    r.Body = "payload";
    auto resp = client.HTTP.Do(ctx::Background(), r);
    ASSERT_TRUE(resp.ok()) << c.status;
    HttpRequest got = a.requests().back();
    EXPECT_EQ(got.path(), "/to");
    EXPECT_EQ(got.method, c.method) << c.status;
    EXPECT_EQ(got.body, c.body) << c.status;
    // Content-Type describes the body, so it has to go when the body goes: 303 expects none, 308
    // expects it kept.
    EXPECT_EQ(got.has_header("Content-Type"), std::string(c.body) != "") << c.status;
  }
}

TEST_F(RedirectTest, TheTenthRedirectStopsTheChain) {
  a.Handle("/loop", [](const HttpRequest&) { return HttpReply::Redirect(302, "/loop"); });
  auto resp = client.HTTP.Do(ctx::Background(), with_credentials(a.url("/loop")));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Text().find("stopped after 10 redirects"), std::string::npos) << resp.error().Text();
  fault::Error e = client.Classify(resp.error());
  EXPECT_EQ(e.Kind, fault::KindProtocolError);
  EXPECT_EQ(e.Token, "too many redirects");
  // The first request and nine followed redirects make ten; the tenth answer is a redirect too and
  // becomes the error instead of an eleventh request.
  EXPECT_EQ(a.count(), 10u);

  // Nine redirects and then an answer is fine: ten requests in all.
  std::atomic<int> n{0};
  a.Handle("/nine", [&n](const HttpRequest&) {
    return ++n <= 9 ? HttpReply::Redirect(307, "/nine") : HttpReply::Text(200, "arrived");
  });
  std::size_t before = a.count();
  auto ok = client.HTTP.Do(ctx::Background(), with_credentials(a.url("/nine")));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(a.count() - before, 10u);
}

TEST_F(RedirectTest, AnswersThatAreNotFollowed) {
  a.Handle("/moved", [this](const HttpRequest&) { return HttpReply::Redirect(302, b.url("/elsewhere")); });
  HttpReply bare;
  bare.status = 302;
  a.Handle("/bare", [bare](const HttpRequest&) { return bare; });

  Request never = with_credentials(a.url("/moved"));
  never.Redirects = Redirects::Never;
  auto r = client.HTTP.Do(ctx::Background(), never);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(r->Header.Get("Location"), b.url("/elsewhere"));
  EXPECT_EQ(b.count(), 0u);

  // A redirect without Location is the answer.
  auto r2 = client.HTTP.Do(ctx::Background(), with_credentials(a.url("/bare")));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->Status, 302);

  // No cookie store: a cookie set on the way is not sent back.
  a.Handle("/set", [](const HttpRequest&) {
    HttpReply r = HttpReply::Redirect(302, "/plain");
    r.headers.push_back({"Set-Cookie", "session=1; Path=/"});
    return r;
  });
  a.Handle("/plain", [](const HttpRequest&) { return HttpReply::Text(200, "ok"); });
  // Built without with_credentials, whose own Cookie field would stay on this same-origin hop and
  // make the check below fail.
  Request plain;
  plain.URL = a.url("/set");
  ASSERT_TRUE(client.HTTP.Do(ctx::Background(), plain).ok());
  EXPECT_FALSE(a.requests().back().has_header("Cookie"));

  // Unlike a 302 without Location, one that points to a scheme the client does not speak is an
  // error, not the answer.
  a.Handle("/ftp", [](const HttpRequest&) { return HttpReply::Redirect(302, "ftp://127.0.0.1/x"); });
  auto r3 = client.HTTP.Do(ctx::Background(), with_credentials(a.url("/ftp")));
  ASSERT_FALSE(r3.ok());
  EXPECT_NE(r3.error().Text().find("unsupported protocol scheme \"ftp\""), std::string::npos)
      << r3.error().Text();
}

}  // namespace
}  // namespace brannox::netx
