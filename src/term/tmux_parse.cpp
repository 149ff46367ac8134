/*
 * Turns tmux's raw answers into values and the caller's text into arguments that tmux takes
 * literally. The functions share no state. paneLines cuts a server-wide answer into lines and
 * hands each usable one to paneFields, which reads its activity through parseLeadingInt. On the
 * way out, directoryArg and sessionArg escape what tmux would expand, and typingPieces cuts long
 * text for typing.
 */
#include "term/internal.h"

#include <algorithm>
#include <limits>

#include "jsrt/jsrt.h"
#include "uni/utf8.h"

namespace brannox::term {

// Reads "  77 x" as 77. No digits and a number that does not fit both give 0, so a caller cannot
// tell them from a real zero.
std::int64_t parseLeadingInt(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    uni::Rune r = uni::DecodeRune(s, i);
    if (!jsrt::IsWhitespace(r.r)) break;
    i += r.width;
  }
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  // Accumulate toward the sign so that the most negative value still fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  bool digits = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    if (negative) {
      // Division truncates toward zero, so this tests v * 10 - d without overflowing: at v =
      // -922337203685477580 the digit 8 still gives the minimum, while 9 returns 0.
      if (v < (kMin + d) / 10) return 0;
      v = v * 10 - d;
    } else {
      if (v > (kMax - d) / 10) return 0;
      v = v * 10 + d;
    }
    digits = true;
  }
  return digits ? v : 0;
}

// Missing fields stay empty: "0" gives a live pane, activity 0 and no command.
PaneState paneFields(std::string_view answer) {
  std::string_view fields[3];
  std::string_view rest = answer;
  for (int i = 0; i < 3; ++i) {
    std::size_t tab = rest.find('\t');
    fields[i] = rest.substr(0, tab);
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  PaneState st;
  st.Dead = fields[0] == "1";
  st.Activity = parseLeadingInt(fields[1]);
  st.CurrentCommand = std::string(fields[2]);
  return st;
}

std::map<std::string, PaneState> paneLines(std::string_view answer) {
  std::map<std::string, PaneState> out;
  while (!answer.empty()) {
    std::size_t nl = answer.find('\n');
    std::string_view line = answer.substr(0, nl);
    answer.remove_prefix(nl == std::string_view::npos ? answer.size() : nl + 1);
    // The session name follows the last tab: "0\t17\tbash\twork" files the state of "0\t17\tbash"
    // under "work". A repeated name keeps its last line.
    std::size_t last = line.rfind('\t');
    if (last == std::string_view::npos) continue;
    std::string_view front = line.substr(0, last);
    if (std::count(front.begin(), front.end(), '\t') < 2) continue;
    out[std::string(line.substr(last + 1))] = paneFields(front);
  }
  return out;
}

std::string firstLine(std::string_view bytes) {
  std::string text = jsrt::DecodeUTF8(bytes);
  std::string_view rest = text;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view piece = jsrt::Trim(rest.substr(0, nl));
    if (!piece.empty()) return std::string(piece);
    if (nl == std::string_view::npos) return {};
    rest.remove_prefix(nl + 1);
  }
}

namespace {

// In a tmux format "##" stands for one "#", so "#S" or "#(...)" in a name is not expanded.
std::string double_hashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    out.push_back(ch);
    if (ch == '#') out.push_back('#');
  }
  return out;
}

}  // namespace

std::string directoryArg(std::string_view dir) {
  std::string out = double_hashes(dir);
  // tmux takes a trailing ";" as a command separator; "/w;/" names the same folder as "/w;".
  if (!out.empty() && out.back() == ';') out.push_back('/');
  return out;
}

std::string sessionArg(std::string_view name) {
  return double_hashes(name);
}

// max must be at least 4: backing off can take 3 bytes, and a cut of 0 would never end the loop.
std::vector<std::string_view> typingPieces(std::string_view text, std::size_t max) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    std::size_t cut = std::min(max, text.size());
    // Back off continuation bytes so no character is split; a UTF-8 sequence is at most 4 bytes.
    if (cut < text.size()) {
      std::size_t back = cut;
      while (back > cut - 3 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
      // With max 8192, 8191 one-byte characters and then "é", the cut moves from 8192 to 8191.
      // Without a first byte in reach the text is not valid UTF-8 and the cut stays.
      if ((static_cast<unsigned char>(text[back]) & 0xC0) != 0x80) cut = back;
    }
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return pieces;
}

}  // namespace brannox::term
