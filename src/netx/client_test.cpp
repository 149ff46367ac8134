/*
 * Runs the HTTP client against a real server inside the test process. A test first gives the
 * server a handler for a path or for "*", then sends through fetch, or through Do and ReadBody
 * when it needs the answer in between. It checks the result together with the server's own log,
 * whose counts, header fields and connection numbers show what really went over the wire. Server
 * and client are new for each test, but within one test the pooled connections carry over, so the
 * order of requests matters.
 */
#include "netx/client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "testing/bodysource.h"
#include "testing/httpserver.h"
#include "version/version.h"

namespace brannox::netx {
namespace {

using namespace std::chrono_literals;
using fault::Kind;
using testkit::HttpFault;
using testkit::HttpReply;
using testkit::HttpRequest;
using testkit::HttpServer;

class ClientTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running. The zero dial timeout asks for the
  // default.
  void SetUp() override {
    ASSERT_TRUE(srv.Start().ok());
    auto c = NewClient("", UserAgent(version::ClientVersion), {});
    ASSERT_TRUE(c.ok());
    client = *c;
  }

  // Sends req under c and reads the whole body.
  Result<std::string> fetch(Request req, const ctx::Ctx& c = ctx::Background(), int* status = nullptr) {
    // Errors from Do and from ReadBody both come out classified. status is written before the body
    // is read, so it is set even when the body then fails. Closing r on return, after the whole
    // body was read, frees its connection for the next fetch.
    auto r = client.HTTP.Do(c, req);
    if (!r.ok()) return Err(client.Classify(r.error()));
    if (status) *status = r->Status;
    return client.ReadBody(*r, 16 << 20);
  }

  Request get(const std::string& path) {
    Request r;
    r.URL = srv.url(path);
    return r;
  }

  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to.
  HttpServer srv;
  Client client;
};

TEST_F(ClientTest, UserAgentOnlyWhereTheRequestHasNone) {
  srv.Handle("*", [](const HttpRequest&) { return HttpReply::Text(200, "ok"); });
  struct Case {
    const char* given;  // null: no header at all
    std::string want;
  } cases[] = {
      {nullptr, UserAgent(version::ClientVersion)},
      {"", UserAgent(version::ClientVersion)},
      {"tool/1.0", "tool/1.0"},
  };
  for (const auto& c : cases) {
    Request r = get("/ua");
    // A null row adds no field, while "" adds an empty one; the client has to fill in its own user
    // agent for both.
    if (c.given) r.Header.Add("User-Agent", c.given);
    ASSERT_TRUE(fetch(r).ok());
    EXPECT_EQ(srv.requests().back().header("User-Agent"), c.want);
    // The caller's request is never changed.
    EXPECT_EQ(r.Header.Has("User-Agent"), c.given != nullptr);
  }

  // With no user agent configured either, the field has to be absent, not sent empty.
  auto bare = NewClient("", "", {});
  ASSERT_TRUE(bare.ok());
  auto resp = bare->HTTP.Do(ctx::Background(), get("/none"));
  ASSERT_TRUE(resp.ok());
  EXPECT_FALSE(srv.requests().back().has_header("User-Agent"));
}

TEST_F(ClientTest, SendsTheRequestAsGiven) {
  srv.Handle("*", [](const HttpRequest&) { return HttpReply::Text(200, "ok"); });
  Request post;
  post.Method = "POST";
  post.URL = srv.url("/a/../b?x=1");
  post.Header.Add("Content-Type", "application/json");
  post.Header.Add("X-First", "1");
  // libcurl leaves out a custom field written as a name and colon with nothing after them, so an
  // empty value needs care to arrive at all.
  post.Header.Add("X-Empty", "");
  post.Header.Add("X-Last", "2");
  post.Body = R"({"k":1})";
  ASSERT_TRUE(fetch(post).ok());
  HttpRequest got = srv.requests().back();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.version, "HTTP/1.1");
  EXPECT_EQ(got.target, "/a/../b?x=1");  // ".." goes out as written
  EXPECT_EQ(got.body, R"({"k":1})");
  // The body {"k":1} is seven bytes long.
  EXPECT_EQ(got.header("Content-Length"), "7");
  EXPECT_TRUE(got.has_header("X-Empty"));
  // No fields of libcurl's own.
  EXPECT_FALSE(got.has_header("Accept"));
  EXPECT_FALSE(got.has_header("Expect"));
  // Only the X- fields are collected, in order of arrival, so fields such as Host cannot disturb
  // the comparison.
  std::vector<std::string> mine;
  for (const auto& h : got.headers) {
    if (h.name.rfind("X-", 0) == 0) mine.push_back(h.name);
  }
  EXPECT_EQ(mine, (std::vector<std::string>{"X-First", "X-Empty", "X-Last"}));

