// The same bytes give the same screen however they are cut into writes.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vt/screen.h"

namespace brannox::vt {
namespace {

// Writes the same bytes to fresh screens in differently sized pieces and requires equal results.
// `fed` builds a screen, writes the pieces and returns a `picture` of it; the reference is one
// write of the whole input. `inputs` supplies hand-picked edge cases and seeded random streams,
// and `random_cuts` chooses the pieces. The tests after the general one pin down single cuts,
// including what the screen shows while a character is still unfinished.
struct Picture {
  std::string text, with_history;
  int x, y;
  bool wrap_pending, auto_wrap, alternate;
  std::vector<std::vector<Cell>> cells;
  bool operator==(const Picture&) const = default;
};

// Copies the rows into vectors it owns, so the result outlives the local screen in `fed`. Bytes
// still held back and the parser's state are not part of the comparison.
Picture picture(const Screen& s) {
  Picture p{s.Text(),        s.TextWithHistory(), s.CursorX(),     s.CursorY(),
            s.WrapPending(), s.AutoWrap(),        s.OnAlternate(), {}};
  for (int y = 0; y < s.Rows(); ++y) p.cells.emplace_back(s.Cells(y).begin(), s.Cells(y).end());
  return p;
}

Picture fed(int columns, int rows, const std::string& in, const std::vector<std::size_t>& cuts) {
  Screen s = New(columns, rows);
  std::size_t at = 0;
  for (std::size_t n : cuts) {
    // Write must report the full piece even when it holds back the tail of a character. A piece
    // reaching past the end of `in` would be shortened by `substr` and fail here.
    EXPECT_EQ(s.Write(std::string_view(in).substr(at, n)), n);
    at += n;
  }
  // Cuts that cover only part of the input would compare screens that were fed different bytes.
  EXPECT_EQ(at, in.size());
  return picture(s);
}

// Draws lengths until they add up to `size`, trimming the last one: for size 7, draws of 3, 0 and
// 5 give 3, 0, 4. `max_chunk` must be at least 1, since draws of 0 alone never end the loop.
std::vector<std::size_t> random_cuts(std::size_t size, std::mt19937& rng, std::size_t max_chunk) {
  std::vector<std::size_t> cuts;
  std::uniform_int_distribution<std::size_t> len(0, max_chunk);  // empty writes included
  std::size_t left = size;
  while (left > 0) {
    const std::size_t n = std::min(left, len(rng));
    cuts.push_back(n);
    left -= n;
  }
  return cuts;
}

// A stream that touches everything: text, UTF-8 of every length, invalid bytes, controls, ESC, CSI,
// strings, regions, the alternate screen and REP.
std::string mixed_stream(std::uint32_t seed, std::size_t pieces) {
  // An octal escape takes at most three digits, so "\0337" is ESC followed by 7. NUL needs the
  // count constructor because a literal would end at it. Some pieces stop in the middle of a
  // character, CSI or string, so whichever piece is picked next completes or breaks them.
  static const std::vector<std::string> kPieces = {
      "hello ",
      "world",
      "\r\n",
      "\n",
      "\r",
      "\b",
      "\t",
      "\177",
      "\007",
      std::string(1, '\0'),
      "\303\251",
      "\344\270\255",
      "\346\226\207\345\255\227",
      "\360\237\230\200",
      "\357\277\275",
      "\302\205",
      "\377",
      "\300\257",
      "\355\240\200",
      "\344\270",
      "\360\237",
      "\0337",
      "\0338",
      "\033D",
      "\033E",
      "\033M",
      "\033c",
      "\033#8",
      "\033(B",
      "\033-x",
      "\033\033",
      "\033[H",
      "\033[2J",
      "\033[3J",
      "\033[K",
      "\033[1K",
      "\033[2K",
      "\033[J",
      "\033[1J",
      "\033[5;10H",
      "\033[;7H",
      "\033[99999A",
      "\033[3B",
      "\033[4C",
      "\033[2D",
      "\033[E",
      "\033[F",
      "\033[12G",
      "\033[7`",
      "\033[3d",
      "\033[2@",
      "\033[3P",
      "\033[4X",
      "\033[2L",
      "\033[M",
      "\033[2S",
      "\033[T",
      "\033[3b",
      "\033[2;5r",
      "\033[r",
      "\033[5;0r",
      "\033[s",
      "\033[u",
      "\033[1;31m",
      "\033[0m",
      "\033[6n",
      "\033[?25l",
      "\033[?7l",
      "\033[?7h",
      "\033[?1049h",
      "\033[?1049l",
      "\033[?47h",
      "\033[?47l",
      "\033[?1047h",
      "\033[?1047l",
      "\033[2 q",
      "\033[1:2:3m",
      "\033]0;title\007",
      "\033]2;t\033\\",
      "\033]0;cut",
      "\033Pdcs\033\\",
      "\033_apc\007",
      "\033[",
      "\033[12",
      "\033[?",
      "0123456789abcdefghijklmnopqrstuvwxyz",
  };
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) {
    out += kPieces[pick(rng)];
  }
  return out;
}

// `bytes` is a std::string so that it can carry the NULs of the mixed streams.
struct Input {
  const char* name;
  int columns, rows;
  std::string bytes;
};

std::vector<Input> inputs() {
  std::vector<Input> out = {
      {"e acute split", 10, 2, "caf\303\251 \303\251"},
      {"wide run", 7, 3, "\344\270\255\346\226\207\345\255\227\344\270\255\346\226\207\345\255\227x"},
      {"emoji", 5, 3, "\360\237\230\200\360\237\232\200ab\360\237\230\200"},
      {"invalid tails", 10, 2, "a\377b\300c\344\270d\360\237\230e\355\240\200fghij"},
      {"pending at the end", 10, 2, "ab\344\270"},
      {"invalid byte at the end", 10, 2, "ab\377cd"},
      {"csi and strings", 20, 5, "\033[2;3Hx\033]0;ti\033[1Jy\033Pq\033\\z\033[?1049hA\033[?1049lB"},
      {"wrapping", 4, 3, "abcdefghijklmnop\r\nqr\n\bst\tuv"},
      {"one column", 1, 3, "a\344\270\255b\360\237\230\200c"},
  };
  // Widths are 1, 12, 23 or 34 and heights 2, 8 or 14; as 4 and 3 share no factor, the twelve
  // seeds meet each pairing once. Seed 1 gives 12 by 8, seed 12 gives 1 by 2.
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    out.push_back({"mixed", static_cast<int>(seed % 4) * 11 + 1, static_cast<int>(seed % 3) * 6 + 2,
                   mixed_stream(seed, 400)});
  }
  return out;
}

