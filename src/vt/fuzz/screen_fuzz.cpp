// libFuzzer target for Screen::Write. The first three bytes choose the size and how the rest is cut
// into chunks; after every chunk the screen must keep its invariants, and an input fed without
// resizes must give the same screen as the same bytes fed in one chunk.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vt/internal.h"
#include "vt/screen.h"

namespace {

using brannox::vt::Screen;

void require(bool ok) {
  if (!ok) std::abort();
}

void check(const Screen& s) {
  require(s.Columns() >= 1 && s.Columns() <= brannox::vt::kMaxColumns);
  require(s.Rows() >= 1 && s.Rows() <= brannox::vt::kMaxRows);
  require(s.CursorX() >= 0 && s.CursorX() < s.Columns());
  require(s.CursorY() >= 0 && s.CursorY() < s.Rows());
  require(s.HistorySize() <= brannox::vt::kHistoryLimit);
  for (int y = 0; y < s.Rows(); ++y) {
    const auto cells = s.Cells(y);
    require(cells.size() == static_cast<std::size_t>(s.Columns()));
    for (std::size_t x = 0; x < cells.size(); ++x) {
      const auto c = cells[x];
      if (c == brannox::vt::kWideTail) {
        require(x > 0 && cells[x - 1] >= 0 &&
                brannox::vt::runeWidth(static_cast<char32_t>(cells[x - 1])) == 2);
      } else {
        require(c >= 0 && c <= 0x10FFFF);
        if (brannox::vt::runeWidth(static_cast<char32_t>(c)) == 2) {
          require(x + 1 < cells.size() && cells[x + 1] == brannox::vt::kWideTail);
        }
      }
    }
  }
}

// A small deterministic generator for the cut points.
struct Cuts {
  std::uint32_t state;
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int columns = 1 + data[0] % 40;
  const int rows = 1 + data[1] % 30;
  const bool resizes = (data[2] & 1) != 0;
  Cuts cuts{data[2]};
  const std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);

  Screen chunked = brannox::vt::New(columns, rows);
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t n = std::min<std::size_t>(input.size() - at, 1 + cuts.next() % 64);
    require(chunked.Write(input.substr(at, n)) == n);
    at += n;
    if (resizes && cuts.next() % 8 == 0) {
      // Sizes below 1 must be ignored, so the choice includes 0.
      chunked.Resize(static_cast<int>(cuts.next() % 41), static_cast<int>(cuts.next() % 31));
    }
    check(chunked);
  }
  (void)chunked.Text();
  (void)chunked.TextWithHistory();

  if (!resizes) {
    Screen whole = brannox::vt::New(columns, rows);
    whole.Write(input);
    check(whole);
    require(whole.TextWithHistory() == chunked.TextWithHistory());
    require(whole.Text() == chunked.Text());
    require(whole.CursorX() == chunked.CursorX() && whole.CursorY() == chunked.CursorY());
    require(whole.WrapPending() == chunked.WrapPending());
  }
  return 0;
}
