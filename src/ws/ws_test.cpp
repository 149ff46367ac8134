// The WebSocket client against the fake Pusher endpoint: plain, through real proxies (tinyproxy
// with CONNECT, microsocks), over TLS, and with the server misbehaving.

#include "ws/ws.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "netx/internal.h"
#include "testing/fakepusher.h"
#include "testing/netenv.h"
#include "testing/tempdir.h"

namespace brannox::ws {
namespace {

using namespace std::chrono_literals;
using testkit::FakePusher;

// An empty proxy leaves the proxy setting untouched; one that is given must parse, as the result
// is dereferenced unchecked. The user agent is a constant that the handshake test compares
// against.
netx::Client client(const std::string& proxy = "", const std::string& ca = "") {
  netx::Settings s;
  if (!proxy.empty()) s.proxy = *netx::ParseURL(proxy);
  s.user_agent = "brannox-test/1";
  s.ca_file = ca;
  auto c = netx::newClient(s);
  EXPECT_TRUE(c.ok());
  return *c;
}

// The context is built once, on the first call, so its 60 s run from then and are shared by every
// later caller in the process. A slow test added here uses up time that the others count on.
ctx::Ctx soon() {
  static auto pair = ctx::WithTimeout(ctx::Background(), 60s);
  return pair.first;
}

// The first message on a fresh connection is connection_established.
void expect_established(Conn& c) {
  auto m = c.Read(soon());
  // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_NE(m->Data.find("pusher:connection_established"), std::string::npos);
}

// gtest builds a new fixture for each test, so each one has its own server and its first
// connection is number 1. SIGPIPE is ignored because a write to a socket the peer has closed would
// otherwise kill the process instead of returning EPIPE.
class WsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(server.Start().ok());
  }
  FakePusher server;
};

