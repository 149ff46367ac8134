/*
 * Runs the terminal functions against real pseudo terminals: a test types into the master end and
 * calls the code on the slave end, so the kernel's own line handling takes part. Pipes serve as
 * descriptors that are no terminal. The mode is set before anything is typed where it matters,
 * because it decides how the kernel queues and hands over input. Waits are bounded by timeouts and
 * measured on the steady clock, so a hang shows as a failure in most of them.
 */
#include "tty/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include <gtest/gtest.h>

namespace brannox::tty {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A real pseudo terminal; the tests type into master and read from slave.
struct Pty {
  int master = -1;
  int slave = -1;
  // ADD_FAILURE only records the failure; gtest's ASSERT macros return from the function and
  // cannot be used in a constructor.
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty failed";
  }
  ~Pty() {
    // A test may close an end itself and set it to -1; closing the old number again could hit a
    // descriptor opened since.
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  // Line mode that keeps CR as typed and echoes nothing back.
  void LineMode() {
    struct termios t;
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    t.c_lflag |= ICANON;
    // With echo on, the typed text would also come back on the master.
    t.c_lflag &= ~(ECHO | ECHONL);
    // With ICRNL left on, the kernel would turn each typed CR into LF: "abc\r\r\n" would then read
    // as the line "abc" instead of "abc\r".
    t.c_iflag &= ~(ICRNL | INLCR | IGNCR);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  }
  void Type(const std::string& s) { ASSERT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size())); }
};

// Descriptors that can carry data but that tcgetattr refuses with ENOTTY.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
};

// Compares field by field, since a memcmp of whole structs could trip over padding. EXPECT lets
// one run report every field that differs.
void ExpectSameTermios(const struct termios& a, const struct termios& b) {
  EXPECT_EQ(a.c_iflag, b.c_iflag);
  EXPECT_EQ(a.c_oflag, b.c_oflag);
  EXPECT_EQ(a.c_cflag, b.c_cflag);
  EXPECT_EQ(a.c_lflag, b.c_lflag);
  EXPECT_EQ(0, std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc));
  EXPECT_EQ(::cfgetispeed(&a), ::cfgetispeed(&b));
  EXPECT_EQ(::cfgetospeed(&a), ::cfgetospeed(&b));
}

