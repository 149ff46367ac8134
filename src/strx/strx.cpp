/*
 * Turns text into safe-to-read or comparable forms without keeping state between calls. Quoting,
 * control cleaning and the control checks walk their input alike: decode one rune at i, judge it,
 * step on by its width. A width of 1 with kRuneError marks a byte outside valid UTF-8, while a
 * real U+FFFD is wider and passes as a character. Case folding, splitting and the URL check work
 * on single bytes without decoding.
 */
#include "strx/strx.h"

#include "uni/uni.h"
#include "uni/utf8.h"

namespace brannox::strx {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first and keeps leading zeros: v = 0xA0 with 4 digits shifts by 12, 8,
// 4, 0 and gives 00a0.
void append_hex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    uni::Rune d = uni::DecodeRune(s, i);
    // Only the one bad byte is consumed, so a truncated sequence such as e2 82 comes out as
    // \xe2\x82, and decoding restarts at the next byte.
    if (d.width == 1 && d.r == uni::kRuneError) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    char32_t r = d.r;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (uni::IsPrint(r)) {
      out.append(s.substr(i, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            append_hex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            append_hex(out, r, 4);
          } else {
            out += "\\U";
            append_hex(out, r, 8);
          }
      }
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

namespace {
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
}  // namespace

bool HasAuthority(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = text.substr(colon + 1);
  return rest.size() > 2 && rest[0] == '/' && rest[1] == '/' && rest[2] != '/';
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Unequal sizes must return here, as the loop indexes b by the length of a.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// The pieces are views into s, so its bytes must outlive the result.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0;;) {
    std::size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    // After a trailing separator i equals s.size(); find then gives npos and substr(i) the last,
    // empty piece.
    i = j + 1;
  }
}

namespace {

// A byte that starts no valid sequence may be read as a C1 control by an 8-bit terminal.
bool isInvalidByte(std::string_view s, std::size_t at, const uni::Rune& r) {
  return r.r == uni::kRuneError && r.width == 1 && static_cast<unsigned char>(s[at]) >= 0x80;
}

bool isControl(std::string_view s, std::size_t at, const uni::Rune& r) {
  return IsControl(r.r) || isInvalidByte(s, at, r);
}

// With invalid_bytes_count false a lone byte 9b passes, yet U+009B encoded as c2 9b still counts.
bool hasControls(std::string_view s, bool invalid_bytes_count) {
  for (std::size_t i = 0; i < s.size();) {
    const uni::Rune r = uni::DecodeRune(s, i);
    if (IsControl(r.r) || (invalid_bytes_count && isInvalidByte(s, i, r))) return true;
    i += r.width;
  }
  return false;
}

}  // namespace

std::string CleanControls(std::string_view s, Shown shown) {
  const std::string_view stand_in = shown == Shown::Blank ? " " : "\uFFFD";
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (std::size_t i = 0; i < s.size();) {
    const uni::Rune r = uni::DecodeRune(s, i);
    // A tab kept in the Visible form also ends the run: tab, ESC, tab gives tab, mark, tab there,
    // but a single blank in the Blank form.
    if (isControl(s, i, r) && !(r.r == '\t' && shown == Shown::Visible)) {
      if (!in_run) out.append(stand_in);
      in_run = true;
    } else {
      out.append(s, i, r.width);
      in_run = false;
    }
    i += r.width;
  }
  return out;
}

bool HasControls(std::string_view s) {
  return hasControls(s, true);
}

bool HasControlsInName(std::string_view name) {
  return hasControls(name, false);
}

std::string Plural(long long n, std::string_view word) {
  std::string out = std::to_string(n);
  out.push_back(' ');
  out.append(word);
  if (n != 1) out.push_back('s');
  return out;
}

}  // namespace brannox::strx
