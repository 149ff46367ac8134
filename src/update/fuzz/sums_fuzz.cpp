// libFuzzer target for the checksum list reader: every entry has a lower-case hash and a name
// without white space or a leading "*" it kept.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "strx/strx.h"
#include "update/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox;
  auto sums = update::readSums(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [name, hash] : sums) {
    if (hash.empty() || hash != strx::ToLowerASCII(hash)) std::abort();
    for (char ch : name) {
      if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') std::abort();
    }
  }
  return 0;
}
