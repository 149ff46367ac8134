#pragma once
// A leaf package: every package may include it, it includes none.

#include <string_view>

namespace brannox::version {

// The client's version, sent to the platform and compared with its minimum.
inline constexpr std::string_view ClientVersion = "0.4.9";

}  // namespace brannox::version
