/*
 * Checks the leader file from its name and its text to the live holder read back from it, and then
 * the random texts, the secret comparison and the line framing. Most tests walk a table whose rows
 * pair an input with the expected result, each under a SCOPED_TRACE that names the failing row.
 * Only the test of the live holder touches the disk, in a temporary home; it uses this process's
 * own pid as the one that is certain to be running.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "leader/internal.h"
#include "registry/processes.h"
#include "testing/tempdir.h"

namespace brannox::leader {
namespace {

TEST(FileName, Golden) {
  EXPECT_EQ(FileName("127.0.0.1"), "socket-leader-4b84b15bff.json");
  // The text exactly as passed: another spelling of one origin is another file.
  EXPECT_NE(FileName("127.0.0.1/"), FileName("127.0.0.1"));
}

TEST(LeaderFile, ParseTable) {
  struct Case {
    const char* name;
    const char* data;
    // False means the data is no JSON object and parsing must give nothing; the remaining columns
    // are then not looked at.
    bool object;
    int pid, port;
    const char* cookie;
    const char* started;
  };
  const Case cases[] = {
      {"whole", R"({"pid":12,"port":4000,"cookie":"ab","origin":"o","started_at":"t"})", true, 12, 4000, "ab",
       "t"},
      {"pid string", R"({"pid":"12","port":4000})", true, 0, 4000, "", ""},
      {"pid zero", R"({"pid":0,"port":4000})", true, 0, 4000, "", ""},
      {"pid fraction", R"({"pid":12.5,"port":1})", true, 0, 1, "", ""},
      {"pid too large", R"({"pid":2147483648,"port":1})", true, 0, 1, "", ""},
      {"pid largest", R"({"pid":2147483647,"port":1})", true, 2147483647, 1, "", ""},
      {"pid negative", R"({"pid":-5,"port":1})", true, 0, 1, "", ""},
      {"pid exponent", R"({"pid":1e3,"port":1})", true, 0, 1, "", ""},
      {"port zero", R"({"pid":7,"port":0})", true, 7, 0, "", ""},
      {"cookie number", R"({"pid":7,"port":1,"cookie":5,"started_at":true})", true, 7, 1, "", ""},
      {"not an object", R"([1,2])", false, 0, 0, "", ""},
      {"not JSON", "pid=7", false, 0, 0, "", ""},
      {"empty", "", false, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parseLeaderFile(c.data);
    ASSERT_EQ(f.has_value(), c.object);
    // ASSERT_EQ above has already settled that a missing result was expected, so the fields are
    // compared only for objects.
    if (!f) continue;
    EXPECT_EQ(f->record.pid, c.pid);
    EXPECT_EQ(f->record.port, c.port);
    EXPECT_EQ(f->record.cookie, c.cookie);
    EXPECT_EQ(f->startedAt, c.started);
  }
}

// The whole text is compared, so member order and the absence of spaces are part of what is
// checked. The first record passes no start token and must not contain the member.
TEST(LeaderFile, RecordIsCompactInOrder) {
  auto r = encodeRecord(42, 5000, "c0ffee", "https://x.test", "2026-01-02T03:04:05.006Z");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(
      *r,
      R"({"pid":42,"port":5000,"cookie":"c0ffee","origin":"https://x.test","started_at":"2026-01-02T03:04:05.006Z"})");
  r = encodeRecord(42, 5000, "c0ffee", "https://x.test", "t", "linux:b:7");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(
      *r,
      R"({"pid":42,"port":5000,"cookie":"c0ffee","origin":"https://x.test","started_at":"t","start":"linux:b:7"})");
  // Closes the circle: what encodeRecord wrote is read back by parseLeaderFile.
  EXPECT_EQ(parseLeaderFile(*r)->record.start, "linux:b:7");
}

TEST(Current, ReadsLiveHolderOnly) {
  testkit::TempDir home;
  machine::Locator loc{.GOOS = "linux", .Home = home.path(), .AppData = ""};
  const std::string origin = "https://x.test";
  const std::string path = loc.Dir() + "/" + FileName(origin);
  // No file has been written yet, and a missing one has to read as no holder.
  EXPECT_FALSE(Current(loc, origin).Found);
  // This process's real start token. The rows below pair the same live pid with this token, with
  // none and with a foreign one; only the foreign one makes the holder count as gone.
  const std::string own = registry::SystemProcesses().Info(::getpid())->Start;

  struct Case {
    const char* name;
    std::string data;
    bool found;
    int port;
  };
  // The doubled braces are fmt's escape for a single one. Pid 2147483646 lies far above the
  // largest pid Linux hands out, so no process can have it.
  const Case cases[] = {
      {"live", fmt::format(R"({{"pid":{},"port":9,"started_at":"s"}})", ::getpid()), true, 9},
      {"live, its start token", fmt::format(R"({{"pid":{},"port":9,"start":"{}"}})", ::getpid(), own), true,
       9},
      {"its pid reused: another start token",
       fmt::format(R"({{"pid":{},"port":9,"start":"linux:x:1"}})", ::getpid()), false, 0},
      {"another program", fmt::format(R"({{"pid":{},"port":9}})", ::getppid()), false, 0},
      {"live with port zero", fmt::format(R"({{"pid":{},"port":0}})", ::getpid()), true, 0},
      {"pid string", fmt::format(R"({{"pid":"{}","port":9}})", ::getpid()), false, 0},
      {"dead", R"({"pid":2147483646,"port":9})", false, 0},
      {"junk", "junk", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::WriteFile(path, c.data);
    // Each row overwrites the same file, so every call has to read it afresh.
    auto h = Current(loc, origin);
    EXPECT_EQ(h.Found, c.found);
    EXPECT_EQ(h.Port, c.port);
    if (c.found) {
      EXPECT_EQ(h.PID, ::getpid());
    }
  }
}

TEST(Random, CookieAndHex) {
  auto a = newCookie();
  auto b = newCookie();
  ASSERT_TRUE(a.ok() && b.ok());
  // 24 random bytes, two digits each.
  EXPECT_EQ(a->size(), 48u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomHex(6).size(), 12u);
}

TEST(Secret, SameSecret) {
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_FALSE(sameSecret("abc", "ABC"));
  EXPECT_FALSE(sameSecret("abc", "abcd"));
  EXPECT_FALSE(sameSecret("", "a"));
}

TEST(Lines, Framing) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;
    bool tooLong;
  };
  // Exactly the longest content allowed. With a CR and LF behind it the line still passes, while
  // one more ordinary byte makes it too long, with or without an LF.
  const std::string big(kMaxLine, 'x');
  const Case cases[] = {
      {"plain", "a\nb\n", {"a", "b"}, false},
      {"one CR dropped", "a\r\nb\r\r\n", {"a", "b\r"}, false},
      {"last line without LF", "a\nb", {"a", "b"}, false},
      {"empty lines kept", "\n\n", {"", ""}, false},
      {"longest line", big + "\n", {big}, false},
      {"longest line with CR", big + "\r\n", {big}, false},
      {"too long", big + "y\n", {}, true},
      {"too long at the end", big + "y", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t at = 0;
    const std::string& s = c.stream;
    // Hands out at most 1000 bytes a call, so the long lines arrive in many pieces and have to be
    // joined. Once the stream is used up k is 0, which the reader takes as its end.
    lineReader r([&](char* buf, std::size_t n) -> Result<std::size_t> {
      std::size_t k = std::min<std::size_t>(n, std::min<std::size_t>(s.size() - at, 1000));
      std::copy_n(s.data() + at, k, buf);
      at += k;
      return k;
    });
    std::vector<std::string> got;
    Err end;
    // Ends for every row, because next() reports the end of input as an error too.
    for (;;) {
      auto l = r.next();
      if (!l.ok()) {
        end = l.error();
        break;
      }
      got.push_back(*l);
    }
    EXPECT_EQ(got, c.lines);
    // Tells the two endings apart: a clean end for good streams, another error for a line that is
    // too long.
    EXPECT_EQ(fault::Is(end, fault::EndOfInput()), !c.tooLong) << end->Text();
  }
}

}  // namespace
}  // namespace brannox::leader
