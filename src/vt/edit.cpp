// Drawing characters, scrolling, and line and cell editing: everything that changes cells.

#include <algorithm>

#include "vt/internal.h"
#include "vt/screen.h"

namespace brannox::vt {

namespace {

// Carries out drawing, scrolling and editing on the rows of `grid_`. A wide character takes two
// cells, its code point and then kWideTail, and edits that split such a pair blank the half left
// over. Drawing goes through `put` or `putRun`, which call `lineFeed` and so `scrollUp`, the one
// place that adds to `history_`. After the last column is filled the cursor stays there with
// `wrapPending_` set, and the next character does the wrap. Rows and columns count from 0, and
// both scroll margins belong to the region.
bool is_wide(Cell c) {
  return c >= 0 && runeWidth(static_cast<char32_t>(c)) == 2;
}

void blank(Line& line) {
  std::fill(line.begin(), line.end(), kBlank);
}

}  // namespace

// Blanks the other half of a pair that column x belongs to: with a wide character in columns 3 and
// 4, x = 4 blanks 3 and x = 3 blanks 4. Cell x itself is left for the caller to overwrite.
void Screen::clearWideAt(Line& line, int x) {
  if (line[x] == kWideTail) {
    if (x > 0) line[x - 1] = kBlank;
  } else if (x + 1 < columns_ && line[x + 1] == kWideTail) {
    line[x + 1] = kBlank;
  }
}

void Screen::put(char32_t r) {
  const int width = runeWidth(r);
  // Set before the early return below, so REP also repeats a character too wide to be drawn.
  lastGraphic_ = r;
  // On 5 columns, "abcde" leaves the cursor in column 4, and only a sixth character moves down.
  // With auto-wrap off it overwrites column 4 instead.
  if (wrapPending_ && autoWrap_) {
    cursorX_ = 0;
    wrapPending_ = false;
    lineFeed();
  }
  if (width == 2) {
    if (columns_ == 1) return;
    // A wide character cannot start in the last column, so it moves whole to the next line and
    // that column keeps its old cell.
    if (cursorX_ == columns_ - 1) {
      cursorX_ = 0;
      wrapPending_ = false;
      lineFeed();
    }
  }
  // Taken only after the line feeds, which can change the row or scroll other contents into it.
  Line& line = grid_[cursorY_];
  clearWideAt(line, cursorX_);
  if (width == 2) clearWideAt(line, cursorX_ + 1);
  line[cursorX_] = static_cast<Cell>(r);
  if (width == 2) line[cursorX_ + 1] = kWideTail;
  cursorX_ += width;
  // Keeps the cursor inside the line: on 5 columns a wide character drawn at 3 would end at 5, so
  // it becomes 4 with a wrap pending.
  if (cursorX_ >= columns_) {
    cursorX_ = columns_ - 1;
    wrapPending_ = true;
  }
}

// The same as `put` for each byte of a run of printable ASCII, a line segment at a time. Inside a
// segment only its two ends can touch a wide character that the run does not overwrite itself.
void Screen::putRun(const unsigned char* p, std::size_t n) {
  // Without wrapping, the rest of a long run overwrites the last column byte by byte, so it cannot
  // be laid out in segments.
  if (!autoWrap_) {
    for (std::size_t i = 0; i < n; ++i) put(p[i]);
    return;
  }
  // Needs n of at least 1, which `feed` ensures.
  lastGraphic_ = p[n - 1];
  while (n > 0) {
    if (wrapPending_) {
      cursorX_ = 0;
      wrapPending_ = false;
      lineFeed();
    }
    Cell* line = grid_[cursorY_].data();
    const int x0 = cursorX_;
    // The free columns limit a segment: 5 bytes at column 7 of 10 become 3, a wrap, then 2. The
    // cursor is always inside the line here, so k is at least 1 and the loop ends.
    const int k = static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(columns_ - x0)));
    if (line[x0] == kWideTail && x0 > 0) line[x0 - 1] = kBlank;
    if (x0 + k < columns_ && line[x0 + k] == kWideTail) line[x0 + k] = kBlank;
    for (int i = 0; i < k; ++i) line[x0 + i] = p[i];
    p += k;
    n -= static_cast<std::size_t>(k);
    cursorX_ = x0 + k;
    if (cursorX_ >= columns_) {
      cursorX_ = columns_ - 1;
      wrapPending_ = true;
    }
  }
}

