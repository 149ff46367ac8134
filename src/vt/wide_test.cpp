/*
 * Checks which characters count as two cells wide and how such pairs behave on the screen. The
 * first tests compare runeWidth with a plain scan of the range table and with fixed examples. The
 * others write wide characters through Screen and watch wrapping, overwriting, editing and
 * resizing. The rule behind them is that a wide code point is followed by kWideTail in the next
 * cell; whatever destroys one half must blank the other.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vt/internal.h"
#include "vt/screen.h"

namespace brannox::vt {
namespace {

// The plain lookup: a linear scan that stops at the first range whose low end exceeds r.
int linear_width(char32_t r) {
  for (int i = 0; i < kWideRangesLen; ++i) {
    // Stopping early is right only while the ranges are sorted, which TableShape checks.
    if (kWideRanges[i].lo > r) break;
    if (r <= kWideRanges[i].hi) return 2;
  }
  return 1;
}

TEST(Width, TableShape) {
  // Stops the test on a mismatch, since the loop and the fixed index 80 below depend on this
  // length.
  ASSERT_EQ(kWideRangesLen, 81);
  for (int i = 0; i < kWideRangesLen; ++i) {
    EXPECT_LE(kWideRanges[i].lo, kWideRanges[i].hi) << i;
    if (i > 0) {
      // Strictly below, so ranges never overlap; two that touch are still allowed.
      EXPECT_LT(kWideRanges[i - 1].hi, kWideRanges[i].lo) << i;
    }
  }
  EXPECT_EQ(kWideRanges[0].lo, U'\u1100');
  EXPECT_EQ(kWideRanges[80].hi, U'\U0003FFFD');
}

TEST(Width, SameAsTheLinearScanEverywhere) {
  // Runs through the surrogates and one value past U+10FFFF, so runeWidth must cope with numbers
  // that are not characters.
  for (char32_t r = 0; r <= 0x110000; ++r) {
    ASSERT_EQ(runeWidth(r), linear_width(r)) << std::hex << static_cast<unsigned>(r);
  }
}

// The scan above reads the same table as runeWidth, so a wrong table could pass there. These fixed
// values, many of them on both sides of a range's edge, do not depend on it.
TEST(Width, Examples) {
  struct Case {
    char32_t r;
    int width;
  };
  const Case cases[] = {
      {U'a', 1},    {0x7F, 1},    {0x85, 1},    {0x301, 1},   {0x200B, 1},   {0x10FF, 1},  {0x1100, 2},
      {0x115F, 2},  {0x1160, 1},  {0x231A, 2},  {0x23F0, 2},  {0x23F1, 1},   {0x303E, 2},  {0x303F, 1},
      {0x3040, 1},  {0x3041, 2},  {0x33FF, 2},  {0x3400, 2},  {0x4E2D, 2},   {0xAC00, 2},  {0xD7A3, 2},
      {0xD7A4, 1},  {0xFF01, 2},  {0xFF60, 2},  {0xFF61, 1},  {0xFFE6, 2},   {0xFFFD, 1},  {0x1F004, 2},
      {0x1F005, 1}, {0x1F336, 1}, {0x1F600, 2}, {0x1F64F, 2}, {0x1F650, 1},  {0x1FAFF, 2}, {0x20000, 2},
      {0x2FFFD, 2}, {0x2FFFE, 1}, {0x3FFFD, 2}, {0x3FFFE, 1}, {0x10FFFF, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(runeWidth(c.r), c.width) << std::hex << static_cast<unsigned>(c.r);
}

// "\344\270\255" is U+4E2D, "\346\226\207" U+6587, "\345\255\227" U+5B57: all wide.
const std::string kZhong = "\344\270\255";
// These strings must stay above kWide, whose rows are built from them at start-up.
const std::string kWen = "\346\226\207";
const std::string kZi = "\345\255\227";

struct WideCase {
  const char* name;
  int columns, rows;
  std::string input;
  std::string text;
  int x, y;
  // Needed beside x, because the last column is reported both before and after it is filled.
  bool wrap_pending;
};

// In "wide over a wide shifted by one" the pairs fill cells 0-1 and 2-3, and the new one takes
// 1-2. Cells 0 and 3 each lose their partner and turn blank, leaving a space, the new character
// and the cursor at 3.
const WideCase kWide[] = {
    {"wide takes two cells", 10, 2, kZhong + "x", kZhong + "x", 3, 0, false},
    {"wide in the last two columns fills the line", 3, 2, "a" + kZhong, "a" + kZhong, 2, 0, true},
    {"after filling the line the next wraps", 3, 2, "a" + kZhong + "b", "a" + kZhong + "\nb", 1, 1, false},
    {"wide at the last column starts the next line", 5, 3, "abcd" + kZhong, "abcd\n" + kZhong, 2, 1, false},
    {"the left cell keeps what it held", 5, 3, "abcde\r\033[4C" + kZhong, "abcde\n" + kZhong, 2, 1, false},
    {"wide at the last column of the last row scrolls", 5, 2, "\r\n1234" + kZhong, "1234\n" + kZhong, 2, 1,
     false},
    {"two columns hold one wide each line", 2, 3, kZhong + kZhong, kZhong + "\n" + kZhong, 1, 1, true},
    {"one column: not drawn", 1, 3, kZhong, "", 0, 0, false},
    {"one column: narrow around it", 1, 3, "a" + kZhong + "b", "a\nb", 0, 1, true},
    {"one column: REP of a wide draws nothing", 1, 3, kZhong + "\033[5b", "", 0, 0, false},
    {"narrow over the right half blanks the left", 10, 2, kZhong + "\033[1;2Hx", " x", 2, 0, false},
    {"narrow over the left half blanks the right", 10, 2, kZhong + "\rx", "x", 1, 0, false},
    {"wide over a wide shifted by one", 10, 2, kZhong + kWen + "\r\033[C" + kZi, " " + kZi, 3, 0, false},
    {"wide over the right half of a wide", 10, 2, kZhong + "\033[1;2H" + kWen, " " + kWen, 3, 0, false},
    {"run of narrow over several wides", 10, 2, kZhong + kWen + kZi + "\r\033[Cabc", " abc" + kZi, 4, 0,
     false},
    {"run ending on a left half", 10, 2, kZhong + kWen + "\rabc", "abc", 3, 0, false},
    {"DCH at the left half leaves no orphan", 10, 2, kZhong + "a\r\033[P", " a", 0, 0, false},
    {"DCH at the right half", 10, 2, kZhong + "a\r\033[C\033[P", " a", 1, 0, false},
    {"ICH inside a wide blanks it", 10, 2, kZhong + "a\r\033[C\033[@", "   a", 1, 0, false},
    {"ICH pushes a wide off the edge", 4, 2, "ab" + kZhong + "\r\033[@", " ab", 0, 0, false},
    {"ECH on the right half", 10, 2, kZhong + "a\r\033[C\033[X", "  a", 1, 0, false},
    {"EL from the right half", 10, 2, kZhong + "a\r\033[C\033[K", "", 1, 0, false},
    {"EL 1 to the left half", 10, 2, "a" + kZhong + "b\033[1;2H\033[1K", "   b", 1, 0, false},
    {"wide after wrap pending with mode 7 off", 3, 2, "\033[?7labc" + kZhong, "abc\n" + kZhong, 2, 1, false},
    {"wide then mode 7 off keeps its row", 4, 2, "\033[?7lab" + kZhong + kWen, "ab" + kZhong + "\n" + kWen, 2,
     1, false},
    {"emoji and CJK mixed", 12, 2, "a\360\237\230\200b" + kZhong, "a\360\237\230\200b" + kZhong, 6, 0, false},
};

TEST(Wide, Table) {
  for (const WideCase& c : kWide) {
    Screen s = New(c.columns, c.rows);
    s.Write(c.input);
    EXPECT_EQ(s.Text(), c.text) << c.name;
    EXPECT_EQ(s.CursorX(), c.x) << c.name;
    EXPECT_EQ(s.CursorY(), c.y) << c.name;
    EXPECT_EQ(s.WrapPending(), c.wrap_pending) << c.name;
  }
}

// Looks at the raw cells, because the rendered text skips right halves and trims blanks.
TEST(Wide, CellsHoldMinusOneAfterTheCodePoint) {
  Screen s = New(6, 1);
  s.Write("a" + kZhong + "b");
  const std::vector<Cell> want = {'a', 0x4E2D, kWideTail, 'b', kBlank, kBlank};
  EXPECT_EQ(std::vector<Cell>(s.Cells(0).begin(), s.Cells(0).end()), want);
}

// The wide pair sits in columns 2 and 3. Three columns would keep only its left half, so that cell
// must turn blank and the text is "ab"; four columns keep the pair whole.
TEST(Wide, CutByResize) {
  struct Case {
    int columns;
    std::string text;
  };
  // "ab" then a wide at columns 2 and 3, then "c".
  const Case cases[] = {
      {5, "ab" + kZhong + "c"}, {4, "ab" + kZhong}, {3, "ab"}, {2, "ab"}, {1, "a"},
  };
  for (const Case& c : cases) {
    Screen s = New(10, 2);
    s.Write("ab" + kZhong + "c");
    s.Resize(c.columns, 2);
    EXPECT_EQ(s.Text(), c.text) << c.columns;
    const auto cells = s.Cells(0);
    for (std::size_t x = 0; x < cells.size(); ++x) {
      if (cells[x] == kWideTail) {
        // Testing x > 0 first keeps the look at the left neighbour inside the line.
        EXPECT_TRUE(x > 0 && runeWidth(static_cast<char32_t>(cells[x - 1])) == 2) << c.columns;
      }
      // The sign test skips right halves, whose -1 would turn into a huge code point in the cast.
      if (cells[x] >= 0 && runeWidth(static_cast<char32_t>(cells[x])) == 2) {
        EXPECT_TRUE(x + 1 < cells.size() && cells[x + 1] == kWideTail) << c.columns;
      }
    }
  }
}

// The main screen is stored away while the alternate one is shown, and a resize in between has to
// cut and repair it as well.
TEST(Wide, CutByResizeOnTheSavedMainScreen) {
  Screen s = New(10, 2);
  s.Write("ab" + kZhong + "\033[?1049h");
  s.Resize(3, 2);
  s.Write("\033[?1049l");
  EXPECT_EQ(s.Text(), "ab");
  // The text alone would not show a stray right half here, since rendering drops those at the end
  // of a line.
  EXPECT_EQ(s.Cells(0)[2], kBlank);
}

}  // namespace
}  // namespace brannox::vt
