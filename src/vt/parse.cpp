// The byte parser: UTF-8 carry across writes, control bytes, ESC, string and CSI sequences.

#include <algorithm>

#include "vt/screen.h"

namespace brannox::vt {

namespace {

// Turns a byte stream that may be cut anywhere into drawing, cursor and editing calls. `Write`
// puts held-back bytes in front of the new ones, and `feed` draws text directly or passes a byte
// to the handler for `state_`. `escape` chooses between a finished command, a CSI sequence, a
// string and a single byte to skip; `csi` gathers parameters until a final byte selects `apply` or
// `applyPrivate`. State and parameters live in the screen, so a sequence can span writes. UTF-8 is
// decoded only in the text state.
constexpr unsigned char kEsc = 27;

// Go's utf8.DecodeRune for a first byte of 128 or more: the code point and its length, or length 0
// for an invalid or incomplete sequence (overlong forms, surrogates, beyond U+10FFFF, truncated).
struct Decoded {
  char32_t r;
  // Zero is the sign of failure; `r` has no meaning then.
  std::size_t len;
};

inline bool continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

inline Decoded decode(const unsigned char* p, std::size_t n) {
  const unsigned char b0 = p[0];
  // Lead bytes C0 and C1 are left out because they could only begin overlong forms. C3 A9 gives 3
  // shifted left by 6, plus 29 hex, which is U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n >= 2 && continuation(p[1])) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
    return {0, 0};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3) return {0, 0};
    // The second byte's range depends on the first: after E0 it starts at A0, which excludes
    // overlong forms below U+0800, and after ED it ends at 9F, which excludes the surrogates from
    // U+D800.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !continuation(p[2])) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4) return {0, 0};
    // After F0 the lower bound excludes values below U+10000; after F4 the upper bound stops at
    // U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || !continuation(p[2]) || !continuation(p[3])) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                  (p[3] & 0x3F)),
            4};
  }
  return {0, 0};
}

inline bool printable_ascii(unsigned char b) {
  return b >= 0x20 && b < 0x80;
}

}  // namespace

std::size_t Screen::Write(std::string_view bytes) {
  if (pending_.empty()) {
    feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  } else {
    // `feed` may assign `pending_` while it is still reading its input, so the joined bytes need a
    // buffer of their own.
    std::string combined = std::move(pending_);
    pending_.clear();
    combined.append(bytes);
    feed(reinterpret_cast<const unsigned char*>(combined.data()), combined.size());
  }
  // Counts only the new bytes, including any held back for the next write.
  return bytes.size();
}

std::size_t Screen::feed(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  // Each pass uses up at least one byte or returns, so the loop ends whatever the input.
  while (i < n) {
    const unsigned char b = p[i];
    if (state_ == parseState::csi) {
      // Parameters are most of a redraw-heavy stream: digits and separators stay in this loop.
      for (; i < n; ++i) {
        const unsigned char c = p[i];
        // The first digit goes through `csi` instead, which creates the slot that this shortcut
        // writes to.
        if (c >= '0' && c <= '9' && parameterCount_ > 0) {
          int& v = parameters_[parameterCount_ - 1];
          v = std::min(v * 10 + (c - '0'), kParameterCap);
          parameterDigits_ = true;
        } else {
          csi(c);
          // A final byte or an ESC has ended the sequence. That byte is used up, and the break
          // skips the loop's own increment, so it is done here.
          if (state_ != parseState::csi) {
            ++i;
            break;
          }
        }
      }
    } else if (state_ != parseState::text) {
      step(b);
      ++i;
    } else if (printable_ascii(b)) {
      // Runs from 0x20 to 0x7F, DEL included, and holds at least the byte already tested, which
      // `putRun` relies on.
      std::size_t j = i + 1;
      while (j < n && printable_ascii(p[j])) ++j;
      putRun(p + i, j - i);
      i = j;
    } else if (b < 0x80) {
      text(b);
      ++i;
    } else {
      const Decoded d = decode(p + i, n - i);
      if (d.len > 0) {
        put(d.r);
        i += d.len;
      } else if (n - i < 4) {
        pending_.assign(reinterpret_cast<const char*>(p + i), n - i);
        return n;
      } else {
        // Four bytes are enough for the longest character, so this byte is invalid. It alone is
        // dropped, nothing is drawn for it, and decoding starts again at the next byte.
        ++i;
      }
    }
  }
  return n;
}

void Screen::step(unsigned char b) {
  switch (state_) {
    case parseState::text:
      text(b);
      break;
    case parseState::escape:
      escape(b);
      break;
    case parseState::csi:
      csi(b);
      break;
    case parseState::string:
      stringSequence(b);
      break;
    // Swallows exactly one byte, such as the B of ESC ( B.
    case parseState::skip:
      state_ = parseState::text;
      break;
  }
}

