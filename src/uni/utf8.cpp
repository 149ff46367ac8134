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
    if (d.width == 1) return false;
    i += d.width;
  }
  return true;
}

}  // namespace brannox::uni