  // A PUT without a body must still declare a length of 0, and must not gain the form content type
  // that libcurl gives to posted data by default.
  Request put;
  put.Method = "PUT";
  put.URL = srv.url("/p");
  ASSERT_TRUE(fetch(put).ok());
  got = srv.requests().back();
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.header("Content-Length"), "0");
  EXPECT_FALSE(got.has_header("Content-Type"));

  Request del;
  del.Method = "DELETE";
  del.URL = srv.url("/d");
  ASSERT_TRUE(fetch(del).ok());
  EXPECT_EQ(srv.requests().back().method, "DELETE");
}

// A streamed body goes out whole with its length, on a connection that served a plain request
// before and serves one after; a 307 sends it again from its start; a source that fails ends the
// transfer with an error.
TEST_F(ClientTest, StreamedBodies) {
  srv.Handle("/moved", [](const HttpRequest&) { return HttpReply::Redirect(307, "/s"); });
  srv.Handle("*", [](const HttpRequest&) { return HttpReply::Text(200, "ok"); });
  std::string big(200000, 'x');
  // Puts a changing letter at every 997th byte: 'a' at 0, 'j' at 997 (997 % 26 is 9), 's' at 1994.
  // A piece that is lost, repeated or out of place then breaks the comparison, which a run of
  // equal bytes could hide.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string path;
    std::shared_ptr<const BodySource> body;
    std::string want;  // the body the server got last; "" when the send fails
    // How many requests the server must log for the streamed send, redirects included; 0 marks the
    // row whose send must fail.
    std::size_t requests;
  } cases[] = {
      {"whole", "/s", testkit::Body(big), big, 1},
      {"empty", "/s", testkit::Body(""), "", 1},
      {"again after a 307", "/moved", testkit::Body("form"), "form", 2},
      {"a failed read", "/s", std::make_shared<testkit::BytesBody>(big, 100000), "", 0},
  };
  Request plain;
  plain.Method = "POST";
  plain.URL = srv.url("/plain");
  plain.Body = "plain";
  for (const Case& c : cases) {
    // Leaves an open connection in the pool, so the streamed body goes out on one that has already
    // been used.
    ASSERT_TRUE(fetch(plain).ok()) << c.name;
    // Taken after the plain request, so that only the streamed sends are counted.
    const std::size_t before = srv.count();
    Request r;
    r.Method = "POST";
    r.URL = srv.url(c.path);
    r.Stream = c.body;
    auto got = fetch(r);
    // The server may or may not have logged the broken request, so the count is not checked. What
    // matters is that the client still works and the next body arrives unmixed.
    if (c.requests == 0) {
      EXPECT_FALSE(got.ok()) << c.name;
      ASSERT_TRUE(fetch(plain).ok()) << c.name;
      EXPECT_EQ(srv.requests().back().body, "plain") << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    // The 307 row adds two: the request to /moved and the repeat to /s, whose body is the one
    // compared below.
    EXPECT_EQ(srv.count(), before + c.requests) << c.name;
    HttpRequest last = srv.requests().back();
    EXPECT_EQ(last.body, c.want) << c.name;
    EXPECT_EQ(last.header("Content-Length"), std::to_string(c.want.size())) << c.name;
  }
}

