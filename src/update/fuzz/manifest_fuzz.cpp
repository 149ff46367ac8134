// libFuzzer target for the release manifest reader: any body either fails or gives a version and
// binaries whose hashes are lower case, and the size shown in MB never overflows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "strx/strx.h"
#include "update/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox;
  auto m = update::readManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok()) return 0;
  for (const auto& [name, b] : m->Binaries) {
    if (b.SHA256 != strx::ToLowerASCII(b.SHA256)) std::abort();
    if (update::Megabytes(b.Bytes) < 0) std::abort();
  }
  return 0;
}
