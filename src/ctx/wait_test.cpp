#include "ctx/wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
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

// Polls b until it is set or within has passed; b's value then.
bool set_within(const std::atomic<bool>& b, Duration within) {
  const auto until = Steady::now() + within;
  while (!b.load() && Steady::now() < until) std::this_thread::yield();
  return b.load();
}

// What a condition's wait is tied to, and who ends it.
TEST(WaitUntil, Outcomes) {
  enum class end { none, before, while_waiting, deadline };
  struct Case {
    const char* name;
    bool background;  // the context that never ends
    bool holds;       // the condition holds from the start
    end ends;
    bool made_to_hold;  // another thread makes it hold while the wait waits
    bool want;
  } cases[] = {
      {"holds already", false, true, end::none, false, true},
      {"holds though the context has ended", false, true, end::before, false, true},
      {"the context ended first", false, false, end::before, false, false},
      {"made to hold while it waits", false, false, end::none, true, true},
      {"the context ends while it waits", false, false, end::while_waiting, false, false},
      {"the context's deadline passes while it waits", false, false, end::deadline, false, false},
      {"the context that never ends waits until it holds", true, false, end::none, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    syncx::Mutex mu;
    syncx::CondVar cv;
    bool flag = c.holds;  // under mu
    std::atomic<int> looks{0};
    std::atomic<bool> returned{false};
    auto [cx, cancel] = c.ends == end::deadline ? WithTimeout(Background(), 30ms) : WithCancel(Background());
    if (c.background) cx = Background();
    if (c.ends == end::before) cancel();
    auto make_hold = [&] {
      {
        syncx::Lock lk(mu);
        flag = true;
      }
      cv.NotifyAll();
    };
    // The other side acts once the wait has looked twice: the second look is the one before it
    // waits, under mu, so once mu is free again the wait is waiting.
    std::thread other([&, cancel = cancel] {
      if (c.ends != end::while_waiting && !c.made_to_hold) return;
      auto until = Steady::now() + 10s;
      while (looks.load() < 2 && Steady::now() < until) std::this_thread::yield();
      { syncx::Lock lk(mu); }
      if (c.made_to_hold) make_hold();
      if (c.ends != end::while_waiting) return;
      cancel();
      // A wait the end did not wake is ended by its condition, and the case fails instead of hanging.
      until = Steady::now() + 10s;
      while (!returned.load() && Steady::now() < until) std::this_thread::yield();
      if (!returned.load()) make_hold();
    });
    bool got;
    {
      syncx::Lock lk(mu);
      got = WaitUntil(cx, lk, cv, [&]() REQUIRES(mu) {
        ++looks;
        return flag;
      });
    }
    returned = true;
    other.join();
    EXPECT_EQ(got, c.want);
    if (c.ends == end::while_waiting) {
      EXPECT_GE(looks.load(), 2) << "it waited";
    }
  }
}

// The wake that the context's end runs takes the waiter's mutex, so a wait never returns while
// it is still under way: the waiter may free its mutex and condition variable at once.
TEST(WaitUntil, ReturnsOnlyOnceTheWakeIsOver) {
  syncx::Mutex mu;
  syncx::CondVar cv;
  bool flag = false;  // under mu
  std::atomic<int> looks{0};
  std::atomic<bool> returned{false}, stalling{false};
  auto [cx, cancel] = WithCancel(Background());
  // Ends run their callbacks in the order they were added: this one holds the cancel up, and
  // the wait's own wake comes after it.
  std::promise<void> release;
  auto held = release.get_future().share();
  cx->AfterCancel([&stalling, held] {
    stalling = true;
    held.wait();
  });
  bool got = false;
  std::thread waiter([&, cx = cx] {
    syncx::Lock lk(mu);
    got = WaitUntil(cx, lk, cv, [&]() REQUIRES(mu) {
      ++looks;
      return flag;
    });
    lk.Unlock();
    returned = true;
  });
  const auto until = Steady::now() + 10s;
  while (looks.load() < 2 && Steady::now() < until) std::this_thread::yield();
  std::thread canceller([cancel = cancel] { cancel(); });
  ASSERT_TRUE(set_within(stalling, 10s));
  // The condition holds now, while the wake is still to come.
  {
    syncx::Lock lk(mu);
    flag = true;
  }
  cv.NotifyAll();
  EXPECT_FALSE(set_within(returned, 100ms)) << "returned while its wake was still under way";
  release.set_value();
  waiter.join();
  canceller.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace brannox::ctx
