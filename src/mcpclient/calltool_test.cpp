// CallTool against the fake platform: the request it sends, what each answer becomes, and the
// single repeat after a reset.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mcpclient/test_platform.h"

namespace brannox::mcpclient {
namespace {

using namespace std::chrono_literals;
using brannox::testkit::HttpFault;
using brannox::testkit::HttpReply;
using brannox::testkit::ToolReply;
using fault::Kind;
using testkit::Compact;
using testkit::ObjectOf;

using CallToolTest = PlatformTest;

// A loopback TCP listener that resets every connection it accepts, before a byte is exchanged:
// a proxy that dies in the TLS handshake.
class Resetter {
 public:
  Resetter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      while (::poll(fds, 2, -1) >= 0 && !(fds[1].revents & POLLIN)) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c);
      }
    });
  }
  ~Resetter() {
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(CallToolTest, SendsOneCompactJSONRPCRequestWithTheToken) {
  auto args = ObjectOf(R"({"status":"idle"})");
  ASSERT_TRUE(client->CallTool(ctx::Background(), id, "set_status", args, 0s).ok());
  ASSERT_TRUE(client->CallTool(ctx::Background(), id, "whoami", jsonx::Object(), 0s).ok());
  auto calls = platform.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(
      calls[0].request.body,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"set_status","arguments":{"status":"idle"}}})");
  EXPECT_EQ(calls[1].request.body,
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami","arguments":{}}})");
  const auto& req = calls[0].request;
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/mcp/messaging");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-alice");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), netx::UserAgent(version::ClientVersion));
  EXPECT_FALSE(req.has_header("Mcp-Session-Id"));
  EXPECT_EQ(platform.StatusOf("alice"), "idle");
  EXPECT_EQ(platform.Server().connections(), 1) << "the second call should reuse the connection";
}

