/*
 * Runs the socket calls over a connected pair of non-blocking Unix sockets, with the test playing
 * the peer, and checks data, end of stream, timeout, broken pipe and cancellation.
 */
#include "ctx/sockio.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace brannox::ctx {
namespace {

using namespace std::chrono_literals;

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) ADD_FAILURE();
    a = fds[0];
    b = fds[1];
  }
  // A test that closes an end itself sets it to -1, so that a descriptor number since reused is
  // not closed here.
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

TEST(SockIO, ReceiveOutcomes) {
  struct Case {
    const char* name;
    const char* sent;
    bool close_peer;
    std::string want;  // "" with want_err empty: the end of the stream
    const char* want_err;
  } cases[] = {
      {"bytes waiting", "hello", false, "hello", ""},
      {"peer closed", nullptr, true, "", ""},
      {"nothing by the deadline", nullptr, false, "", "connection timed out"},
  };
  for (const auto& c : cases) {
    Pair p;
    if (c.sent) {
      ASSERT_TRUE(SendAll(Background(), p.b, c.sent, std::nullopt).ok());
    }
    if (c.close_peer) {
      ::close(p.b);
      p.b = -1;
    }
    char buf[64];
    // Only the last case waits out the 30ms; in the others the first recv already finds bytes or
    // the end of the stream.
    auto r = RecvSome(Background(), p.a, buf, sizeof buf, Steady::now() + 30ms);
    if (*c.want_err) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text(), c.want_err) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      // buf gets no terminator, so the count bounds the string: 5 for "hello", 0 for a closed
      // peer.
      EXPECT_EQ(std::string(buf, *r), c.want) << c.name;
    }
  }
}

TEST(SockIO, SendWaitsForRoomAndStopsAtTheDeadline) {
  Pair p;
  // Far more than the socket buffers hold: with nobody reading, the deadline ends the send.
  std::string big(8 << 20, 'x');
  auto full = SendAll(Background(), p.a, big, Steady::now() + 50ms);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Text(), "connection timed out");
  // A peer that went away is an error, not a signal.
  ::close(p.b);
  p.b = -1;
  auto gone = SendAll(Background(), p.a, "x", Steady::now() + 1s);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "broken pipe");
}

TEST(SockIO, ACancelledContextEndsTheWait) {
  Pair p;
  auto [c, cancel] = WithCancel(Background());
  cancel();
  char buf[4];
  // With no deadline, only the cancelled context can end this: recv finds nothing, and the wait
  // checks the context before it polls.
  auto r = RecvSome(c, p.a, buf, sizeof buf, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fault::Is(r.error(), Canceled()));
}

}  // namespace
}  // namespace brannox::ctx
