#pragma once
// A plain-text picture of a terminal: which character stands in which cell, where the cursor is and
// what scrolled off the top. No colours, no attributes, and no answers to the program.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brannox::vt {

// A cell holds the code point drawn there; kWideTail marks the right half of a wide character.
using Cell = std::int32_t;
inline constexpr Cell kBlank = 32;
inline constexpr Cell kWideTail = -1;

// Sizes are clamped to this before anything is allocated, so any size a client sends stays allocatable.
inline constexpr int kMaxColumns = 1000;
inline constexpr int kMaxRows = 1000;
inline constexpr std::size_t kHistoryLimit = 200;

using Line = std::vector<Cell>;

// Not safe for concurrent use: the owner serialises every call.
class Screen {
 public:
  // Sizes below 1 become 80 columns and 24 rows, sizes above the cap become the cap.
  Screen(int columns, int rows);

  // Feeds program output, in chunks cut anywhere. Consumes everything and returns its length.
  std::size_t Write(std::string_view bytes);
  // Re-cuts the screen without reflow; ignored when either value is below 1 or the size is unchanged.
  void Resize(int columns, int rows);

  // The visible screen, one string per line, trailing empty lines removed.
  std::vector<std::string> Lines() const;
  // Lines joined with "\n", no final newline.
  std::string Text() const;
  // The history then the screen, trailing empty lines removed from the whole, joined with "\n".
  std::string TextWithHistory() const;

  // Read-only views for the daemon's status and for tests.
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  int CursorX() const { return cursorX_; }
  int CursorY() const { return cursorY_; }
  bool WrapPending() const { return wrapPending_; }
  bool AutoWrap() const { return autoWrap_; }
  bool OnAlternate() const { return onAlternate_; }
  std::size_t HistorySize() const { return history_.size(); }
  std::span<const Cell> Cells(int row) const { return grid_[row]; }

 private:
  enum class parseState : std::uint8_t { text, escape, csi, string, skip };
  static constexpr int kMaxParameters = 16;
  static constexpr int kParameterCap = 65536;

  int columns_ = 0;
  int rows_ = 0;
  std::vector<Line> grid_;
  std::deque<Line> history_;
  std::vector<Line> normal_;  // empty while the main screen is shown
  int normalX_ = 0, normalY_ = 0;
  bool onAlternate_ = false;
  int cursorX_ = 0, cursorY_ = 0;
  int savedX_ = 0, savedY_ = 0;
  int scrollTop_ = 0, scrollBottom_ = 0;
  bool wrapPending_ = false;
  bool autoWrap_ = true;
  char32_t lastGraphic_ = 0;
  parseState state_ = parseState::text;
  int parameters_[kMaxParameters] = {};
  int parameterCount_ = 0;
  bool parameterDigits_ = false;
  char privateMarker_ = 0;
  std::string pending_;
  bool stringTerminatorEscape_ = false;

  // Lifecycle and geometry (screen.cpp).
  void reset();
  void resized(int new_columns, int new_rows);
  Line blankLine() const { return Line(static_cast<std::size_t>(columns_), kBlank); }
  Line takeBlankLine(Line recycled) const;
  void moveTo(int x, int y);
  int atColumn() const { return cursorX_ + (wrapPending_ ? 1 : 0); }

  // Drawing and editing (edit.cpp).
  void put(char32_t r);
  void putRun(const unsigned char* p, std::size_t n);
  void clearWideAt(Line& line, int x);
  void lineFeed();
  void reverseLineFeed();
  void scrollUp(int n);
  void scrollDown(int n);
  void insertLines(int n);
  void deleteLines(int n);
  void insertCharacters(int n);
  void deleteCharacters(int n);
  void eraseCharacters(int n);
  void eraseCells(int row, int from, int to);
  void eraseLine(int mode);
  void eraseDisplay(int mode);
  void alternateScreen(int mode, bool enter);
  static void repairWidePairs(Line& line);

  // The parser (parse.cpp).
  std::size_t feed(const unsigned char* p, std::size_t n);
  void step(unsigned char b);
  void text(unsigned char b);
  void escape(unsigned char b);
  void stringSequence(unsigned char b);
  void csi(unsigned char b);
  void apply(unsigned char final_byte);
  void applyPrivate(unsigned char final_byte);
  void clearParameters();
  int parameterAt(int i, int fallback) const;
};

// `New`: a screen of the given size after a full reset.
Screen New(int columns, int rows);

// `render`: a line's cells as UTF-8, right halves skipped, trailing spaces removed.
std::string render(const Line& line);

}  // namespace brannox::vt
