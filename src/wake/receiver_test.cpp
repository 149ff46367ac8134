/*
 * Runs a real Receiver on loopback and feeds it hand-written HTTP bytes, then checks status codes,
 * wake counts, log lines and shutdown. The fixture starts the receiver on a free port with a fake
 * clock, which the signing helpers also read, so a timestamp's age is exact. Answers come back on
 * the test thread while wakes and log lines come from the receiver's tasks; hence the atomic
 * counter, the locked line list and the polling for late effects. Tests may swap the route or stop
 * the receiver themselves, since teardown's second Stop does nothing.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "syncx/mutex.h"
#include "testing/fakeclock.h"
#include "testing/rawhttp.h"
#include "wake/test_sign.h"
#include "wake/wake.h"

namespace brannox::wake {
namespace {

using namespace std::chrono_literals;

// SetUp routes alice with this key; post signs with it unless given another, which is how a test
// sends a wrong signature.
constexpr char kSecret[] = "alice-secret";

// Polls pred until it holds or 10 s pass.
template <class F>
bool eventually(F pred) {
  // Real time, not the fixture's fake clock: this waits for other threads to get on with their
  // work.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // pred is tried before the deadline is looked at, so a condition that holds already costs no
  // wait. It can run many times, so a pred that sends a request must bear repetition.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The callbacks given to the receiver capture this, and mu and lines are destroyed before
// receiver, so every task must have ended by the end of TearDown.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [g, c] = run::Group::New(ctx::Background());
    group = g;
    // Port 0 lets parallel test runs coexist; the real number is known only once Start returns it.
    receiver = Receiver::New(
        0, "127.0.0.1", [this](const std::string& line) { log(line); }, &clock, group);
    receiver->Route("alice", kSecret, [this] { wakes++; });
    auto p = receiver->Start();
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(p.ok()) << p.error().Text();
    port = *p;
  }
  void TearDown() override {
    // Stop goes before Wait because the serve task belongs to the group and would keep Wait from
    // returning while it runs.
    EXPECT_TRUE(receiver->Stop().ok());
    EXPECT_FALSE(group->Wait());
  }

  void log(const std::string& line) {
    syncx::Lock l(mu);
    lines.push_back(line);
  }
  // Hands out a copy, so a test can walk the lines without the lock while the receiver goes on
  // logging.
  std::vector<std::string> logged() {
    syncx::Lock l(mu);
    return lines;
  }

  // The receiver judges age by this same clock, so now() - 300 is exactly 300 s old however slowly
  // the test runs.
  std::int64_t now() { return clock.Now().Unix(); }

  // A signed POST with Content-Length.
  std::string post(std::string_view target, std::string_view body, std::int64_t ts,
                   std::string secret = kSecret) {
    // One text serves both the header and the signed message; the two must agree for the call to
    // verify.
    std::string t = fmt::format("{}", ts);
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Brannox-Timestamp: {}\r\nX-Brannox-Signature: {}\r\n"
        "Content-Length: {}\r\n\r\n{}",
        target, t, testsign::Signature(secret, t, body), body.size(), body);
  }
  // The signature covers the bare body, not the chunk framing. With no Content-Length the receiver
  // can only find a body too large while reading it.
  std::string post_chunked(std::string_view body, std::int64_t ts) {
    std::string t = fmt::format("{}", ts);
    return fmt::format(
        "POST /wake/alice HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Brannox-Timestamp: {}\r\nX-Brannox-Signature: "
        "{}\r\n"
        "Transfer-Encoding: chunked\r\n\r\n{}",
        t, testsign::Signature(kSecret, t, body), testkit::Chunked(body, 4096));
  }

  // A failed exchange is recorded and gives 0, which matches no wanted status, so the caller's
  // comparison fails too.
  int send(std::string_view request, testkit::RawOptions opt = {}) {
    auto answer = testkit::RawExchange("127.0.0.1", port, request, opt);
    EXPECT_TRUE(answer.ok()) << answer.error().Text();
    return answer.ok() ? testkit::RawStatus(*answer) : 0;
  }

  // A wake runs on its own task and may lag behind its 204, so this waits for at least n; an exact
  // count needs a separate check afterwards.
  bool wait_wakes(int n) {
    return eventually([&] { return wakes.load() >= n; });
  }

  // Declared before receiver, which is given its address, so the fixture lets go of the receiver
  // first.
  testkit::FakeClock clock;
  std::shared_ptr<run::Group> group;
  std::shared_ptr<Receiver> receiver;
  int port = 0;
  std::atomic<int> wakes{0};
  syncx::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
};

// The cases go in order to one receiver. The expected totals follow from the wanted codes: each
// 204 is one wake and each 401 one log line, here 9 and 5.
TEST_F(ReceiverTest, AnswersByTheRules) {
  const std::string body = R"({"agent":"alice"})";
  // Exactly at the limit and one byte past it: 65536 bytes pass, 65537 get 413, with either way of
  // framing the body.
  const std::string big(kBodyLimit, 'x');
  const std::string over(kBodyLimit + 1, 'x');
  struct Case {
    const char* name;
    std::string request;
    int want;
    testkit::RawOptions opt = {};
  } cases[] = {
      {"signed now", post("/wake/alice", body, now()), 204},
      {"the same call again drains once more", post("/wake/alice", body, now()), 204},
      {"300 s old", post("/wake/alice", body, now() - 300), 204},
      {"301 s old", post("/wake/alice", body, now() - 301), 401},
      {"301 s ahead", post("/wake/alice", body, now() + 301), 401},
      {"backslashes", post("\\wake\\alice", body, now()), 204},
      {"absolute form", post(fmt::format("http://127.0.0.1:{}/wake/alice", port), body, now()), 204},
      {"dot segments and a query", post("/x/../wake/./alice?x=1", body, now()), 204},
      {"two queries", post("/wake/alice?x=1?y=2", body, now()), 204},
      {"trailing slash is another path", post("/wake/alice/", body, now()), 404},
      {"escaped letter is another path", post("/wake/al%69ce", body, now()), 404},
      {"unrouted name", post("/wake/bob", body, now()), 404},
      {"GET", "GET /wake/alice HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"PUT with a body", "PUT /wake/alice HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405},
      {"GET elsewhere", "GET /other HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"404 before a huge body", "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n", 404},
      {"65536 bytes", post("/wake/alice", big, now()), 204},
      {"65537 bytes", post("/wake/alice", over, now()), 413},
      {"65536 bytes chunked", post_chunked(big, now()), 204},
      {"65537 bytes chunked", post_chunked(over, now()), 413},
      {"signature for another body",
       fmt::format("POST /wake/alice HTTP/1.1\r\nX-Brannox-Timestamp: {0}\r\nX-Brannox-Signature: {1}\r\n"
                   "Content-Length: 3\r\n\r\nabc",
                   now(), testsign::Signature(kSecret, fmt::format("{}", now()), "abd")),
       401},
      {"another agent's secret", post("/wake/alice", body, now(), "bob-secret"), 401},
      {"no signature",
       fmt::format("POST /wake/alice HTTP/1.1\r\nX-Brannox-Timestamp: {}\r\nContent-Length: 0\r\n\r\n",
                   now()),
       401},
      {"body cut short",
       "POST /wake/alice HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       400,
       {.close_write = true}},
      {"bad length", "POST /wake/alice HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
  };
  int want_wakes = 0;
  int want_rejections = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(send(c.request, c.opt), c.want) << c.name;
    if (c.want == 204) want_wakes++;
    if (c.want == 401) want_rejections++;
  }
  EXPECT_TRUE(wait_wakes(want_wakes));
  // The wait above catches missing wakes; this equality catches surplus ones, such as a rejected
  // call that still ran the callback.
  EXPECT_EQ(wakes.load(), want_wakes);
  std::vector<std::string> lines = logged();
  int rejections = 0;
  for (const std::string& l : lines) {
    // The whole line is compared, so a change of its wording in the receiver makes this count fall
    // to 0.
    if (l == "wake rejected on /wake/alice: signature or timestamp did not verify") rejections++;
  }
  EXPECT_EQ(rejections, want_rejections);
}

TEST_F(ReceiverTest, AtMostSixtyFourConnectionsAtOnce) {
  auto idle_connection = [&] {
    // Connects and sends nothing, so the connection keeps its slot until the test closes the
    // descriptor.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  // Closed at once: no answer at all (a reset counts too, since the request went unread).
  auto refused = [&] {
    auto answer = testkit::RawExchange("127.0.0.1", port, post("/wake/alice", "x", now()));
    return !answer.ok() || answer->empty();
  };
  // Counts exact matches; the comparison adds 1 or 0 for each line.
  auto over_lines = [&](const std::string& text) {
    int n = 0;
    for (const std::string& l : logged()) n += l == text;
    return n;
  };
  const std::string one = "wake receiver: closed 1 connection at once \u2014 64 calls were open already";
  const std::string two = "wake receiver: closed 2 connections at once \u2014 64 calls were open already";

  std::vector<int> idle;
  for (std::size_t i = 0; i < kMaxConnections; ++i) idle.push_back(idle_connection());
  // Accepted in order, so the next one finds all 64 served.
  EXPECT_TRUE(refused());
  EXPECT_TRUE(eventually([&] { return over_lines(one) == 1; }));
  // Within the minute they are only counted; the next line after it says how many.
  EXPECT_TRUE(refused());
  // 61 s takes the clock past the minute. The second refusal was only counted, so the third one's
  // line reports both: 2 connections.
  clock.Advance(std::chrono::seconds(61));
  EXPECT_TRUE(refused());
  EXPECT_TRUE(eventually([&] { return over_lines(two) == 1; }));
  // Still one such line: the second refusal wrote none of its own.
  EXPECT_EQ(over_lines(one), 1);
  EXPECT_EQ(wakes.load(), 0);

  // A slot that frees up serves the next call, which is told the connection ends.
  ::close(idle.back());
  // Dropped from the list so the loop at the end does not close the same number again, which
  // another socket may hold by then.
  idle.pop_back();
  std::string answer;
  // The server notices the closed connection in its own time, so calls may still be refused for a
  // while; each poll sends a fresh request.
  EXPECT_TRUE(eventually([&] {
    auto a = testkit::RawExchange("127.0.0.1", port, post("/wake/alice", "x", now()));
    if (a.ok()) answer = *a;
    return testkit::RawStatus(answer) == 204;
  }));
  // The leading line break makes this match a whole header line, not the tail of another one.
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  for (int fd : idle) ::close(fd);
}

// The callback blocks until released, so the 204s must come back without waiting for it.
TEST_F(ReceiverTest, VerifiedWakeRunsOnItsOwnTaskAndIsRecorded) {
  EXPECT_FALSE(receiver->LastWakeAt().has_value());
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  receiver->Route("alice", kSecret, [&] {
    running++;
    // The result is ignored: after 10 s the callback goes on anyway, so a failed test cannot hang
    // in teardown.
    eventually([&] { return release.load(); });
    finished++;
  });
  // Two calls while the first callback is still busy: each answered at once, each on its own task.
  EXPECT_EQ(send(post("/wake/alice", "x", now())), 204);
  EXPECT_EQ(send(post("/wake/alice", "x", now())), 204);
  // Neither callback gets past its wait before release is set, so a count of 2 means both are
  // running together.
  EXPECT_TRUE(eventually([&] { return running.load() == 2; }));
  release = true;
  // The callbacks hold references to this test's locals, so both must finish before the test
  // returns.
  EXPECT_TRUE(eventually([&] { return finished.load() == 2; }));
  ASSERT_TRUE(receiver->LastWakeAt().has_value());
  // Exact equality works because this test never advances the clock.
  EXPECT_EQ(*receiver->LastWakeAt(), clock.Now());
}

TEST_F(ReceiverTest, RoutesComeAndGo) {
  EXPECT_EQ(receiver->Size(), 1u);
  std::atomic<int> second{0};
  // Routing a known name replaces secret and callback together: the size stays 1, the old secret
  // gets 401 and the first callback stays at 0 wakes.
  receiver->Route("alice", "new-secret", [&] { second++; });
  EXPECT_EQ(receiver->Size(), 1u);
  EXPECT_EQ(send(post("/wake/alice", "", now())), 401);
  EXPECT_EQ(send(post("/wake/alice", "", now(), "new-secret")), 204);
  EXPECT_TRUE(eventually([&] { return second.load() == 1; }));
  EXPECT_EQ(wakes.load(), 0);

  // Removing a name that has no route changes nothing.
  receiver->Unroute("carol");
  EXPECT_EQ(receiver->Size(), 1u);
  receiver->Unroute("alice");
  EXPECT_EQ(receiver->Size(), 0u);
  // The same GET gets 405 while alice is routed; 404 here shows that the route is looked up before
  // the method.
  EXPECT_EQ(send("GET /wake/alice HTTP/1.1\r\nHost: x\r\n\r\n"), 404);
}

TEST_F(ReceiverTest, FailingCallbackIsLoggedAndContained) {
  // The caller has its 204 whatever the callback does; the exception ends up as a log line.
  receiver->Route("alice", kSecret, [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(send(post("/wake/alice", "", now())), 204);
  auto has = [&] {
    for (const std::string& l : logged())
      if (l == "wake handler failed: boom") return true;
    return false;
  };
  EXPECT_TRUE(eventually(has));
  // The group's context is still live, so the exception did not take down the receiver that shares
  // the group.
  EXPECT_FALSE(group->Context()->Done());
}

TEST_F(ReceiverTest, LogsThePortItBound) {
  // No polling here: the line must be in place once Start has returned, ahead of any other.
  auto lines = logged();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), fmt::format("wake receiver listening on 127.0.0.1:{}", port));
}

TEST_F(ReceiverTest, SecondReceiverOnThePortFails) {
  auto second = Receiver::New(port, "127.0.0.1", nullptr, &clock, group);
  auto p = second->Start();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), fmt::format("listen EADDRINUSE: address already in use 127.0.0.1:{}", port));
  // A receiver whose Start failed has nothing to stop, and TearDown's Wait expects no error left
  // in the shared group.
  EXPECT_TRUE(second->Stop().ok());
}

TEST_F(ReceiverTest, StopCutsOffACallAfterTheGrace) {
  // A caller that sent half a head and went quiet holds Stop for the grace, no longer (its own
  // header deadline is longer); then its call is cut off.
  int quiet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(quiet, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::connect(quiet, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // There is no blank line at the end, so the head is incomplete and the server keeps waiting for
  // more.
  std::string half = "POST /wake/alice HTTP/1.1\r\nX-A: 1\r\n";
  ASSERT_EQ(::send(quiet, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  // Connections are accepted in order: once a later one is answered, the quiet one is being served.
  EXPECT_EQ(send("GET /other HTTP/1.1\r\n\r\n"), 404);

  const auto begun = std::chrono::steady_clock::now();
  Status stopped = receiver->Stop();
  const auto took = std::chrono::steady_clock::now() - begun;
  // Cutting a call off is reported as a deadline error, unlike a stop that found nothing in
  // progress.
  EXPECT_TRUE(!stopped.ok() && fault::Is(stopped.error(), ctx::DeadlineExceeded()));
  // The grace is 5 s of real time; the bounds leave room for timer slack and a busy machine.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 8s);
  char buf[64];
  // A result of 0 is an orderly close with no bytes before it; a reset would give -1.
  EXPECT_EQ(::recv(quiet, buf, sizeof buf, 0), 0);  // closed without an answer
  ::close(quiet);
}

// Uses no fixture, so it also covers an empty log function and a null clock.
TEST(Receiver, StopsWithItsGroupAndStopsTwice) {
  auto [group, c] = run::Group::New(ctx::Background());
  auto r = Receiver::New(0, "127.0.0.1", nullptr, nullptr, group);
  ASSERT_TRUE(r->Start().ok());
  group->Stop();  // the serve task ends without Stop
  EXPECT_FALSE(group->Wait());
  // The serve task is over by now; Stop must accept that, and a repeat of itself, without an
  // error.
  EXPECT_TRUE(r->Stop().ok());
  EXPECT_TRUE(r->Stop().ok());
}

}  // namespace
}  // namespace brannox::wake
