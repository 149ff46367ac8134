// What decoding a document holds, part by part: the decoder counts these as it reads when a
// caller asks what a document would cost before decoding it.

#include "jsonx/internal.h"

namespace brannox::jsonx::detail {

namespace {

// A string longer than the in-place buffer of std::string is allocated: its bytes, the
// terminator and the allocator's own overhead, rounded up.
constexpr std::size_t kInPlace = 15;

// A container's own allocations beyond its slot: the shared block (control block and the
// vectors), the members' array's allocation overhead, and its entry in the decoder's counts.
// An object also has its key index, counted per entry.
constexpr std::size_t kList = sizeof(ListData) + 16 + 32 + 4;
constexpr std::size_t kObject = sizeof(ObjectData) + 16 + 64 + 4;
constexpr std::size_t kIndexPerEntry = 2 * sizeof(std::uint32_t);

}  // namespace

std::size_t stringCost(std::size_t len) {
  return len > kInPlace ? len + 32 : 0;
}

std::size_t containerCost(bool object) {
  return object ? kObject : kList;
}

std::size_t entryCost(std::size_t key_len) {
  return sizeof(Object::Entry) + kIndexPerEntry + stringCost(key_len);
}

}  // namespace brannox::jsonx::detail