TEST_F(ClientTest, HeaderValuesThatCouldSplitTheRequestAreRefused) {
  srv.Handle("*", [](const HttpRequest&) { return HttpReply::Text(200, "ok"); });
  // The values cover CR LF, a lone LF, a lone CR and NUL; the NUL row gives its length because a
  // plain literal would end at the NUL. The last two rows put the bad characters in the name.
  struct Case {
    std::string name;
    std::string value;
  } cases[] = {
      {"X-A", "a\r\nX-Injected: 1"},   {"X-A", "a\nb"},   {"X-A", "a\rb"},
      {"X-A", std::string("a\0b", 3)}, {"Bad Name", "v"}, {"X-A\r\nX-B", "v"},
  };
  for (const auto& c : cases) {
    Request r = get("/h");
    r.Header.Add(c.name, c.value);
    auto resp = client.HTTP.Do(ctx::Background(), r);
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_EQ(fault::KindOf(resp.error()), fault::KindInvalid) << resp.error().Text();
  }
  // Fails the token test, since space, slash, CR and LF are not token characters.
  Request bad_method = get("/h");
  bad_method.Method = "GET /x HTTP/1.1\r\n";
  EXPECT_FALSE(client.HTTP.Do(ctx::Background(), bad_method).ok());
  // No request and not even a connection: the check in Do runs before an exchange is made.
  EXPECT_EQ(srv.count(), 0u);
  EXPECT_EQ(srv.connections(), 0);
}

TEST_F(ClientTest, NewRequestRefusesWhatCannotBeSent) {
  EXPECT_TRUE(NewRequest("GET", srv.url("/")).ok());
  // In turn an unsupported scheme, no scheme, no host, and a space in the host.
  for (const char* url : {"ftp://127.0.0.1/x", "127.0.0.1:80/x", "http:///x", "http://a b/"}) {
    auto r = NewRequest("GET", url);
    EXPECT_FALSE(r.ok()) << url;
    EXPECT_EQ(fault::KindOf(r.error()), fault::KindInvalid) << url;
  }
}

TEST_F(ClientTest, ReadBodyCapsTheAnswer) {
  // The two sizes sit on either side of the limit. ReadBody asks for up to 1048577 bytes: the
  // first answer ends one short of that and passes, the second reaches it and is refused.
  srv.Handle("/exact", [](const HttpRequest&) { return HttpReply::Bytes(1048576); });
  srv.Handle("/over", [](const HttpRequest&) { return HttpReply::Bytes(1048577); });
  auto exact = client.HTTP.Do(ctx::Background(), get("/exact"));
  ASSERT_TRUE(exact.ok());
  auto body = client.ReadBody(*exact, 1048576);
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_EQ(body->size(), 1048576u);

  auto over = client.HTTP.Do(ctx::Background(), get("/over"));
  ASSERT_TRUE(over.ok());
  auto refused = client.ReadBody(*over, 1048576);
  ASSERT_FALSE(refused.ok());
  // ReadBody makes this error itself, so it is looked at directly and not passed through Classify.
  auto e = fault::As<fault::Error>(refused.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind, fault::KindProtocolError);
  EXPECT_EQ(e->Op, "read body");
  EXPECT_EQ(e->Message, "answer larger than 1048576 bytes");
  EXPECT_EQ(e->Token, "EMSGSIZE");
}

TEST_F(ClientTest, LargeBodiesStreamThrough) {
  // Larger than what is buffered before the transfer waits for the reader.
  srv.Handle("*", [](const HttpRequest&) { return HttpReply::Bytes(3 << 20); });
  auto r = client.HTTP.Do(ctx::Background(), get("/big"));
  ASSERT_TRUE(r.ok());
  std::size_t total = 0;
  // A small buffer makes the reader take over three thousand reads for the 3145728 bytes, so the
  // transfer has to pause and resume many times without losing any.
  char buf[1000];
  for (;;) {
    auto n = r->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, std::size_t{3} << 20);
}

