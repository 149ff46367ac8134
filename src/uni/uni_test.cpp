/*
 * Checks the property lookups and the UTF-8 coding against small tables of chosen code points and
 * byte strings, mostly at the edges of ranges and encodings. The white space test instead walks
 * through all of Unicode, holding the fixed list in IsSpace against the category table.
 */
#include "uni/uni.h"

#include <gtest/gtest.h>

#include "uni/utf8.h"

namespace brannox::uni {
namespace {

TEST(Uni, VersionIsDotted) {
  std::string_view v = Version();
  ASSERT_FALSE(v.empty());
  // Two dots mean three parts, as in "15.0.0".
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2) << v;
}

TEST(Uni, Properties) {
  struct Case {
    char32_t r;
    Category cat;
    char32_t lower;
    bool print;
  };
  // Expected category, lowercase and printability. A titlecase letter (U+01C5) has a lowercase
  // too, and U+0130 maps to plain "i" since the simple mapping gives one code point. Characters
  // without a mapping must come back unchanged.
  const Case cases[] = {
      {U'A', Category::Lu, U'a', true},
      {U'a', Category::Ll, U'a', true},
      {U' ', Category::Zs, U' ', true},
      {0x00A0, Category::Zs, 0x00A0, false},  // only the ASCII space prints among spaces
      {0x0000, Category::Cc, 0x0000, false},
      {0x007F, Category::Cc, 0x007F, false},
      {0x00AD, Category::Cf, 0x00AD, false},
      {0x00C0, Category::Lu, 0x00E0, true},
      {0x01C5, Category::Lt, 0x01C6, true},
      {0x0130, Category::Lu, 0x0069, true},
      {0x03A3, Category::Lu, 0x03C3, true},
      {0x0300, Category::Mn, 0x0300, true},
      {0x20DD, Category::Me, 0x20DD, true},
      {0x02B0, Category::Lm, 0x02B0, true},
      {0x02C2, Category::Sk, 0x02C2, true},
      {0x0378, Category::Cn, 0x0378, false},
      {0x2028, Category::Zl, 0x2028, false},
      {0x2029, Category::Zp, 0x2029, false},
      {0x4E00, Category::Lo, 0x4E00, true},  // inside a First/Last range of the data file
      {0xAC01, Category::Lo, 0xAC01, true},  // Hangul syllables, another range
      {0xD800, Category::Cs, 0xD800, false},
      {0xE000, Category::Co, 0xE000, false},
      {0xFEFF, Category::Cf, 0xFEFF, false},
      {0xFFFD, Category::So, 0xFFFD, true},
      {0x10400, Category::Lu, 0x10428, true},  // Deseret, outside the basic plane
      {0x1F600, Category::So, 0x1F600, true},
      {0x10FFFF, Category::Cn, 0x10FFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "U+" << static_cast<std::uint32_t>(c.r));
    EXPECT_EQ(CategoryOf(c.r), c.cat);
    EXPECT_EQ(SimpleLower(c.r), c.lower);
    EXPECT_EQ(IsPrint(c.r), c.print);
  }
}

// White_Space is the separators (Zs, Zl, Zp) and the controls TAB to CR and NEL, nothing else.
TEST(Uni, IsSpaceIsWhiteSpace) {
  // Surrogates are included: CategoryOf and IsSpace take any number, not only encodable
  // characters.
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const Category cat = CategoryOf(r);
    const bool want = cat == Category::Zs || cat == Category::Zl || cat == Category::Zp ||
                      (r >= 0x09 && r <= 0x0D) || r == 0x85;
    // ASSERT stops at the first mismatch instead of reporting up to a million.
    ASSERT_EQ(IsSpace(r), want) << std::hex << "U+" << static_cast<std::uint32_t>(r);
  }
}

// These properties cover characters outside the categories Ll and Lu, so plain 'a' and 'A' are in
// neither.
TEST(Uni, OtherCaseProperties) {
  EXPECT_TRUE(IsOtherLowercase(0x00AA));  // feminine ordinal indicator, Lo
  EXPECT_TRUE(IsOtherLowercase(0x02B0));  // modifier letter small h, Lm
  EXPECT_FALSE(IsOtherLowercase(U'a'));
  EXPECT_TRUE(IsOtherUppercase(0x2160));  // Roman numeral one, Nl
  EXPECT_TRUE(IsOtherUppercase(0x24B6));  // circled capital A, So
  EXPECT_FALSE(IsOtherUppercase(U'A'));
}

TEST(Utf8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t r;
    std::size_t width;
  };
  // The width tells a real U+FFFD (3 bytes) from a decoding error (1 byte). An error consumes one
  // byte even when more belong to the bad sequence, so the caller resumes at the next byte.
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", kRuneError, 3},      // a real U+FFFD
      {"\xC0\x80", kRuneError, 1},          // overlong
      {"\xE0\x80\x80", kRuneError, 1},      // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // beyond U+10FFFF
      {"\xE2\x82", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},
      {"\xFF", kRuneError, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Rune d = DecodeRune(c.in, 0);
    EXPECT_EQ(d.r, c.r);
    EXPECT_EQ(d.width, c.width);
    // Each input is a single sequence, so it is valid unless decoding gave the error rune with
    // width 1.
    EXPECT_EQ(Valid(c.in), c.r != kRuneError || c.width == 3);
  }
}

TEST(Utf8, AppendRune) {
  struct Case {
    char32_t r;
    std::string out;
  };
  // Widths one to four, then a surrogate and a value past the maximum, both written as U+FFFD.
  const Case cases[] = {
      {U'a', "a"},
      {0xE9, "\xC3\xA9"},
      {0x2028, "\xE2\x80\xA8"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendRune(out, c.r);
    EXPECT_EQ(out, c.out) << static_cast<std::uint32_t>(c.r);
  }
}

TEST(Utf8, ValidLongText) {
  // Twelve blocks of eight bytes and four left over, so both the block loop and the single steps
  // in Valid run.
  std::string s(100, 'x');
  EXPECT_TRUE(Valid(s));
  s += "\xC3\xA9";
  EXPECT_TRUE(Valid(s));
  // A continuation byte with no lead byte, inside what was an all-ASCII block.
  s[37] = '\x80';
  EXPECT_FALSE(Valid(s));
}

}  // namespace
}  // namespace brannox::uni
