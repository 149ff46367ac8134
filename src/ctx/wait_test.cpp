#include "ctx/wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace brannox::ctx {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

TEST(WaitReadable, Outcomes) {
  struct Case {
    const char* name;
    bool write_first, close_writer, cancel_first;
    std::optional<Duration> within;
    bool want_ok, want_ready;
  } cases[] = {
      {"data waiting", true, false, false, 1s, true, true},
      {"writer closed reads as ready", false, true, false, 1s, true, true},
      {"nothing by the deadline", false, false, false, 20ms, true, false},
      {"deadline already past, data there", true, false, false, -1s, true, true},
      {"cancelled before the wait", true, false, true, 1s, false, false},
  };
  for (const auto& c : cases) {
    Pipe p;
    if (c.write_first) {
      ASSERT_EQ(::write(p.w, "x", 1), 1);
    }
    if (c.close_writer) {
      ::close(p.w);
      p.w = -1;
    }
    auto [cx, cancel] = WithCancel(Background());
    if (c.cancel_first) cancel();
    std::optional<TimePoint> until;
    if (c.within) until = Steady::now() + *c.within;
    auto r = WaitReadable(cx, p.r, until);
    EXPECT_EQ(r.ok(), c.want_ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want_ready) << c.name;
    } else {
      EXPECT_TRUE(fault::Is(r.error(), Canceled())) << c.name;
    }
  }
}

TEST(WaitReadable, CancelEndsABlockedWaitAtOnce) {
  Pipe p;
  auto [cx, cancel] = WithCancel(Background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto start = Steady::now();
  auto r = WaitReadable(cx, p.r);
  t.join();
  EXPECT_FALSE(r.ok());
  EXPECT_LT(Steady::now() - start, 5s);
}

TEST(WaitReadable, BadDescriptor) {
  auto r = WaitReadable(Background(), -1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "bad file descriptor");
}

TEST(WaitWritable, PipeWithRoomThenFull) {
  Pipe p;
  ASSERT_EQ(::fcntl(p.w, F_SETFL, O_NONBLOCK), 0);
  auto room = WaitWritable(Background(), p.w, Steady::now() + 1s);
  ASSERT_TRUE(room.ok());
  EXPECT_TRUE(*room);
  char buf[4096] = {};
  while (::write(p.w, buf, sizeof buf) > 0) {
  }
  auto full = WaitWritable(Background(), p.w, Steady::now() + 20ms);
  ASSERT_TRUE(full.ok());
  EXPECT_FALSE(*full);
}

}  // namespace
}  // namespace brannox::ctx