TEST_F(ClientTest, FailuresAreClassified) {
  // Speaks no TLS, so the https row fails in the handshake.
  HttpServer plain;
  ASSERT_TRUE(plain.Start().ok());
  plain.Handle("*", [](const HttpRequest&) { return HttpReply::Text(200, "plain"); });
  struct Case {
    const char* name;
    HttpReply reply;
    // Rows with a URL of their own never reach srv, so their reply stays unused.
    std::string url;  // empty: srv's /x
    Kind kind;
    const char* token;
  } cases[] = {
      {"refused port",
       {},
       "http://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/",
       fault::KindUnreachable,
       "ECONNREFUSED"},
      {"reset after the request", HttpReply::Fault(HttpFault::Reset), "", fault::KindUnreachable,
       "ECONNRESET"},
      {"closed without an answer", HttpReply::Fault(HttpFault::Close), "", fault::KindUnreachable,
       "ECONNRESET"},
      {"status line then reset", HttpReply::Fault(HttpFault::StatusThenReset), "", fault::KindUnreachable,
       "ECONNRESET"},
      {"part of the status line then reset", HttpReply::Fault(HttpFault::PartStatusThenReset), "",
       fault::KindUnreachable, "ECONNRESET"},
      {"https to a plain server",
       {},
       "https://127.0.0.1:" + std::to_string(plain.port()) + "/",
       fault::KindUnreachable,
       "EPROTO"},
  };
  for (const auto& c : cases) {
    // Replaces the handler for each row. The reply is captured by value, so the handler does not
    // depend on the row.
    srv.Handle("*", [reply = c.reply](const HttpRequest&) { return reply; });
    Request r;
    r.URL = c.url.empty() ? srv.url("/x") : c.url;
    auto resp = client.HTTP.Do(ctx::Background(), r);
    ASSERT_FALSE(resp.ok()) << c.name;
    fault::Error e = client.Classify(resp.error());
    EXPECT_EQ(e.Kind, c.kind) << c.name << ": " << resp.error().Text();
    EXPECT_EQ(e.Token, c.token) << c.name << ": " << resp.error().Text();
  }
}

TEST_F(ClientTest, ShortBodyIsAReset) {
  HttpReply short_body = HttpReply::Text(200, "0123456789");
  // Ten bytes arrive of the 100 declared. The head is complete, so Do succeeds and the loss shows
  // only when the body is read; it must be an error, not a short body.
  short_body.declared_length = 100;
  short_body.fault = HttpFault::CloseAfterBody;
  srv.Handle("*", [short_body](const HttpRequest&) { return short_body; });
  auto r = client.HTTP.Do(ctx::Background(), get("/short"));
  ASSERT_TRUE(r.ok());
  auto body = client.ReadBody(*r, 1 << 20);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(fault::TokenOf(body.error()), "ECONNRESET") << body.error().Text();
}

// The rows run in order on one client: a row after "answered" rides the connection it kept,
// where libcurl would send the request again by itself.
TEST_F(ClientTest, FirstByteFlag) {
  struct Case {
    const char* name;
    HttpReply reply;
    bool want;
  } cases[] = {
      {"answered", HttpReply::Text(200, "ok"), true},
      {"part of the status line then reset, kept connection",
       HttpReply::Fault(HttpFault::PartStatusThenReset), true},
      {"part of the status line then reset, new connection", HttpReply::Fault(HttpFault::PartStatusThenReset),
       true},
      {"status line then reset", HttpReply::Fault(HttpFault::StatusThenReset), true},
      {"answered again", HttpReply::Text(200, "ok"), true},
      {"reset before any byte, kept connection", HttpReply::Fault(HttpFault::Reset), false},
      {"reset before any byte, new connection", HttpReply::Fault(HttpFault::Reset), false},
      {"closed before any byte", HttpReply::Fault(HttpFault::Close), false},
  };
  for (const auto& c : cases) {
    srv.Handle("*", [reply = c.reply](const HttpRequest&) { return reply; });
    // A new flag for each row, so that a true left by the row before cannot pass for this one's.
    std::atomic<bool> flag{false};
    Request r = get("/fb");
    r.FirstByte = &flag;
    const std::size_t before = srv.count();
    auto resp = client.HTTP.Do(ctx::Background(), r);
    // Checked before looking at resp, because the flag has to be right for failed sends too.
    EXPECT_EQ(flag.load(), c.want) << c.name;
    // libcurl repeats a request by itself when a reused connection dies before any answer. A
    // caller that decides on sending again by the flag needs that repeat not to happen.
    EXPECT_EQ(srv.count() - before, 1u) << c.name << ": sent more than once";
    // Once a byte has arrived, the error text must not say that none did.
    if (!resp.ok() && c.want) {
      EXPECT_EQ(resp.error().Text().find("before any answer"), std::string::npos)
          << c.name << ": " << resp.error().Text();
    }
  }
}

