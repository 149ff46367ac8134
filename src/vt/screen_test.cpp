/*
 * Checks the terminal picture from outside: bytes go in through Write, and text, history, cursor
 * and size are read back. One large table pairs an input with the expected result, and a single
 * test runs its rows, each on a fresh screen, so no row depends on another. The separate tests
 * after it cover sizes and resizing, where the state before the change matters: a pending wrap,
 * lines already in the history, a scroll region or a saved position. Expected cursor positions
 * count from 0, while positions inside escape sequences count from 1.
 */
#include "vt/screen.h"

#include <string>

#include <gtest/gtest.h>

namespace brannox::vt {
namespace {

// Octal escapes throughout: "\x1b" would swallow a following hex digit ("\x1bc", "\x1bE").
struct Golden {
  // Printed with every failed check of the row; the loop gives no other hint which row it was.
  const char* name;
  int columns, rows;
  // Held as a string with its own length, so a row can contain NUL bytes if it passes the length
  // explicitly, as the C0 row does with 7.
  std::string input;
  std::string text;
  std::string with_history;  // "=" means the same as text
  // The cursor after the whole input. With a wrap pending it still stands on the last column: 80
  // characters on 80 columns give x = 79, not 80.
  int x, y;
};

// A count of 0 or less gives an empty string.
std::string times(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Has to stay above kGolden: both are built at start-up in order of definition, and the table's
// rows copy this string.
const std::string a80 = times(80, "a");

// Some rows need working out. In "CSI b is bounded by the screen" the count 65536 is cut to 3 * 2
// = 6 repeats, so 7 characters are drawn in all: 3 in the history, 3 on the first row and 1 on the
// second. In "CUB counts from past the edge when wrapping" the cursor counts as column 5, and 5 -
// 2 = 3 is where the x lands. In "VPA keeps the wrap pending" the cursor goes to row index 2, and
// the z then wraps to index 3.
const Golden kGolden[] = {
    // Fresh screens and empty lines.
    {"fresh screen", 80, 24, "", "", "=", 0, 0},
    {"text only on row 3", 80, 24, "\033[3;1Hhi", "\n\nhi", "=", 2, 2},
    {"trailing spaces trimmed", 20, 3, "ab   \r\n   ", "ab", "=", 3, 1},
    {"leading empty line kept", 20, 3, "\r\nx", "\nx", "=", 1, 1},

    // Wrapping.
    {"80 characters leave the wrap pending", 80, 24, a80, a80, "=", 79, 0},
    {"81st character on the next line", 80, 24, a80 + "b", a80 + "\nb", "=", 1, 1},
    {"CR LF after 80 gives two lines", 80, 24, a80 + "\r\nmore", a80 + "\nmore", "=", 4, 1},
    {"bare LF after 80 then x", 80, 24, a80 + "\nx", a80 + "\n\nx", "=", 1, 2},
    {"mode 7 off overwrites the last cell", 5, 2, "\033[?7labcdefghij", "abcdj", "=", 4, 0},
    {"mode 7 back on wraps again", 5, 2, "\033[?7labcdefg\033[?7hxyz", "abcdx\nyz", "=", 2, 1},
    {"wide at last column with mode 7 off", 5, 3, "\033[?7labcd\344\270\255", "abcd\n\344\270\255", "=", 2,
     1},
    {"ESC c restores auto-wrap", 5, 2, "\033[?7l\033cabcdefg", "abcde\nfg", "=", 2, 1},

    // Control bytes.
    {"DEL is drawn", 20, 2, "a\177b", "a\177b", "=", 3, 0},
    {"NUL BEL and other C0 draw nothing", 20, 2, std::string("a\000\007\001\016\037b", 7), "ab", "=", 2, 0},
    {"BS moves left", 20, 2, "abc\b\bX", "aXc", "=", 2, 0},
    {"BS at column 0 stays on the line", 20, 3, "ab\r\n\b\bc", "ab\nc", "=", 1, 1},
    {"BS with wrap pending only clears it", 5, 2, "abcde\bX", "abcdX", "=", 4, 0},
    {"HT to the next stop", 20, 2, "\tx", "        x", "=", 9, 0},
    {"HT from a stop", 20, 2, "12345678\tx", "12345678        x", "=", 17, 0},
    {"HT stops at the last column", 10, 2, "\t\tx", "         x", "=", 9, 0},
    {"HT at the last column does nothing", 10, 2, "\t\t\tx", "         x", "=", 9, 0},
    {"HT with wrap pending does nothing", 10, 2, "0123456789\tx", "0123456789\nx", "=", 1, 1},
    {"LF keeps the column", 20, 3, "ab\ncd", "ab\n  cd", "=", 4, 1},
    {"VT and FF are line feeds", 20, 3, "a\013b\014c", "a\n b\n  c", "=", 3, 2},
    {"CR clears a pending wrap", 5, 2, "abcde\rX", "Xbcde", "=", 1, 0},

    // UTF-8.
    {"two-byte character", 20, 2, "\303\251t\303\251", "\303\251t\303\251", "=", 3, 0},
    {"literal U+FFFD is drawn", 20, 2, "\357\277\275", "\357\277\275", "=", 1, 0},
    {"lone invalid byte with three after is dropped", 20, 2, "\377abc", "abc", "=", 3, 0},
    {"lone invalid byte with two after waits", 20, 2, "x\377ab", "x", "=", 1, 0},
    {"overlong and surrogate bytes are dropped", 20, 2, "\300\257\355\240\200abcd", "abcd", "=", 4, 0},
    {"beyond U+10FFFF dropped", 20, 2, "\364\220\200\200abcd", "abcd", "=", 4, 0},
    {"C1 control is drawn as a character", 20, 2, "a\302\205b", "a\302\205b", "=", 3, 0},
    {"combining mark takes its own cell", 20, 2, "e\314\201x", "e\314\201x", "=", 3, 0},
    {"four-byte emoji is wide", 20, 2, "\360\237\230\200x", "\360\237\230\200x", "=", 3, 0},

    // Escape sequences.
    {"ESC 7 and ESC 8", 20, 3, "ab\0337\033[3;3Hc\0338d", "abd\n\n  c", "=", 3, 0},
    {"ESC 8 clamps and clears the wrap", 5, 2, "abcde\0337\0338X", "abcdX", "=", 4, 0},
    {"ESC D is a line feed", 20, 3, "ab\033Dc", "ab\n  c", "=", 3, 1},
    {"ESC E is CR LF", 20, 3, "ab\033Ec", "ab\nc", "=", 1, 1},
    {"ESC M at the top scrolls down", 20, 3, "a\033Mb", " b\na", "=", 2, 0},
    {"ESC M moves up", 20, 3, "\r\n\r\na\033Mb", "\n b\na", "=", 2, 1},
    {"ESC # drops the next byte", 20, 2, "\033#8x", "x", "=", 1, 0},
    {"ESC ( drops the next byte", 20, 2, "\033(Bx", "x", "=", 1, 0},
    {"ESC - is not a designator", 20, 2, "\033-x\033.y\033/z", "xyz", "=", 3, 0},
    {"unknown ESC is swallowed", 20, 2, "\033Zx", "x", "=", 1, 0},
    {"ESC ESC stays in escape", 20, 2, "\033\033[2Cx", "  x", "=", 3, 0},
    {"OSC ended by BEL", 20, 2, "\033]0;title\007x", "x", "=", 1, 0},
    {"OSC ended by ESC backslash", 20, 2, "\033]0;title\033\\x", "x", "=", 1, 0},
    {"OSC cut short by ESC [ 2 J", 20, 2, "abc\033]0;tit\033[2Jx", "   x", "=", 4, 0},
    {"DCS PM and APC are swallowed", 20, 2, "\033Pq#0\033\\a\033^pm\007b\033_apc\007c", "abc", "=", 3, 0},
    {"C1 ST does not end a string", 20, 2, "\033]0;t\302\234x\007y", "y", "=", 1, 0},

    // CSI parsing.
    {"CR inside CSI aborts it", 20, 2, "abc\033[2\rD", "abcD", "=", 4, 0},
    {"CR inside CSI is lost", 20, 2, "abc\033[\r", "abc", "=", 3, 0},
    {"ESC inside CSI restarts", 20, 2, "\033[5\033[2Cx", "  x", "=", 3, 0},
    {"byte of 128 or more ends CSI", 20, 2, "\033[2\303\251xyzw", "xyzw", "=", 4, 0},
    {"intermediates are ignored", 20, 2, "\033[2 Cx", "  x", "=", 3, 0},
    {"colon separates", 20, 4, "\033[2:5Hx", "\n    x", "=", 5, 1},
    {"SGR is ignored", 20, 2, "\033[1;31mred\033[0m", "red", "=", 3, 0},
    {"DSR draws nothing", 20, 2, "\033[6nx", "x", "=", 1, 0},
    {"h without a marker is ignored", 20, 2, "abc\r\033[4hX", "Xbc", "=", 1, 0},
    {"marker with another final is ignored", 20, 3, "\r\n\033[?5Ax", "\nx", "=", 1, 1},
    {"CSI 99999 A reaches the top", 80, 24, "\n\n\n\033[99999Ax", "x", "=", 1, 0},
    {"capped position clamps to the corner", 10, 3, "\033[99999;99999Hx", "\n\n         x", "=", 9, 2},
    {"only the first two parameters count", 20, 4, "\033[2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19Hx",
     "\n  x", "=", 3, 1},
    {"empty first parameter is zero", 20, 2, "\033[;5Hx", "    x", "=", 5, 0},
    {"last parameter without digits takes the default", 20, 4, "\033[3;Hx", "\n\nx", "=", 1, 2},
    {"count 0 counts as 1", 20, 2, "\033[0Cx", " x", "=", 2, 0},

    // Cursor movement.
    {"CUF", 20, 2, "\033[3Cx", "   x", "=", 4, 0},
    {"CUF clamps", 10, 2, "\033[30Cx", "         x", "=", 9, 0},
    {"HPR", 20, 2, "\033[2ax", "  x", "=", 3, 0},
    {"CUB", 20, 2, "abcdef\033[2Dx", "abcdxf", "=", 5, 0},
    {"CUB counts from past the edge when wrapping", 5, 2, "abcde\033[2Dx", "abcxe", "=", 4, 0},
    {"CUD", 20, 4, "a\033[2Bb", "a\n\n b", "=", 2, 2},
    {"VPR", 20, 4, "a\033[eb", "a\n b", "=", 2, 1},
    {"CUU", 20, 4, "\033[4;1H\033[2Ax", "\nx", "=", 1, 1},
    {"CNL", 20, 4, "ab\033[2Ecd", "ab\n\ncd", "=", 2, 2},
    {"CPL", 20, 4, "\r\n\r\n\r\nab\033[2Fcd", "\ncd\n\nab", "=", 2, 1},
    {"CHA", 20, 2, "abc\033[2Gx", "axc", "=", 2, 0},
    {"HPA", 20, 2, "\033[5`x", "    x", "=", 5, 0},
    {"CUP", 20, 4, "\033[2;3Hx", "\n  x", "=", 3, 1},
    {"HVP", 20, 4, "\033[3;2fx", "\n\n x", "=", 2, 2},
    {"CUP home", 20, 4, "abc\033[Hx", "xbc", "=", 1, 0},
    {"SCOSC and SCORC", 20, 4, "ab\033[s\033[3;3H\033[uc", "abc", "=", 3, 0},
    {"VPA keeps the wrap pending", 5, 5, "abcde\033[3dz", "abcde\n\n\nz", "=", 1, 3},
    {"VPA", 20, 4, "ab\033[3dc", "ab\n\n  c", "=", 3, 2},

    // Editing.
    {"ICH", 20, 2, "abcdef\r\033[2@", "  abcdef", "=", 0, 0},
    {"ICH pushes cells off the end", 6, 2, "abcdef\r\033[2@", "  abcd", "=", 0, 0},
    {"ICH past the last column does nothing", 5, 2, "abcde\033[@", "abcde", "=", 4, 0},
    {"DCH", 20, 2, "abcdef\r\033[2P", "cdef", "=", 0, 0},
    {"DCH count beyond the line", 20, 2, "abcdef\033[4D\033[99P", "ab", "=", 2, 0},
    {"ECH", 20, 2, "abcdef\r\033[2X", "  cdef", "=", 0, 0},
    {"ECH not past the end", 20, 2, "abcdef\033[3D\033[99X", "abc", "=", 3, 0},
    {"EL 0", 20, 2, "abcdef\033[3D\033[K", "abc", "=", 3, 0},
    {"EL 1", 20, 2, "abcdef\033[3D\033[1K", "    ef", "=", 3, 0},
    {"EL 2", 20, 2, "abcdef\033[3D\033[2K", "", "=", 3, 0},
    {"EL 0 with wrap pending erases nothing", 5, 2, "abcde\033[K", "abcde", "=", 4, 0},
    {"EL 1 with wrap pending erases the line", 5, 2, "abcde\033[1K", "", "=", 4, 0},
    {"EL other mode does nothing", 20, 2, "abc\r\033[5K", "abc", "=", 0, 0},
    {"ED 0", 20, 3, "ab\r\ncd\r\nef\033[2;2H\033[J", "ab\nc", "=", 1, 1},
    {"ED 1", 20, 3, "ab\r\ncd\r\nef\033[2;2H\033[1J", "\n\nef", "=", 1, 1},
    {"ED 2 keeps the cursor", 20, 3, "ab\r\ncd\033[2Jx", "\n  x", "=", 3, 1},
    {"ED other mode does nothing", 20, 3, "ab\033[4J", "ab", "=", 2, 0},
    {"IL", 20, 3, "a\r\nb\r\nc\033[1;1H\033[L", "\na\nb", "=", 0, 0},
    {"DL", 20, 3, "a\r\nb\r\nc\033[1;1H\033[M", "b\nc", "=", 0, 0},
    {"SU", 20, 3, "a\r\nb\r\nc\033[S", "b\nc", "a\nb\nc", 1, 2},
    {"SD", 20, 3, "a\r\nb\r\nc\033[T", "\na\nb", "=", 1, 2},
    {"SD at most rows times", 20, 3, "a\r\nb\r\nc\033[65536T", "", "=", 1, 2},

    // REP.
    {"CSI b after a reset does nothing", 20, 2, "\033[3b", "", "=", 0, 0},
    {"CSI b repeats", 20, 2, "x\033[3b", "xxxx", "=", 4, 0},
    {"CSI b is bounded by the screen", 3, 2, "x\033[65536b", "xxx\nx", "xxx\nxxx\nx", 1, 1},
    {"CSI b repeats a wide character", 20, 2, "\344\270\255\033[b", "\344\270\255\344\270\255", "=", 4, 0},
    {"CSI b after ESC c does nothing", 20, 2, "x\033c\033[2b", "", "=", 0, 0},
    {"CSI b repeats DEL", 20, 2, "\177\033[b", "\177\177", "=", 2, 0},
};

// The wrap flag is not compared here; rows that care about it draw one more character and show by
// its place whether the line wrapped.
TEST(Screen, Golden) {
  for (const Golden& g : kGolden) {
    Screen s = New(g.columns, g.rows);
    // The full length is expected even when bytes are held back: "x\377ab" returns 4 although only
    // the x is on the screen so far.
    EXPECT_EQ(s.Write(g.input), g.input.size()) << g.name;
    EXPECT_EQ(s.Text(), g.text) << g.name;
    // With "=" the row also claims that no printed line went to the history, since such a line
    // would show up in front of the text.
    EXPECT_EQ(s.TextWithHistory(), std::string(g.with_history) == "=" ? g.text : g.with_history) << g.name;
    // For rows that leave the screen empty, such as "EL 2", the cursor is what shows that the
    // command left it in place.
    EXPECT_EQ(s.CursorX(), g.x) << g.name;
    EXPECT_EQ(s.CursorY(), g.y) << g.name;
  }
}

// Each dimension is corrected by itself: 0 by 50 becomes 80 by 50, and 1001 by 5 becomes 1000 by
// 5. Values from 1 to 1000 pass unchanged.
TEST(Screen, NewSizes) {
  struct Case {
    int columns, rows, want_columns, want_rows;
  };
  const Case cases[] = {
      {0, 0, 80, 24}, {0, 50, 80, 50},          {120, 0, 120, 24},  {-5, -5, 80, 24},
      {1, 1, 1, 1},   {1000, 1000, 1000, 1000}, {1001, 5, 1000, 5}, {65536, 65536, 1000, 1000},
  };
  for (const Case& c : cases) {
    Screen s = New(c.columns, c.rows);
    EXPECT_EQ(s.Columns(), c.want_columns) << c.columns << "x" << c.rows;
    EXPECT_EQ(s.Rows(), c.want_rows) << c.columns << "x" << c.rows;
    EXPECT_EQ(s.Text(), "");
    // Every row must be as wide as the screen reports, because code that indexes cells by column
    // relies on it.
    for (int y = 0; y < s.Rows(); ++y) ASSERT_EQ(s.Cells(y).size(), static_cast<std::size_t>(s.Columns()));
  }
}

// A real size change clears the pending wrap, so a flag that is still set shows that Resize
// returned before touching anything.
TEST(Screen, ResizeIgnored) {
  struct Case {
    int columns, rows;
  };
  // In the first two cases one value is valid by itself and must not be applied alone; the last is
  // the current size.
  const Case cases[] = {{0, 30}, {30, 0}, {-1, -1}, {80, 24}};
  for (const Case& c : cases) {
    Screen s = New(80, 24);
    s.Write(a80);
    // Makes sure the setup worked: 80 characters on 80 columns have to leave the flag set before
    // the resize can be judged by it.
    ASSERT_TRUE(s.WrapPending());
    s.Resize(c.columns, c.rows);
    EXPECT_EQ(s.Columns(), 80);
    EXPECT_EQ(s.Rows(), 24);
    // A resize that is ignored does not even clear the pending wrap.
    EXPECT_TRUE(s.WrapPending()) << c.columns << "x" << c.rows;
    EXPECT_EQ(s.Text(), a80);
  }
}

// The cap is applied before the comparison with the current size, so on a screen of 1000 by 1000 a
// request for 1001 by 1001 counts as unchanged.
TEST(Screen, ResizeCapped) {
  Screen s = New(80, 24);
  s.Resize(5000, 70000);
  EXPECT_EQ(s.Columns(), 1000);
  EXPECT_EQ(s.Rows(), 1000);
  // Asking for more than the cap again is the same size, so nothing changes.
  s.Write("x");
  s.Resize(1001, 1001);
  EXPECT_EQ(s.CursorX(), 1);
  EXPECT_EQ(s.Text(), "x");
}

// Fills 24 rows with the letters A to X, 80 of each, then cuts to 40 by 10. Rows A to J must keep
// their left 40 characters, with nothing reflowed.
TEST(Screen, ShrinkKeepsTheTopLeft) {
  Screen s = New(80, 24);
  std::string in;
  for (int y = 0; y < 24; ++y) {
    // The break goes before each row but the first. One after the last row would scroll row A into
    // the history and spoil the setup.
    if (y > 0) in += "\r\n";
    in += std::string(80, static_cast<char>('A' + y));
  }
  s.Write(in);
  // The history has to be empty before the cut; otherwise the later comparison could not tell
  // scrolled lines from rows dropped by the resize.
  ASSERT_EQ(s.HistorySize(), 0u);
  s.Resize(40, 10);
  std::string want;
  for (int y = 0; y < 10; ++y) {
    if (y > 0) want += "\n";
    want += std::string(40, static_cast<char>('A' + y));
  }
  EXPECT_EQ(s.Text(), want);
  EXPECT_EQ(s.TextWithHistory(), want);  // rows 11 to 24 are lost, not kept
  // The cursor stood at 79, 23 with the wrap pending. Both values are clamped to the new last
  // cell, 39, 9, and the flag is cleared.
  EXPECT_EQ(s.CursorX(), 39);
  EXPECT_EQ(s.CursorY(), 9);
  EXPECT_FALSE(s.WrapPending());
}

// Growing adds blank cells at the right and blank rows at the bottom, and replaces the scroll
// region by the full height.
TEST(Screen, GrowAddsBlankRowsAndResetsTheRegion) {
  Screen s = New(10, 3);
  // The final sequence limits the region to rows 1 and 2 and also sends the cursor home. That is
  // where the 0, 0 expected below comes from; the resize alone would leave it at 2, 1.
  s.Write("ab\r\ncd\033[1;2r");
  s.Resize(20, 5);
  EXPECT_EQ(s.Text(), "ab\ncd");
  EXPECT_EQ(s.CursorX(), 0);
  EXPECT_EQ(s.CursorY(), 0);
  // The region is the whole new screen: line feeds at the bottom now reach the history.
  s.Write("\033[5;1Hx\r\ny");
  // The x goes to the fifth row, and the line feed there scrolls everything up by one: "ab" leaves
  // for the history, "cd" becomes the top row, and y lands on the bottom row under the x.
  EXPECT_EQ(s.Text(), "cd\n\n\nx\ny");
  EXPECT_EQ(s.TextWithHistory(), "ab\ncd\n\n\nx\ny");
}

// On two rows the third line pushes the first into the history. Resizing re-cuts the visible grid
// but not the history, so all ten digits survive on a screen 4 columns wide.
TEST(Screen, ResizeKeepsHistoryOfTheOldWidth) {
  Screen s = New(10, 2);
  s.Write("0123456789\r\nb\r\nc");
  s.Resize(4, 2);
  EXPECT_EQ(s.TextWithHistory(), "0123456789\nb\nc");
  EXPECT_EQ(s.Text(), "b\nc");
}

// The resize leaves a saved position as it is, and restoring it has to bring it inside the screen.
TEST(Screen, SavedPositionClampedWhenUsed) {
  Screen s = New(20, 10);
  // Row 9, column 15 is saved as x = 14, y = 8. On 5 by 3 it is clamped to x = 4, y = 2, which
  // puts the x after two empty lines and four spaces.
  s.Write("\033[9;15H\0337");
  s.Resize(5, 3);
  s.Write("\0338x");
  EXPECT_EQ(s.Text(), "\n\n    x");
}

}  // namespace
}  // namespace brannox::vt
