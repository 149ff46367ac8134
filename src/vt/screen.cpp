/*
 * Sets up, resets and resizes the screen, and turns its cells into text. Construction clamps the
 * size first and then resets, because the blank grid is built from the clamped values. A later
 * size change re-cuts the stored lines, repairs split wide characters and brings the cursor back
 * inside. For output, each line is rendered to UTF-8, empty lines are cut from the end and the
 * rest are joined with newlines. Both dimensions stay at 1 or more, which clamping to the size
 * minus one relies on.
 */
#include "vt/screen.h"

#include <algorithm>

#include "uni/utf8.h"

namespace brannox::vt {

namespace {

int clamp_size(int v, int fallback, int cap) {
  if (v < 1) return fallback;
  return std::min(v, cap);
}

// Each kept line copies what still fits; a wide character cut by the new right edge is repaired away.
std::vector<Line> recut(const std::vector<Line>& old, int columns, int rows) {
  std::vector<Line> out(static_cast<std::size_t>(rows), Line(static_cast<std::size_t>(columns), kBlank));
  const std::size_t kept = std::min(old.size(), out.size());
  for (std::size_t y = 0; y < kept; ++y) {
    const std::size_t n = std::min(old[y].size(), out[y].size());
    std::copy_n(old[y].begin(), n, out[y].begin());
  }
  return out;
}

// `trimBlankTail` followed by the join.
std::string join_trimmed(std::vector<std::string> lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

Screen::Screen(int columns_, int rows_)
    : columns_(clamp_size(columns_, 80, kMaxColumns)), rows_(clamp_size(rows_, 24, kMaxRows)) {
  reset();
}

Screen New(int columns, int rows) {
  return Screen(columns, rows);
}

// Works from columns_ and rows_ as they stand, so both must be set before the call, and the size
// survives a reset.
void Screen::reset() {
  grid_.assign(static_cast<std::size_t>(rows_), blankLine());
  history_.clear();
  normal_.clear();
  onAlternate_ = false;
  normalX_ = normalY_ = 0;
  cursorX_ = cursorY_ = 0;
  savedX_ = savedY_ = 0;
  scrollTop_ = 0;
  scrollBottom_ = rows_ - 1;
  wrapPending_ = false;
  autoWrap_ = true;
  lastGraphic_ = 0;
  state_ = parseState::text;
  clearParameters();
  pending_.clear();
  stringTerminatorEscape_ = false;
}

void Screen::Resize(int new_columns, int new_rows) {
  if (new_columns < 1 || new_rows < 1) return;
  new_columns = std::min(new_columns, kMaxColumns);
  new_rows = std::min(new_rows, kMaxRows);
  if (new_columns == columns_ && new_rows == rows_) return;
  resized(new_columns, new_rows);
}

void Screen::resized(int new_columns, int new_rows) {
  grid_ = recut(grid_, new_columns, new_rows);
  for (Line& line : grid_) repairWidePairs(line);
  // normal_ is empty while the main screen is shown; re-cutting it then would fill it with blank
  // rows.
  if (onAlternate_) {
    normal_ = recut(normal_, new_columns, new_rows);
    for (Line& line : normal_) repairWidePairs(line);
  }
  columns_ = new_columns;
  rows_ = new_rows;
  scrollTop_ = 0;
  scrollBottom_ = rows_ - 1;
  // savedX_ and savedY_ are not clamped here, so they may lie outside the new size.
  cursorX_ = std::clamp(cursorX_, 0, columns_ - 1);
  cursorY_ = std::clamp(cursorY_, 0, rows_ - 1);
  wrapPending_ = false;
}

Line Screen::takeBlankLine(Line recycled) const {
  // A line of another width is dropped for a fresh one; a line that fits keeps its storage and is
  // only overwritten with blanks.
  if (recycled.size() != static_cast<std::size_t>(columns_)) return blankLine();
  std::fill(recycled.begin(), recycled.end(), kBlank);
  return recycled;
}

void Screen::moveTo(int x, int y) {
  cursorX_ = std::clamp(x, 0, columns_ - 1);
  cursorY_ = std::clamp(y, 0, rows_ - 1);
  wrapPending_ = false;
}

std::string render(const Line& line) {
  // Right halves count as trailing too: for the cells U+4E2D, -1, 32, 32 the end moves from 4 to
  // 1, and the character itself stays.
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == kBlank || line[end - 1] == kWideTail)) --end;
  std::string out;
  out.reserve(end);
  for (std::size_t i = 0; i < end; ++i) {
    if (line[i] != kWideTail) uni::AppendRune(out, static_cast<char32_t>(line[i]));
  }
  return out;
}

std::vector<std::string> Screen::Lines() const {
  std::vector<std::string> out;
  out.reserve(grid_.size());
  for (const Line& line : grid_) out.push_back(render(line));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string Screen::Text() const {
  return join_trimmed(Lines());
}

std::string Screen::TextWithHistory() const {
  std::vector<std::string> lines;
  lines.reserve(history_.size() + grid_.size());
  for (const Line& line : history_) lines.push_back(render(line));
  for (const Line& line : grid_) lines.push_back(render(line));
  return join_trimmed(std::move(lines));
}

}  // namespace brannox::vt