// The old values can stay, because `csi` zeroes each slot as it adds it to the count.
void Screen::clearParameters() {
  parameterCount_ = 0;
  parameterDigits_ = false;
  privateMarker_ = 0;
}

void Screen::text(unsigned char b) {
  switch (b) {
    case 8:  // BS
      // The cursor already stands on the last character, so the first backspace only cancels the
      // wrap: on 4 columns, "abcd", BS, "e" replaces the d.
      if (wrapPending_) {
        wrapPending_ = false;
      } else if (cursorX_ > 0) {
        --cursorX_;
      }
      break;
    case 9: {  // HT: fixed stops every 8 columns
      // A pending wrap counts as one column past the end, so a tab then changes nothing. Otherwise
      // column 3 goes to 8, and on 10 columns column 8 goes to 9 instead of 16.
      const int x = cursorX_ + (wrapPending_ ? 1 : 0);
      const int target = std::min((x / 8 + 1) * 8, columns_ - 1);
      if (x < target) {
        cursorX_ = target;
        wrapPending_ = false;
      }
      break;
    }
    case 10:
    case 11:
    case 12:
      // The column stays, and so does a pending wrap; only a carriage return goes back to column
      // 0.
      lineFeed();
      break;
    case 13:
      cursorX_ = 0;
      wrapPending_ = false;
      break;
    case kEsc:
      state_ = parseState::escape;
      clearParameters();
      break;
    default:
      if (b >= 32) put(b);  // DEL included; NUL, BEL and the other C0 controls draw nothing
      break;
  }
}

void Screen::escape(unsigned char b) {
  // Set first, so an unknown byte simply ends the sequence without being drawn; the cases that
  // expect more bytes override it.
  state_ = parseState::text;
  switch (b) {
    case kEsc:
      state_ = parseState::escape;
      break;
    case '#':
    case '%':
    case '(':
    case ')':
    case '*':
    case '+':
      state_ = parseState::skip;
      break;
    case '7':
      // Only the position is saved, in the same pair that CSI s and CSI u use.
      savedX_ = cursorX_;
      savedY_ = cursorY_;
      break;
    case '8':
      moveTo(savedX_, savedY_);
      break;
    case 'D':
      lineFeed();
      break;
    case 'E':
      cursorX_ = 0;
      wrapPending_ = false;
      lineFeed();
      break;
    case 'M':
      reverseLineFeed();
      break;
    case 'P':
    case ']':
    case '^':
    case '_':
      state_ = parseState::string;
      stringTerminatorEscape_ = false;
      break;
    case '[':
      clearParameters();
      state_ = parseState::csi;
      break;
    case 'c':
      reset();
      break;
    default:
      break;
  }
}

// Discards the contents of a string. BEL ends it, and so does ESC followed by a backslash; the
// flag remembers that ESC, even from one write to the next.
void Screen::stringSequence(unsigned char b) {
  if (stringTerminatorEscape_) {
    stringTerminatorEscape_ = false;
    if (b == '\\') {
      state_ = parseState::text;
    } else {
      // An unterminated string: the byte after its ESC starts whatever that ESC would have started.
      state_ = parseState::escape;
      clearParameters();
      escape(b);
    }
    return;
  }
  if (b == 7) {
    state_ = parseState::text;
  } else if (b == kEsc) {
    stringTerminatorEscape_ = true;
  }
}

// Collects parameters and markers; a byte outside those groups is taken as final and ends the
// sequence, even when no command matches it. An ESC abandons the sequence and begins a new one.
void Screen::csi(unsigned char b) {
  if (b == kEsc) {
    clearParameters();
    state_ = parseState::escape;
  } else if (b >= 0x20 && b <= 0x2F) {
    // Intermediates: the final byte alone selects the command.
  } else if (b >= '0' && b <= '9') {
    if (parameterCount_ == 0) parameters_[parameterCount_++] = 0;
    int& v = parameters_[parameterCount_ - 1];
    v = std::min(v * 10 + (b - '0'), kParameterCap);
    parameterDigits_ = true;
  } else if (b == ':' || b == ';') {
    // A leading separator stands for an empty first parameter, so CSI ;7H holds 0 and 7.
    if (parameterCount_ == 0) parameters_[parameterCount_++] = 0;
    if (parameterCount_ < kMaxParameters) parameters_[parameterCount_++] = 0;
    parameterDigits_ = false;
  } else if (b >= '<' && b <= '?') {
    // The last marker replaces earlier ones. Which marker it was makes no difference later, only
    // that there was one.
    privateMarker_ = static_cast<char>(b);
  } else {
    state_ = parseState::text;
    if (privateMarker_ != 0) {
      applyPrivate(b);
    } else {
      apply(b);
    }
  }
}

