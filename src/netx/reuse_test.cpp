// Requests one after another on one kept connection: each goes out as its own request, with
// nothing of the one before (method, body, HEAD's missing body) carried over.

#include <string>
#include <utility>
#include <vector>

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
      // The same method again keeps its options: only the body is the request's own.
      {"POST", "a=1", "3", "POST /10"},
      {"POST", "bb=22", "5", "POST /11"},
      {"POST", "", "0", "POST /12"},
      {"PUT", "zz", "2", "PUT /13"},
      {"PUT", "", "0", "PUT /14"},
      {"GET", "", "", "GET /15"},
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

// The slot keeps its header list from one request to the next: a request with other fields,
// fewer, or the same in another order still sends exactly its own.
TEST(Reuse, EachRequestOnAKeptConnectionSendsItsOwnFields) {
  HttpServer srv;
  ASSERT_TRUE(srv.Start().ok());
  srv.Handle("*", [](const HttpRequest&) { return HttpReply::Text(200, "ok"); });
  // No user agent, which would come last in every request.
  auto client = NewClient("", "", {});
  ASSERT_TRUE(client.ok());

  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields cases[] = {
      {{"A", "1"}, {"B", "2"}},
      {{"A", "1"}, {"B", "2"}},  // the same again
      {{"A", "1"}},              // one fewer
      {{"A", "1"}, {"B", "3"}},  // one value changed
      {{"B", "3"}, {"A", "1"}},  // another order
      {},                        // none: libcurl's own Accept stays off
      {{"Accept", "text/plain"}, {"X-Empty", ""}},
      {{"X-Empty", ""}},
      {{"A", "1"}, {"B", "2"}},
      // With Accept, Expect and Content-Type given, a shorter list can be the start of the last.
      {{"Accept", "a"}, {"Expect", "e"}, {"Content-Type", "c"}, {"B", "2"}},
      {{"Accept", "a"}, {"Expect", "e"}, {"Content-Type", "c"}},
  };
  int n = 0;
  for (const Fields& fields : cases) {
    SCOPED_TRACE(n++);
    Request r;
    r.URL = srv.url("/");
    for (const auto& [name, value] : fields) r.Header.Add(name, value);
    auto resp = client->HTTP.Do(ctx::Background(), r);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    ASSERT_TRUE(client->ReadBody(*resp, 1 << 16).ok());
    Fields sent;
    HttpRequest got = srv.requests().back();
    for (const auto& h : got.headers) {
      if (h.name != "Host") sent.emplace_back(h.name, h.value);
    }
    EXPECT_EQ(sent, fields);
  }
  EXPECT_EQ(srv.connections(), 1);
}

}  // namespace
}  // namespace brannox::netx
