// libFuzzer target for version comparison: two texts split at the first NUL compare
// antisymmetrically, and each equals itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\0');
  std::string_view a = in.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  int ab = session::CompareVersions(a, b), ba = session::CompareVersions(b, a);
  if ((ab > 0) != (ba < 0) || (ab == 0) != (ba == 0)) std::abort();
  if (session::CompareVersions(a, a) != 0) std::abort();
  return 0;
}
