// Requests one after another on one kept connection: each goes out as its own request, with
// nothing of the one before (method, body, HEAD's missing body) carried over.

#include <gtest/gtest.h>

#include "netx/client.h"
#include "testing/httpserver.h"

namespace brannox::netx {
namespace {

using testkit::HttpReply;
using testkit::HttpRequest;
using testkit::HttpServer;

TEST(Reuse, EachRequestOnAKeptConnectionIsItsOwn) {
  HttpServer srv;
  ASSERT_TRUE(srv.Start().ok());
  srv.Handle("*", [](const HttpRequest& r) { return HttpReply::Text(200, r.method + " " + r.path()); });
  auto client = NewClient("", "test", {});
  ASSERT_TRUE(client.ok());

  struct Case {
    const char* method;
    const char* body;
    const char* sent_length;  // the Content-Length the server saw; "" for none
    const char* answer;       // the body read back
  } cases[] = {
      {"HEAD", "", "", ""},
      {"GET", "", "", "GET /1"},  // the body HEAD went without comes back
      {"POST", "a=1", "3", "POST /2"},
      {"GET", "", "", "GET /3"},  // no body left from the POST
      {"DELETE", "", "", "DELETE /4"},
      {"PUT", "", "0", "PUT /5"},
      {"PATCH", "z", "1", "PATCH /6"},
      {"HEAD", "", "", ""},
      {"POST", "", "0", "POST /8"},
      {"GET", "", "", "GET /9"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(n) + " " + c.method);
    Request r;
    r.Method = c.method;
    r.URL = srv.url("/" + std::to_string(n++));
    r.Body = c.body;
    auto resp = client->HTTP.Do(ctx::Background(), r);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    auto body = client->ReadBody(*resp, 1 << 16);
    ASSERT_TRUE(body.ok()) << body.error().Text();
    EXPECT_EQ(*body, c.answer);
    HttpRequest got = srv.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("Content-Length"), c.sent_length);
  }
  EXPECT_EQ(srv.connections(), 1);
}

}  // namespace
}  // namespace brannox::netx
