/*
 * Carries JavaScript's rules for text and numbers over to UTF-8 strings and doubles. The text
 * functions step through the bytes with DecodeRune, advancing by the width it reports, and Trim
 * and TrimEnd share two scanners for where the content starts and ends. StringToNumber trims
 * first, then tries the infinities, the prefixed integers, which are rounded bit by bit here, and
 * finally decimals, whose grammar is checked before a library converts them. Nothing is kept
 * between calls except one constant converter.
 */
#include "jsrt/jsrt.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <double-conversion/string-to-double.h>

#include "uni/uni.h"
#include "uni/utf8.h"

namespace brannox::jsrt {

using uni::DecodeRune;
using uni::kRuneError;

bool IsWhitespace(char32_t r) {
  // 0x09 to 0x0D are tab, line feed, vertical tab, form feed and carriage return. ASCII is settled
  // here without a Unicode lookup.
  if (r < 0x80) return (r >= 0x09 && r <= 0x0D) || r == 0x20;
  // Unicode's White_Space but NEL, and the byte order mark.
  return r == 0xFEFF || (r != 0x85 && uni::IsSpace(r));
}

namespace {

// The end of the last non-whitespace character of s at or after `from`, or `from` when there is none.
std::size_t content_end(std::string_view s, std::size_t from) {
  // An ASCII byte is a character of its own wherever it stands: text that ends in one that is
  // not white space needs no scan (a 16 MiB line is not decoded for its last byte).
  if (s.size() > from) {
    const auto last = static_cast<unsigned char>(s.back());
    if (last < 0x80 && !IsWhitespace(last)) return s.size();
  }
  // UTF-8 is decoded forwards, so the scan runs to the end and remembers the end of the latest
  // non-white character. In "a b  " it moves to 1, then 3, and stays there.
  std::size_t end = from;
  for (std::size_t i = from; i < s.size();) {
    uni::Rune d = DecodeRune(s, i);
    i += d.width;
    if (!IsWhitespace(d.r)) end = i;
  }
  return end;
}

std::size_t content_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    uni::Rune d = DecodeRune(s, i);
    if (!IsWhitespace(d.r)) break;
    i += d.width;
  }
  return i;
}

}  // namespace

std::string_view Trim(std::string_view s) {
  std::size_t start = content_start(s);
  // Starting the second scan at `start` keeps the length from going below zero: for white space
  // alone both are s.size(), and the view is empty.
  return s.substr(start, content_end(s, start) - start);
}

std::string_view TrimEnd(std::string_view s) {
  return s.substr(0, content_end(s, 0));
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  bool in_field = false;
  for (std::size_t i = 0; i < s.size();) {
    uni::Rune d = DecodeRune(s, i);
    bool ws = IsWhitespace(d.r);
    // A piece is closed when white space follows it, so this must read in_field before it is
    // updated. The bytes are copied as they are, invalid ones included.
    if (ws && in_field) out.emplace_back(s.substr(start, i - start));
    if (!ws && !in_field) start = i;
    in_field = !ws;
    i += d.width;
  }
  // A piece that runs to the end of the text has no white space after it to close it.
  if (in_field) out.emplace_back(s.substr(start));
  return out;
}

namespace {

bool is_cased(char32_t r) {
  switch (uni::CategoryOf(r)) {
    case uni::Category::Ll:
    case uni::Category::Lu:
    case uni::Category::Lt:
      return true;
    default:
      // Some characters outside the letter categories count as cased too, such as the Roman
      // numeral U+2160.
      return uni::IsOtherLowercase(r) || uni::IsOtherUppercase(r);
  }
}

bool is_case_ignorable(char32_t r) {
  // These are punctuation marks whose general category does not make them ignorable, so they are
  // listed singly; the apostrophe and the full stop are among them.
  switch (r) {
    case 0x0027:
    case 0x002E:
    case 0x003A:
    case 0x00B7:
    case 0x0387:
    case 0x055F:
    case 0x05F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (uni::CategoryOf(r)) {
    case uni::Category::Mn:
    case uni::Category::Me:
    case uni::Category::Cf:
    case uni::Category::Lm:
    case uni::Category::Sk:
      return true;
    default:
      return false;
  }
}

constexpr char32_t kCapitalDottedI = 0x0130;
constexpr char32_t kCapitalSigma = 0x03A3;

// A sigma is final when a cased letter comes before it and none after, looking past ignorable
// characters on both sides. In "ΑΣ'Β" with i = 1, the Α before counts, but k skips the apostrophe
// to the cased Β, so the result is false. A character that is both ignorable and cased is skipped.
bool final_sigma_at(const std::vector<char32_t>& rs, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(rs[j - 1])) --j;
  if (j == 0 || !is_cased(rs[j - 1])) return false;
  std::size_t k = i + 1;
  while (k < rs.size() && is_case_ignorable(rs[k])) ++k;
  return k == rs.size() || !is_cased(rs[k]);
}

}  // namespace