// Without a flag the connection is not watched, so a reset that makes libcurl send again is named
// by libcurl's own rule for that, never as one before any byte.
TEST_F(ClientTest, WithoutTheFlagAResetIsNamedByWhatLibcurlKnows) {
  for (HttpFault fault : {HttpFault::PartStatusThenReset, HttpFault::Reset}) {
    srv.Handle("*", [](const HttpRequest&) { return HttpReply::Text(200, "ok"); });
    auto warm = client.HTTP.Do(ctx::Background(), get("/warm"));
    ASSERT_TRUE(warm.ok()) << warm.error().Text();
    // Reading to the end and closing puts the connection back in the pool, so the request below
    // rides on it. On a new connection libcurl would not try to repeat the send, and the case
    // would not be tested.
    ASSERT_TRUE(client.ReadBody(*warm, 1 << 10).ok());
    warm->Close();

    srv.Handle("*", [fault](const HttpRequest&) { return HttpReply::Fault(fault); });
    const std::size_t before = srv.count();
    auto resp = client.HTTP.Do(ctx::Background(), get("/unwatched"));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(srv.count() - before, 1u) << "sent more than once";
    EXPECT_EQ(client.Classify(resp.error()).Token, "ECONNRESET");
    EXPECT_NE(resp.error().Text().find("before the answer's first line"), std::string::npos)
        << resp.error().Text();
  }
}

TEST_F(ClientTest, TheFirstByteFlagIsLeftAloneOnceDoReturns) {
  // The caller's flag need only outlive Do: trailers read with the body must not touch it. The
  // chunk is larger than what is taken in before the reader asks, so they come after Do.
  const std::string data(1 << 20, 'x');
  // The chunked body is written out by hand: the size in hex (100000 for 1048576 bytes), the data,
  // the closing 0 chunk and then the trailer.
  HttpReply chunked =
      HttpReply::Text(200, fmt::format("{:x}\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n", data.size(), data));
  chunked.headers.push_back({"Transfer-Encoding", "chunked"});
  srv.Handle("*", [chunked](const HttpRequest&) { return chunked; });
  std::atomic<bool> flag{false};
  Request r = get("/trailers");
  r.FirstByte = &flag;
  auto resp = client.HTTP.Do(ctx::Background(), r);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  // exchange both checks that Do set the flag and clears it, so any later write would show as true
  // at the end.
  EXPECT_TRUE(flag.exchange(false));
  auto body = client.ReadBody(*resp, 2 << 20);
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_EQ(*body, data);
  EXPECT_FALSE(flag.load());
}

