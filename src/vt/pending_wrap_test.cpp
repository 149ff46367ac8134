// A pending wrap survives every command that neither moves the cursor nor writes: the character
// after it still starts the next line. Getting this wrong shifts a tool's text by a line.

#include <string>

#include <gtest/gtest.h>

#include "vt/screen.h"

namespace brannox::vt {
namespace {

TEST(PendingWrap, KeptByCommandsThatDoNotMoveTheCursor) {
  // Row 1 is filled, so the cursor waits on its last column with the wrap pending.
  const std::string filled = "\r\nabcde";
  struct Case {
    const char* name;
    std::string command;
    std::string text, with_history;  // "=" means the same as text
  } cases[] = {
      {"nothing", "", "\nabcde\nX", "="},
      {"RI moves up only", "\033M", "\nXbcde", "="},
      {"IL", "\033[L", "\n\nXbcde", "="},
      {"DL", "\033[M", "\n\nX", "="},
      {"SU", "\033[S", "abcde\n\nX", "\nabcde\n\nX"},
      {"SD", "\033[T", "\n\nXbcde", "="},
      {"LF", "\n", "\nabcde\n\nX", "="},
      {"ESC D", "\033D", "\nabcde\n\nX", "="},
      {"ICH past the edge", "\033[@", "\nabcde\nX", "="},
      {"DCH past the edge", "\033[P", "\nabcde\nX", "="},
      {"ECH past the edge", "\033[X", "\nabcde\nX", "="},
      {"EL 0 past the edge", "\033[K", "\nabcde\nX", "="},
      {"ESC 7", "\0337", "\nabcde\nX", "="},
      {"SCOSC", "\033[s", "\nabcde\nX", "="},
      {"SGR", "\033[1;31m", "\nabcde\nX", "="},
      {"OSC title", "\033]0;t\007", "\nabcde\nX", "="},
      {"private mode without effect", "\033[?25l", "\nabcde\nX", "="},
  };
  for (const Case& c : cases) {
    Screen s = New(5, 4);
    s.Write(filled + c.command);
    EXPECT_TRUE(s.WrapPending()) << c.name;
    s.Write("X");
    EXPECT_EQ(s.Text(), c.text) << c.name;
    EXPECT_EQ(s.TextWithHistory(), std::string(c.with_history) == "=" ? c.text : c.with_history) << c.name;
  }
}

}  // namespace
}  // namespace brannox::vt
