/*
 * Checks the link answer parser on its own, then runs attachment downloads and media uploads
 * through a real client against local HTTP servers. The fixture starts one server as the platform,
 * one as storage and one as a redirect target that must stay untouched. Each download test
 * installs handlers, calls the client and then compares the returned Download, the error and the
 * requests the servers recorded. The storage link carries a marker signature, so a leak of the
 * link into an error text can be found by searching for it.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcpclient/attachment_internal.h"
#include "mcpclient/mcpclient.h"
#include "testing/bodysource.h"
#include "testing/httpserver.h"
#include "version/version.h"

namespace brannox::mcpclient {
namespace {

using testkit::HttpReply;
using testkit::HttpRequest;

const std::string kSHA(64, 'a');
// Part of each storage link that file_url builds. Downloads searches the error texts for "5ecret",
// a piece of this value, so the two must change together.
constexpr char kSignature[] = "X-Amz-Signature=5ecret51gnature";

// The url and sha values are put between quotes, but expires and size go in as raw JSON. That lets
// a case send null, 1e3 or a quoted "11" where a number or date belongs, and it is why the default
// expiry brings its own quotes. An empty sha stands for kSHA, and the default size 11 is the
// length of "hello world".
std::string link_answer(const std::string& url, const std::string& size = "11",
                        const std::string& expires = "\"2026-01-01T00:00:00.5Z\"",
                        const std::string& sha = "") {
  return fmt::format(R"({{"data":{{"url":"{}","expires_at":{},"size":{},"sha256":"{}"}}}})", url, expires,
                     size, sha.empty() ? kSHA : sha);
}

// Most cases spoil one field of an otherwise good answer, so the message shows which check refused
// it. "bad url before bad size" spoils two, and the url message must win. The base matters only
// for the scheme: the same http link passes under an http base and fails under an https one.
TEST(ReadLink, ChecksInOrder) {
  const std::string https = "https://platform.example";
  const std::string http = "http://127.0.0.1:1";
  const std::string ok_url = "https://storage.example/f?sig=1";
  struct Case {
    const char* name;
    std::string answer;
    std::string base;
    std::string want_error;  // "" when the link is accepted
  } cases[] = {
      {"accepted", link_answer(ok_url), https, ""},
      {"not JSON", "<html>", https, "the platform's answer named no download link"},
      {"data not an object", R"({"data":[1]})", https, "the platform's answer named no download link"},
      {"no url", R"({"data":{"size":1}})", https, "the platform's answer named no usable download link"},
      {"url not a string", R"({"data":{"url":7}})", https,
       "the platform's answer named no usable download link"},
      {"url without host", link_answer("https:///f"), https,
       "the platform's answer named no usable download link"},
      {"user and password", link_answer("https://u:p@storage.example/f"), https,
       "the platform's answer named no usable download link"},
      {"empty user", link_answer("http://@storage.example/f"), http,
       "the platform's answer named no usable download link"},
      {"empty user and password", link_answer("https://:@storage.example/f"), https,
       "the platform's answer named no usable download link"},
      {"@ in the path is no user", link_answer("https://storage.example/a@b?c=@"), https, ""},
      {"white space trimmed, scheme in any case", link_answer("  HTTPS://storage.example/f "), https, ""},
      {"http under an https base", link_answer("http://storage.example/f"), https,
       "the download link is not https"},
      {"http under an http base", link_answer("http://storage.example/f"), http, ""},
      {"http under an upper-case HTTP base", link_answer("http://storage.example/f"), "HTTP://127.0.0.1:1",
       "the download link is not https"},
      {"ftp", link_answer("ftp://storage.example/f"), http, "the download link is not https"},
      {"bad url before bad size", link_answer("nope", "-1"), https,
       "the platform's answer named no usable download link"},
      {"no expiry", link_answer(ok_url, "11", "null"), https,
       "the platform's answer named no valid download expiry"},
      {"date only", link_answer(ok_url, "11", "\"2026-01-01\""), https,
       "the platform's answer named no valid download expiry"},
      {"expired still taken", link_answer(ok_url, "11", "\"2001-01-01T00:00:00Z\""), https, ""},
      {"size zero", link_answer(ok_url, "0"), https, ""},
      {"size with exponent", link_answer(ok_url, "1e3"), https, "the platform's answer named no size"},
      {"size with fraction", link_answer(ok_url, "1000.0"), https, "the platform's answer named no size"},
      {"size minus zero", link_answer(ok_url, "-0"), https, "the platform's answer named no size"},
      {"negative size", link_answer(ok_url, "-1"), https, "the platform's answer named no size"},
      {"size past 2^53", link_answer(ok_url, "9007199254740993"), https,
       "the platform's answer named no size"},
      {"size as text", link_answer(ok_url, "\"11\""), https, "the platform's answer named no size"},
      {"upper-case digest", link_answer(ok_url, "11", "\"2026-01-01T00:00:00Z\"", std::string(64, 'A')),
       https, "the platform's answer named no SHA-256"},
      {"short digest", link_answer(ok_url, "11", "\"2026-01-01T00:00:00Z\"", std::string(63, 'a')), https,
       "the platform's answer named no SHA-256"},
  };
  for (const Case& c : cases) {
    auto link = readLink(c.answer, c.base);
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked of
      // a link that was accepted.
      EXPECT_TRUE(link.ok()) << c.name << ": " << link.error().Text();
    } else {
      ASSERT_FALSE(link.ok()) << c.name;
      EXPECT_EQ(link.error().Text(), c.want_error) << c.name;
    }
  }
  // The table looks only at acceptance and messages, so this checks that the parsed values reach
  // the Link. The size is written as 1000, the plain spelling of what the cases 1e3 and 1000.0
  // refuse.
  auto link = readLink(link_answer(ok_url, "1000"), https);
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->size, 1000);
  EXPECT_EQ(link->sha256, kSHA);
}

// GoogleTest builds a new fixture for each TEST_F, so servers, request counts and changes to id do
// not carry over between tests. Within one test they do, which is why the table loops compare
// counts taken before and after each call.
class AttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The servers must run before id is filled, because its MCPURL and APIBase are taken from the
    // platform server's address. The token "tok-alice" is the value later searched for in what
    // storage received.
    ASSERT_TRUE(platform.Start().ok());
    ASSERT_TRUE(storage.Start().ok());
    ASSERT_TRUE(elsewhere.Start().ok());
    auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
    ASSERT_TRUE(net.ok()) << net.error().Text();
    client = New(*net, session::Session("sess-1", "bridge"));
    id = Identity{platform.url("/mcp"), "tok-alice", "/p/.brannox/agents/alice.json", "host-1",
                  platform.origin()};
  }

  std::string file_url() const { return storage.url(std::string("/bucket/f?") + kSignature); }

  // Keeps the bytes the writer was given beside the Download, so that the Written count can be
  // compared with what really arrived.
  struct Got {
    Download d;
    Err err;
    std::string bytes;
  };
  Got get(std::string_view file_id, std::int64_t limit) {
    Got g;
    // The writer accepts every block, so an error from this helper comes from the client, the
    // servers or a check, not from the writer.
    auto [d, err] = client->GetAttachment(
        ctx::Background(), id, file_id,
        [&](std::string_view b) -> Status {
          g.bytes.append(b);
          return {};
        },
        limit);
    g.d = d;
    g.err = err;
    return g;
  }

  testkit::HttpServer platform, storage, elsewhere;
  std::shared_ptr<Client> client;
  Identity id;
};

// Each case pairs a platform answer with a storage answer. A storage_status of 0 means storage was
// never asked, and storage_calls confirms it from the server's side. At limit 11 the 11-byte file
// passes whole, while the 14 bytes of file + "!!!" are cut to 12 and marked too large. At limit 10
// the announced size 11 already stops the download, so storage sees no request.
TEST_F(AttachmentTest, Downloads) {
  const std::string file = "hello world";
  struct Case {
    const char* name;
    std::string file_id;
    std::int64_t limit;
    testkit::HttpHandler link;   // the platform's answer
    testkit::HttpHandler store;  // storage's answer
    std::string want_error;
    int status;
    int storage_status;
    std::string bytes;
    bool too_large;
    std::size_t storage_calls;
  } cases[] = {
      {"exact bytes", "f-1", 100,
       [&](const HttpRequest&) { return HttpReply::Text(200, link_answer(file_url())); },
       [&](const HttpRequest&) { return HttpReply::Text(200, file); }, "", 200, 200, file, false, 1},
      {"at the limit", "f-1", 11,
       [&](const HttpRequest&) { return HttpReply::Text(200, link_answer(file_url())); },
       [&](const HttpRequest&) { return HttpReply::Text(200, file); }, "", 200, 200, file, false, 1},
      {"storage sends more than the limit", "f-1", 11,
       [&](const HttpRequest&) { return HttpReply::Text(200, link_answer(file_url())); },
       [&](const HttpRequest&) { return HttpReply::Text(200, file + "!!!"); }, "", 200, 200, file + "!", true,
       1},
      {"announced size over the limit", "f-1", 10,
       [&](const HttpRequest&) { return HttpReply::Text(200, link_answer(file_url())); },
       [&](const HttpRequest&) { return HttpReply::Text(200, file); },
       "the platform's download size exceeds the allowed limit", 200, 0, "", false, 0},
      {"platform redirect not followed", "f-1", 100,
       [&](const HttpRequest&) { return HttpReply::Redirect(302, elsewhere.url("/x")); },
       [&](const HttpRequest&) { return HttpReply::Text(200, file); },
       fmt::format("the platform redirected the request; the link must come from {} itself",
                   platform.origin()),
       302, 0, "", false, 0},
      {"storage redirect not followed", "f-1", 100,
       [&](const HttpRequest&) { return HttpReply::Text(200, link_answer(file_url())); },
       [&](const HttpRequest&) { return HttpReply::Redirect(302, elsewhere.url("/x")); },
       "storage redirected the download; the file must come from the link itself", 200, 302, "", false, 1},
      {"platform 404 with its answer", "f-1", 100,
       [&](const HttpRequest&) { return HttpReply::Text(404, R"({"message":"no such file"})"); },
       [&](const HttpRequest&) { return HttpReply::Text(200, file); }, "", 404, 0, "", false, 0},
      {"storage 403 judged by the caller", "f-1", 100,
       [&](const HttpRequest&) { return HttpReply::Text(200, link_answer(file_url())); },
       [&](const HttpRequest&) { return HttpReply::Text(403, "expired"); }, "", 200, 403, "", false, 1},
      {"reset mid-body", "f-1", 100000,
       [&](const HttpRequest&) { return HttpReply::Text(200, link_answer(file_url(), "5000")); },
       [&](const HttpRequest&) {
         // The server declares 5000 bytes, sends 1000 and then resets the connection, so the
         // client fails in the middle of the body. The limit of 100000 is far above both numbers
         // and plays no part.
         HttpReply r = HttpReply::Bytes(1000);
         r.declared_length = 5000;
         r.fault = testkit::HttpFault::ResetAfterBody;
         return r;
       },
       "the storage transfer failed (ECONNRESET)", 200, 200, std::string(), false, 1},
      {"unusable link", "f-1", 100,
       [&](const HttpRequest&) { return HttpReply::Text(200, link_answer("nope")); },
       [&](const HttpRequest&) { return HttpReply::Text(200, file); },
       "the platform's answer named no usable download link", 200, 0, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts keep growing from case to case, so the checks below use the difference.
    const std::size_t before_platform = platform.count(), before_storage = storage.count();
    platform.Handle("*", c.link);
    storage.Handle("*", c.store);
    Got g = get(c.file_id, c.limit);
    EXPECT_EQ(g.err.Text(), c.want_error);
    EXPECT_EQ(g.d.Status, c.status);
    EXPECT_EQ(g.d.StorageStatus, c.storage_status);
    EXPECT_EQ(g.d.TooLarge, c.too_large);
    // How many of the 1000 bytes arrive before the reset is seen is not fixed, so this case skips
    // the exact comparison. The check of Written against the collected bytes still holds for it.
    // Wrapping the name in std::string makes this compare text and not pointers.
    if (c.name != std::string("reset mid-body")) {
      EXPECT_EQ(g.bytes, c.bytes);
    }
    EXPECT_EQ(g.d.Written, static_cast<std::int64_t>(g.bytes.size()));
    EXPECT_EQ(g.err.Text().find("5ecret"), std::string::npos);
    EXPECT_EQ(storage.count() - before_storage, c.storage_calls);
    EXPECT_EQ(platform.count() - before_platform, 1u);
    // The digest is filled in as soon as the link has been accepted, so it must be present even
    // when the announced size or a storage redirect then ends the download. The unusable link is
    // left out by its message, since no digest was taken from it.
    if (c.status == 200 && c.want_error.find("usable") == std::string::npos) {
      EXPECT_EQ(g.d.SHA256, kSHA);
    }
    if (c.status == 404) {
      EXPECT_EQ(g.d.Body, R"({"message":"no such file"})");
    }
  }
  // Both redirect cases point here, so a single request would mean that a redirect had been
  // followed.
  EXPECT_EQ(elsewhere.count(), 0u);

  // Every request the platform saw carried the token; storage never did.
  for (const HttpRequest& r : platform.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/v1/agent/attachments/f-1");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-alice");
    EXPECT_EQ(r.header("Accept"), "application/json");
  }
  for (const HttpRequest& r : storage.requests()) {
    EXPECT_EQ(r.target, std::string("/bucket/f?") + kSignature);
    // Searches every header value and not just Authorization, so the token would be found under
    // any name.
    for (const testkit::HttpField& f : r.headers) {
      EXPECT_EQ(f.value.find("tok-alice"), std::string::npos) << f.name;
    }
    EXPECT_FALSE(r.has_header("Authorization"));
    EXPECT_FALSE(r.has_header("Cookie"));
  }
}

// Looks inside the error that Downloads compares only as text: the fields must name storage in
// general terms, with the token as the only detail of the cause.
TEST_F(AttachmentTest, ResetErrorHidesTheLink) {
  platform.Handle("*",
                  [&](const HttpRequest&) { return HttpReply::Text(200, link_answer(file_url(), "5000")); });
  storage.Handle("*", [&](const HttpRequest&) {
    HttpReply r = HttpReply::Bytes(1000);
    r.declared_length = 5000;
    r.fault = testkit::HttpFault::ResetAfterBody;
    return r;
  });
  Got g = get("f-1", 100000);
  ASSERT_TRUE(g.err);
  auto e = fault::As<fault::Error>(g.err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Op, "GET");
  EXPECT_EQ(e->Target, "storage");
  EXPECT_EQ(e->Token, "ECONNRESET");
  EXPECT_FALSE(e->Err);  // the transfer error, which names the link, is not kept
  // At most the 1000 bytes the server sent can be counted, although 5000 were announced.
  EXPECT_LE(g.d.Written, 1000);
}

// The caller's deadline of 300 ms is far shorter than the client's own 110 seconds, so it is the
// one that ends the wait. The platform answers at once and storage holds its reply, so the
// deadline passes while the client waits for storage. No answer came from there, hence
// StorageStatus 0. Unlike a reset, a deadline stays as the cause, because the bare context error
// cannot name the link.
TEST_F(AttachmentTest, StorageDeadlineKeepsOnlyTheDeadline) {
  platform.Handle("*", [&](const HttpRequest&) { return HttpReply::Text(200, link_answer(file_url())); });
  storage.Handle("*", [](const HttpRequest&) {
    HttpReply r = HttpReply::Text(200, "late");
    r.hold = std::chrono::seconds(30);  // ends when the server stops
    return r;
  });
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(300));
  auto [d, err] = client->GetAttachment(
      c, id, "f-1", [](std::string_view) -> Status { return {}; }, 100);
  cancel();
  EXPECT_EQ(err.Text(), "the storage transfer failed (ETIMEDOUT)");
  auto e = fault::As<fault::Error>(err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Err, ctx::DeadlineExceeded());
  EXPECT_EQ(d.StorageStatus, 0);
  storage.Stop();
}

// A 404 is enough for the accepted ids: it comes back without an error and ends the call before
// storage is involved, leaving only the request target to compare. The base with two slashes shows
// that just one is removed, since the target then starts with "//api". Refused ids must leave the
// platform's count unchanged.
TEST_F(AttachmentTest, IdsAndBases) {
  platform.Handle("*", [](const HttpRequest&) { return HttpReply::Text(404, "{}"); });
  struct Case {
    const char* name;
    std::string api_base;
    std::string file_id;
    std::string want_error;
    std::string want_target;  // "" when no request goes out
  } cases[] = {
      {"plain", platform.origin(), "f-1", "", "/api/v1/agent/attachments/f-1"},
      {"one trailing slash removed", platform.origin() + "/", "f-1", "", "/api/v1/agent/attachments/f-1"},
      {"only one", platform.origin() + "//", "f-1", "", "//api/v1/agent/attachments/f-1"},
      {"space escaped", platform.origin(), "a b", "", "/api/v1/agent/attachments/a%20b"},
      {"slash", platform.origin(), "a/b", "\"a/b\" is not a file id", ""},
      {"backslash", platform.origin(), "a\\b", "\"a\\\\b\" is not a file id", ""},
      {"percent", platform.origin(), "a%2e", "\"a%2e\" is not a file id", ""},
      {"question mark", platform.origin(), "a?b", "\"a?b\" is not a file id", ""},
      {"number sign", platform.origin(), "a#b", "\"a#b\" is not a file id", ""},
      {"empty", platform.origin(), "", "\"\" is not a file id", ""},
      {"no base", "", "f-1",
       fmt::format("no platform address for {} (mcp_url or api_base)", platform.url("/mcp")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only APIBase changes, so in the "no base" case the message can still name the MCP address
    // held in id.
    id.APIBase = c.api_base;
    const std::size_t before = platform.count();
    Got g = get(c.file_id, 100);
    EXPECT_EQ(g.err.Text(), c.want_error);
    if (c.want_target.empty()) {
      EXPECT_EQ(platform.count(), before);
    } else {
      // An assertion and not an expectation, because back() on the next line needs at least one
      // recorded request.
      ASSERT_EQ(platform.count(), before + 1);
      EXPECT_EQ(platform.requests().back().target, c.want_target);
    }
  }
}

// A 422 comes back with its body and no error, since PostMedia leaves the meaning of a status to
// its caller. The recorded request shows that the streamed body and the caller's content type
// arrive unchanged.
TEST_F(AttachmentTest, PostMediaGivesBackTheAnswerUnjudged) {
  platform.Handle("/api/v1/agent/messages/media",
                  [](const HttpRequest&) { return HttpReply::Text(422, R"({"message":"too big"})"); });
  auto [status, answer, err] = client->PostMedia(
      ctx::Background(), id, testkit::Body("--b\r\nfile\r\n--b--\r\n"), "multipart/form-data; boundary=b");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(status, 422);
  EXPECT_EQ(answer, R"({"message":"too big"})");
  ASSERT_EQ(platform.count(), 1u);
  HttpRequest r = platform.requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-alice");
  EXPECT_EQ(r.header("Content-Type"), "multipart/form-data; boundary=b");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.body, "--b\r\nfile\r\n--b--\r\n");

  // With no base the call ends before a request is built, so the status stays 0.
  id.APIBase = "";
  auto [s2, a2, e2] = client->PostMedia(ctx::Background(), id, testkit::Body("x"), "text/plain");
  EXPECT_EQ(s2, 0);
  EXPECT_EQ(e2.Text(), fmt::format("no platform address for {} (mcp_url or api_base)", platform.url("/mcp")));

  // A port on which nothing listens refuses the connection. The status is again 0, but here the
  // error carries the token of the network failure.
  id.APIBase = fmt::format("http://127.0.0.1:{}", testkit::FreePort());
  auto [s3, a3, e3] = client->PostMedia(ctx::Background(), id, testkit::Body("x"), "text/plain");
  EXPECT_EQ(s3, 0);
  EXPECT_EQ(fault::TokenOf(e3), "ECONNREFUSED");
}

}  // namespace
}  // namespace brannox::mcpclient