TEST_F(ClientTest, DeadlineEndsAWaitForTheAnswer) {
  HttpReply slow = HttpReply::Text(200, "late");
  // Far longer than the 200 ms deadline, so only the deadline can end the wait within the time
  // allowed below.
  slow.hold = 30s;
  srv.Handle("*", [slow](const HttpRequest&) { return slow; });
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = client.HTTP.Do(c, get("/slow"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  fault::Error e = client.Classify(r.error());
  EXPECT_EQ(e.Kind, fault::KindTimeout);
  EXPECT_EQ(e.Token, "ETIMEDOUT");
  EXPECT_LT(took, 1500ms);
  cancel();
}

// Some waits end only at libcurl's own timer: a body held back for "100 Continue" goes out when
// the server stays silent past libcurl's pause, not at the wait's one-minute backstop.
TEST_F(ClientTest, LibcurlsOwnTimerEndsAWait) {
  srv.Handle("*", [](const HttpRequest& r) { return HttpReply::Text(200, "got " + r.body); });
  Request post;
  post.Method = "POST";
  post.URL = srv.url("/continue");
  // Makes libcurl hold the body back until the server says 100 Continue or its pause, one second
  // by default, runs out.
  post.Header.Add("Expect", "100-continue");
  post.Body = "ping";
  // Longer than libcurl's pause but shorter than the one-minute backstop: a wait that misses
  // libcurl's timer runs into this deadline and fails.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 15s);
  auto body = fetch(post, c);
  cancel();
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_EQ(*body, "got ping");
  EXPECT_EQ(srv.requests().back().header("Expect"), "100-continue");
}

// A long-poll held by the server costs its thread no wake-ups while it waits: an answer held for
// seconds wakes the caller about as often as one given at once.
TEST_F(ClientTest, AHeldAnswerIsAwaitedWithoutWakingUp) {
  HttpReply quick = HttpReply::Text(200, "now");
  HttpReply held = quick;
  held.hold = 6s;  // a wake-up a second would add about six
  srv.Handle("/quick", [quick](const HttpRequest&) { return quick; });
  srv.Handle("/held", [held](const HttpRequest&) { return held; });
  auto wakeups = [&](const std::string& path) {
    // RUSAGE_THREAD counts the calling thread alone, so the server's threads do not show. ru_nvcsw
    // counts the times the thread gave up the processor to wait, which is once for each sleep.
    rusage before{}, after{};
    ::getrusage(RUSAGE_THREAD, &before);
    auto body = fetch(get(path));
    ::getrusage(RUSAGE_THREAD, &after);
    EXPECT_TRUE(body.ok()) << path;
    return after.ru_nvcsw - before.ru_nvcsw;
  };
  ASSERT_TRUE(fetch(get("/quick")).ok());  // the connection is open for both
  const long at_once = wakeups("/quick");
  // The 2 allows for noise and still lies well under the six or so that waking once a second would
  // add.
  EXPECT_LE(wakeups("/held"), at_once + 2);
}

TEST_F(ClientTest, CancelAbortsABlockedTransferPromptly) {
  // Sends 11 of 1000 declared bytes and then hangs, so Do returns and the wait happens in
  // ReadBody. The silent reply below holds back the whole answer, so the wait happens in Do.
  // Cancelling has to end both.
  HttpReply stall = HttpReply::Text(200, "first bytes");
  stall.declared_length = 1000;
  stall.fault = HttpFault::HangAfterBody;
  srv.Handle("/stall", [stall](const HttpRequest&) { return stall; });
  HttpReply silent = HttpReply::Text(200, "never");
  silent.hold = 30s;
  srv.Handle("/silent", [silent](const HttpRequest&) { return silent; });

  for (const char* path : {"/stall", "/silent"}) {
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    std::atomic<std::int64_t> cancelled_at{0};
    auto stop = clock::System().AfterFunc(150ms, [&, cancel = cancel] {
      // The time is stored before cancel is called, so the measured span takes in the whole
      // cancellation.
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      cancel();
    });
    Err err;
    auto r = client.HTTP.Do(c, get(path));
    if (r.ok()) {
      auto body = client.ReadBody(*r, 1 << 20);  // blocks in the middle of the body
      err = body.ok() ? fault::Plain("the body was read") : body.error();
    } else {
      err = r.error();
    }
    // Taken before the timer is stopped, so that stopping it does not count.
    auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
    stop();
    // Zero means the call came back before the timer fired, so it ended for some other reason and
    // the span below would mean nothing.
    ASSERT_NE(cancelled_at.load(), 0) << path;
    EXPECT_LT(std::chrono::nanoseconds(returned - cancelled_at.load()), 300ms) << path;
    EXPECT_EQ(fault::KindOf(client.Classify(err)), fault::KindCanceled) << path;
    EXPECT_EQ(client.Classify(err).Token, "ECANCELED") << path << ": " << err.Text();
  }
}

TEST_F(ClientTest, ConnectionsAreReused) {
  srv.Handle("/small", [](const HttpRequest&) { return HttpReply::Text(200, "ok"); });
  srv.Handle("/big", [](const HttpRequest&) { return HttpReply::Bytes(1 << 20); });
  ASSERT_TRUE(fetch(get("/small")).ok());
  ASSERT_TRUE(fetch(get("/small")).ok());
  {
    // An answer closed before its end cannot leave its connection for the next request.
    auto r = client.HTTP.Do(ctx::Background(), get("/big"));
    ASSERT_TRUE(r.ok());
    char buf[10];
    ASSERT_TRUE(r->Read(buf, sizeof buf).ok());
  }
  ASSERT_TRUE(fetch(get("/small")).ok());
  // Entries 0 and 1 are the small answers, 2 is the big one and 3 the small one after it. The
  // first three share a connection; the big answer was dropped after 10 of its 1048576 bytes, so
  // entry 3 needs a new one.
  auto log = srv.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].conn, log[1].conn);
  EXPECT_EQ(log[1].conn, log[2].conn);
  EXPECT_NE(log[3].conn, log[2].conn);

  // A copy of the client shares the pool.
  Client copy = client;
  ASSERT_TRUE(fetch(get("/small")).ok());
  auto r = copy.HTTP.Do(ctx::Background(), get("/small"));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(copy.ReadBody(*r, 100).ok());
  // The copy's request arrives on the connection that the original client opened for entry 3.
  EXPECT_EQ(srv.requests().back().conn, log[3].conn);
}

