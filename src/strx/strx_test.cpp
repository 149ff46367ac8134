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
      {"https://h", true},  {"http://h:80/x", true}, {"svn+ssh://h", true}, {"http:/h", false},
      {"http:///h", false}, {"1http://h", false},    {"://h", false},       {"http//h", false},
      {"http://", false},   {"h t://x", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasAuthority(c.text), c.want) << c.text;
}

// Only A-Z and a-z meet: bytes beyond ASCII (and the Kelvin sign, which Unicode folds to k) differ.
TEST(EqualFoldASCII, FoldsOnlyASCIILetters) {
  struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"HTTPS", "https", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},  // '[' + 32 is '{': only letters fold
      {"@", "`", false},
      {"\xc3\x89", "\xc3\xa9", false},
      {"\xe2\x84\xaa", "k", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want) << Quote(c.a) << " " << Quote(c.b);
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.want) << Quote(c.b) << " " << Quote(c.a);
  }
  EXPECT_EQ(ToLowerASCII("HTTP://Ex\xc3\x89.COM[Z]"), "http://ex\xc3\x89.com[z]");
}

TEST(Split, PiecesBetweenSeparators) {
  struct {
    std::string_view in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a:b", {"a", "b"}},
      {":a::", {"", "a", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.in, ':'), c.want) << c.in;
    std::vector<std::string_view> walked;
    for (std::string_view piece : Pieces(c.in, ':')) walked.push_back(piece);
    EXPECT_EQ(walked, c.want) << c.in;
  }
}

// One rule, two stand-ins: a visible mark for people and line logs, a blank for lines typed
// into a tool (where a tab counts as a control too).
TEST(CleanControls, EachRunBecomesOneStandIn) {
  const std::string mark = "\uFFFD";
  struct {
    std::string in;
    std::string visible;
    std::string blank;
  } cases[] = {
      {"plain é 中", "plain é 中", "plain é 中"},
      {"a\x1b[2Jb", "a" + mark + "[2Jb", "a [2Jb"},
      {"line\r\nnext", "line" + mark + "next", "line next"},
      {"bell\x07", "bell" + mark, "bell "},
      {"del\x7f", "del" + mark, "del "},
      {"csi\xc2\x9b"
       "31m",
       "csi" + mark + "31m", "csi 31m"},
      {"c1 edges \xc2\x80\xc2\x9f, \xc2\xa0 kept", "c1 edges " + mark + ", \xc2\xa0 kept",
       "c1 edges  , \xc2\xa0 kept"},
      {"bad \xff byte", "bad " + mark + " byte", "bad   byte"},
      {"tab\there", "tab\there", "tab here"},
      {"mixed\t\x1b\t", "mixed\t" + mark + "\t", "mixed "},
      {std::string("nul\0end", 7), "nul" + mark + "end", "nul end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanControls(c.in), c.visible) << Quote(c.in);
    EXPECT_EQ(CleanControls(c.in, Shown::Blank), c.blank) << Quote(c.in);
    EXPECT_EQ(HasControls(c.in), c.in != c.visible || c.in.find('\t') != std::string::npos) << Quote(c.in);
  }
}

// Text and a file name share the control characters; only text counts a byte of no valid UTF-8
// sequence, which a name in another encoding may hold.
TEST(HasControls, TextAndFileNames) {
  struct {
    std::string in;
    bool text;
    bool name;
  } cases[] = {
      {"plain/é/中.txt", false, false},
      {"", false, false},
      {"tab\there", true, true},
      {std::string("nul\0end", 7), true, true},
      {"esc\x1b[2J", true, true},
      {"unit\x1f", true, true},
      {"space ~ kept", false, false},
      {"del\x7f", true, true},
      {"c1 first \xc2\x80", true, true},
      {"csi \xc2\x9b", true, true},
      {"c1 last \xc2\x9f", true, true},
      {"nbsp \xc2\xa0", false, false},
      {"latin-1 caf\xe9.txt", true, false},
      {"lone \x9b byte", true, false},
      {"cut \xe4\xb8", true, false},
      {"overlong \xc0\x80", true, false},
      {"stand-in \uFFFD", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasControls(c.in), c.text) << Quote(c.in);
    EXPECT_EQ(HasControlsInName(c.in), c.name) << Quote(c.in);
  }
}

TEST(IsControl, C0DelAndC1) {
  struct {
    char32_t r;
    bool want;
  } cases[] = {
      {0x00, true}, {'\t', true}, {0x1F, true}, {0x20, false}, {0x7E, false},   {0x7F, true},
      {0x80, true}, {0x9B, true}, {0x9F, true}, {0xA0, false}, {0xFFFD, false}, {0x2028, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsControl(c.r), c.want) << std::hex << static_cast<unsigned>(c.r);
}

}  // namespace
}  // namespace brannox::strx