TEST(Tty, IsTerminal) {
  Pty pty;
  Pipe pipe;
  // A character device like a terminal, yet none, so the answer cannot rest on the file type
  // alone.
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  struct {
    const char* name;
    int fd;
    bool want;
  } cases[] = {
      {"pty slave", pty.slave, true},
      {"pipe", pipe.w, false},
      {"/dev/null", null_fd, false},
      {"negative", -1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTerminal(c.fd), c.want) << c.name;
  ::close(null_fd);
}

TEST(Tty, RawModeRoundTripRestoresExactSettings) {
  Pty pty;
  struct termios before;
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  // Bits that raw mode has no business touching.
  before.c_iflag |= IUTF8 | IXANY;
  // Output processing is switched on here so that the later c_oflag check would notice MakeRaw
  // clearing it.
  before.c_oflag |= OPOST | ONLCR;
  before.c_lflag |= ICANON | ECHO | ISIG | ECHOCTL;
  ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &before), 0);
  // Read back because tcsetattr may succeed with only part of the request applied; the comparisons
  // need the settings really in force.
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);

  auto mode = MakeRaw(pty.slave);
  ASSERT_TRUE(mode.ok()) << mode.error().Text();
  // The returned mode is the state before the switch, which is what Restore needs.
  ExpectSameTermios(mode->mode, before);

  struct termios raw;
  ASSERT_EQ(::tcgetattr(pty.slave, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
  // One byte is enough to end a read, and no timer runs: a read blocks until something is typed.
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  EXPECT_EQ(raw.c_oflag, before.c_oflag);  // output processing stays
  EXPECT_NE(raw.c_iflag & IUTF8, 0u);
  EXPECT_NE(raw.c_iflag & IXANY, 0u);
  EXPECT_NE(raw.c_lflag & ECHOCTL, 0u);

  // An Err is null on success, so false means that Restore worked.
  EXPECT_FALSE(Restore(pty.slave, *mode));
  struct termios after;
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  ExpectSameTermios(after, before);
}

TEST(Tty, MakeRawOnPipeFails) {
  Pipe pipe;
  auto mode = MakeRaw(pipe.r);
  ASSERT_FALSE(mode.ok());
  EXPECT_TRUE(fault::Is(mode.error(), fault::FromErrno(ENOTTY))) << mode.error().Text();
}

TEST(Tty, SizeIsTheWindow) {
  Pty pty;
  // winsize stores rows and columns under its own names while Size returns columns first; 132 and
  // 43 differ so that a swap shows. The size is set on the master and read on the slave, which
  // share one window.
  struct winsize ws {};
  ws.ws_col = 132;
  ws.ws_row = 43;
  ws.ws_xpixel = 999;  // pixels are not the size
  ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(Size(pty.slave), std::make_pair(132, 43));
  Pipe pipe;
  // The ioctl fails on a pipe, which Size reports as (0, 0) rather than as an error.
  EXPECT_EQ(Size(pipe.w), std::make_pair(0, 0));
}

// One CR goes only when it stands right before the line feed: "abc\r\r\n" is cut at the LF to
// "abc\r\r", then loses one CR and gives "abc\r". Without a line feed nothing is stripped, so the
// final line "abc\r" stays as it is. An empty line is a success with empty text, unlike end of
// input.
TEST(Tty, ReadLine) {
  struct {
    const char* name;
    std::string typed;
    std::string want;
    bool eof;
  } cases[] = {
      {"CRLF", "abc\r\n", "abc", false},
      {"LF", "abc\n", "abc", false},
      {"one CR of two", "abc\r\r\n", "abc\r", false},
      {"empty line", "\r\n", "", false},
      // VEOF (Ctrl-D) after text hands over the text; a second one at the start is end of input.
      {"lone final line", "abc\x04\x04", "abc", false},
      {"final line keeps its CR", "abc\r\x04\x04", "abc\r", false},
      {"end of input", "\x04", "", true},
  };
  for (const auto& c : cases) {
    // A new terminal for each case, so that input left unread, such as a second Ctrl-D, cannot
    // reach the next one.
    Pty pty;
    pty.LineMode();
    pty.Type(c.typed);
    auto line = ReadLine(ctx::Background(), pty.slave);
    if (c.eof) {
      ASSERT_FALSE(line.ok()) << c.name;
      EXPECT_EQ(line.error(), fault::EndOfInput()) << c.name;
    } else {
      ASSERT_TRUE(line.ok()) << c.name << ": " << line.error().Text();
      EXPECT_EQ(*line, c.want) << c.name;
    }
  }
}

TEST(Tty, ReadLineJoinsReadsLongerThanTheBuffer) {
  Pty pty;
  auto mode = MakeRaw(pty.slave);
  ASSERT_TRUE(mode.ok());
  // More than the 4096 bytes ReadLine asks for at once, so the line has to be put together from
  // several reads. The CR is still removed, since the search runs on the joined text.
  std::string long_line(5000, 'x');
  pty.Type(long_line + "\r\nrest");
  auto line = ReadLine(ctx::Background(), pty.slave);
  ASSERT_TRUE(line.ok()) << line.error().Text();
  EXPECT_EQ(*line, long_line);
}

// Raw mode hands both lines over in one read: the text after the first line feed is dropped, so
// the next call finds nothing waiting.
TEST(Tty, ReadLineDropsWhatFollowsTheLineFeed) {
  Pty pty;
  auto mode = MakeRaw(pty.slave);
  ASSERT_TRUE(mode.ok());
  pty.Type("one\ntwo\n");
  auto line = ReadLine(ctx::Background(), pty.slave);
  ASSERT_TRUE(line.ok()) << line.error().Text();
  EXPECT_EQ(*line, "one");
  // Without a deadline this second call would wait forever, as "two" was already taken and dropped
  // by the first.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30ms);
  auto next = ReadLine(c, pty.slave);
  ASSERT_FALSE(next.ok()) << "read " << *next;
  EXPECT_EQ(next.error(), ctx::DeadlineExceeded());
}

TEST(Tty, ReadLineEndsWithTheContext) {
  Pty pty;
  pty.LineMode();
  {
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    // Before C++20 a lambda cannot capture a structured binding directly, hence the copy by
    // init-capture.
    auto result = std::async(std::launch::async, [&, c = c] { return ReadLine(c, pty.slave); });
    auto t0 = Steady::now();
    // The cancel may come before the other thread enters ReadLine or while it waits; both the
    // check at the top of the loop and the wait itself must end with Canceled.
    cancel();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Steady::now() - t0, 500ms);  // at once, with room for a loaded machine
    auto line = result.get();
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error(), ctx::Canceled());
  }
  {
    // Nothing typed: the deadline ends the wait while it blocks.
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30ms);
    auto t0 = Steady::now();
    auto line = ReadLine(c, pty.slave);
    EXPECT_LT(Steady::now() - t0, 30ms + 500ms);
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error(), ctx::DeadlineExceeded());
  }
  // A line typed later is still read whole by the next call.
  pty.Type("later\n");
  // The two abandoned calls consumed nothing, so the terminal still works as before.
  auto line = ReadLine(ctx::Background(), pty.slave);
  ASSERT_TRUE(line.ok()) << line.error().Text();
  EXPECT_EQ(*line, "later");
}

