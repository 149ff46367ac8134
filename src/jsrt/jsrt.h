#pragma once
// ECMAScript's meaning of a few text and number operations: whitespace, trimming, lower-casing,
// Number() of a string, UTF-16 lengths and prefixes, Math.round. All are pure functions.
//
// Text is UTF-8; unless said otherwise a byte that does not start a valid sequence reads as one
// U+FFFD character.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brannox::jsrt {

// ECMAScript WhiteSpace and LineTerminator.
bool IsWhitespace(char32_t r);

// The text without leading and trailing whitespace: a view into the input, not a copy.
std::string_view Trim(std::string_view s);
std::string_view TrimEnd(std::string_view s);

// The pieces between runs of whitespace; never an empty piece.
std::vector<std::string> Fields(std::string_view s);

// String.prototype.toLowerCase, with the final-sigma and dotted capital I rules.
std::string LowerCase(std::string_view s);

// The bytes as text, each maximal invalid subpart replaced by one U+FFFD (WHATWG decoding).
std::string DecodeUTF8(std::string_view bytes);

// Number() of a string: decimal, 0b/0o/0x integers of any length, Infinity; NaN otherwise.
double StringToNumber(std::string_view s);

// Length in UTF-16 code units.
std::size_t UTF16Len(std::string_view s);

// The longest prefix of at most n UTF-16 code units, re-encoded. A character that needs two units
// when only one is left becomes U+FFFD and ends the prefix. n <= 0 gives the empty text.
std::string UTF16Prefix(std::string_view s, std::ptrdiff_t n);

// Math.round.
double Round(double x);

}  // namespace brannox::jsrt
