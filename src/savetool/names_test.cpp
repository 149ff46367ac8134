/*
 * Pins how senders' file names turn into names on disk, with tables of inputs and exact expected
 * results. safeName drops the folder part and the removed characters and ends in fitName, which
 * makes the name fit kNameLimit bytes; both ask reserved about device names. The tables use no
 * file system and no shared state, so a case can be added or moved freely.
 */
#include <string>

#include <gtest/gtest.h>

#include "savetool/internal.h"

namespace brannox::savetool {
namespace {

// The steps build on one another: the folder part goes first, then removed characters, then dots
// and spaces at the ends, and only what is left is tested for emptiness and device names. So "
// .hidden. " becomes "hidden", while "..." ends up empty and takes its name from the public id,
// attachment-Ab12.
TEST(SafeName, WhatSendersNamesBecome) {
  struct Case {
    const char* name;
    std::string sent;
    std::string want;
  } cases[] = {
      {"path steps", "../../evil.exe", "evil.exe"},
      {"backslash steps", "..\\..\\win.ini", "win.ini"},
      {"dotfile up the tree", "../../.bashrc", "bashrc"},
      {"removed characters", "a<b>c?.txt", "abc.txt"},
      {"all nine", "<>:\"|?*x", "x"},
      {"CR, LF and a quote", "in\r\nject\".txt", "inject.txt"},
      {"controls C1 and DEL",
       "a\x7f"
       "b\xc2\x85"
       "c",
       "abc"},
      {"dots and spaces at the ends", " .hidden. ", "hidden"},
      {"reserved with extension", "CON.txt", "_CON.txt"},
      {"reserved lower case", "com1", "_com1"},
      {"reserved with spaces before the dot", "nul  .tar.gz", "_nul  .tar.gz"},
      {"COM0 is not reserved", "COM0.txt", "COM0.txt"},
      {"LPT9 is", "lpt9", "_lpt9"},
      {"CONSOLE is not", "console.log", "console.log"},
      {"nothing left", "...", "attachment-Ab12"},
      {"empty", "", "attachment-Ab12"},
      {"only removed characters", "\"?*", "attachment-Ab12"},
      {"invalid UTF-8 dropped",
       "r\xff\xfe"
       "e.txt",
       "re.txt"},
      {"U+FFFD dropped",
       "a\xef\xbf\xbd"
       "b",
       "ab"},
      {"other text kept", "Résumé 履歴.pdf", "Résumé 履歴.pdf"},
      {"long extension cut to spaces", "a..b." + std::string(130, ' ') + "z", "a.b"},
      {"long extension", "notes..txt." + std::string(130, 'x'), "notes..txt." + std::string(109, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(safeName(c.sent, "Ab12"), c.want) << c.name;
}

// The limit counts bytes. With 296 a's and ".pdf" the extension keeps its 4 bytes and the stem
// gets 120 - 4 = 116; the suffix " (2)" takes 4 more and leaves 112.
TEST(FitName, CutsOnCharacterStartsWithinTheLimit) {
  const std::string long_stem(300 - 4, 'a');
  const std::string long_ext = "." + std::string(199, 'e');
  // Two-byte characters: a cut at an odd byte loses the whole last character.
  std::string two_byte;
  // 200 bytes in all. Beside ".md" there is room for 117, which falls inside a character, so the
  // cut moves back to 116 and the whole name has 119 bytes.
  for (int i = 0; i < 100; ++i) two_byte += "é";
  struct Case {
    const char* name;
    std::string in;
    std::string suffix;
    std::string want;
  } cases[] = {
      {"short", "report.pdf", "", "report.pdf"},
      {"suffix before the extension", "report.pdf", " (2)", "report (2).pdf"},
      {"no extension", "README", " (3)", "README (3)"},
      {"300 bytes", long_stem + ".pdf", "", std::string(116, 'a') + ".pdf"},
      {"300 bytes, attempt 2", long_stem + ".pdf", " (2)", std::string(112, 'a') + " (2).pdf"},
      {"200-byte extension", "x" + long_ext, "", "x" + long_ext.substr(0, 119)},
      {"200-byte extension, suffix", "xyz" + long_ext, " (10)", "xyz (10)" + long_ext.substr(0, 112)},
      {"long extension gives way before the stem", "notes..txt." + std::string(130, 'x'), "",
       "notes..txt." + std::string(109, 'x')},
      {"long stem and long extension share the room", long_stem + long_ext, "",
       std::string(60, 'a') + long_ext.substr(0, 60)},
      {"extension cut to spaces: the stem's own extension", "a..b." + std::string(130, ' ') + "z", "", "a.b"},
      {"extension cut to spaces, suffix", "a..b." + std::string(130, ' ') + "z", " (2)", "a (2).b"},
      {"two-byte stem cut at an odd byte", two_byte + ".md", "", two_byte.substr(0, 116) + ".md"},
      {"two-byte stem cut at an odd byte, suffix", two_byte + ".md", " (9)",
       two_byte.substr(0, 112) + " (9).md"},
      {"stem of dots", "....pdf", "", "_.pdf"},
      {"trailing dot trimmed from the stem", "a. .pdf", "", "a.pdf"},
      {"reserved once suffixed", "con", "", "_con"},
      {"reserved stem, extension", "aux.txt", " (2)", "aux (2).txt"},
      {"reserved stem cut to a trailing space", "CON." + std::string(110, 'y') + " z.pdf", "",
       "_CON." + std::string(110, 'y') + ".pdf"},
  };
  for (const Case& c : cases) {
    const std::string got = fitName(c.in, c.suffix);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), kNameLimit) << c.name;
    // Fitting is a fixed point: a fitted name fitted again comes back unchanged.
    EXPECT_EQ(fitName(got, ""), got) << c.name;
  }
}

// Only the part before the first dot counts, without its trailing spaces, so "NUL.tar.gz" and "PRN
// " are reserved. A leading space is kept, so " CON" is not, and COM10 fails because the part must
// have exactly four characters.
TEST(Reserved, DeviceNames) {
  struct Case {
    const char* name;
    bool reserved;
  } cases[] = {
      {"CON", true},  {"con.txt", true}, {"Aux", true},   {"NUL.tar.gz", true}, {"PRN ", true},
      {"COM1", true}, {"lpt5.x", true},  {"COM0", false}, {"COM10", false},     {"CONx", false},
      {"", false},    {" CON", false},   {"_CON", false},
  };
  for (const Case& c : cases) EXPECT_EQ(reserved(c.name), c.reserved) << c.name;
}

}  // namespace
}  // namespace brannox::savetool
