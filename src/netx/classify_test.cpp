#include "netx/classify.h"

#include <curl/curl.h>
#include <netdb.h>
#include <openssl/x509_vfy.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "ctx/ctx.h"
#include "netx/client.h"
#include "netx/internal.h"
#include "netx/transport.h"

namespace brannox::netx {
namespace {

using fault::Kind;

Err failure(Failure f, std::string detail = "curl said no") {
  return transferFailure("POST", "http://127.0.0.1:1/mcp", f, std::move(detail));
}

TEST(Classify, TableOverWhatLibcurlReported) {
  struct Case {
    const char* name;
    Failure f;
    Kind kind;
    const char* token;
  } cases[] = {
      {"name does not exist",
       {CURLE_COULDNT_RESOLVE_HOST, 0, 0, EAI_NONAME},
       fault::KindUnreachable,
       "ENOTFOUND"},
      {"no address for the name",
       {CURLE_COULDNT_RESOLVE_HOST, 0, 0, EAI_NODATA},
       fault::KindUnreachable,
       "ENOTFOUND"},
      {"lookup failed for now",
       {CURLE_COULDNT_RESOLVE_HOST, 0, 0, EAI_AGAIN},
       fault::KindUnreachable,
       "EAI_AGAIN"},
      {"lookup resolves on the second try",
       {CURLE_COULDNT_RESOLVE_HOST, 0, 0, 0},
       fault::KindUnreachable,
       "EAI_AGAIN"},
      {"proxy name does not exist",
       {CURLE_COULDNT_RESOLVE_PROXY, 0, 0, EAI_NONAME},
       fault::KindUnreachable,
       "ENOTFOUND"},
      {"self-signed",
       {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
       fault::KindUnreachable,
       "UNABLE_TO_VERIFY_LEAF_SIGNATURE"},
      {"unknown issuer",
       {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
       fault::KindUnreachable,
       "UNABLE_TO_VERIFY_LEAF_SIGNATURE"},
      {"expired",
       {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_HAS_EXPIRED},
       fault::KindUnreachable,
       "CERT_HAS_EXPIRED"},
      {"not yet valid",
       {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_NOT_YET_VALID},
       fault::KindUnreachable,
       "CERT_HAS_EXPIRED"},
      {"rejected without a reason",
       {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_OK},
       fault::KindUnreachable,
       "EPROTO"},
      {"hostname mismatch",
       {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_HOSTNAME_MISMATCH},
       fault::KindUnreachable,
       "ERR_TLS_CERT_ALTNAME_INVALID"},
      {"revoked",
       {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_REVOKED},
       fault::KindUnreachable,
       "EPROTO"},
      {"not TLS", {CURLE_SSL_CONNECT_ERROR}, fault::KindUnreachable, "EPROTO"},
      {"handshake reset", {CURLE_SSL_CONNECT_ERROR, ECONNRESET}, fault::KindUnreachable, "ECONNRESET"},
      {"handshake hung up", {CURLE_SSL_CONNECT_ERROR, 0, 0, 0, true}, fault::KindUnreachable, "ECONNRESET"},
      {"refused", {CURLE_COULDNT_CONNECT, ECONNREFUSED}, fault::KindUnreachable, "ECONNREFUSED"},
      {"reset on read", {CURLE_RECV_ERROR, ECONNRESET}, fault::KindUnreachable, "ECONNRESET"},
      {"aborted", {CURLE_RECV_ERROR, ECONNABORTED}, fault::KindUnreachable, "ECONNRESET"},
      {"write into a closed connection", {CURLE_SEND_ERROR, EPIPE}, fault::KindUnreachable, "ECONNRESET"},
      {"empty reply", {CURLE_GOT_NOTHING}, fault::KindUnreachable, "ECONNRESET"},
      {"short body", {CURLE_PARTIAL_FILE}, fault::KindUnreachable, "ECONNRESET"},
      {"host unreachable", {CURLE_COULDNT_CONNECT, EHOSTUNREACH}, fault::KindUnreachable, "EHOSTUNREACH"},
      {"network unreachable", {CURLE_COULDNT_CONNECT, ENETUNREACH}, fault::KindUnreachable, "ENETUNREACH"},
      {"connect timed out", {CURLE_OPERATION_TIMEDOUT}, fault::KindTimeout, "ETIMEDOUT"},
      {"keep-alive gave up", {CURLE_RECV_ERROR, ETIMEDOUT}, fault::KindTimeout, "ETIMEDOUT"},
      // A connect error left over from an earlier address is not what failed.
      {"stale errno on a timeout", {CURLE_OPERATION_TIMEDOUT, ECONNREFUSED}, fault::KindTimeout, "ETIMEDOUT"},
  };
  for (const auto& c : cases) {
    fault::Error e = classify(failure(c.f));
    EXPECT_EQ(e.Kind, c.kind) << c.name;
    EXPECT_EQ(e.Token, c.token) << c.name;
    EXPECT_TRUE(e.Op.empty() && e.Target.empty() && e.Message.empty()) << c.name;
  }
}

TEST(Classify, TheContextDecidesFirst) {
  Failure f{CURLE_COULDNT_CONNECT, ECONNREFUSED};
  auto canceled = Err(std::make_shared<TransferError>("GET", "http://h/", ctx::Canceled(), f));
  auto deadline = Err(std::make_shared<TransferError>("GET", "http://h/", ctx::DeadlineExceeded(), f));
  fault::Error a = classify(canceled), b = classify(deadline);
  EXPECT_EQ(a.Kind, fault::KindCanceled);
  EXPECT_EQ(a.Token, "ECANCELED");
  EXPECT_EQ(b.Kind, fault::KindTimeout);
  EXPECT_EQ(b.Token, "ETIMEDOUT");
  EXPECT_EQ(b.Text(), "Get \"http://h/\": context deadline exceeded");
  EXPECT_EQ(classify(fault::Wrap(ctx::Canceled(), "waiting")).Token, "ECANCELED");
}

TEST(Classify, ErrorsFromOutsideLibcurl) {
  struct Case {
    const char* name;
    Err err;
    Kind kind;
    std::string token;
  } cases[] = {
      {"socket error", fault::Wrap(fault::FromErrno(ECONNREFUSED), "dial"), fault::KindUnreachable,
       "ECONNREFUSED"},
      {"socket timeout", fault::Wrap(fault::FromErrno(ETIMEDOUT), "read"), fault::KindTimeout, "ETIMEDOUT"},
      {"end of data", fault::Wrap(fault::EndOfInput(), "read frame"), fault::KindUnreachable, "ECONNRESET"},
      {"redirect limit",
       Err(std::make_shared<TransferError>("GET", "http://h/", fault::Plain("stopped after 10 redirects"))),
       fault::KindProtocolError, "too many redirects"},
      {"nothing known", fault::Wrap(fault::Wrap(fault::Plain("the bottom"), "middle"), "top"),
       fault::KindUnreachable, "the bottom"},
      {"unknown curl failure", failure({CURLE_UNSUPPORTED_PROTOCOL}, "Protocol \"x\" not supported"),
       fault::KindUnreachable, "Protocol \"x\" not supported"},
      {"unknown system error keeps it innermost", failure({CURLE_RECV_ERROR, EACCES}), fault::KindUnreachable,
       "permission denied"},
  };
  for (const auto& c : cases) {
    fault::Error e = classify(c.err);
    EXPECT_EQ(e.Kind, c.kind) << c.name;
    EXPECT_EQ(e.Token, c.token) << c.name;
    EXPECT_EQ(e.Err, c.err) << c.name;
  }
}

TEST(Classify, TransferErrorTextHidesThePassword) {
  Err e = failure({CURLE_COULDNT_CONNECT, ECONNREFUSED}, "Failed to connect");
  EXPECT_EQ(e.Text(), "Post \"http://127.0.0.1:1/mcp\": Failed to connect");
  Err p = transferFailure("GET", "http://u:pw@h/", Failure{}, "x");
  EXPECT_EQ(p.Text(), "Get \"http://u:xxxxx@h/\": x");
}

TEST(Classify, ProxyNoteOnlyForFailuresAtTheProxy) {
  auto with = NewClient("http://alice:hunter2@127.0.0.1:3128", "", {});
  auto without = NewClient("", "", {});
  ASSERT_TRUE(with.ok() && without.ok());
  Err at_proxy = failure({CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, 0, false, true});
  Err past_proxy = failure({CURLE_RECV_ERROR, ECONNRESET});
  EXPECT_EQ(with->Classify(at_proxy).Token, "ECONNREFUSED (proxy http://alice:xxxxx@127.0.0.1:3128)");
  EXPECT_EQ(with->Classify(past_proxy).Token, "ECONNRESET");
  EXPECT_EQ(without->Classify(at_proxy).Token, "ECONNREFUSED");
}

TEST(NewClient, ProxySetting) {
  struct Case {
    const char* proxy;
    bool ok;
    bool has_cause;
  } cases[] = {
      {"", true, false},
      {"http://127.0.0.1:3128", true, false},
      {"HTTPS://proxy.example:443", true, false},
      {"socks5://127.0.0.1:1080", true, false},
      {"SOCKS5://u:p@127.0.0.1:1080", true, false},
      {"ftp://127.0.0.1:21", false, false},
      {"socks4://127.0.0.1:1080", false, false},
      {"127.0.0.1:3128", false, true},
      {"http://", false, true},
  };
  for (const auto& c : cases) {
    auto r = NewClient(c.proxy, "ua", {});
    EXPECT_EQ(r.ok(), c.ok) << c.proxy;
    if (r.ok()) {
      EXPECT_EQ(r->proxy().has_value(), *c.proxy != 0) << c.proxy;
      continue;
    }
    auto e = fault::As<fault::Error>(r.error());
    ASSERT_TRUE(e) << c.proxy;
    EXPECT_EQ(e->Kind, fault::KindInvalid);
    EXPECT_EQ(e->Op, "read machine config");
    EXPECT_EQ(e->Target, "proxy");
    EXPECT_EQ(static_cast<bool>(e->Err), c.has_cause) << c.proxy;
  }
}

TEST(NewClient, RefusedProxyIsQuotedWithoutItsPassword) {
  struct Case {
    const char* proxy;
    const char* shown;
  } cases[] = {
      {"ftp://bob:secret@h:21", "ftp://bob:xxxxx@h:21"},
      // A password with "/", "#" or "?" leaves a text that does not parse; it is still hidden.
      {"http://bob:se/cret@h:3128", "http://bob:xxxxx@h:3128"},
      {"http://bob:se#cret@h:3128", "http://bob:xxxxx@h:3128"},
      {"socks5://bob:se?cret@h:1080", "socks5://bob:xxxxx@h:1080"},
  };
  for (const auto& c : cases) {
    auto r = NewClient(c.proxy, "", {});
    ASSERT_FALSE(r.ok()) << c.proxy;
    EXPECT_EQ(r.error().Text(), std::string("the machine config's proxy \"") + c.shown +
                                    "\" is not an http://, https:// or socks5:// URL");
    auto e = fault::As<fault::Error>(r.error());
    ASSERT_TRUE(e);
    if (e->Err) {
      EXPECT_EQ(e->Err.Text().find("cret"), std::string::npos) << e->Err.Text();
    }
  }
  auto q = NewClient("http://a\tb", "", {});
  ASSERT_FALSE(q.ok());
  EXPECT_NE(q.error().Text().find("\"http://a\\tb\""), std::string::npos) << q.error().Text();
}

TEST(UserAgent, NamesVersionSystemAndArchitecture) {
#if defined(__x86_64__)
  EXPECT_EQ(UserAgent("0.4.9"), "brannox/0.4.9 (linux; amd64)");
#elif defined(__aarch64__)
  EXPECT_EQ(UserAgent("0.4.9"), "brannox/0.4.9 (linux; arm64)");
#endif
}

TEST(Lookup, CodeOfANameThatResolvesAndOfOneThatCannot) {
  // Neither asks a name server: "localhost" is in the hosts file, an empty name is refused at once.
  // The limit is generous: on a loaded machine the lookup thread may start late.
  EXPECT_EQ(detail::lookupCode("localhost", ctx::Background(), std::chrono::seconds(30)), 0);
  EXPECT_EQ(detail::lookupCode("", ctx::Background(), std::chrono::seconds(30)), EAI_NONAME);
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  int rc = detail::lookupCode("localhost", c, std::chrono::seconds(2));
  EXPECT_TRUE(rc == 0 || rc == EAI_AGAIN) << rc;
}

}  // namespace
}  // namespace brannox::netx
