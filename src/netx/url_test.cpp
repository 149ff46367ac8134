#include "netx/url.h"

#include <gtest/gtest.h>

#include "netx/internal.h"

namespace brannox::netx {
namespace {

TEST(URL, ParsesPartsAndKeepsThePathAsWritten) {
  auto u = ParseURL("HTTPS://bob:s3cret@Example.COM:8443/a/../b?q=1#f");
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->User, "bob");
  EXPECT_EQ(u->Password, "s3cret");
  EXPECT_TRUE(u->HasPassword);
  EXPECT_EQ(u->Host, "Example.COM");
  EXPECT_EQ(u->Port, "8443");
  EXPECT_NE(u->Full.find("/a/../b?q=1"), std::string::npos) << u->Full;
  EXPECT_EQ(u->Redacted(), "https://bob:xxxxx@Example.COM:8443/a/../b?q=1#f");

  auto v6 = ParseURL("http://[::1]:99/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->Host, "::1");
  EXPECT_EQ(v6->Port, "99");
}

TEST(URL, RefusesWhatIsNoAbsoluteURLWithAHost) {
  for (const char* text : {"", "127.0.0.1:3128", "http://", "http:/host", "http:///host", "//host/x",
                           "http://bad host/", "1http://h/"}) {
    EXPECT_FALSE(ParseURL(text).ok()) << text;
  }
}

TEST(URL, ResolvesLocationsAgainstTheRequest) {
  auto base = ParseURL("http://127.0.0.1:8080/a/b?x=1");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"/c", "http://127.0.0.1:8080/c"},
      {"c", "http://127.0.0.1:8080/a/c"},
      {"../d?y=2", "http://127.0.0.1:8080/d?y=2"},
      {"//127.0.0.2:9/e", "http://127.0.0.2:9/e"},
      {"https://h/", "https://h/"},
      {"/with space", "http://127.0.0.1:8080/with%20space"},
  };
  for (const auto& c : cases) {
    auto r = ResolveReference(*base, c.ref);
    ASSERT_TRUE(r.ok()) << c.ref << ": " << r.error().Text();
    EXPECT_EQ(r->Full, c.want) << c.ref;
  }
}

TEST(URL, RedactPasswordHidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://u:p@h:1", "http://u:xxxxx@h:1"},
      {"socks5://u:@h", "socks5://u:xxxxx@h"},
      {"http://u@h/x:y@z", "http://u@h/x:y@z"},
      {"ftp://a:b@c/d", "ftp://a:xxxxx@c/d"},
      {"a:b@c", "a:xxxxx@c"},
      {"http://h/p?u:p@q", "http://h/p?u:p@q"},
      {"http://u:p:q@h", "http://u:xxxxx@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactPassword(c.in), c.want) << c.in;
}

TEST(URL, RedactUnparsedHidesAPasswordThatBreaksTheAuthority) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://bob:pa/ss@host:3128", "http://bob:xxxxx@host:3128"},
      {"http://bob:pa#ss@host:3128", "http://bob:xxxxx@host:3128"},
      {"http://bob:pa?ss@host:3128", "http://bob:xxxxx@host:3128"},
      {"http://bob:p@ss@host:3128", "http://bob:xxxxx@host:3128"},
      {"bob:pa/ss@host:3128", "bob:xxxxx@host:3128"},
      {"http://bob@host:31x8", "http://bob@host:31x8"},  // no password
      {"http://host:31x8/", "http://host:31x8/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUnparsed(c.in), c.want) << c.in;
}

TEST(URL, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://h/x", "https://h:443/y", true}, {"http://h/", "http://h:80/", true},
      {"HTTP://H/", "http://h/", true},         {"https://h/", "http://h/", false},
      {"https://h/", "https://h:8443/", false}, {"https://h/", "https://g/", false},
      {"http://h:80/", "https://h:80/", false}, {"http://127.0.0.1:5/", "http://127.0.0.2:5/", false},
  };
  for (const auto& c : cases) {
    auto a = ParseURL(c.a), b = ParseURL(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    EXPECT_EQ(sameOrigin(*a, *b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(URL, IsLoopback) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"a.localhost", true},
      {".localhost", true},
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"LOCALHOST", false},
      {"a.LOCALHOST", false},
      {"localhost.", false},
      {"xlocalhost", false},
      {"128.0.0.1", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"", false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopback(c.host), c.loopback) << c.host;
}

TEST(URL, HostCaseSurvivesParsing) {
  // The proxy rule looks at the host byte-exact, so the parser must not fold it.
  auto u = ParseURL("http://LOCALHOST:1/");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Host, "LOCALHOST");
  EXPECT_FALSE(isLoopback(u->Host));
}

}  // namespace
}  // namespace brannox::netx