TEST_F(WsTest, HandshakeCarriesOriginUserAgentAndQuery) {
  DialOptions o;
  o.Header.Add("Origin", "http://platform.test");
  auto c = Dial(soon(), client(), server.url("/app/key?protocol=7&client=x"), o);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  expect_established(**c);
  auto hs = server.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/app/key?protocol=7&client=x");
  EXPECT_EQ(hs[0].header("Origin"), "http://platform.test");
  EXPECT_EQ(hs[0].header("User-Agent"), "brannox-test/1");
  // Dial fails when the answer names an extension, which is right only as long as the request
  // offers none.
  EXPECT_EQ(hs[0].header("Sec-WebSocket-Extensions"), "");
  EXPECT_EQ(hs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

// The value would add a second header line if it were pasted into the request. No connection at
// the server shows that Dial refuses it before it connects.
TEST_F(WsTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  DialOptions o;
  o.Header.Add("Origin", "http://a\r\nX-Evil: 1");
  auto c = Dial(soon(), client(), server.url(), o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(WsTest, MessagesBothWays) {
  auto c = Dial(soon(), client(), server.url());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  Conn& conn = **c;
  expect_established(conn);
  ASSERT_TRUE(conn.WriteText(soon(), R"({"event":"hello"})").ok());
  // The server takes the frame on its own time, so the test waits for the text instead of looking
  // once.
  EXPECT_TRUE(server.WaitForReceived(1, "hello"));

  // Each case sends one message and expects one Read to return it whole. The fragmented case joins
  // "fir" and "st" into "first", the binary data needs its explicit length because it starts with
  // a NUL, and 30000 bytes stay below the default limit of 32768.
  struct Case {
    const char* name;
    std::function<Status()> send;
    MessageType type;
    std::string data;
  } cases[] = {
      {"text", [&] { return server.SendText(1, "plain"); }, MessageType::Text, "plain"},
      {"binary", [&] { return server.SendBinary(1, std::string("\x00\x01", 2)); }, MessageType::Binary,
       std::string("\x00\x01", 2)},
      {"fragmented", [&] { return server.SendFragmented(1, "fir", "st"); }, MessageType::Text, "first"},
      {"large but allowed", [&] { return server.SendText(1, std::string(30000, 'a')); }, MessageType::Text,
       std::string(30000, 'a')},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(tc.send().ok()) << tc.name;
    auto m = conn.Read(soon());
    ASSERT_TRUE(m.ok()) << tc.name << ": " << m.error().Text();
    EXPECT_EQ(m->Type, tc.type) << tc.name;
    EXPECT_EQ(m->Data, tc.data) << tc.name;
  }
}

TEST_F(WsTest, ServerCloseKeepsCodeAndReason) {
  // The second case has no reason, and the error text must then end right after the code, without
  // a trailing space.
  struct Case {
    int code;
    std::string reason;
    std::string text;
  } cases[] = {
      {4001, "app disabled", "websocket closed by the peer: 4001 app disabled"},
      {1000, "", "websocket closed by the peer: 1000"},
  };
  for (const auto& tc : cases) {
    auto c = Dial(soon(), client(), server.url());
    ASSERT_TRUE(c.ok());
    expect_established(**c);
    // The server lives through both cases and keeps counting, so the current connection's number
    // is asked for and not assumed to be 1.
    int n = server.Connections();
    ASSERT_TRUE(server.Close(n, tc.code, tc.reason).ok());
    auto m = (*c)->Read(soon());
    ASSERT_FALSE(m.ok());
    auto ce = fault::As<CloseError>(m.error());
    ASSERT_TRUE(ce) << m.error().Text();
    EXPECT_EQ(ce->Code, tc.code);
    EXPECT_EQ(ce->Reason, tc.reason);
    EXPECT_EQ(m.error().Text(), tc.text);
    // wslay answers the close with the same code.
    EXPECT_TRUE(server.WaitForEnd(n));
  }
}

// The limit is raised from 32768 to 65536 and 70000 bytes are sent, so the number in the error
// shows that the new limit is the one applied.
TEST_F(WsTest, OversizedMessageFailsTheRead) {
  auto c = Dial(soon(), client(), server.url());
  ASSERT_TRUE(c.ok());
  (*c)->SetReadLimit(65536);
  expect_established(**c);
  ASSERT_TRUE(server.SendText(1, std::string(70000, 'x')).ok());
  auto m = (*c)->Read(soon());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "websocket: message larger than 65536 bytes");
  // CloseError stands for a close frame from the peer; here our own side gave up, so the error
  // must not look like one.
  EXPECT_FALSE(fault::As<CloseError>(m.error()));
}

TEST_F(WsTest, DroppedConnectionIsAReset) {
  auto net = client();
  auto c = Dial(soon(), net, server.url());
  ASSERT_TRUE(c.ok());
  expect_established(**c);
  server.Drop(1);
  auto m = (*c)->Read(soon());
  ASSERT_FALSE(m.ok());
  // Classify has to find the socket's errno in the error. CurlStream keeps it by building its
  // failure from CURLINFO_OS_ERRNO when that is set.
  EXPECT_EQ(net.Classify(m.error()).Token, "ECONNRESET");
  // Writes after the drop fail (libcurl writes its message into the stream's own buffer).
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*c)->WriteText(soon(), "late").ok());
}

TEST_F(WsTest, RefusedHandshakeGivesItsStatus) {
  server.SetHandshakeStatus(403);
  auto c = Dial(soon(), client(), server.url());
  ASSERT_FALSE(c.ok());
  auto he = fault::As<HandshakeError>(c.error());
  ASSERT_TRUE(he) << c.error().Text();
  EXPECT_EQ(he->Status, 403);
}

// Goes through the failure branch of connect in Dial: no stream exists yet, and the refused
// connect must still classify by its errno.
TEST_F(WsTest, NothingListeningIsRefused) {
  auto net = client();
  auto c = Dial(soon(), net, "ws://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/app/k");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(net.Classify(c.error()).Token, "ECONNREFUSED");
}

TEST_F(WsTest, CancelledReadEnds) {
  auto c = Dial(soon(), client(), server.url());
  ASSERT_TRUE(c.ok());
  expect_established(**c);
  auto [rc, cancel] = ctx::WithCancel(ctx::Background());
  // The cancel may come before Read starts or while it waits; both must end in Canceled. The
  // thread is joined before the first ASSERT, since returning with a joinable thread would end the
  // process.
  std::thread t([cancel = cancel] { cancel(); });
  auto m = (*c)->Read(rc);
  t.join();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(fault::Is(m.error(), ctx::Canceled()));
}

// A stalled server still completes the handshake, so the dial succeeds and only the later writes
// find no reader.
TEST_F(WsTest, WriteDeadlineDropsTheConnection) {
  server.SetStall(true);
  auto c = Dial(soon(), client(), server.url());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto [wc, cancel] = ctx::WithTimeout(ctx::Background(), 200ms);
  // The peer reads nothing, so the socket buffers fill and the deadline passes.
  Status st;
  std::string big(1 << 20, 'x');
  // Up to 64 writes of 1 MiB offer 64 MiB in all. They share one 200 ms context, and the loop
  // stops at the first failure, so st keeps the error of the write that was cut short.
  for (int i = 0; i < 64 && st.ok(); ++i) st = (*c)->WriteText(wc, big);
  cancel();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(fault::Is(st.error(), ctx::DeadlineExceeded())) << st.error().Text();
  // Part of a frame may have gone out: nothing more may follow it.
  EXPECT_FALSE((*c)->WriteText(soon(), "after").ok());
}

// Read, Close and CloseNow run against each other on one connection, five times because the order
// differs from run to run. Whichever wins, both threads must end and a later write must fail.
TEST_F(WsTest, CloseAndCloseNowAgainstEachOther) {
  for (int i = 0; i < 5; ++i) {
    auto c = Dial(soon(), client(), server.url());
    ASSERT_TRUE(c.ok());
    auto conn = *c;
    std::thread reader([conn] {
      while (conn->Read(soon()).ok()) {
      }
    });
    // The result is dropped because it depends on whether CloseNow got in first. Each thread holds
    // its own shared_ptr, so the Conn outlives both.
    std::thread closer([conn] { (void)conn->Close(1000, ""); });
    conn->CloseNow();
    closer.join();
    reader.join();
    EXPECT_FALSE(conn->WriteText(soon(), "x").ok());
  }
  // A Close on its own does the handshake: the server sees our code.
  auto c = Dial(soon(), client(), server.url());
  ASSERT_TRUE(c.ok());
  expect_established(**c);
  EXPECT_TRUE((*c)->Close(1000, "").ok());
  int n = server.Connections();
  EXPECT_TRUE(server.WaitForEnd(n));
  EXPECT_EQ(server.CloseCodeFrom(n), 1000);
}

TEST_F(WsTest, ThroughProxies) {
  testkit::TempDir tmp{"ws-test"};
  testkit::Proxy http, socks;
  ::mkdir((tmp.path() + "/h").c_str(), 0700);
  ::mkdir((tmp.path() + "/s").c_str(), 0700);
  ASSERT_EQ(http.Start(testkit::Proxy::Tinyproxy, tmp.path() + "/h"), "");
  ASSERT_EQ(socks.Start(testkit::Proxy::Microsocks, tmp.path() + "/s"), "");
  // LOCALHOST is no loopback name to the client, so it goes through the proxy.
  std::string url = "ws://LOCALHOST:" + std::to_string(server.port()) + "/app/key";
  for (auto* p : {&http, &socks}) {
    auto c = Dial(soon(), client(p->setting()), url);
    ASSERT_TRUE(c.ok()) << p->setting() << ": " << c.error().Text();
    expect_established(**c);
    ASSERT_TRUE((*c)->WriteText(soon(), "through").ok());
    EXPECT_TRUE(server.WaitForReceived(0, "through"));
    (*c)->CloseNow();
  }
  auto hs = server.Handshakes();
  ASSERT_EQ(hs.size(), 2u);
  // The peer address seen by the server proves the route: a connection that bypassed the proxy
  // would still pass the checks above.
  for (const auto& h : hs) EXPECT_EQ(h.peer, testkit::kProxyOut);
}

// A peer that never pauses: the same server frame over and over, up to total bytes, then the
// end of the stream. It takes what is written only when told to.
class Endless : public Stream {
 public:
  Endless(std::string frame, std::size_t total, bool takes_writes)
      : frame_(std::move(frame)), total_(total), takes_(takes_writes) {}
  // Each byte comes from its offset in the whole stream, so frames run on across calls of any
  // size. With the 7-byte hello frame and 10 bytes already read, the next byte is frame_[10 % 7],
  // index 3. The last read is cut to what is left of total_, and the one after it gets end of
  // input.
  Result<std::size_t> Recv(char* buf, std::size_t n) override {
    std::size_t at = read_.load();
    if (down_ || at >= total_) return fault::EndOfInput();
    n = std::min(n, total_ - at);
    for (std::size_t i = 0; i < n; ++i) buf[i] = frame_[(at + i) % frame_.size()];
    read_ += n;
    return n;
  }
  // Returning 0 means "not now" in the Stream contract, so a peer that does not take writes leaves
  // the answers queued.
  Result<std::size_t> Send(const char*, std::size_t n) override { return takes_ ? n : 0; }
  int Fd() const override { return -1; }
  void Shutdown() override { down_ = true; }
  std::size_t read() const { return read_.load(); }

 private:
  std::string frame_;
  std::size_t total_;
  bool takes_;
  std::atomic<bool> down_{false};
  // Atomic because a test thread watches the count while another one is inside Recv.
  std::atomic<std::size_t> read_{0};
};

// The length is given because the second byte is a NUL, at which a plain literal would end.
const std::string kPing("\x89\x00", 2);     // a ping without payload
const std::string kHello("\x81\x05hello");  // the text message "hello"
constexpr std::size_t kFloodBytes = 64u << 20;

// The peer has more data ready at every step, so Read cannot count on a pause to look at its
// limits. Each case must end for a different reason: a message, the deadline, or too many unsent
// pongs.
TEST(WsFlood, EachReadTakesABoundedPass) {
  struct Case {
    const char* name;
    std::string frame;
    bool takes_writes;
    std::string want_error;  // "" when Read returns a message
  } cases[] = {
      {"a message comes back before the rest is read", kHello, true, ""},
      {"pings answered all along leave the deadline in force", kPing, true, "context deadline exceeded"},
      {"pings whose answers the peer never reads fail the connection", kPing, false,
       "websocket: more than 16 answers wait for the peer to read"},
  };
  for (const auto& tc : cases) {
    auto stream = std::make_unique<Endless>(tc.frame, kFloodBytes, tc.takes_writes);
    // The Conn owns the stream; this pointer stays good because conn lives to the end of the loop
    // body.
    Endless* peer = stream.get();
    Conn conn(std::move(stream));
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 200ms);
    auto m = conn.Read(c);
    cancel();
    if (tc.want_error.empty()) {
      ASSERT_TRUE(m.ok()) << tc.name << ": " << m.error().Text();
      EXPECT_EQ(m->Data, "hello") << tc.name;
      // One pass takes at most 65536 of the 64 MiB, so a higher count would mean that Read went on
      // after it had a message.
      EXPECT_LE(peer->read(), kPumpBytes) << tc.name;
    } else {
      ASSERT_FALSE(m.ok()) << tc.name;
      EXPECT_EQ(m.error().Text(), tc.want_error) << tc.name;
      // Less than the full flood was taken, so Read stopped by itself and not at the end of the
      // stream.
      EXPECT_LT(peer->read(), kFloodBytes) << tc.name;
    }
  }
}

