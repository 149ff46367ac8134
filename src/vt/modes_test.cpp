// Scrolling regions, the history and the alternate screens.

#include <string>

#include <gtest/gtest.h>

#include "vt/screen.h"

namespace brannox::vt {
namespace {

// Feeds byte sequences to small screens and checks text, history, cursor and active screen
// afterwards. Most behaviour sits in one table, where each row is a self-contained scenario that
// `Modes.Table` runs on a fresh screen. The remaining tests cover what a single write and a final
// look cannot show: the history limit, auto-wrap state between writes, and a resize while the
// alternate screen is active.
struct ModeCase {
  const char* name;
  int columns, rows;
  // Built from a literal, so a case cannot contain a NUL byte: the string would end there.
  std::string input;
  std::string text;
  std::string with_history;  // "=" means the same as text
  // Counted from 0, while positions inside the sequences count from 1: CSI 3;5H puts the cursor at
  // x 4, y 2, and drawing one character then makes x 5.
  int x, y;
  bool alternate;
};

// Expected texts leave out empty lines at the end but keep inner ones. In the first case CSI 2;4r
// makes rows 1 to 3 the region; a, b and c fill it, then d and e each scroll it by one, leaving c,
// d and e between the untouched top and bottom. Where a region command is ignored, the cursor
// staying put is part of the check, since an accepted one homes it. For the alternate screens,
// compare the cursor after leaving: only 1049 restores it.
const ModeCase kModes[] = {
    // Regions.
    {"LF at the region's bottom scrolls only the region", 10, 5,
     "\033[2;4r\033[1;1Htop\033[5;1Hbottom\033[2;1Ha\r\nb\r\nc\r\nd\r\ne", "top\nc\nd\ne\nbottom", "=", 1, 3,
     false},
    {"CSI 5 ; r runs to the last row and homes", 10, 8, "abc\033[5;r\033[8;1Hx\r\ny", "abc\n\n\n\n\n\nx\ny",
     "=", 1, 7, false},
    {"CSI 5 ; 0 r is ignored", 10, 8, "abc\033[5;0r\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8",
     "1\n2\n3\n4\n5\n6\n7\n8", "abc\n1\n2\n3\n4\n5\n6\n7\n8", 1, 7, false},
    {"CSI 10 ; 5 r is ignored and does not home", 10, 8, "abc\033[10;5r", "abc", "=", 3, 0, false},
    {"a bottom beyond the rows is ignored", 10, 8, "abc\033[2;9r", "abc", "=", 3, 0, false},
    {"top equal to bottom is ignored", 10, 8, "abc\033[3;3r", "abc", "=", 3, 0, false},
    {"top 0 counts as 1", 10, 3, "abc\033[0;2r\033[2;1Hx\r\ny", "x\ny", "=", 1, 1, false},
    {"CSI r resets to the whole screen", 10, 3, "\033[1;2r\033[r\033[3;1Ha\r\nb", "\na\nb", "\n\na\nb", 1, 2,
     false},
    {"the whole screen set explicitly feeds the history", 10, 2, "\033[1;2r1\r\n2\r\n3", "2\n3", "1\n2\n3", 1,
     1, false},
    {"cursor below the region on the last row stays", 10, 5, "\033[1;3r\033[5;1Ha\r\nb", "\n\n\n\nb", "=", 1,
     4, false},
    {"cursor below the region moves down", 10, 5, "\033[1;2r\033[4;1Ha\r\nb", "\n\n\na\nb", "=", 1, 4, false},
    {"CUU stops at the region's top", 10, 5, "\033[2;4r\033[4;1H\033[9Ax", "\nx", "=", 1, 1, false},
    {"CUU from above the region reaches row 0", 10, 5, "\033[3;4r\033[2;1H\033[9Ax", "x", "=", 1, 0, false},
    {"CUU from below the region stops at its top", 10, 5, "\033[2;3r\033[5;1H\033[9Ax", "\nx", "=", 1, 1,
     false},
    {"CUD stops at the region's bottom", 10, 5, "\033[2;3r\033[1;1H\033[9Bx", "\n\nx", "=", 1, 2, false},
    {"CUD from below the region reaches the last row", 10, 5, "\033[1;2r\033[3;1H\033[9Bx", "\n\n\n\nx", "=",
     1, 4, false},
    {"RI at the region's top scrolls the region down", 10, 4, "a\r\nb\r\nc\r\nd\033[2;3r\033[2;1H\033Mx",
     "a\nx\nb\nd", "=", 1, 1, false},
    {"IL inside the region stops at its bottom", 10, 4, "a\r\nb\r\nc\r\nd\033[1;3r\033[1;1H\033[L",
     "\na\nb\nd", "=", 0, 0, false},
    {"IL below the region runs to the last row", 10, 4, "a\r\nb\r\nc\r\nd\033[1;2r\033[3;1H\033[L",
     "a\nb\n\nc", "=", 0, 2, false},
    {"DL inside the region", 10, 4, "a\r\nb\r\nc\r\nd\033[2;3r\033[2;1H\033[M", "a\nc\n\nd", "=", 0, 1,
     false},
    {"SU in a region adds no history", 10, 4, "a\r\nb\r\nc\r\nd\033[1;3r\033[2S", "c\n\n\nd", "=", 0, 0,
     false},
    {"SD in a region", 10, 4, "a\r\nb\r\nc\r\nd\033[2;4r\033[T", "a\n\nb\nc", "=", 0, 0, false},
    {"IL pushes no line into the history", 10, 2, "a\r\nb\033[1;1H\033[2L", "", "=", 0, 0, false},

    // History.
    {"whole-screen scrolls enter the history", 10, 3, "1\r\n2\r\n3\r\n4\r\n5", "3\n4\n5", "1\n2\n3\n4\n5", 1,
     2, false},
    {"ESC D and ESC E at the bottom feed the history", 10, 2, "1\033D\r2\033E3", "2\n3", "1\n2\n3", 1, 1,
     false},
    {"an automatic wrap feeds the history", 3, 2, "abcdefghi", "def\nghi", "abc\ndef\nghi", 2, 1, false},
    {"the early wrap of a wide feeds the history", 3, 1, "ab\344\270\255", "\344\270\255", "ab\n\344\270\255",
     2, 0, false},
    {"ED 2 loses the screen's lines", 10, 3, "a\r\nb\r\nc\r\nd\033[2J", "", "a", 1, 2, false},
    {"ED 3 empties the screen and the history", 10, 3, "a\r\nb\r\nc\r\nd\033[3J", "", "=", 1, 2, false},
    {"ESC c empties both", 10, 3, "a\r\nb\r\nc\r\nd\033c", "", "=", 0, 0, false},
    {"history lines keep inner empty lines", 10, 2, "a\r\n\r\nb\r\nc", "b\nc", "a\n\nb\nc", 1, 1, false},
    {"trailing empty lines of the whole are removed", 10, 2, "a\r\nb\r\n\033[2J", "", "a", 0, 1, false},

    // Alternate screens.
    {"1049 brings the main text and cursor back", 10, 3, "main\033[?1049hALT\r\n1\r\n2\r\n3\r\n4\033[?1049l",
     "main", "=", 4, 0, false},
    {"47 brings the text back, not the cursor", 10, 3, "main\033[?47h\033[3;5Hx\033[?47l", "main", "=", 5, 2,
     false},
    {"1047 brings the text back, not the cursor", 10, 3, "main\033[?1047h\033[3;5Hx\033[?1047l", "main", "=",
     5, 2, false},
    {"the alternate screen starts blank", 10, 3, "main\033[?1049hx", "    x", "=", 5, 0, true},
    {"entering again does not clear", 10, 3, "\033[?1049hab\033[?1049hc", "abc", "=", 3, 0, true},
    {"entering leaves the region alone", 10, 4, "\033[2;3r\033[?1049h\033[3;1Ha\r\nb", "\na\nb", "=", 1, 2,
     true},
    {"entering keeps a pending wrap", 5, 2, "abcde\033[?1049hx", "\nx", "=", 1, 1, true},
    {"leaving when not on it clears the wrap only", 5, 2, "abcde\033[?1049lX", "abcdX", "=", 4, 0, false},
    {"leaving clears the wrap", 5, 2, "ab\033[?1049habcde\033[?1049lX", "abX", "=", 3, 0, false},
    {"mixed numbers leave alike", 10, 3, "main\033[?1049hx\033[?47l", "main", "=", 5, 0, false},
    {"nothing on the alternate screen reaches the history", 10, 2, "m\033[?1049h1\r\n2\r\n3\r\n4\033[?1049l",
     "m", "=", 1, 0, false},
    {"the main screen's history stays while on the alternate", 10, 2, "1\r\n2\r\n3\033[?1049hx", "\n x",
     "1\n\n x", 2, 1, true},
    {"ESC c on the alternate returns to the main screen", 10, 2, "m\033[?1049hx\033c", "", "=", 0, 0, false},
    {"ED 3 on the alternate empties the history", 10, 2, "1\r\n2\r\n3\033[?1049h\033[3Jx", "\n x", "=", 2, 1,
     true},
    {"CSI ? 7 ; 1049 h only sets auto-wrap", 10, 2, "\033[?7;1049hx", "x", "=", 1, 0, false},
    {"CSI ? 1049 ; 7 l leaves the alternate screen", 10, 2, "\033[?1049hx\033[?1049;7l", "", "=", 0, 0,
     false},
    {"the private marker may come anywhere", 10, 2, "\033[1?049hx", "x", "=", 1, 0, true},
    {"any marker will do", 10, 2, "\033[>1049hx", "x", "=", 1, 0, true},
    {"the last marker counts", 10, 2, "m\033[?1049h\033[>=1049lx", "mx", "=", 2, 0, false},
    {"a marker without a parameter sets mode 0", 10, 2, "\033[?hx", "x", "=", 1, 0, false},
};

// Each case is one write to a new screen, so no mode, region or history carries over. The checks
// do not stop at a failure, and the case name in each message tells which row of the table it came
// from.
TEST(Modes, Table) {
  for (const ModeCase& c : kModes) {
    Screen s = New(c.columns, c.rows);
    s.Write(c.input);
    EXPECT_EQ(s.Text(), c.text) << c.name;
    // Here "=" is a marker, so a case cannot expect a lone equals sign as its full text.
    EXPECT_EQ(s.TextWithHistory(), std::string(c.with_history) == "=" ? c.text : c.with_history) << c.name;
    EXPECT_EQ(s.CursorX(), c.x) << c.name;
    EXPECT_EQ(s.CursorY(), c.y) << c.name;
    EXPECT_EQ(s.OnAlternate(), c.alternate) << c.name;
  }
}

TEST(Modes, HistoryKeepsTheLast200Lines) {
  Screen s = New(20, 5);
  // The first four line feeds only move the cursor down to the last row; each of the other 296
  // scrolls one line out.
  for (int i = 0; i < 300; ++i) s.Write(std::to_string(i) + "\r\n");
  // Written as a number rather than as kHistoryLimit, so changing the limit makes this test fail.
  EXPECT_EQ(s.HistorySize(), 200u);
  std::string want;
  // 300 lines and a final empty one on a 5-row screen: lines 0..295 scrolled off, the last 200 kept.
  for (int i = 96; i < 300; ++i) {
    // Puts a separator between lines but none in front, which works because the first entry, 96,
    // is not empty.
    if (!want.empty()) want += "\n";
    want += std::to_string(i);
  }
  // The history comes first and the visible rows follow: 200 kept lines, 96 to 295, and then the 4
  // still on screen.
  EXPECT_EQ(s.TextWithHistory(), want);
  EXPECT_EQ(s.Text(), "296\n297\n298\n299");
}

TEST(Modes, AutoWrapModeSwitches) {
  Screen s = New(5, 2);
  s.Write("\033[?7l");
  EXPECT_FALSE(s.AutoWrap());
  // Exactly fills the 5 columns. The pending wrap is recorded even with auto-wrap off; that mode
  // only decides whether the next character acts on it.
  s.Write("abcde");
  EXPECT_TRUE(s.WrapPending());
  // Setting the mode drops the pending wrap, so a character written now would overwrite the e
  // instead of starting a new line.
  s.Write("\033[?7h");
  EXPECT_TRUE(s.AutoWrap());
  EXPECT_FALSE(s.WrapPending());
  // A full reset must bring auto-wrap back on, whatever the mode was before it.
  s.Write("\033[?7l\033c");
  EXPECT_TRUE(s.AutoWrap());
}

TEST(Modes, ResizeOnTheAlternateScreenRecutsTheMainScreen) {
  Screen s = New(10, 4);
  s.Write("main text\r\nline 2\r\nline 3\033[?1049h\033[Halt");
  // Both screens must take the new size, though only the alternate one is visible now.
  s.Resize(4, 2);
  EXPECT_EQ(s.Text(), "alt");
  s.Write("\033[?1049l");
  // The main screen was cut to its first two rows and first four columns; long lines are not
  // wrapped onto new rows.
  EXPECT_EQ(s.Text(), "main\nline");
  EXPECT_EQ(s.CursorX(), 3);  // the saved cursor (6, 2) clamped to the new screen
  EXPECT_EQ(s.CursorY(), 1);
  // Growing again shows whether the resize really dropped the cut cells or merely hid them.
  s.Resize(10, 4);
  EXPECT_EQ(s.Text(), "main\nline");  // what was cut stays cut
}

}  // namespace
}  // namespace brannox::vt