std::string LowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The UTF-8 bytes of U+0130 and U+03A3, the two characters that the one-to-one mapping below
  // cannot handle.
  bool special = s.find("\xC4\xB0") != std::string_view::npos || s.find("\xCE\xA3") != std::string_view::npos;
  if (!special) {
    for (std::size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : static_cast<char>(c));
        ++i;
        continue;
      }
      uni::Rune d = DecodeRune(s, i);
      // A byte that cannot be decoded comes out as U+FFFD, where Trim and Fields keep the original
      // byte.
      uni::AppendRune(out, uni::SimpleLower(d.r));
      i += d.width;
    }
    return out;
  }
  // Final sigma looks both ways, so work on the decoded characters.
  std::vector<char32_t> rs;
  rs.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    uni::Rune d = DecodeRune(s, i);
    rs.push_back(d.r);
    i += d.width;
  }
  for (std::size_t i = 0; i < rs.size(); ++i) {
    char32_t r = rs[i];
    if (r == kCapitalDottedI) {
      // One character becomes two, an i and the combining dot U+0307, so two bytes grow to three.
      out += "i\xCC\x87";
    } else if (r == kCapitalSigma) {
      uni::AppendRune(out, final_sigma_at(rs, i) ? 0x03C2 : 0x03C3);
    } else {
      uni::AppendRune(out, uni::SimpleLower(r));
    }
  }
  return out;
}

std::string DecodeUTF8(std::string_view bytes) {
  if (uni::Valid(bytes)) return std::string(bytes);
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 8);
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    unsigned char c = at(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int need;
    // The allowed range for the next byte. The lead byte may narrow it for the second byte; the
    // later ones get the full range back.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // After 0xE0 a second byte below 0xA0 would spell a character that fits in fewer bytes; 0xF0
      // below 0x90 is the same case.
      if (c == 0xE0) lo = 0xA0;
      // Above 0x9F the sequence would encode a surrogate, U+D800 to U+DFFF.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      // Above 0x8F the value would pass U+10FFFF, the last code point.
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Continuation bytes, 0xC0, 0xC1 and those from 0xF5 up cannot start a sequence, so each is
      // replaced on its own.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool broken = false;
    for (int k = 0; k < need; ++k, ++j) {
      // Input that ends in the middle of a sequence counts as broken too.
      if (j >= n || at(j) < lo || at(j) > hi) {
        broken = true;
        break;
      }
      lo = 0x80;
      hi = 0xBF;
    }
    if (broken) {
      // The breaking byte is read again as a possible lead byte.
      out += kReplacement;
      // j is at least i + 1, so the loop advances. For E2 82 'b', j stops at 2: the two bytes give
      // one U+FFFD and the b is kept.
      i = j;
      continue;
    }
    out.append(bytes.substr(i, j - i));
    i = j;
  }
  return out;
}

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than every base used, so signs, underscores and other characters fail the caller's
  // check.
  return 99;
}

// An integer of any length in base 2, 8 or 16, rounded to the nearest double, ties to even.
double radix_to_double(std::string_view digits, int bits_per_digit) {
  const int base = 1 << bits_per_digit;
  std::uint64_t mant = 0;  // the leading significant bits, up to 64 of them
  int mant_bits = 0;
  long long extra_bits = 0;  // bits beyond those kept in mant
  bool round_bit = false, sticky = false;
  for (char ch : digits) {
    int v = digit_value(ch);
    if (v >= base) return std::numeric_limits<double>::quiet_NaN();
    for (int b = bits_per_digit - 1; b >= 0; --b) {
      bool bit = (v >> b) & 1;
      if (mant_bits == 0 && !bit) continue;  // leading zeros
      // A double holds 53 significant bits. The first bit dropped is worth half a unit of the last
      // one kept; of the rest it matters only whether one is set.
      if (mant_bits < 53) {
        mant = mant << 1 | bit;
        ++mant_bits;
      } else {
        if (extra_bits == 0) {
          round_bit = bit;
        } else {
          sticky = sticky || bit;
        }
        ++extra_bits;
      }
    }
  }
  // Rounds up when the dropped part is above half, or exactly half with an odd mant.
  // 0x20000000000003 keeps 2^52 + 1 with round_bit set, so it becomes 2^52 + 2, and doubling gives
  // 2^53 + 4.
  if (round_bit && (sticky || (mant & 1))) {
    ++mant;
    // Rounding carried into a 54th bit. The low bit is then zero, so halving loses nothing and the
    // exponent takes up the difference.
    if (mant == (std::uint64_t{1} << 53)) {
      mant >>= 1;
      ++extra_bits;
    }
  }
  // Keeps the count within int for the cast below. Shorter numbers that are still too large become
  // infinity in ldexp.
  if (extra_bits > 2000) return std::numeric_limits<double>::infinity();
  return std::ldexp(static_cast<double>(mant), static_cast<int>(extra_bits));
}