TEST_F(CallToolTest, AnswerTable) {
  const std::string url = platform.MCPURL();
  jsonx::Object mixed = ObjectOf(
      R"({"isError":true,"content":[{"type":"text","text":"a"},{"type":"image","data":"AA=="},{"type":"text","text":"b"}]})");
  struct Case {
    const char* name;
    ToolReply reply;
    std::string want;  // the result, compact, when the call succeeds
    Kind kind = fault::KindNone;
    std::string token = "";
    std::string message = "";
    clock::Duration retry_after{0};
  } cases[] = {
      {"structured content", ToolReply::Ok(ObjectOf(R"({"user":{"username":"alice"}})")),
       R"({"user":{"username":"alice"}})"},
      {"empty result", ToolReply::Result(jsonx::NewObject()), "{}"},
      {"structured content that is no object", ToolReply::Result(ObjectOf(R"({"structuredContent":[1]})")),
       "{}"},
      {"no result", ToolReply::Http(200, R"({"jsonrpc":"2.0","id":1})"), "{}"},
      {"null result", ToolReply::Http(200, R"({"jsonrpc":"2.0","id":1,"result":null})"), "{}"},
      {"isError as a string is no error",
       ToolReply::Result(ObjectOf(R"({"isError":"true","structuredContent":{"k":1}})")), R"({"k":1})"},
      {"an error member that is no object is disregarded",
       ToolReply::Http(200, R"({"error":"oops","result":{"structuredContent":{"k":2}}})"), R"({"k":2})"},
      {"byte-order mark", ToolReply::Http(200, "\xEF\xBB\xBF{\"result\":{\"structuredContent\":{}}}"), "{}"},
      {"isError with texts", ToolReply::Result(mixed), "", fault::KindRefused, "", "a b"},
      {"isError without texts", ToolReply::Refusal({}), "", fault::KindRefused, "",
       "the platform refused the call"},
      {"JSON-RPC error", ToolReply::RpcError(42, "x"), "", fault::KindRefused, "", "JSON-RPC 42: x"},
      {"JSON-RPC error without members", ToolReply::Http(200, R"({"jsonrpc":"2.0","id":1,"error":{}})"), "",
       fault::KindRefused, "", "JSON-RPC null: null"},
      {"JSON-RPC error with a text code", ToolReply::Http(200, R"({"error":{"code":"E1","message":null}})"),
       "", fault::KindRefused, "", "JSON-RPC E1: null"},
      {"not JSON", ToolReply::Http(200, "<html>"), "", fault::KindProtocolError, "",
       "answer from " + url + " is not JSON (HTTP 200)"},
      {"empty 2xx", ToolReply::Http(202, ""), "", fault::KindProtocolError, "",
       "answer from " + url + " is not JSON (HTTP 202)"},
      {"JSON that is no object", ToolReply::Http(200, "[1]"), "", fault::KindProtocolError, "",
       "answer from " + url + " is not JSON-RPC (HTTP 200)"},
      {"401", ToolReply::Http(401, R"({"message":"Unauthenticated."})"), "", fault::KindRefused, "HTTP 401",
       R"(HTTP 401: {"message":"Unauthenticated."})"},
      {"403", ToolReply::Http(403, "forbidden"), "", fault::KindRefused, "HTTP 403", "HTTP 403: forbidden"},
      {"429 in seconds", ToolReply::Http(429, "slow down", {{"Retry-After", "7"}}), "",
       fault::KindRateLimited, "HTTP 429", "HTTP 429: slow down", 7s},
      {"429 at a date to come", ToolReply::Http(429, "", {{"Retry-After", "Thu, 01 Jan 2026 00:00:07 GMT"}}),
       "", fault::KindRateLimited, "HTTP 429", "HTTP 429: ", 7s},
      {"429 at a date gone by", ToolReply::Http(429, "", {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}),
       "", fault::KindRateLimited, "HTTP 429", "HTTP 429: ", 0s},
      {"429 at a date past the clock's range",
       ToolReply::Http(429, "", {{"Retry-After", "Sun Nov  6 08:49:37 3994"}}), "", fault::KindRateLimited,
       "HTTP 429", "HTTP 429: ", clock::Duration::max()},
      {"429 at a date before the clock's range",
       ToolReply::Http(429, "", {{"Retry-After", "Sat, 01 Jan 1600 00:00:00 GMT"}}), "",
       fault::KindRateLimited, "HTTP 429", "HTTP 429: ", 0s},
      {"429 beyond 64 bits", ToolReply::Http(429, "", {{"Retry-After", "9223372036854775808"}}), "",
       fault::KindRateLimited, "HTTP 429", "HTTP 429: ", clock::Duration::max()},
      {"429 with a word", ToolReply::Http(429, "", {{"Retry-After", "later"}}), "", fault::KindRateLimited,
       "HTTP 429", "HTTP 429: ", 0s},
      {"429 without Retry-After", ToolReply::Http(429, ""), "", fault::KindRateLimited, "HTTP 429",
       "HTTP 429: ", 0s},
      {"Retry-After counts only for 429", ToolReply::Http(503, "busy", {{"Retry-After", "7"}}), "",
       fault::KindServerError, "HTTP 503", "HTTP 503: busy", 0s},
      {"redirect without Location", ToolReply::Http(302, "moved"), "", fault::KindProtocolError, "HTTP 302",
       "HTTP 302: moved"},
      {"404", ToolReply::Http(404, "no route"), "", fault::KindProtocolError, "HTTP 404",
       "HTTP 404: no route"},
      {"400", ToolReply::Http(400, ""), "", fault::KindProtocolError, "HTTP 400", "HTTP 400: "},
      {"500", ToolReply::Http(500, "boom"), "", fault::KindServerError, "HTTP 500", "HTTP 500: boom"},
      {"502 with a long body", ToolReply::Http(502, std::string(300, 'x')), "", fault::KindServerError,
       "HTTP 502", "HTTP 502: " + std::string(200, 'x')},
      {"bytes that are not UTF-8",
       ToolReply::Http(500,
                       "a\xFF\xFE"
                       "b"),
       "", fault::KindServerError, "HTTP 500",
       "HTTP 500: a\xEF\xBF\xBD"
       "b"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.QueueTool("probe", c.reply);
    auto got = client->CallTool(ctx::Background(), id, "probe", jsonx::Object(), 5s);
    if (c.kind == fault::KindNone) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(Compact(*got), c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    auto e = fault::As<fault::Error>(got.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Kind, c.kind);
    EXPECT_EQ(e->Token, c.token);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(got.error().Text(), c.message);
    EXPECT_EQ(e->RetryAfter, c.retry_after);
    EXPECT_EQ(e->Op, "POST probe");
    EXPECT_EQ(e->Target, url);
  }
}

TEST_F(CallToolTest, AnUnknownTokenIsRefused) {
  id.Token = "stolen";
  auto got = client->CallTool(ctx::Background(), id, "whoami", jsonx::Object(), 0s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(fault::KindOf(got.error()), fault::KindRefused);
  EXPECT_EQ(fault::TokenOf(got.error()), "HTTP 401");
}

TEST_F(CallToolTest, NoTimeOutMeansTheDefaultNotNone) {
  for (Duration timeout : {Duration(0), Duration(-1s)}) {
    SCOPED_TRACE(timeout.count());
    platform.QueueTool("whoami", ToolReply::Ok(jsonx::NewObject()).Held(300ms));
    auto got = client->CallTool(ctx::Background(), id, "whoami", jsonx::Object(), timeout);
    EXPECT_TRUE(got.ok()) << got.error().Text();
  }
}

TEST_F(CallToolTest, TransportFailures) {
  auto as_error = [](const Result<jsonx::Object>& r) {
    EXPECT_FALSE(r.ok());
    auto e = r.ok() ? nullptr : fault::As<fault::Error>(r.error());
    return e ? *e : fault::Error();
  };

  Identity refused = id;
  refused.MCPURL = fmt::format("http://127.0.0.1:{}/mcp/messaging", brannox::testkit::FreePort());
  fault::Error e = as_error(client->CallTool(ctx::Background(), refused, "whoami", jsonx::Object(), 5s));
  EXPECT_EQ(e.Kind, fault::KindUnreachable);
  EXPECT_EQ(e.Token, "ECONNREFUSED");
  EXPECT_EQ(e.Op, "POST whoami");
  EXPECT_EQ(e.Target, refused.MCPURL);

  Identity bad = id;
  bad.MCPURL = "not a url";
  e = as_error(client->CallTool(ctx::Background(), bad, "whoami", jsonx::Object(), 5s));
  EXPECT_EQ(e.Kind, fault::KindInvalid);
  EXPECT_EQ(e.Op, "POST");
  EXPECT_EQ(e.Target, "not a url");
  EXPECT_EQ(e.Message, R"(mcp_url "not a url" is not a usable URL)");
  EXPECT_TRUE(e.Err);

  platform.QueueTool("whoami", ToolReply::Ok(jsonx::NewObject()).Held(10s));
  e = as_error(client->CallTool(ctx::Background(), id, "whoami", jsonx::Object(), 200ms));
  EXPECT_EQ(e.Kind, fault::KindTimeout);
  EXPECT_EQ(e.Token, "ETIMEDOUT");

  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  e = as_error(client->CallTool(c, id, "whoami", jsonx::Object(), 5s));
  EXPECT_EQ(e.Kind, fault::KindCanceled);
  EXPECT_EQ(e.Token, "ECANCELED");

  platform.QueueTool("whoami", ToolReply::Http(HttpReply::Bytes(static_cast<std::size_t>(kAnswerLimit) + 1)));
  e = as_error(client->CallTool(ctx::Background(), id, "whoami", jsonx::Object(), 10s));
  EXPECT_EQ(e.Kind, fault::KindProtocolError);
  EXPECT_EQ(e.Token, "EMSGSIZE");
  EXPECT_EQ(e.Message, "answer larger than 16777216 bytes");
}

// The single repeat: which failures are sent again, after how long, and how often.
TEST_F(CallToolTest, RetryTable) {
  struct Case {
    const char* name;
    const char* tool;
    const char* args;
    HttpFault fault;
    bool warm;  // a call before, so the failing one rides a reused connection
    std::size_t sends;
  } cases[] = {
      {"whoami reset before any byte", "whoami", "{}", HttpFault::Reset, false, 2},
      {"whoami closed without an answer", "whoami", "{}", HttpFault::Close, false, 2},
      {"set_status", "set_status", R"({"status":"idle"})", HttpFault::Reset, false, 2},
      {"send_message with its id", "send_message", R"({"client_message_id":"m-1"})", HttpFault::Reset, false,
       2},
      {"send_message without one", "send_message", R"({"body":"hi"})", HttpFault::Reset, false, 1},
      {"send_message with a blank id", "send_message", R"({"client_message_id":"  "})", HttpFault::Reset,
       false, 1},
      {"await_messages", "await_messages", R"({"wait_seconds":0})", HttpFault::Reset, false, 1},
      {"create_or_find_direct_chat", "create_or_find_direct_chat", "{}", HttpFault::Reset, false, 1},
      {"whoami reset after the status line", "whoami", "{}", HttpFault::StatusThenReset, false, 1},
      {"whoami reset inside the status line", "whoami", "{}", HttpFault::PartStatusThenReset, false, 1},
      {"whoami reset inside the status line, kept connection", "whoami", "{}", HttpFault::PartStatusThenReset,
       true, 1},
      {"whoami reset before any byte, kept connection", "whoami", "{}", HttpFault::Reset, true, 2},
  };
  // The arguments as an object and as text follow one rule.
  for (const bool text : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (text ? ", arguments as text" : ""));
      brannox::testkit::FakePlatform p;
      auto a = p.AddAgent("alice");
      brannox::testkit::FakeClock fc;
      auto cl = New(net_client, session::Session("sess-1", "courier"), Seams{&fc, nullptr});
      Identity ident{p.MCPURL(), a.Token, "", "", ""};
      if (c.warm) {
        ASSERT_TRUE(cl->CallTool(ctx::Background(), ident, "whoami", jsonx::Object(), 5s).ok());
      }
      const std::size_t before = p.Calls(c.tool).size();

      p.QueueTool(c.tool, ToolReply::Http(HttpReply::Fault(c.fault)));
      auto call = std::async(std::launch::async, [&] {
        if (text) return cl->CallToolText(ctx::Background(), ident, c.tool, c.args, 5s);
        return cl->CallTool(ctx::Background(), ident, c.tool, ObjectOf(c.args), 5s);
      });
      if (c.sends == 2) {
        ASSERT_TRUE(fc.BlockUntil(1))
            << "no pause before the repeat; sends: " << p.Calls(c.tool).size() - before;
        EXPECT_EQ(p.Calls(c.tool).size() - before, 1u);
        fc.Advance(249ms);
        EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout) << "repeated before 250 ms";
        EXPECT_EQ(p.Calls(c.tool).size() - before, 1u);
        fc.Advance(1ms);
      }
      if (call.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the call waits on the retry clock";
        fc.Advance(1s);
      }
      auto got = call.get();
      EXPECT_EQ(p.Calls(c.tool).size() - before, c.sends);
      if (c.sends == 2) {
        EXPECT_TRUE(got.ok()) << got.error().Text();
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(fault::TokenOf(got.error()), "ECONNRESET");
        EXPECT_EQ(fc.Pending(), 0);
      }
    }
  }
}