TEST(Chunks, AnySplitGivesTheSameScreen) {
  std::mt19937 rng(20240601);
  for (const Input& in : inputs()) {
    const Picture whole = fed(in.columns, in.rows, in.bytes, {in.bytes.size()});
    // One byte per write puts a border inside each multi-byte character and each sequence.
    const Picture bytewise = fed(in.columns, in.rows, in.bytes, std::vector<std::size_t>(in.bytes.size(), 1));
    EXPECT_TRUE(whole == bytewise) << in.name << " byte by byte\n"
                                   << whole.text << "\n---\n"
                                   << bytewise.text;
    for (int round = 0; round < 20; ++round) {
      // Even rounds cut into pieces of at most 5 bytes, which often split characters; odd rounds
      // allow 64, which leaves longer runs whole.
      const std::size_t max_chunk = round % 2 == 0 ? 5 : 64;
      const Picture split = fed(in.columns, in.rows, in.bytes, random_cuts(in.bytes.size(), rng, max_chunk));
      ASSERT_TRUE(whole == split) << in.name << " round " << round;
    }
  }
}

// The lone lead byte is held back, so neither text nor cursor changes until its second byte
// arrives.
TEST(Chunks, ESplitAcrossTwoWritesDrawsOneCharacter) {
  Screen s = New(10, 2);
  s.Write("caf\303");
  EXPECT_EQ(s.Text(), "caf");
  EXPECT_EQ(s.CursorX(), 3);
  s.Write("\251!");
  EXPECT_EQ(s.Text(), "caf\303\251!");
  EXPECT_EQ(s.CursorX(), 5);
}

// A failed decode does not tell invalid from incomplete, so the bad byte and the letters behind it
// wait until four bytes are there. Then the bad byte is dropped and the letters are drawn.
TEST(Chunks, InvalidByteWaitsUntilThreeMoreArrive) {
  Screen s = New(10, 2);
  s.Write("\377");
  s.Write("a");
  s.Write("b");
  EXPECT_EQ(s.Text(), "");
  s.Write("c");
  EXPECT_EQ(s.Text(), "abc");
}

// The borders fall after ESC, between parameters, inside the title and between the ESC and
// backslash that end it. CSI 3;4H puts x at row 2, column 3, counted from 0.
TEST(Chunks, SequenceSplitAcrossWrites) {
  Screen s = New(20, 5);
  for (const char* part : {"\033", "[", "3", ";", "4", "H", "x", "\033]0;ti", "tle\033", "\\", "y"})
    s.Write(part);
  EXPECT_EQ(s.Text(), "\n\n   xy");
}

TEST(Chunks, EightKilobyteChunks) {
  std::string in;
  // The input comes to 91,890 bytes: eleven full chunks and one of 1,778. Line lengths do not
  // divide 8192, so the borders fall at different places in a line.
  for (int i = 0; i < 3000; ++i)
    in += "line " + std::to_string(i) + " \344\270\255\346\226\207\033[1;32mok\033[0m\r\n";
  const Picture whole = fed(80, 24, in, {in.size()});
  std::vector<std::size_t> cuts;
  for (std::size_t left = in.size(); left > 0; left -= std::min<std::size_t>(left, 8192)) {
    cuts.push_back(std::min<std::size_t>(left, 8192));
  }
  EXPECT_TRUE(whole == fed(80, 24, in, cuts));
}

}  // namespace
}  // namespace brannox::vt
