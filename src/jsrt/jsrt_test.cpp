/*
 * Checks the text and number functions against tables of inputs and expected results, with the
 * input printed when a row fails. The rows concentrate on boundaries: the edges of the white space
 * set, broken UTF-8, ties in rounding and surrogate pairs cut in half. NaN and the sign of zero
 * get checks of their own, because equality cannot show either.
 */
#include "jsrt/jsrt.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace brannox::jsrt {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// U+FFFD in UTF-8, what an undecodable byte becomes wherever a function writes text anew.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Jsrt, IsWhitespace) {
  const char32_t yes[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0xA0,   0x1680, 0x2000,
                          0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
  // Mostly near misses: 0x08 and 0x0E lie on either side of the control range, 0x1F just below the
  // space and 0x200B just after 0x200A. 0xFFFD matters because a bad byte decodes to it and must
  // survive trimming.
  const char32_t no[] = {0x00, 0x08, 0x0E, 0x1F, U'a', 0x85, 0x180E, 0x200B, 0x2030, 0xFFFD};
  // The cast makes the stream print the code point as a number.
  for (char32_t r : yes) EXPECT_TRUE(IsWhitespace(r)) << std::hex << static_cast<std::uint32_t>(r);
  for (char32_t r : no) EXPECT_FALSE(IsWhitespace(r)) << std::hex << static_cast<std::uint32_t>(r);
}

TEST(Jsrt, Trim) {
  struct Case {
    std::string in, trim, trim_end;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n ", "", ""},
      {"  a b  ", "a b", "  a b"},
      {"\uFEFF\u3000x\u2028", "x", "\uFEFF\u3000x"},
      {"\u0085x", "\u0085x", "\u0085x"},  // NEL is not whitespace
      {"x\u180E", "x\u180E", "x\u180E"},
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},  // a lone 0xA0 byte is not U+00A0
      {" \xFF ", "\xFF", " \xFF"},
      {"\u00A0\u1680\u2000\u200A\u202F\u205Fq", "q", "\u00A0\u1680\u2000\u200A\u202F\u205Fq"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.in), c.trim) << c.in;
    EXPECT_EQ(TrimEnd(c.in), c.trim_end) << c.in;
  }
  // A view into the input, not a copy.
  std::string s = "  abc ";
  // Equal text would not prove that nothing was copied, so the address is compared: two spaces are
  // skipped, hence data() + 2.
  EXPECT_EQ(Trim(s).data(), s.data() + 2);
}

