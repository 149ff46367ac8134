// Drawing characters, scrolling, and line and cell editing: everything that changes cells.

#include <algorithm>

#include "vt/screen.h"
#include "vt/width.h"

namespace brannox::vt {

namespace {

bool is_wide(Cell c) {
  return c >= 0 && runeWidth(static_cast<char32_t>(c)) == 2;
}

void blank(Line& line) {
  std::fill(line.begin(), line.end(), kBlank);
}

}  // namespace

void Screen::clearWideAt(Line& line, int x) {
  if (line[x] == kWideTail) {
    if (x > 0) line[x - 1] = kBlank;
  } else if (x + 1 < columns && line[x + 1] == kWideTail) {
    line[x + 1] = kBlank;
  }
}

void Screen::put(char32_t r) {
  const int width = runeWidth(r);
  lastGraphic = r;
  if (wrapPending && autoWrap) {
    cursorX = 0;
    wrapPending = false;
    lineFeed();
  }
  if (width == 2) {
    if (columns == 1) return;
    if (cursorX == columns - 1) {
      cursorX = 0;
      wrapPending = false;
      lineFeed();
    }
  }
  Line& line = grid[cursorY];
  clearWideAt(line, cursorX);
  if (width == 2) clearWideAt(line, cursorX + 1);
  line[cursorX] = static_cast<Cell>(r);
  if (width == 2) line[cursorX + 1] = kWideTail;
  cursorX += width;
  if (cursorX >= columns) {
    cursorX = columns - 1;
    wrapPending = true;
  }
}

// The same as `put` for each byte of a run of printable ASCII, a line segment at a time. Inside a
// segment only its two ends can touch a wide character that the run does not overwrite itself.
void Screen::putRun(const unsigned char* p, std::size_t n) {
  if (!autoWrap) {
    for (std::size_t i = 0; i < n; ++i) put(p[i]);
    return;
  }
  lastGraphic = p[n - 1];
  while (n > 0) {
    if (wrapPending) {
      cursorX = 0;
      wrapPending = false;
      lineFeed();
    }
    Cell* line = grid[cursorY].data();
    const int x0 = cursorX;
    const int k = static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(columns - x0)));
    if (line[x0] == kWideTail && x0 > 0) line[x0 - 1] = kBlank;
    if (x0 + k < columns && line[x0 + k] == kWideTail) line[x0 + k] = kBlank;
    for (int i = 0; i < k; ++i) line[x0 + i] = p[i];
    p += k;
    n -= static_cast<std::size_t>(k);
    cursorX = x0 + k;
    if (cursorX >= columns) {
      cursorX = columns - 1;
      wrapPending = true;
    }
  }
}

void Screen::lineFeed() {
  if (cursorY == scrollBottom) {
    scrollUp(1);
  } else if (cursorY < rows - 1) {
    ++cursorY;
  }
}

void Screen::reverseLineFeed() {
  if (cursorY == scrollTop) {
    scrollDown(1);
  } else if (cursorY > 0) {
    --cursorY;
  }
}

void Screen::scrollUp(int n) {
  n = std::min(n, rows);
  const bool keep = scrollTop == 0 && scrollBottom == rows - 1 && !onAlternate;
  for (int i = 0; i < n; ++i) {
    Line leaving = std::move(grid[scrollTop]);
    std::move(grid.begin() + scrollTop + 1, grid.begin() + scrollBottom + 1, grid.begin() + scrollTop);
    if (keep) {
      history.push_back(std::move(leaving));
      leaving = Line();
      if (history.size() > kHistoryLimit) {
        leaving = std::move(history.front());
        history.pop_front();
      }
    }
    grid[scrollBottom] = takeBlankLine(std::move(leaving));
  }
}

void Screen::scrollDown(int n) {
  n = std::min(n, rows);
  for (int i = 0; i < n; ++i) {
    Line dropped = std::move(grid[scrollBottom]);
    std::move_backward(grid.begin() + scrollTop, grid.begin() + scrollBottom,
                       grid.begin() + scrollBottom + 1);
    grid[scrollTop] = takeBlankLine(std::move(dropped));
  }
}

