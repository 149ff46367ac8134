// The checking scan: the decoder's grammar, limits and counts for a value it keeps nothing of,
// without the decoder's frames and slots, so a line of many small values is checked at a speed
// close to that of a long string.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "jsonx/internal.h"

namespace brannox::jsonx::detail {

namespace {

constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\n', '\r', '\t'}) t[c] = true;
  return t;
}();

constexpr std::array<bool, 256> kDigit = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  return t;
}();

// A hex digit's value, else 16.
constexpr std::array<std::uint8_t, 256> kHex = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 16;
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<std::uint8_t>(10 + c);
  return t;
}();

// What may follow a backslash but u (which takes four hex digits).
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) t[c] = true;
  return t;
}();

// Bytes a checked string holds as they are: all but a quote, a backslash and control characters.
// Non-ASCII bytes pass too, valid UTF-8 or not: the decoder replaces an invalid one, it never
// refuses it.
constexpr std::array<bool, 256> kText = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool space(char c) {
  return kSpace[static_cast<unsigned char>(c)];
}
bool digit(char c) {
  return kDigit[static_cast<unsigned char>(c)];
}

const char* skip_ws(const char* p, const char* end) {
  // Every white space byte is at most a space: one compare passes the usual none.
  const auto c = static_cast<unsigned char>(p < end ? *p : 0);
  if (c > ' ') return p;
  while (p < end && space(*p)) ++p;
  return p;
}

const char* skip_digits(const char* p, const char* end) {
  while (p < end && digit(*p)) ++p;
  return p;
}

// To the first byte that is not text.
const char* skip_text(const char* p, const char* end) {
  // Most strings are short (keys, names, ids): their first bytes are looked at one by one.
  for (const char* first = end - p > 8 ? p + 8 : end; p < first; ++p) {
    if (!kText[static_cast<unsigned char>(*p)]) return p;
  }
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  auto stops = [&](const char* at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, control), x);  // x <= 0x1F
    return _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), low));
  };
  while (end - p >= 32) {
    const unsigned m = static_cast<unsigned>(stops(p)) | static_cast<unsigned>(stops(p + 16)) << 16;
    if (m) return p + __builtin_ctz(m);
    p += 32;
  }
  while (end - p >= 16) {
    if (const int m = stops(p)) return p + __builtin_ctz(static_cast<unsigned>(m));
    p += 16;
  }
#endif
  while (p < end && kText[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// From the opening quote to just past the closing one, or null.
const char* scan_string(const char* p, const char* end) {
  ++p;
  for (;;) {
    p = skip_text(p, end);
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\') return nullptr;  // a control character
    // Escapes, one after another without a call. Each is checked for itself: a surrogate pair is
    // two valid escapes, and one that is not a pair is still valid.
    do {
      if (end - p >= 6 && p[1] == 'u') {
        const auto h = [&](int k) { return kHex[static_cast<unsigned char>(p[k])]; };
        if ((h(2) | h(3) | h(4) | h(5)) > 15) return nullptr;
        p += 6;
      } else if (end - p >= 2 && kEscaped[static_cast<unsigned char>(p[1])]) {
        p += 2;
      } else {
        return nullptr;
      }
    } while (p < end && *p == '\\');
  }
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, to where the grammar ends, or null.
const char* scan_number(const char* p, const char* end) {
  if (*p == '-') ++p;
  if (p == end || !digit(*p)) return nullptr;
  p = *p == '0' ? p + 1 : skip_digits(p + 1, end);
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !digit(*p)) return nullptr;
    p = skip_digits(p + 1, end);
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !digit(*p)) return nullptr;
    p = skip_digits(p + 1, end);
  }
  return p;
}

const char* scan_word(const char* p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
    return nullptr;
  return p + word.size();
}

// In a list at an item: past a run of items that are numbers of digits only, each with its comma,
// thirty-two bytes at a time; count gets the items. At p when there is none, or it needs a closer
// look (a leading zero that goes on, a number of sixteen digits or more, anything else).
const char* skip_digit_items(const char* p, const char* end, std::size_t& count) {
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9), comma = _mm_set1_epi8(',');
  struct Masks {
    unsigned digits, commas, zeros;
  };
  auto masks = [&](const char* at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i d = _mm_sub_epi8(x, zero);
    return Masks{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d))),
                 static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, comma))),
                 static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero)))};
  };
  while (end - p >= 32) {
    const Masks lo = masks(p), hi = masks(p + 16);
    const unsigned digits = lo.digits | hi.digits << 16, commas = lo.commas | hi.commas << 16,
                   zeros = lo.zeros | hi.zeros << 16;
    if (!commas) break;
    // Up to the last comma: digits and commas only, each comma after a digit, and no number that
    // starts with 0 and goes on. Numbers start at p and after each comma.
    const int last = 31 - __builtin_clz(commas);
    const unsigned upto = (2u << last) - 1;  // all 32 bits when the last byte is the comma
    const unsigned starts = (1u | commas << 1) & upto;
    if (((digits | commas) & upto) != upto || (commas & starts) || (starts & zeros & digits >> 1)) break;
    // A number of sixteen digits or more has its text counted: the general path's.
    unsigned runs = digits & upto;
    for (int width = 1; width < 16; width *= 2) runs &= runs >> width;
    if (runs) break;
    count += static_cast<std::size_t>(__builtin_popcount(commas));
    p += last + 1;
  }
#else
  (void)end;
  (void)count;
