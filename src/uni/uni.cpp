/*
 * Answers questions about single code points by binary search in constant sorted tables, with
 * shortcuts for ASCII and a fixed list for white space. Nothing is changed by a call, so calls
 * need no order.
 */
#include "uni/uni.h"

#include <algorithm>

#include "uni/tables.h"

namespace brannox::uni {

namespace {

using namespace detail;

// upper_bound finds the first span starting after r, so only the one before it can hold r. With
// spans 10-20 and 30-40, 25 steps back to 10-20 and fails on its upper end.
bool in_spans(const Span* spans, std::size_t n, char32_t r) {
  const Span* end = spans + n;
  const Span* it = std::upper_bound(spans, end, r, [](char32_t v, const Span& s) { return v < s.lo; });
  return it != spans && r <= (it - 1)->hi;
}

}  // namespace

std::string_view Version() {
  return kVersion;
}

Category CategoryOf(char32_t r) {
  const CategoryRange* end = kCategories + kCategoriesLen;
  const CategoryRange* it =
      std::upper_bound(kCategories, end, r, [](char32_t v, const CategoryRange& c) { return v < c.lo; });
  // Below the first range or in a gap between two: unassigned.
  if (it == kCategories || r > (it - 1)->hi) return Category::Cn;
  return (it - 1)->cat;
}

char32_t SimpleLower(char32_t r) {
  // 'A' (0x41) plus 0x20 is 'a' (0x61).
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 0x20 : r;
  const Mapping* end = kLower + kLowerLen;
  const Mapping* it =
      std::lower_bound(kLower, end, r, [](const Mapping& m, char32_t v) { return m.from < v; });
  // lower_bound may stop at a later entry, hence the equality test.
  return it != end && it->from == r ? it->to : r;
}

bool IsOtherLowercase(char32_t r) {
  return in_spans(kOtherLowercase, kOtherLowercaseLen, r);
}
bool IsOtherUppercase(char32_t r) {
  return in_spans(kOtherUppercase, kOtherUppercaseLen, r);
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (CategoryOf(r)) {
    case Category::Lu:
    case Category::Ll:
    case Category::Lt:
    case Category::Lm:
    case Category::Lo:
    case Category::Mn:
    case Category::Mc:
    case Category::Me:
    case Category::Nd:
    case Category::Nl:
    case Category::No:
    case Category::Pc:
    case Category::Pd:
    case Category::Ps:
    case Category::Pe:
    case Category::Pi:
    case Category::Pf:
    case Category::Po:
    case Category::Sm:
    case Category::Sc:
    case Category::Sk:
    case Category::So:
      return true;
    // Separators, controls, formats, surrogates, private use and unassigned.
    default:
      return false;
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace brannox::uni