// The reader's context has no deadline and the peer offers 1 GiB of pings, so CloseNow has to end
// the Read. It is called once the count shows that the reader is under way.
TEST(WsFlood, CloseNowDoesNotWaitForARead) {
  auto stream = std::make_unique<Endless>(kPing, std::size_t{1} << 30, true);
  Endless* peer = stream.get();
  auto conn = std::make_shared<Conn>(std::move(stream));
  std::thread reader([conn] { (void)conn->Read(ctx::Background()); });
  while (peer->read() == 0) std::this_thread::yield();
  conn->CloseNow();
  // Taken as soon as CloseNow returns: data was still left then, so the call did not sit out the
  // flood.
  std::size_t at_close = peer->read();
  reader.join();
  EXPECT_LT(at_close, std::size_t{1} << 30);
  EXPECT_FALSE(conn->WriteText(soon(), "after").ok());
}

TEST_F(WsTest, PeerThatSendsPingsButNeverReadsIsDropped) {
  server.SetStall(true);
  auto c = Dial(soon(), client(), server.url());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  expect_established(**c);
  // Our pongs (each echoes its ping's 125 bytes) back up once the socket buffers are full; the
  // flood ends by itself.
  server.Flood(1, 9, std::string(125, 'p'), 1u << 20, 10s);
  // The 20 s here outlast the flood's 10 s, so a Read that missed the limit on waiting answers
  // would show another error than the one expected.
  auto [rc, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
  auto m = (*c)->Read(rc);
  cancel();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "websocket: more than 16 answers wait for the peer to read")
      << server.Flooded(1) << " pings sent";
  (*c)->CloseNow();
}