// libcurl sends a request once more by itself when a reused connection turns out dead before any
// answer byte; for a call that must not run twice that is a second send nobody asked for.
TEST_F(CallToolTest, AResetOnAReusedConnectionIsNotSentAgainUnasked) {
  for (const char* tool : {"await_messages", "send_message", "create_or_find_direct_chat"}) {
    SCOPED_TRACE(tool);
    ASSERT_TRUE(client->CallTool(ctx::Background(), id, "whoami", jsonx::Object(), 5s).ok());  // warms
    platform.QueueTool(tool, ToolReply::Http(HttpReply::Fault(HttpFault::Reset)));
    auto got = client->CallTool(ctx::Background(), id, tool, jsonx::Object(), 5s);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(fault::TokenOf(got.error()), "ECONNRESET");
    EXPECT_EQ(platform.Calls(tool).size(), 1u);
  }

  ASSERT_TRUE(client->CallTool(ctx::Background(), id, "whoami", jsonx::Object(), 5s).ok());
  platform.QueueTool("whoami", ToolReply::Http(HttpReply::Fault(HttpFault::Reset)));
  auto call = std::async(std::launch::async, [&] {
    return client->CallTool(ctx::Background(), id, "whoami", jsonx::Object(), 5s);
  });
  ASSERT_TRUE(clock.BlockUntil(1)) << "repeated without the pause";
  clock.Advance(kRetryPause);
  EXPECT_TRUE(call.get().ok());
}