// The fallback covers a missing parameter and an empty last one; an empty one before that reads as
// 0. On 8 rows, CSI 5;r therefore gets 8 as its bottom.
int Screen::parameterAt(int i, int fallback) const {
  if (parameterCount_ <= i) return fallback;
  if (i == parameterCount_ - 1 && !parameterDigits_) return fallback;
  return parameters_[i];
}

void Screen::apply(unsigned char final_byte) {
  const int count = std::max(parameterAt(0, 1), 1);
  const auto up = [&] {
    int y = cursorY_ - count;
    // The margin stops only a cursor that starts at or below it. With the region's top at row 1,
    // moving up 9 from row 3 gives 1, while a cursor above the region can go on to row 0.
    if (cursorY_ >= scrollTop_ && y < scrollTop_) y = scrollTop_;
    return y;
  };
  const auto down = [&] {
    int y = cursorY_ + count;
    if (cursorY_ <= scrollBottom_ && y > scrollBottom_) y = scrollBottom_;
    return y;
  };
  switch (final_byte) {
    case '@':
      insertCharacters(count);
      break;
    case 'A':
      moveTo(cursorX_, up());
      break;
    case 'B':
    case 'e':
      moveTo(cursorX_, down());
      break;
    case 'C':
    case 'a':
      moveTo(cursorX_ + count, cursorY_);
      break;
    case 'D':
      moveTo(atColumn() - count, cursorY_);
      break;
    case 'E':
      moveTo(0, down());
      break;
    case 'F':
      moveTo(0, up());
      break;
    case 'G':
    case '`':
      moveTo(parameterAt(0, 1) - 1, cursorY_);
      break;
    case 'H':
    case 'f':
      // The sequence names the row first, `moveTo` the column: CSI 5;10H becomes column 9, row 4.
      moveTo(parameterAt(1, 1) - 1, parameterAt(0, 1) - 1);
      break;
    case 'J':
      // Uses its own fallback of 0 instead of `count`, because here 0 is a mode of its own.
      eraseDisplay(parameterAt(0, 0));
      break;
    case 'K':
      eraseLine(parameterAt(0, 0));
      break;
    case 'L':
      insertLines(count);
      break;
    case 'M':
      deleteLines(count);
      break;
    case 'P':
      deleteCharacters(count);
      break;
    case 'S':
      scrollUp(count);
      break;
    case 'T':
      scrollDown(count);
      break;
    case 'X':
      eraseCharacters(count);
      break;
    case 'b':
      if (lastGraphic_ != 0) {
        // One screenful is the limit, so a huge count cannot keep the parser busy. The repeats go
        // through `put` and so wrap and scroll as usual.
        const int times = std::min(count, columns_ * rows_);
        for (int i = 0; i < times; ++i) put(lastGraphic_);
      }
      break;
    case 'd':
      // VPA alone leaves a pending wrap pending.
      cursorY_ = std::clamp(parameterAt(0, 1) - 1, 0, rows_ - 1);
      cursorX_ = std::clamp(cursorX_, 0, columns_ - 1);
      break;
    case 'r': {
      const int top = std::max(parameterAt(0, 1), 1);
      const int bottom = parameterAt(1, rows_);
      // Accepts only regions of two rows or more that fit the screen; a refused one leaves the
      // margins and cursor alone. CSI 5;0r has top 5 and bottom 0 and is refused, since an
      // explicit 0 does not mean the last row.
      if (bottom <= rows_ && top < bottom) {
        scrollTop_ = top - 1;
        scrollBottom_ = bottom - 1;
        moveTo(0, 0);
      }
      break;
    }
    case 's':
      savedX_ = cursorX_;
      savedY_ = cursorY_;
      break;
    case 'u':
      moveTo(savedX_, savedY_);
      break;
    default:
      break;
  }
}

void Screen::applyPrivate(unsigned char final_byte) {
  if (final_byte != 'h' && final_byte != 'l') return;
  const bool set = final_byte == 'h';
  // Only the first parameter counts: CSI ?7;1049h sets auto-wrap and does not switch screens. A
  // missing one gives 0, which matches no mode.
  const int mode = parameterAt(0, 0);
  switch (mode) {
    case 7:
      autoWrap_ = set;
      wrapPending_ = false;
      break;
    case 47:
    case 1047:
    case 1049:
      alternateScreen(mode, set);
      break;
    default:
      break;
  }
}

}  // namespace brannox::vt