// Scrolls only from the region's bottom row. Below the region the cursor moves down and stops at
// the last row. The column and a pending wrap stay as they are, so callers that need column 0 set
// it first.
void Screen::lineFeed() {
  if (cursorY_ == scrollBottom_) {
    scrollUp(1);
  } else if (cursorY_ < rows_ - 1) {
    ++cursorY_;
  }
}

void Screen::reverseLineFeed() {
  if (cursorY_ == scrollTop_) {
    scrollDown(1);
  } else if (cursorY_ > 0) {
    --cursorY_;
  }
}

void Screen::scrollUp(int n) {
  n = std::min(n, rows_);
  // Lines enter the history only when the region is the whole main screen.
  const bool keep = scrollTop_ == 0 && scrollBottom_ == rows_ - 1 && !onAlternate_;
  for (int i = 0; i < n; ++i) {
    Line leaving = std::move(grid_[scrollTop_]);
    std::move(grid_.begin() + scrollTop_ + 1, grid_.begin() + scrollBottom_ + 1, grid_.begin() + scrollTop_);
    if (keep) {
      history_.push_back(std::move(leaving));
      // A moved-from line has no specified contents, so it is reset before reuse.
      leaving = Line();
      // One line came in, so dropping the oldest one brings the history back to its limit.
      if (history_.size() > kHistoryLimit) {
        leaving = std::move(history_.front());
        history_.pop_front();
      }
    }
    grid_[scrollBottom_] = takeBlankLine(std::move(leaving));
  }
}

void Screen::scrollDown(int n) {
  n = std::min(n, rows_);
  for (int i = 0; i < n; ++i) {
    Line dropped = std::move(grid_[scrollBottom_]);
    // The target lies one row further down and overlaps the source, so moving must start from the
    // bottom or lines would be overwritten before they are moved.
    std::move_backward(grid_.begin() + scrollTop_, grid_.begin() + scrollBottom_,
                       grid_.begin() + scrollBottom_ + 1);
    grid_[scrollTop_] = takeBlankLine(std::move(dropped));
  }
}

void Screen::insertLines(int n) {
  n = std::min(n, rows_);
  // With the cursor outside the region, the shift runs to the last row: on 4 rows with region rows
  // 0 to 1, inserting at row 2 pushes out row 3.
  const int last = cursorY_ >= scrollTop_ && cursorY_ <= scrollBottom_ ? scrollBottom_ : rows_ - 1;
  for (int i = 0; i < n; ++i) {
    Line dropped = std::move(grid_[last]);
    std::move_backward(grid_.begin() + cursorY_, grid_.begin() + last, grid_.begin() + last + 1);
    grid_[cursorY_] = takeBlankLine(std::move(dropped));
  }
}

// Shifts the same span as `insertLines`, but upwards, with blanks entering at `last`. Deleted
// lines do not go to the history.
void Screen::deleteLines(int n) {
  n = std::min(n, rows_);
  const int last = cursorY_ >= scrollTop_ && cursorY_ <= scrollBottom_ ? scrollBottom_ : rows_ - 1;
  for (int i = 0; i < n; ++i) {
    Line dropped = std::move(grid_[cursorY_]);
    std::move(grid_.begin() + cursorY_ + 1, grid_.begin() + last + 1, grid_.begin() + cursorY_);
    grid_[last] = takeBlankLine(std::move(dropped));
  }
}

// n single-cell shifts at the edit column come to one shift by n (the cells pushed off the end are
// lost either way), and the pairs are repaired once at the end.
void Screen::insertCharacters(int n) {
  const int at = atColumn();
  if (at >= columns_) return;
  // With 10 columns, column 6 and n = 9, k is 4: nothing is left to shift and the rest of the line
  // goes blank.
  const int k = std::min(n, columns_ - at);
  Line& line = grid_[cursorY_];
  std::move_backward(line.begin() + at, line.end() - k, line.end());
  std::fill(line.begin() + at, line.begin() + at + k, kBlank);
  repairWidePairs(line);
}

