#pragma once
// Unicode character properties, from tables generated out of the Unicode Character Database.

#include <cstdint>
#include <string_view>

namespace brannox::uni {

// General categories; Cn is also every unassigned code point.
enum class Category : std::uint8_t {
  Cn,
  Lu,
  Ll,
  Lt,
  Lm,
  Lo,
  Mn,
  Mc,
  Me,
  Nd,
  Nl,
  No,
  Pc,
  Pd,
  Ps,
  Pe,
  Pi,
  Pf,
  Po,
  Sm,
  Sc,
  Sk,
  So,
  Zs,
  Zl,
  Zp,
  Cc,
  Cf,
  Cs,
  Co,
};

// The Unicode version the tables were generated from ("15.0.0").
std::string_view Version();

Category CategoryOf(char32_t r);

// The simple lowercase mapping of r; r itself when it has none.
char32_t SimpleLower(char32_t r);

bool IsOtherLowercase(char32_t r);
bool IsOtherUppercase(char32_t r);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);

// Go's unicode.IsSpace: Unicode White_Space.
bool IsSpace(char32_t r);

}  // namespace brannox::uni
