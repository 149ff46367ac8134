#pragma once
// Within authorize only: the flow's steps, reached by its own files and tests.

#include <string_view>

namespace brannox::authorize {

// Whether the opener may be given url: absolute https (http only when allowed), not an option.
bool openable(std::string_view url, bool allow_http);

}  // namespace brannox::authorize