void Screen::deleteCharacters(int n) {
  const int at = atColumn();
  if (at >= columns_) return;
  const int k = std::min(n, columns_ - at);
  Line& line = grid_[cursorY_];
  // The tail moves left, so a forward move is right for the overlap; the k cells freed at the end
  // are blanked next.
  std::move(line.begin() + at + k, line.end(), line.begin() + at);
  std::fill(line.end() - k, line.end(), kBlank);
  repairWidePairs(line);
}

void Screen::eraseCharacters(int n) {
  const int at = atColumn();
  if (at >= columns_) return;
  eraseCells(cursorY_, at, at + n);
}

// Blanks columns `from` up to but not including `to`, clamped to the line; 8 to 13 on 10 columns
// blanks 8 and 9. The row is not checked.
void Screen::eraseCells(int row, int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, columns_);
  if (from >= to) return;
  Line& line = grid_[row];
  std::fill(line.begin() + from, line.begin() + to, kBlank);
  // What repairWidePairs would find: the pairs were whole before, so only a wide character just left
  // of the span and a right half just right of it can have lost their other half.
  if (from > 0 && is_wide(line[from - 1])) line[from - 1] = kBlank;
  if (to < columns_ && line[to] == kWideTail) line[to] = kBlank;
}

void Screen::eraseLine(int mode) {
  const int at = atColumn();
  switch (mode) {
    case 0:
      eraseCells(cursorY_, at, columns_);
      break;
    case 1:
      // The cursor's own cell is erased too; the limit covers an edit column already past the end.
      eraseCells(cursorY_, 0, std::min(at + 1, columns_));
      break;
    case 2:
      eraseCells(cursorY_, 0, columns_);
      break;
    default:
      break;
  }
}

void Screen::eraseDisplay(int mode) {
  switch (mode) {
    case 0:
      eraseLine(0);
      for (int y = cursorY_ + 1; y < rows_; ++y) blank(grid_[y]);
      break;
    case 1:
      eraseLine(1);
      for (int y = 0; y < cursorY_; ++y) blank(grid_[y]);
      break;
    case 2:
      for (Line& line : grid_) blank(line);
      break;
    case 3:
      for (Line& line : grid_) blank(line);
      // Mode 3 differs from mode 2 only in also dropping the history.
      history_.clear();
      break;
    default:
      break;
  }
}

void Screen::alternateScreen(int mode, bool enter) {
  if (enter) {
    // A second entry would overwrite the saved main screen with the alternate one.
    if (onAlternate_) return;
    normal_ = std::move(grid_);
    normalX_ = cursorX_;
    normalY_ = cursorY_;
    grid_.assign(static_cast<std::size_t>(rows_), blankLine());
    onAlternate_ = true;
    return;
  }
  if (onAlternate_) {
    grid_ = std::move(normal_);
    normal_.clear();
    onAlternate_ = false;
    // Entry saves the cursor for each mode; the number used to leave decides whether it comes
    // back.
    if (mode == 1049) {
      cursorX_ = normalX_;
      cursorY_ = normalY_;
    }
    // A resize on the alternate screen may have left the saved position outside the grid.
    cursorX_ = std::clamp(cursorX_, 0, columns_ - 1);
    cursorY_ = std::clamp(cursorY_, 0, rows_ - 1);
  }
  // Also reached when the main screen is already showing, where this is the only effect.
  wrapPending_ = false;
}

// One pass from the left suffices, since each tail sees its already repaired neighbour: head,
// head, tail becomes blank, head, tail.
void Screen::repairWidePairs(Line& line) {
  const std::size_t n = line.size();
  for (std::size_t x = 0; x < n; ++x) {
    const Cell c = line[x];
    if (c == kWideTail) {
      if (x == 0 || !is_wide(line[x - 1])) line[x] = kBlank;
    } else if (is_wide(c) && (x + 1 >= n || line[x + 1] != kWideTail)) {
      line[x] = kBlank;
    }
  }
}

}  // namespace brannox::vt
