#pragma once
// Slash-separated paths, read lexically as Go's path/filepath reads them on Unix. The one place
// that splits, joins and cleans paths: callers compare what these return, so they must agree.

#include <initializer_list>
#include <string>
#include <string_view>

namespace brannox::pathx {

// The shortest equivalent path: repeated slashes folded, "." elements dropped, each ".." removed
// with the element before it, ".." at the root dropped, no trailing slash but the root's; "" is ".".
std::string Clean(std::string_view path);

// Everything but the last element, cleaned: "a//b" is "a", "dir/" is "dir", "a" and "" are ".",
// "/a" is "/".
std::string Dir(std::string_view path);

// The last element, trailing slashes ignored: "dir/" is "dir", "/" and "//" are "/", "" is ".".
std::string Base(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string Join(std::initializer_list<std::string_view> elems);

template <class... Parts>
std::string Join(const Parts&... parts) {
  return Join({std::string_view(parts)...});
}

// path as an absolute path: cleaned when it begins with "/", else joined to base.
std::string Resolve(std::string_view base, std::string_view path);

// The path that, joined to base, names the same as target (Go's filepath.Rel on Unix): "." for
// the same path; false when one is absolute and the other not, or base climbs where target
// cannot follow ("../x" from "a").
bool Rel(std::string_view base, std::string_view target, std::string& out);

}  // namespace brannox::pathx