// Does not use the fixture, whose server is started without TLS, and so ignores SIGPIPE itself.
TEST(WsTls, OverTLSToALocalEndpoint) {
  ::signal(SIGPIPE, SIG_IGN);
  testkit::TempDir tmp{"ws-tls"};
  testkit::Key ca_key, leaf_key;
  testkit::Cert ca, leaf;
  testkit::make_cert(ca, ca_key, "brannox test CA", nullptr, -3600, 86400, true);
  testkit::make_cert(leaf, leaf_key, "localhost", "DNS:localhost", -3600, 86400, false, &ca, &ca_key);
  std::string ca_path = tmp.path() + "/ca.pem";
  ASSERT_TRUE(testkit::write_pem(ca, ca_path));
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(sctx, leaf.x);
  SSL_CTX_use_PrivateKey(sctx, leaf_key.p);
  {
    FakePusher server(sctx);
    ASSERT_TRUE(server.Start().ok());
    // The host must be the name in the leaf certificate, DNS:localhost; the bare address would
    // fail the name check.
    std::string url = "wss://localhost:" + std::to_string(server.port()) + "/app/key";
    auto c = Dial(soon(), client("", ca_path), url);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    expect_established(**c);
    ASSERT_TRUE((*c)->WriteText(soon(), "secret hello").ok());
    EXPECT_TRUE(server.WaitForReceived(1, "secret hello"));
    ASSERT_TRUE(server.Close(1, 4200, "bye").ok());
    auto m = (*c)->Read(soon());
    ASSERT_FALSE(m.ok());
    auto ce = fault::As<CloseError>(m.error());
    ASSERT_TRUE(ce) << m.error().Text();
    EXPECT_EQ(ce->Code, 4200);

    // Without the CA the certificate is not trusted.
    auto bad = Dial(soon(), client(), url);
    EXPECT_FALSE(bad.ok());
  }
  // Released after the inner block, when the server that was given the context is gone.
  SSL_CTX_free(sctx);
}

}  // namespace
}  // namespace brannox::ws
