#pragma once
// UTF-8 decoding and encoding with Go's rules: an invalid sequence reads as U+FFFD of width one.

#include <cstddef>
#include <string>
#include <string_view>

namespace brannox::uni {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Rune {
  char32_t r;
  std::size_t width;  // bytes consumed, at least 1
};

// The character starting at s[i] (i < s.size()). A byte that does not start a valid sequence
// (overlong forms, surrogates, beyond U+10FFFF, truncated) is (kRuneError, 1).
inline Rune DecodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t left = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF) {
    if (left >= 2 && (b(1) & 0xC0) == 0x80)
      return {static_cast<char32_t>((c & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (left >= 3 && b(1) >= lo && b(1) <= hi && (b(2) & 0xC0) == 0x80)
      return {static_cast<char32_t>((c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  } else if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (left >= 4 && b(1) >= lo && b(1) <= hi && (b(2) & 0xC0) == 0x80 && (b(3) & 0xC0) == 0x80)
      return {
          static_cast<char32_t>((c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)),
          4};
  }
  return {kRuneError, 1};
}

// Appends r as UTF-8; a surrogate or a value beyond U+10FFFF is written as U+FFFD.
inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kRuneError;
  char buf[4];
  std::size_t n;
  if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | r >> 6);
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | r >> 12);
    buf[1] = static_cast<char>(0x80 | (r >> 6 & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | r >> 18);
    buf[1] = static_cast<char>(0x80 | (r >> 12 & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r >> 6 & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// Whether s is entirely valid UTF-8.
bool Valid(std::string_view s);

// s with each run of bytes that is not valid UTF-8 replaced by one U+FFFD.
std::string ToValid(std::string_view s);

}  // namespace brannox::uni