#endif
  return p;
}

// In a list at an item: past a run of empty containers of one kind (open is '{' or '['), each with
// its comma, five at a time; count gets the items. At p when the next five are not such.
const char* skip_empty_items(const char* p, const char* end, char open, std::size_t& count) {
#if defined(__SSE2__)
  const char close = open == '{' ? '}' : ']';
  // Five items and the first byte of the sixth, which is not passed.
  const __m128i five = _mm_setr_epi8(open, close, ',', open, close, ',', open, close, ',', open, close, ',',
                                     open, close, ',', open);
  while (end - p >= 16 && _mm_movemask_epi8(_mm_cmpeq_epi8(
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), five)) == 0xFFFF) {
    p += 15;
    count += 5;
  }
#else
  (void)end;
  (void)open;
  (void)count;
#endif
  return p;
}

// Past an object's key and its colon, from the white space before the key, or null; key_len gets
// the key literal's length.
[[gnu::always_inline]] inline const char* scan_key(const char* p, const char* end, std::size_t& key_len) {
  p = skip_ws(p, end);
  if (p == end || *p != '"') return nullptr;
  const char* q = scan_string(p, end);
  if (!q) return nullptr;
  key_len = static_cast<std::size_t>(q - p) - 2;
  p = skip_ws(q, end);
  if (p == end || *p != ':') return nullptr;
  return p + 1;
}

}  // namespace

// The decoder's counts, taken where it takes them: sizeof(Value) for each list item, an entry per
// object key, a container per list or object, the text of each string (its literal's length) and
// number. Any order of adding gives the same sum, and a refused value's sum is not used.
Scanned scanValue(const char* p, const char* end, std::size_t depth) {
  std::size_t size = 0, containers = 0;
  // The kinds of the open containers (1 for an object), innermost in bit 0: the first 64 levels
  // in one word, the levels beyond in spill. Plain locals, so that they stay in registers.
  std::uint64_t kinds = 0;
  std::size_t open = 0;
  std::vector<bool> spill;
  const std::size_t room = static_cast<std::size_t>(kMaxDepth) - std::min<std::size_t>(depth, kMaxDepth);
  std::size_t key_len = 0;
  for (;;) {
    // At a value, or white space before it.
    p = skip_ws(p, end);
    if (p == end) return {};
    const char c = *p;
    if (digit(c) || c == '-') {
      const char* q = scan_number(p, end);
      if (!q) return {};
      size += stringCost(static_cast<std::size_t>(q - p));
      p = q;
    } else if (c == '[' || c == '{') {
      if (open >= room) return {};
      const bool object = c == '{';
      size += containerCost(object);
      ++containers;
      p = skip_ws(p + 1, end);
      if (p == end) return {};
      if (*p == (object ? '}' : ']')) {
        ++p;
      } else {
        if (open >= 64) spill.push_back(kinds >> 63);
        kinds = kinds << 1 | static_cast<std::uint64_t>(object);
        ++open;
        if (object) {
          p = scan_key(p, end, key_len);
          if (!p) return {};
          size += entryCost(key_len);
        } else {
          size += sizeof(Value);
        }
        continue;
      }
    } else if (c == '"') {
      const char* q = scan_string(p, end);
      if (!q) return {};
      size += stringCost(static_cast<std::size_t>(q - p) - 2);
      p = q;
    } else {
      p = c == 't'   ? scan_word(p, end, "true")
          : c == 'f' ? scan_word(p, end, "false")
          : c == 'n' ? scan_word(p, end, "null")
                     : nullptr;
      if (!p) return {};
    }
    // A value is complete: past the containers that end after it, to the next member's value.
    for (;;) {
      if (open == 0) return {p, size, containers};
      p = skip_ws(p, end);
      if (p == end) return {};
      const bool object = kinds & 1;
      if (*p == ',') {
        if (object) {
          p = scan_key(p + 1, end, key_len);
          if (!p) return {};
          size += entryCost(key_len);
        } else {
          ++p;
          size += sizeof(Value);
          // The densest lists, which cost a scan the most per byte: short numbers and empty
          // containers, each with its comma, in a row without the dispatch above. (A number's
          // text under sixteen bytes is not counted: it fits in place.)
          while (end - p >= 3) {
            if (digit(p[0])) {
              std::size_t items = 0;
              if (const char* q = skip_digit_items(p, end, items); q != p) {
                p = q;
                size += items * sizeof(Value);
                continue;
              }
            }
            if ((p[0] == '{' || p[0] == '[') && open < room) {
              std::size_t items = 0;
              if (const char* q = skip_empty_items(p, end, p[0], items); q != p) {
                size += items * (containerCost(p[0] == '{') + sizeof(Value));
                containers += items;
                p = q;
                continue;
              }
            }
            if (digit(p[0]) && p[1] == ',') {
              p += 2;
              size += sizeof(Value);
            } else if (((p[0] == '{' && p[1] == '}') || (p[0] == '[' && p[1] == ']')) && p[2] == ',' &&
                       open < room) {
              size += containerCost(p[0] == '{') + sizeof(Value);
              ++containers;
              p += 3;
            } else {
              break;
            }
          }
        }
        break;
      }
      if (*p != (object ? '}' : ']')) return {};
      ++p;
      kinds >>= 1;
      if (--open >= 64) {
        kinds |= std::uint64_t{spill.back()} << 63;
        spill.pop_back();
      }
    }
  }
}

}  // namespace brannox::jsonx::detail