TEST(Jsrt, Fields) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  // The last row expects the raw bytes back: Fields cuts the text but does not repair it.
  const Case cases[] = {
      {"", {}},
      {" \u3000\n", {}},
      {"\ta\u00A0b\n", {"a", "b"}},
      {"tmux  -L x", {"tmux", "-L", "x"}},
      {"one", {"one"}},
      {"\xFF \xFE", {"\xFF", "\xFE"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Fields(c.in), c.out) << c.in;
}

TEST(Jsrt, LowerCase) {
  struct Case {
    std::string in, out;
  };
  // Rows with U+03A3 or U+0130 go through the decoded characters, the others through the direct
  // loop. A bad byte appears in both kinds, so the two paths must agree on U+FFFD. The literal
  // "A\xFF" is split before "B" because a hex escape would take the B as another digit.
  const Case cases[] = {
      {"", ""},
      {"TMUX", "tmux"},
      {"\u00C0B", "\u00E0b"},
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // ΟΔΟΣ: final sigma at the end
      {"\u039F\u03A3\u039F", "\u03BF\u03C3\u03BF"},              // ΟΣΟ: sigma in the middle
      {"\u03A3", "\u03C3"},                                      // alone: no cased letter before
      {"\u039F\u03A3.", "\u03BF\u03C2."},                        // case-ignorable after
      {"\u039F'\u03A3", "\u03BF'\u03C2"},                        // case-ignorable between
      {"\u039F\u03A3\u0301\u039F", "\u03BF\u03C3\u0301\u03BF"},  // a mark, then a cased letter
      {"1\u03A3", "1\u03C3"},                                    // a digit is not cased
      {"\u0130", "i\u0307"},
      {"\u0130STANBUL", "i\u0307stanbul"},
      {"\u2160", "\u2170"},  // Roman numeral, Nl
      {"\U00010400", "\U00010428"},
      {"A\xFF"
       "B",
       "a" + kFFFD + "b"},
      {"\xFF\u03A3", kFFFD + "\u03C3"},
  };
  for (const Case& c : cases) EXPECT_EQ(LowerCase(c.in), c.out) << c.in;
}

TEST(Jsrt, DecodeUTF8) {
  struct Case {
    std::string in, out;
  };
  // The number of replacements shows how many bytes each one swallows. E2 82 is a valid start cut
  // short and gives one; in ED A0 80 the A0 is already out of range after ED, so the three bytes
  // fail separately. The NUL row passes a length because a plain literal would end at the zero
  // byte.
  const Case cases[] = {
      {"plain", "plain"},
      {"\u00E9\U0001F600", "\u00E9\U0001F600"},
      {"\xE2\x82", kFFFD},
      {"\xF0\x28\x8C\x28", kFFFD + "(" + kFFFD + "("},
      {"\xC0\x80", kFFFD + kFFFD},
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},  // an encoded surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"a\xE2\x82"
       "b",
       "a" + kFFFD + "b"},
      {"\xF0\x9F\x98", kFFFD},
      {"\xF0\x9F\x98"
       "A",
       kFFFD + "A"},
      {"\xFF\xFE", kFFFD + kFFFD},
      {std::string("\x00", 1), std::string("\x00", 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeUTF8(c.in), c.out) << c.in;
}

TEST(Jsrt, StringToNumber) {
  struct Case {
    std::string in;
    double out;
  };
  // The long hex rows reach the rounding code: 255 f's are 1020 one bits, which round up and carry
  // to exactly 2^1020, while 300 f's exceed the range of a double. The row with 2000 binary zeros
  // checks that leading zeros do not count towards the size.
  const Case cases[] = {
      {"", 0},
      {" \n", 0},
      {" 42 ", 42},
      {"\u00A042\u3000", 42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0b101", 5},
      {"0o17", 15},
      {"0x-1", kNaN},
      {"0x+1", kNaN},
      {"0x1_0", kNaN},
      {"0b102", kNaN},
      {"0o8", kNaN},
      {"0xg", kNaN},
      {"0x", kNaN},
      {"-0x10", kNaN},
      {"1e999", kInf},
      {"-1e999", -kInf},
      {"1e-999", 0},
      {".5", 0.5},
      {"5.", 5},
      {"+.5e-1", 0.05},
      {"-12.5E+2", -1250},
      {"007", 7},
      {"Infinity", kInf},
      {"+Infinity", kInf},
      {"-Infinity", -kInf},
      {"Infinityx", kNaN},
      {"infinity", kNaN},
      {"1_000", kNaN},
      {"1e", kNaN},
      {".", kNaN},
      {"+", kNaN},
      {"1.2.3", kNaN},
      {"12px", kNaN},
      {"NaN", kNaN},
      {"0.1", 0.1},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623159e308", kInf},  // rounds past the largest double
      {"4.9406564584124654e-324", 5e-324},
      {"2.4703282292062328e-324", 5e-324},       // just above half the smallest subnormal
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1: a tie, to even
      {"9007199254740995", 9007199254740996.0},  // 2^53 + 3: a tie, to even
      {"0x20000000000001", 9007199254740992.0},  // 2^53 + 1 in hex: to even
      {"0x20000000000003", 9007199254740996.0},
      {"0x20000000000001000000001", 0x20000000000002000000000p0},  // above the tie: up
      {"0x" + std::string(300, 'f'), kInf},
      {"0x" + std::string(255, 'f'), 0x1p1020},
      {"0b" + std::string(2000, '0') + "1", 1},
  };
  for (const Case& c : cases) {
    double got = StringToNumber(c.in);
    // NaN is unequal even to itself, so an expected NaN is tested with isnan.
    if (std::isnan(c.out)) {
      EXPECT_TRUE(std::isnan(got)) << c.in << " gave " << got;
    } else {
      EXPECT_EQ(got, c.out) << c.in;
    }
  }
  // -0.0 == 0.0 holds, so a lost sign would pass a row of the table.
  EXPECT_TRUE(std::signbit(StringToNumber("-0")));
  EXPECT_TRUE(std::signbit(StringToNumber("-1e-999")));
  // A decimal literal with many digits is still rounded correctly.
  EXPECT_EQ(StringToNumber("0." + std::string(1000, '0') + "1e1001"), 1);
  // The digits alone would overflow to infinity; the exponent has to be taken into account before
  // the value is formed.
  EXPECT_EQ(StringToNumber("1" + std::string(400, '0') + "e-400"), 1);
}

TEST(Jsrt, UTF16) {
  // Four bytes in UTF-8 and two UTF-16 units, so a limit can fall in its middle.
  const std::string emoji = "\U0001F600";
  struct Case {
    std::string in;
    std::ptrdiff_t n;
    std::string prefix;
  };
  // The limits 2, 3 and 4 stop before the emoji, inside it and just after it. Bad bytes use up one
  // unit each and come out as U+FFFD.
  const Case cases[] = {
      {"ab" + emoji, 3, "ab" + kFFFD},
      {"ab" + emoji, 2, "ab"},
      {"ab" + emoji, 4, "ab" + emoji},
      {"ab" + emoji, 100, "ab" + emoji},
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"\u00E9\u4E2D", 1, "\u00E9"},
      {"a\xFF"
       "b",
       2, "a" + kFFFD},
      {"a\xFF"
       "b",
       3, "a" + kFFFD + "b"},
      {emoji, 1, kFFFD},
  };
  for (const Case& c : cases) EXPECT_EQ(UTF16Prefix(c.in, c.n), c.prefix) << c.in << " " << c.n;

  struct LenCase {
    std::string in;
    std::size_t len;
  };
  // The cut-off sequence E2 82 counts as 2, one for each byte, although DecodeUTF8 turns the same
  // bytes into a single U+FFFD.
  const LenCase lens[] = {{"", 0}, {"ab" + emoji, 4}, {"\u00E9\u4E2D", 2}, {"\xE2\x82", 2}, {"a\xFF", 2}};
  for (const LenCase& c : lens) EXPECT_EQ(UTF16Len(c.in), c.len) << c.in;
}

TEST(Jsrt, Round) {
  struct Case {
    double in, out;
  };
  // 4503599627370497 is 2^52 + 1, where doubles are 1 apart: adding 0.5 would be a tie and round
  // to the even neighbour, one too high.
  const Case cases[] = {
      {2.5, 3},
      {-2.5, -2},
      {0.49999999999999994, 0},
      {0.5, 1},
      {-0.5, -0.0},
      {1.4, 1},
      {-1.6, -2},
      {4503599627370497.0, 4503599627370497.0},
      {1e300, 1e300},
      {-7, -7},
      {kInf, kInf},
      {-kInf, -kInf},
  };
  for (const Case& c : cases) EXPECT_EQ(Round(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(Round(kNaN)));
  // -0.2 has floor -1 and fraction 0.8, so it rounds to zero and must keep its minus sign; the
  // -0.5 row above could not show this.
  EXPECT_TRUE(std::signbit(Round(-0.2)));
  EXPECT_TRUE(std::signbit(Round(-0.0)));
  EXPECT_FALSE(std::signbit(Round(0.2)));
}

}  // namespace
}  // namespace brannox::jsrt
