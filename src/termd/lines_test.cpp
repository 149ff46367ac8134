// The request readers: lines, sizes, string lists, Base64 input and cursor queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "termd/internal.h"

namespace brannox::termd {
namespace {

// A source handing out the given pieces one read at a time.
LineReader::Source pieces(std::vector<std::string> parts) {
  // The pieces and the position sit behind shared pointers, so every copy of the returned function
  // goes on from the same place. Empty pieces are skipped in each read, because a read of zero
  // bytes stands for the end of input.
  auto left = std::make_shared<std::vector<std::string>>(std::move(parts));
  auto at = std::make_shared<std::size_t>(0);
  return [left, at](char* buf, std::size_t n) -> Result<std::size_t> {
    while (*at < left->size() && (*left)[*at].empty()) ++*at;
    if (*at == left->size()) return std::size_t{0};
    std::string& p = (*left)[*at];
    std::size_t take = std::min(n, p.size());
    std::memcpy(buf, p.data(), take);
    // What did not fit into buf stays in the piece for the next read, so a long line may take
    // several reads without losing bytes.
    p.erase(0, take);
    return take;
  };
}

TEST(ReadLine, Lines) {
  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::vector<std::string> lines;  // then the error below
    std::string error;
  } cases[] = {
      {"two lines", {"a\nb\n"}, {"a", "b"}, "EOF"},
      {"split across reads", {"{\"cm", "d\":1}\n"}, {"{\"cmd\":1}"}, "EOF"},
      {"trailing returns", {"x\r\r\n"}, {"x"}, "EOF"},
      {"last line without a line feed", {"a\nlast"}, {"a", "last"}, "EOF"},
      {"empty line", {"\n"}, {""}, "EOF"},
      {"exactly the limit", {std::string(kMaxLine - 1, 'x') + "\n"}, {std::string(kMaxLine - 1, 'x')}, "EOF"},
      {"one byte over", {std::string(kMaxLine, 'x') + "\n"}, {}, "termd: line too long"},
      {"over without a line feed", {std::string(kMaxLine + 1, 'x')}, {}, "termd: line too long"},
  };
  // The limit counts the line feed: kMaxLine - 1 bytes plus "\n" pass, while kMaxLine bytes plus
  // "\n" fail.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LineReader r(pieces(tc.input));
    for (const auto& want : tc.lines) {
      auto got = r.readLine();
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, want);
    }
    // Once the expected lines are read, one more read must fail. An unterminated "last" therefore
    // comes out as a line first, and EOF only after it.
    auto end = r.readLine();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().Text(), tc.error);
  }
}

TEST(Number, Sizes) {
  struct Case {
    const char* json;
    int want;
  } cases[] = {
      {R"({})", 200},           {R"({"cols":null})", 200},    {R"({"cols":0})", 200},
      {R"({"cols":-5})", 200},  {R"({"cols":70000})", 200},   {R"({"cols":"120"})", 120},
      {R"({"cols":80.9})", 80}, {R"({"cols":65536})", 65536}, {R"({"cols":"abc"})", 0},
      {R"({"cols":0.5})", 0},   {R"({"cols":true})", 1},
  };
  // A missing, null, zero, negative or too large value gives the fallback of 200, with 65536 still
  // accepted. Text that is no number gives 0, and fractions are cut, so 80.9 becomes 80 and 0.5
  // becomes 0.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto o = jsonx::DecodeObject(tc.json);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(number(*o, "cols", 200), tc.want);
  }
}

TEST(StringsOf, KeepsOnlyStrings) {
  auto o = jsonx::DecodeObject(R"({"a":["x",1,"y",null,["z"]],"b":"x","c":{}})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(stringsOf(*o, "a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(stringsOf(*o, "b").empty());
  EXPECT_TRUE(stringsOf(*o, "c").empty());
  EXPECT_TRUE(stringsOf(*o, "missing").empty());
}

TEST(DecodeBase64, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"AAEC", std::string("\0\1\2", 3)},
      {"YQ", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ==YQ==", std::nullopt},
      {"YW!j", std::nullopt},
      {"YR==", std::nullopt},
      {"YW J", std::nullopt},
      {"=AAA", std::nullopt},
  };
  // Decoding is strict about length, padding and spare bits. "YQ==" gives "a" because the four
  // bits left over from Q (010000) are zero; R (010001) leaves a one there, so "YR==" is refused.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(decodeBase64(tc.in), tc.want);
  }
}

TEST(CursorQueries, CountedOnceAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    int want;
  } cases[] = {
      {"whole", {"\x1b[6n"}, 1},
      {"two in one chunk", {"a\x1b[6nb\x1b[6n"}, 2},
      {"ESC alone first", {"\x1b", "[6n"}, 1},
      {"one byte a read", {"\x1b", "[", "6", "n"}, 1},
      {"split in the middle", {"xx\x1b[", "6nyy"}, 1},
      {"query then more", {"\x1b[6n", "abc", "def"}, 1},
      {"tail ends the query", {"\x1b[6n", "\x1b[6n"}, 2},
      {"no query", {"\x1b[6", "m"}, 0},
      {"long gap", {"\x1b[", "x", "6n"}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One tail serves all chunks of a case and carries the start of an unfinished query from read
    // to read.
    std::string tail;
    int count = 0;
    for (const auto& c : tc.chunks) count += cursorQueries(tail, c);
    EXPECT_EQ(count, tc.want);
    // The query has four bytes, so three are enough to remember an unfinished one. A tail holding
    // a whole query would count it again with the next chunk.
    EXPECT_LE(tail.size(), 3u);
  }
}

}  // namespace
}  // namespace brannox::termd