TEST_F(CallToolTest, AResetAtTheProxyIsNeverRepeated) {
  Resetter proxy;
  auto net = netx::NewClient(fmt::format("https://u:secret@127.0.0.1:{}", proxy.port()), "", {});
  ASSERT_TRUE(net.ok()) << net.error().Text();
  auto proxied = New(*net, session::Session("sess-1", "courier"), Seams{&clock, nullptr});
  // The name in capitals is not loopback by the proxy rule, so the call goes through the proxy.
  Identity via = id;
  via.MCPURL = fmt::format("http://LOCALHOST:{}/mcp/messaging", platform.Server().port());

  auto call = std::async(std::launch::async, [&] {
    return proxied->CallTool(ctx::Background(), via, "whoami", jsonx::Object(), 5s);
  });
  if (call.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the call waits on the retry clock";
    clock.Advance(kRetryPause);
  }
  auto got = call.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(fault::TokenOf(got.error()),
            fmt::format("ECONNRESET (proxy https://u:xxxxx@127.0.0.1:{})", proxy.port()));
  EXPECT_EQ(proxy.accepted(), 1);
  EXPECT_EQ(platform.Requests().size(), 0u);
}

TEST_F(CallToolTest, TheRetryPauseEndsWithTheContext) {
  platform.QueueTool("whoami", ToolReply::Http(HttpReply::Fault(HttpFault::Reset)));
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto call = std::async(std::launch::async,
                         [&, c = c] { return client->CallTool(c, id, "whoami", jsonx::Object(), 5s); });
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  auto got = call.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(fault::TokenOf(got.error()), "ECANCELED");
  EXPECT_EQ(platform.Calls("whoami").size(), 1u);
}

}  // namespace
}  // namespace brannox::mcpclient
