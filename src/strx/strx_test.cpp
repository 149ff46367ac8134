#include "strx/strx.h"

#include <gtest/gtest.h>

namespace brannox::strx {
namespace {

// Expected values are what Go's strconv.Quote gives.
TEST(Quote, MatchesGo) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"it's", R"("it's")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // a truncated sequence: each byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong
      {"h\u00E9llo \u4E16\u754C", "\"h\u00E9llo \u4E16\u754C\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"e\u0301", "\"e\u0301\""},  // a combining mark prints
      {"\uFFFD", "\"\uFFFD\""},    // a real U+FFFD prints
      {"\u00A0", R"("\u00a0")"},
      {"\u00AD", R"("\u00ad")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\uFEFF", R"("\ufeff")"},
      {"\u0085", R"("\u0085")"},
      {"\uE000", R"("\ue000")"},
      {"\u0378", R"("\u0378")"},          // unassigned
      {"\U000E0001", R"("\U000e0001")"},  // a format character beyond the basic plane
      {"\U0010FFFF", R"("\U0010ffff")"},
      {"a\tb\xfe"
       "c",
       R"("a\tb\xfec")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brannox::strx

namespace brannox::strx {
namespace {

TEST(HasAuthority, OnlySchemeSlashSlashAndAHost) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"https://h", true},       {"http://h:80/x", true}, {"svn+ssh://h", true}, {"http:/h", false},
      {"http:///h", false},      {"1http://h", false},    {"://h", false},       {"http//h", false},
      {"http://", false},        {"h t://x", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasAuthority(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace brannox::strx