// [+-]? (digits [.] digits? | . digits) ([eE] [+-]? digits)?
bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0, n = s.size();
  auto digits = [&] {
    std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  bool int_digits = digits();
  bool frac_digits = false;
  if (i < n && s[i] == '.') {
    ++i;
    frac_digits = digits();
  }
  // Digits on one side of the point suffice: "5." and ".5" pass, "." does not.
  if (!int_digits && !frac_digits) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

}  // namespace

double StringToNumber(std::string_view text) {
  std::string_view s = Trim(text);
  if (s.empty()) return 0;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (s == "Infinity" || s == "+Infinity") return kInf;
  if (s == "-Infinity") return -kInf;
  // Three characters are needed for at least one digit, so a bare "0x" falls through to the
  // decimal check and gives NaN. So does "-0x10", since no sign may precede the prefix.
  if (s.size() >= 3 && s[0] == '0') {
    switch (s[1]) {
      case 'b':
      case 'B':
        return radix_to_double(s.substr(2), 1);
      case 'o':
      case 'O':
        return radix_to_double(s.substr(2), 3);
      case 'x':
      case 'X':
        return radix_to_double(s.substr(2), 4);
      default:
        break;
    }
  }
  // Checked first because strtod would also take forms such as "inf" or signed hex.
  if (!is_decimal_literal(s)) return std::numeric_limits<double>::quiet_NaN();
  if (s.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    std::string copy(s);  // glibc's strtod rounds correctly too
    return std::strtod(copy.c_str(), nullptr);
  }
  static const double_conversion::StringToDoubleConverter conv(
      double_conversion::StringToDoubleConverter::NO_FLAGS, 0.0, std::numeric_limits<double>::quiet_NaN(),
      nullptr, nullptr);
  int used = 0;
  // `used` is not looked at: the grammar check has already covered the whole string.
  return conv.StringToDouble(s.data(), static_cast<int>(s.size()), &used);
}

std::size_t UTF16Len(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    uni::Rune d = DecodeRune(s, i);
    // Characters from U+10000 up take a surrogate pair; an undecodable byte counts as one unit.
    units += d.r >= 0x10000 ? 2 : 1;
    i += d.width;
  }
  return units;
}

std::string UTF16Prefix(std::string_view s, std::ptrdiff_t n) {
  std::string out;
  if (n <= 0) return out;
  std::size_t left = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < s.size();) {
    uni::Rune d = DecodeRune(s, i);
    std::size_t units = d.r >= 0x10000 ? 2 : 1;
    if (units > left) {
      // For "ab" plus an emoji with n = 3, one unit is left and the emoji needs two, so U+FFFD
      // fills it. With nothing left, the text simply ends.
      if (left == 1) uni::AppendRune(out, kRuneError);
      break;
    }
    // The width tells a bad byte from a real U+FFFD, which is three bytes long and is copied like
    // other text.
    if (d.width == 1 && d.r == kRuneError) {
      uni::AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.width));
    }
    left -= units;
    i += d.width;
  }
  return out;
}

double Round(double x) {
  if (!std::isfinite(x)) return x;
  double f = std::floor(x);
  // Compares the fraction instead of flooring x + 0.5, whose addition can itself round:
  // 0.49999999999999994 would become 1. Halves go up, so -2.5 has floor -3, fraction 0.5 and
  // result -2.
  double r = x - f >= 0.5 ? f + 1 : f;
  // Math.round keeps the sign of a negative input that rounds to zero.
  return r == 0 && std::signbit(x) ? -0.0 : r;
}

}  // namespace brannox::jsrt
