#pragma once

#include <string_view>

namespace brannox::app {

// The client's version, sent to the platform and compared with its minimum.
inline constexpr std::string_view ClientVersion = "0.4.9";

}  // namespace brannox::app
