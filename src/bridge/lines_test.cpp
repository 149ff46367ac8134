// Reading lines: the three line ends, ends split across reads, and the length limit.

#include <cstring>

#include <gtest/gtest.h>

#include "bridge/test_fixture.h"

namespace brannox::bridge {
namespace {

// Drains a lineReader over the given chunks, each chunk standing for one read. A line reported as
// too long becomes a marker and reading goes on, since the reader stays usable after that error.
// Any other error ends the loop, and one that is not the end of input also fails the test.
std::vector<std::string> all_lines(std::vector<std::string> chunks) {
  ChunkInput in(std::move(chunks));
  lineReader r(in);
  std::vector<std::string> out;
  for (;;) {
    auto line = r.next(ctx::Background());
    if (!line.ok()) {
      if (!fault::Is(line.error(), errLineTooLong())) {
        EXPECT_TRUE(fault::Is(line.error(), fault::EndOfInput())) << line.error().Text();
        return out;
      }
      out.push_back("<too long>");
      continue;
    }
    out.push_back(*line);
  }
}

// A CR ends its line at once and only marks that a following LF is to be skipped. With "a\r" and
// then "\nb\n", "a" is returned before the second read, whose first byte is dropped. In "a\r\r\nb"
// the second CR clears the mark, ends an empty line and sets it again for the LF.
TEST(LineReader, LineEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"LF, CRLF and CR", {"a\nb\r\nc\rd\n"}, {"a", "b", "c", "d"}},
      {"CR then LF in the next read", {"a\r", "\nb\n"}, {"a", "b"}},
      {"CR, CR, LF: an empty line between", {"a\r\r\nb"}, {"a", "", "b"}},
      {"a last line without an end", {"a\nb"}, {"a", "b"}},
      {"blank lines stay lines", {"\n\n"}, {"", ""}},
      {"a line split over three reads", {"{\"id\"", ":1", "}\n"}, {"{\"id\":1}"}},
      {"a CR at the very end", {"a\r"}, {"a"}},
      {"nothing at all", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(all_lines(c.chunks), c.want);
  }
}

// n bytes of 'x' made as they are read, then the tail in reads of its own.
class long_input : public Reader {
 public:
  long_input(std::size_t n, std::vector<std::string> tail) : left_(n), tail_(std::move(tail)) {}
  Result<std::size_t> Read(const ctx::Ctx& c, char* buf, std::size_t n) override {
    // The x bytes and the tail never share a read, so the line's end is met with an empty buffer
    // and a line already at full length.
    if (left_ > 0) {
      std::size_t k = std::min(n, left_);
      std::memset(buf, 'x', k);
      left_ -= k;
      return k;
    }
    return tail_.Read(c, buf, n);
  }

 private:
  std::size_t left_;
  ChunkInput tail_;
};

// At exactly kMaxLine the final LF adds nothing to the length and the line stands; one more byte
// drops the text, and the error comes once, at the line's end.
TEST(LineReader, TheLengthLimit) {
  struct Case {
    const char* name;
    std::size_t xs;
    std::vector<std::string> tail;
    std::vector<std::size_t> want_sizes;  // 0 stands for the too-long report here
  };
  const Case cases[] = {
      {"exactly the limit is a line", kMaxLine, {"\nok\n"}, {kMaxLine, 2}},
      {"one byte more is too long, the next line is normal", kMaxLine + 1, {"\nok\n"}, {0, 2}},
      {"an over-long last line without an end", kMaxLine + 2, {}, {0}},
      {"an over-long line ending in CRLF across reads", kMaxLine, {"y\r", "\nok"}, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long_input in(c.xs, c.tail);
    lineReader r(in);
    std::vector<std::size_t> sizes;
    for (;;) {
      auto line = r.next(ctx::Background());
      if (line.ok()) {
        sizes.push_back(line->size());
      } else if (fault::Is(line.error(), errLineTooLong())) {
        sizes.push_back(0);
      } else {
        break;
      }
    }
    EXPECT_EQ(sizes, c.want_sizes);
  }
}

TEST(LineReader, AReadFailureAfterBytesGivesTheLastLineFirst) {
  class failing : public Reader {
   public:
    Result<std::size_t> Read(const ctx::Ctx&, char* buf, std::size_t) override {
      if (calls_++ == 0) {
        buf[0] = 'a';
        return std::size_t{1};
      }
      return fault::Plain("read stdin: input/output error");
    }
    int calls_ = 0;
  } in;
  // The reader does not keep the failure it met after "a": the second call reads again, and this
  // input fails again.
  lineReader r(in);
  auto first = r.next(ctx::Background());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "a");
  auto second = r.next(ctx::Background());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "read stdin: input/output error");
}

}  // namespace
}  // namespace brannox::bridge