void Screen::insertLines(int n) {
  n = std::min(n, rows);
  const int last = cursorY >= scrollTop && cursorY <= scrollBottom ? scrollBottom : rows - 1;
  for (int i = 0; i < n; ++i) {
    Line dropped = std::move(grid[last]);
    std::move_backward(grid.begin() + cursorY, grid.begin() + last, grid.begin() + last + 1);
    grid[cursorY] = takeBlankLine(std::move(dropped));
  }
}

void Screen::deleteLines(int n) {
  n = std::min(n, rows);
  const int last = cursorY >= scrollTop && cursorY <= scrollBottom ? scrollBottom : rows - 1;
  for (int i = 0; i < n; ++i) {
    Line dropped = std::move(grid[cursorY]);
    std::move(grid.begin() + cursorY + 1, grid.begin() + last + 1, grid.begin() + cursorY);
    grid[last] = takeBlankLine(std::move(dropped));
  }
}

// n single-cell shifts at the edit column come to one shift by n (the cells pushed off the end are
// lost either way), and the pairs are repaired once at the end.
void Screen::insertCharacters(int n) {
  const int at = atColumn();
  if (at >= columns) return;
  const int k = std::min(n, columns - at);
  Line& line = grid[cursorY];
  std::move_backward(line.begin() + at, line.end() - k, line.end());
  std::fill(line.begin() + at, line.begin() + at + k, kBlank);
  repairWidePairs(line);
}

void Screen::deleteCharacters(int n) {
  const int at = atColumn();
  if (at >= columns) return;
  const int k = std::min(n, columns - at);
  Line& line = grid[cursorY];
  std::move(line.begin() + at + k, line.end(), line.begin() + at);
  std::fill(line.end() - k, line.end(), kBlank);
  repairWidePairs(line);
}

void Screen::eraseCharacters(int n) {
  const int at = atColumn();
  if (at >= columns) return;
  eraseCells(cursorY, at, at + n);
}

void Screen::eraseCells(int row, int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, columns);
  if (from >= to) return;
  Line& line = grid[row];
  std::fill(line.begin() + from, line.begin() + to, kBlank);
  // What repairWidePairs would find: the pairs were whole before, so only a wide character just left
  // of the span and a right half just right of it can have lost their other half.
  if (from > 0 && is_wide(line[from - 1])) line[from - 1] = kBlank;
  if (to < columns && line[to] == kWideTail) line[to] = kBlank;
}

void Screen::eraseLine(int mode) {
  const int at = atColumn();
  switch (mode) {
    case 0:
      eraseCells(cursorY, at, columns);
      break;
    case 1:
      eraseCells(cursorY, 0, std::min(at + 1, columns));
      break;
    case 2:
      eraseCells(cursorY, 0, columns);
      break;
    default:
      break;
  }
}

void Screen::eraseDisplay(int mode) {
  switch (mode) {
    case 0:
      eraseLine(0);
      for (int y = cursorY + 1; y < rows; ++y) blank(grid[y]);
      break;
    case 1:
      eraseLine(1);
      for (int y = 0; y < cursorY; ++y) blank(grid[y]);
      break;
    case 2:
      for (Line& line : grid) blank(line);
      break;
    case 3:
      for (Line& line : grid) blank(line);
      history.clear();
      break;
    default:
      break;
  }
}

void Screen::alternateScreen(int mode, bool enter) {
  if (enter) {
    if (onAlternate) return;
    normal = std::move(grid);
    normalX = cursorX;
    normalY = cursorY;
    grid.assign(static_cast<std::size_t>(rows), blankLine());
    onAlternate = true;
    return;
  }
  if (onAlternate) {
    grid = std::move(normal);
    normal.clear();
    onAlternate = false;
    if (mode == 1049) {
      cursorX = normalX;
      cursorY = normalY;
    }
    cursorX = std::clamp(cursorX, 0, columns - 1);
    cursorY = std::clamp(cursorY, 0, rows - 1);
  }
  wrapPending = false;
}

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
