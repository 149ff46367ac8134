// Names for saved files: valid, harmless and short on every system, whatever the sender called
// the file.

#include <algorithm>
#include <array>

#include "jsrt/jsrt.h"
#include "savetool/internal.h"
#include "strx/strx.h"

namespace brannox::savetool {

namespace {

// The length of the UTF-8 sequence that starts with b (the input is valid UTF-8).
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b >> 5) == 0x6) return 2;
  if ((b >> 4) == 0xE) return 3;
  return 4;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) return b;
  char32_t r = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return r;
}

bool removed(char32_t r) {
  if (strx::IsControl(r) || r == 0xFFFD) return true;
  return std::u32string_view(U"<>:\"/\\|?*").find(r) != std::u32string_view::npos;
}

std::string_view trim_dots_spaces(std::string_view s, bool front) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  while (front && !s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
  return s;
}

// s cut to at most n bytes, the cut moved back to the start of a character.
std::string_view cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

bool reserved(std::string_view name) {
  std::string upper(name);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  std::string_view part = upper;
  part = part.substr(0, part.find('.'));
  while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
  if (part == "CON" || part == "PRN" || part == "AUX" || part == "NUL") return true;
  return part.size() == 4 && (part.starts_with("COM") || part.starts_with("LPT")) && part[3] >= '1' &&
         part[3] <= '9';
}

bool toolFileName(std::string_view name) {
  static constexpr std::array<std::string_view, 5> names = {"opencode.json", "opencode.jsonc", "CLAUDE.md",
                                                            "CLAUDE.local.md", "AGENTS.md"};
  for (std::string_view n : names) {
    if (strx::EqualFoldASCII(name, n)) return true;
  }
  return false;
}

std::string safeName(std::string_view sent, std::string_view public_id) {
  const std::size_t sep = sent.find_last_of("/\\");
  if (sep != std::string_view::npos) sent.remove_prefix(sep + 1);
  // Invalid bytes become U+FFFD here and are dropped with it.
  const std::string text = jsrt::DecodeUTF8(sent);
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(text[i]));
    if (!removed(decode_at(text, i, n))) kept.append(text, i, n);
    i += n;
  }
  std::string name(trim_dots_spaces(kept, true));
  if (name.empty()) name = "attachment-" + std::string(public_id);
  if (reserved(name)) name = "_" + name;
  return fitName(name, "");
}

// suffix is empty or " (n)", a few bytes. The result fitted again comes back unchanged: a name
// never ends in a dot or a space, and an extension that a cut empties leaves the stem as the
// whole name, with its own extension.
std::string fitName(std::string_view name, std::string_view suffix) {
  const std::size_t total = kNameLimit - suffix.size();
  std::string_view rest = trim_dots_spaces(name, false);
  std::string_view stem, ext;
  for (;;) {
    const std::size_t dot = rest.find_last_of(".\\/");
    ext = dot != std::string_view::npos && rest[dot] == '.' ? rest.substr(dot) : std::string_view();
    stem = rest.substr(0, rest.size() - ext.size());
    if (ext.empty()) break;
    // A long extension gives way before the stem: it takes what the stem leaves, and never less
    // than half the room, so a real one survives a long stem.
    const std::size_t left = stem.size() < total ? total - stem.size() : 0;
    ext = trim_dots_spaces(cut(ext, std::min(total - 1, std::max(total / 2, left))), false);
    if (!ext.empty()) break;
    rest = trim_dots_spaces(stem, false);
  }
  const std::size_t room = total - ext.size();
  stem = trim_dots_spaces(cut(stem, room), false);
  std::string s = stem.empty() ? std::string("_") : std::string(stem);
  std::string whole = s + std::string(suffix) + std::string(ext);
  if (reserved(whole)) {
    if (s.size() > room - 1) s = std::string(trim_dots_spaces(cut(s, room - 1), false));
    s = "_" + s;
    whole = s + std::string(suffix) + std::string(ext);
  }
  return whole;
}

}  // namespace brannox::savetool
