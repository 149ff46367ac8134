/*
 * Runs serveRequest on requests held in memory against a Receiver with one route, and checks the
 * status returned and the interim bytes written. The receiver is not started, so no socket is
 * involved. Requests are signed with the route's secret at the fake clock's time, so a well-framed
 * one passes verification and gives 204, while a framing mistake shows up as 400. A table covers
 * the forms of head and body; separate tests cover 100 Continue and the header limit.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/fakeclock.h"
#include "testing/rawhttp.h"
#include "wake/http.h"
#include "wake/test_sign.h"

namespace brannox::wake {
namespace {

// Requests read from memory in small pieces, so every read boundary is crossed.
class ServeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [g, c] = run::Group::New(ctx::Background());
    group = g;
    receiver = Receiver::New(0, "127.0.0.1", nullptr, &clock, group);
    // The secret must match the one in signed_headers. With no callback, a verified wake starts no
    // task in the group.
    receiver->Route("alice", "k", nullptr);
  }
  void TearDown() override { EXPECT_FALSE(group->Wait()); }

  // With the default of 7, the 27 bytes of "POST /wake/alice HTTP/1.1\r\n" take four reads, and
  // the fourth also brings the first byte of the next line. After the last byte take is 0, which
  // means end of stream.
  int serve(std::string_view wire, std::size_t piece = 7) {
    std::size_t pos = 0;
    ReadFn read = [&](char* buf, std::size_t n, bool) -> Result<std::size_t> {
      std::size_t take = std::min({n, piece, wire.size() - pos});
      std::memcpy(buf, wire.data() + pos, take);
      pos += take;
      return take;
    };
    // Output accumulates over all serve calls of one test.
    WriteFn write = [&](std::string_view b) -> Status {
      written += b;
      return {};
    };
    return serveRequest(*receiver, read, write);
  }

  std::string signed_headers(std::string_view body) {
    std::string ts = fmt::format("{}", clock.Now().Unix());
    return fmt::format("X-Brannox-Timestamp: {}\r\nX-Brannox-Signature: {}\r\n", ts,
                       testsign::Signature("k", ts, body));
  }

  // Declared before the receiver, which holds a pointer to it, so that it is destroyed after it.
  testkit::FakeClock clock;
  std::shared_ptr<run::Group> group;
  std::shared_ptr<Receiver> receiver;
  std::string written;
};

TEST_F(ServeRequestTest, Framing) {
  // The signature covers the decoded body, so the chunks "bo" and "dy" verify just like a plain
  // "body". In the case with both headers, obeying the length 9 would take "4\r\nbody\r\n" as the
  // body and give 401 instead of 204.
  const std::string sig = signed_headers("body");
  struct Case {
    const char* name;
    std::string wire;
    int want;
  } cases[] = {
      {"content length", "POST /wake/alice HTTP/1.1\r\n" + sig + "Content-Length: 4\r\n\r\nbody", 204},
      {"bare line feeds", "POST /wake/alice HTTP/1.1\n" + sig + "Content-Length: 4\n\nbody", 204},
      {"chunked with extension and trailer",
       "POST /wake/alice HTTP/1.1\r\n" + sig +
           "Transfer-Encoding: Chunked\r\n\r\n2;x=y\r\nbo\r\n2\r\ndy\r\n0\r\nT: 1\r\n\r\n",
       204},
      {"chunked wins over a length",
       "POST /wake/alice HTTP/1.1\r\n" + sig +
           "Content-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
       204},
      {"same length twice",
       "POST /wake/alice HTTP/1.1\r\n" + sig + "Content-Length: 4\r\nContent-Length: 4\r\n\r\nbody", 204},
      {"HTTP/1.0", "POST /wake/alice HTTP/1.0\r\n" + sig + "Content-Length: 4\r\n\r\nbody", 204},
      {"differing lengths",
       "POST /wake/alice HTTP/1.1\r\n" + sig + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nbody", 400},
      {"other transfer coding", "POST /wake/alice HTTP/1.1\r\n" + sig + "Transfer-Encoding: gzip\r\n\r\nbody",
       400},
      {"bad chunk size", "POST /wake/alice HTTP/1.1\r\n" + sig + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"chunk without its line end",
       "POST /wake/alice HTTP/1.1\r\n" + sig + "Transfer-Encoding: chunked\r\n\r\n4\r\nbodyX", 400},
      {"stream ends in the body", "POST /wake/alice HTTP/1.1\r\n" + sig + "Content-Length: 5\r\n\r\nbody",
       400},
      {"folded header", "POST /wake/alice HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", 400},
      {"header without colon", "POST /wake/alice HTTP/1.1\r\nX-A\r\n\r\n", 400},
      {"space in the header name", "POST /wake/alice HTTP/1.1\r\nX A: 1\r\n\r\n", 400},
      {"unknown version", "POST /wake/alice HTTP/2\r\n\r\n", 400},
      {"request line of two words", "POST /wake/alice\r\n\r\n", 400},
      {"stream ends in the head", "POST /wake/alice HTTP/1.1\r\nX-A: 1\r\n", 400},
      {"unknown method on a route", "BREW /wake/alice HTTP/1.1\r\n\r\n", 405},
      {"unknown method elsewhere", "BREW /pot HTTP/1.1\r\n\r\n", 404},
      {"empty connection", "", 0},
      {"no body, no framing", "POST /wake/alice HTTP/1.1\r\n" + signed_headers("") + "\r\n", 204},
  };
  for (const Case& c : cases) EXPECT_EQ(serve(c.wire), c.want) << c.name;
}

TEST_F(ServeRequestTest, ContinueOnlyWhenTheBodyIsWanted) {
  // The announced 4 bytes are not supplied, so the 404 also shows that the answer does not depend
  // on the body.
  EXPECT_EQ(serve("POST /nope HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"), 404);
  EXPECT_EQ(written, "");
  EXPECT_EQ(serve("POST /wake/alice HTTP/1.1\r\n" + signed_headers("body") +
                  "Expect: 100-continue\r\nContent-Length: 4\r\n\r\nbody"),
            204);
  // The 204 is missing here because serveRequest returns the final status and leaves sending it to
  // its caller.
  EXPECT_EQ(written, "HTTP/1.1 100 Continue\r\n\r\n");
}

TEST_F(ServeRequestTest, HeadTooLarge) {
  // The run of 'a' alone equals the whole budget, so the request line and the header name push the
  // head over it.
  std::string wire = "POST /wake/alice HTTP/1.1\r\nX-Big: " + std::string(kHeaderLimit, 'a') + "\r\n\r\n";
  // Large pieces keep this quick: each read that brings no line feed makes the search start again
  // from the beginning of the line, and 7-byte pieces would need about 150,000 reads.
  EXPECT_EQ(serve(wire, 65536), 400);
}

}  // namespace
}  // namespace brannox::wake