TEST(Tty, ReadLineOnPipeFailsAtOnce) {
  Pipe pipe;
  // A full line is waiting, so the failure comes from the terminal check and not from a lack of
  // input.
  ASSERT_EQ(::write(pipe.w, "abc\n", 4), 4);
  auto line = ReadLine(ctx::Background(), pipe.r);
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(fault::Is(line.error(), fault::FromErrno(ENOTTY))) << line.error().Text();
}

bool is_esc(unsigned char b) {
  return b == 0x1b;
}

// Reads n bytes from fd (raw mode), giving up after a few seconds.
std::string read_n(int fd, std::size_t n) {
  std::string out;
  auto deadline = Steady::now() + 5s;
  pollfd p{fd, POLLIN, 0};
  // Polls in steps of 100 ms so that the overall deadline is checked even when nothing arrives;
  // the result may then be shorter than n.
  while (out.size() < n && Steady::now() < deadline && ::poll(&p, 1, 100) >= 0) {
    if (!(p.revents & POLLIN)) continue;
    char buf[64];
    // Never asks for more than is still missing, so bytes beyond n stay in the terminal.
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

TEST(Tty, WatchHitsOnTheKeyAndLeavesTheRest) {
  Pty pty;
  auto mode = MakeRaw(pty.slave);
  ASSERT_TRUE(mode.ok());
  auto w = Watch(pty.slave, is_esc);
  // Split in two literals because a hex escape takes every hex digit that follows: "\x1bcd" would
  // be one oversized escape.
  pty.Type(
      "ab\x1b"
      "cd");
  ASSERT_TRUE(w.Hit()->WaitFor(5s));
  // Stop also waits for the task, so from here on the test is the only reader of the slave.
  EXPECT_FALSE(w.Stop());
  // The watch read up to the key and no further.
  EXPECT_EQ(read_n(pty.slave, 2), "cd");
  EXPECT_FALSE(Restore(pty.slave, *mode));
}

TEST(Tty, WatchStopsPromptlyWithoutAHit) {
  Pty pty;
  auto mode = MakeRaw(pty.slave);
  ASSERT_TRUE(mode.ok());
  auto w = Watch(pty.slave, is_esc);
  // A key that the predicate rejects: the watch may consume it but goes on, and Stop has to end
  // it.
  pty.Type("q");
  auto t0 = Steady::now();
  EXPECT_FALSE(w.Stop());
  EXPECT_LT(Steady::now() - t0, 50ms + 50ms);
  EXPECT_FALSE(w.Hit()->Done());
  // The first Stop released the task group, so this one returns null at once.
  EXPECT_FALSE(w.Stop());  // a second Stop is harmless
}

TEST(Tty, WatchEndsSilentlyWhenTheTerminalGoes) {
  Pty pty;
  auto mode = MakeRaw(pty.slave);
  ASSERT_TRUE(mode.ok());
  auto w = Watch(pty.slave, is_esc);
  ::close(pty.master);
  // Keeps the destructor from closing the descriptor a second time. With the master gone the slave
  // is hung up, and the watch ends without an error or a hit.
  pty.master = -1;
  EXPECT_FALSE(w.Stop());
  EXPECT_FALSE(w.Hit()->Done());
}

TEST(Tty, WatcherStopsWhenDropped) {
  Pty pty;
  // No key is typed, so only the destructor can end the watch. It waits for the task, which
  // therefore cannot outlive the slave descriptor.
  auto t0 = Steady::now();
  { auto w = Watch(pty.slave, is_esc); }
  EXPECT_LT(Steady::now() - t0, 1s);
}

}  // namespace
}  // namespace brannox::tty