TEST_F(ClientTest, ServesManyThreadsAtOnce) {
  // Echoes the path, which is different for every request, so an answer handed to the wrong thread
  // is noticed.
  srv.Handle("*", [](const HttpRequest& r) { return HttpReply::Text(200, r.path()); });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto body = fetch(get(path));
        if (body.ok() && *body == path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
  // Without reuse the 80 requests would take 80 connections; 24 allows three for each thread.
  EXPECT_LE(srv.connections(), 24);
}

TEST_F(ClientTest, SocketsAreCloseOnExec) {
  HttpReply stall = HttpReply::Text(200, "x");
  // One byte of ten declared, then silence: the connection stays open at both ends while the
  // descriptors are listed, as long as r is alive.
  stall.declared_length = 10;
  stall.fault = HttpFault::HangAfterBody;
  srv.Handle("*", [stall](const HttpRequest&) { return stall; });
  auto r = client.HTTP.Do(ctx::Background(), get("/open"));
  ASSERT_TRUE(r.ok());
  int checked = 0;
  DIR* d = opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = std::atoi(e->d_name);
    // Leaves out the standard streams and the descriptor opendir itself is using.
    if (fd <= 2 || fd == dirfd(d)) continue;
    // readlink writes no terminating NUL, so the buffer starts zeroed and its last byte is kept
    // back.
    char link[256] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), link, sizeof link - 1) <= 0) continue;
    // Linux shows a socket's link as "socket:" and an inode number; other descriptors are none of
    // this test's concern.
    if (std::string_view(link).rfind("socket:", 0) != 0) continue;
    ++checked;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " " << link;
  }
  closedir(d);
  // Guards against a loop that found no sockets and so checked nothing.
  EXPECT_GE(checked, 2);  // the client's connection and the server's end at least
}

}  // namespace
}  // namespace brannox::netx
