/*
 * Decides whether a banner is shown and in which form, and builds its text. bannerFor turns the
 * environment and the arguments into a Banner, whose colour and large a caller such as runHelp
 * hands to renderBanner. That one writes nothing itself: it returns the whole text, either one
 * small line or the logo with the wordmark beside it.
 */
#include "app/banner.h"

#include <array>
#include <string_view>

#include "app/internal.h"

namespace brannox::app {

namespace {

constexpr std::size_t kLogoWidth = 15;

// A speech bubble with two eyes, drawn with half blocks.
// clang-format off
constexpr std::array<std::string_view, 8> kLogo = {
    "   ▄▄█████▄▄",
    " ▄███████████▄",
    " ███  ███  ███",
    " █████████████",
    " ▀███▄▄▄▄▄███▀",
    "   ▀▀█████▀▀",
    "    ▄█▀▀",
    "   ▀",
};

// BRANNOX, one space between letters.
constexpr std::array<std::string_view, 3> kWordmark = {
    "█▀▀▄ █▀▀▄ ▄▀▀▄ █▄ █ █▄ █ ▄▀▀▄ ▀▄ ▄▀",
    "█▀▀▄ █▄▄▀ █▄▄█ █ ▀█ █ ▀█ █  █   █",
    "█▄▄▀ █ ▀▄ █  █ █  █ █  █ ▀▄▄▀ ▄▀ ▀▄",
};
// clang-format on

struct Styles {
  bool on;
  std::string wrap(std::string_view sgr, std::string_view text) const {
    if (!on) return std::string(text);
    std::string out;
    out.append(sgr).append(text).append("\x1b[0m");
    return out;
  }
  std::string accent(std::string_view t) const { return wrap("\x1b[38;5;125m", t); }
  std::string bold(std::string_view t) const { return wrap("\x1b[1m", t); }
  std::string dim(std::string_view t) const { return wrap("\x1b[2m", t); }
};

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): a half block is three bytes
// but counts as 1, where size() would give 3.
std::size_t runes(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  for (std::size_t n = runes(s); n < width; ++n) out.push_back(' ');
  return out;
}

void trim_right(std::string& s) {
  while (!s.empty() && std::string_view(" \t\n\v\f\r").find(s.back()) != std::string_view::npos) s.pop_back();
}

}  // namespace

Banner bannerFor(const Env& env, const Args& args) {
  int out_fd = env.Stdout ? env.Stdout->Fd() : -1;
  if (!env.IsTTY || !env.IsTTY(out_fd)) return {};
  bool colour = !args.Flags.NoColor;
  if (!env.LocatorErr && env.services.ColorDisabled && env.services.ColorDisabled()) colour = false;
  if (env.GOOS != "windows") return {true, colour, true};
  // A Windows console without working VT sequences gets the small form with no escape codes,
  // whatever the flags say.
  if (!env.ConsoleVT || !env.ConsoleVT(out_fd)) return {true, false, false};
  return {true, colour, true};
}

std::string renderBanner(bool colour, bool large) {
  Styles st{colour};
  if (!large) return "\n  " + st.accent("BRANNOX") + " " + st.dim("— control your agents remotely") + "\n\n";
  std::string out = "\n";
  for (std::size_t i = 0; i < kLogo.size(); ++i) {
    // Padded before styling, since runes would count the escape codes too. The last logo row has 4
    // characters, so it gets 11 blanks.
    std::string line = "  " + st.accent(pad(kLogo[i], kLogoWidth)) + "  ";
    // Logo rows 2 to 4 carry wordmark rows 0 to 2.
    if (i >= 2 && i <= 4) line += st.bold(st.accent(kWordmark[i - 2]));
    if (i == 6) line += st.dim("Control your agents remotely");
    trim_right(line);
    if (i > 0) out.push_back('\n');
    out += line;
  }
  out += "\n\n";
  return out;
}

}  // namespace brannox::app
