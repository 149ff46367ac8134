#pragma once
// Within vt only. Cell widths of code points: the screen's own table of wide characters, not a Unicode width
// library.

namespace brannox::vt {

// An inclusive range of code points that take two cells.
struct WideRange {
  char32_t lo, hi;
};

// `wideRanges`: 81 ranges in ascending order, none overlapping.
extern const WideRange kWideRanges[];
extern const int kWideRangesLen;

// `runeWidth`: 2 for a code point in one of the wide ranges, else 1 (there are no zero-width characters).
int runeWidth(char32_t r);

}  // namespace brannox::vt
