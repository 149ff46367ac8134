/*
 * Checks and repairs UTF-8 by stepping through the text with DecodeRune, which always advances at
 * least one byte.
 */
#include "uni/utf8.h"

#include <cstdint>
#include <cstring>

namespace brannox::uni {

bool Valid(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy allows a read at any alignment; a set high bit marks a non-ASCII byte.
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune d = DecodeRune(s, i);
    // ASCII was handled above, so width 1 means an error.
    if (d.width == 1) return false;
    i += d.width;
  }
  return true;
}

std::string ToValid(std::string_view s) {
  if (Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool in_bad_run = false;
  for (std::size_t i = 0; i < s.size();) {
    Rune d = DecodeRune(s, i);
    if (d.r == kRuneError && d.width == 1) {
      // One mark per run: "a\xFF\xFE" becomes "a" and a single U+FFFD.
      if (!in_bad_run) AppendRune(out, kRuneError);
      in_bad_run = true;
      ++i;
      continue;
    }
    in_bad_run = false;
    out.append(s.substr(i, d.width));
    i += d.width;
  }
  return out;
}

}  // namespace brannox::uni
