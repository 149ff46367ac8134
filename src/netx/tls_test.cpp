// Certificate and handshake failures against a real TLS server on loopback.

#include <signal.h>

#include <gtest/gtest.h>

#include "netx/client.h"
#include "netx/internal.h"
#include "testing/netenv.h"
#include "testing/tempdir.h"

namespace brannox::netx {
namespace {

using fault::Kind;
using testkit::Cert;
using testkit::Key;
using testkit::TLSServer;

// Each test gets a fresh CA and a client whose ca_file names it, so a leaf signed with ca and
// ca_key verifies and one signed otherwise does not.
class TLSTest : public ::testing::Test {
 protected:
  // OpenSSL writes with write(2); the program ignores SIGPIPE from main, so the test does too.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    testkit::make_cert(ca, ca_key, "brannox test CA", nullptr, -3600, 86400, true);
    ASSERT_TRUE(testkit::write_pem(ca, dir + "/ca.pem"));
    Settings s;
    s.ca_file = dir + "/ca.pem";
    auto c = newClient(s);
    ASSERT_TRUE(c.ok());
    trusting = *c;
  }

  Key ca_key;
  Cert ca;
  // Declared before dir, which is initialised from it, and before trusting, so the client is
  // destroyed while the directory still exists.
  testkit::TempDir tmp{"netx-test"};
  const std::string dir = tmp.path();
  Client trusting;  // trusts the test CA only
};

TEST_F(TLSTest, CertificateFailuresAreToldApart) {
  Key leaf_key;
  Cert good, expired, wrong_name, self_signed;
  // One leaf key serves all four certificates, and each bad one departs from good in what one
  // check looks at: expired has a window that closed a day ago, wrong_name is issued for another
  // host, and self_signed is given no issuer.
  testkit::make_cert(good, leaf_key, "127.0.0.1", "IP:127.0.0.1,DNS:localhost", -3600, 86400, false, &ca,
                     &ca_key);
  testkit::make_cert(expired, leaf_key, "127.0.0.1", "IP:127.0.0.1", -7 * 86400, -86400, false, &ca, &ca_key);
  testkit::make_cert(wrong_name, leaf_key, "other.test", "DNS:other.test", -3600, 86400, false, &ca, &ca_key);
  testkit::make_cert(self_signed, leaf_key, "127.0.0.1", "IP:127.0.0.1", -3600, 86400, false);

  struct Case {
    const char* name;
    const Cert* cert;
    TLSServer::Mode mode;
    Kind kind;
    const char* token;  // null: the request succeeds
  } cases[] = {
      {"trusted and valid", &good, TLSServer::Serve, fault::KindNone, nullptr},
      {"signed by no trusted authority", &self_signed, TLSServer::Serve, fault::KindUnreachable,
       "UNABLE_TO_VERIFY_LEAF_SIGNATURE"},
      {"expired", &expired, TLSServer::Serve, fault::KindUnreachable, "CERT_HAS_EXPIRED"},
      {"for another name", &wrong_name, TLSServer::Serve, fault::KindUnreachable,
       "ERR_TLS_CERT_ALTNAME_INVALID"},
      {"peer hangs up in the handshake", &good, TLSServer::HangUp, fault::KindUnreachable, "ECONNRESET"},
  };
  for (const auto& c : cases) {
    TLSServer srv(*c.cert, leaf_key, c.mode);
    Request r;
    r.URL = srv.url();
    auto resp = trusting.HTTP.Do(ctx::Background(), r);
    // A row without a token is the success; its kind is not looked at.
    if (!c.token) {
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Text();
      auto body = trusting.ReadBody(*resp, 100);
      ASSERT_TRUE(body.ok()) << body.error().Text();
      EXPECT_EQ(*body, "ok");
      continue;
    }
    ASSERT_FALSE(resp.ok()) << c.name;
    // The failing rows all share KindUnreachable, so the token is what tells them apart. For
    // wrong_name, when libcurl gives only an unspecified verify result, describeFailure goes by
    // the message to report a host name mismatch.
    fault::Error e = trusting.Classify(resp.error());
    EXPECT_EQ(e.Kind, c.kind) << c.name << ": " << resp.error().Text();
    EXPECT_EQ(e.Token, c.token) << c.name << ": " << resp.error().Text();
  }
}

}  // namespace
}  // namespace brannox::netx
