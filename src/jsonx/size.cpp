// What decoding a document would hold, counted without decoding it.

#include <vector>

#include "jsonx/internal.h"

namespace brannox::jsonx {

namespace {

// A string longer than the in-place buffer of std::string is allocated: its bytes, the
// terminator and the allocator's own overhead, rounded up.
constexpr std::size_t kInPlace = 15;
std::size_t heap_bytes(std::size_t len) { return len > kInPlace ? len + 32 : 0; }

// A container's own allocations beyond its slot: the shared block (control block and the
// vectors), the members' array's allocation overhead, and its entry in the decoder's counts.
// An object also has its key index, counted per entry.
constexpr std::size_t kList = sizeof(detail::ListData) + 16 + 32 + 4;
constexpr std::size_t kObject = sizeof(detail::ObjectData) + 16 + 64 + 4;
constexpr std::size_t kIndexPerEntry = 2 * sizeof(std::uint32_t);

bool ends_scalar(char c) {
  return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ':';
}

}  // namespace

std::size_t DecodedSize(std::string_view d) {
  // For each open container, whether it is an object.
  std::vector<bool> open;
  bool key_next = false;  // the next string is an object's key
  std::size_t total = 0;
  // A value's slot: a list's item or the root. An object's member was counted at its key.
  auto slot = [&] {
    if (open.empty() || !open.back()) total += sizeof(Value);
  };
  for (std::size_t i = 0; i < d.size(); ++i) {
    switch (d[i]) {
      case ' ':
      case '\n':
      case '\r':
      case '\t':
      case ':':
        break;
      case '"': {
        const std::size_t start = i;
        for (++i; i < d.size() && d[i] != '"'; ++i) {
          if (d[i] == '\\') ++i;
        }
        total += heap_bytes(i - start - 1);
        if (key_next) {
          key_next = false;
          total += sizeof(Object::Entry) + kIndexPerEntry;
        } else {
          slot();
        }
        break;
      }
      case '[':
      case '{':
        slot();
        total += d[i] == '{' ? kObject : kList;
        open.push_back(d[i] == '{');
        key_next = d[i] == '{';
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        key_next = false;
        break;
      case ',':
        key_next = !open.empty() && open.back();
        break;
      default: {
        // A number keeps its literal text; true, false and null fit in place.
        const std::size_t start = i;
        while (i + 1 < d.size() && !ends_scalar(d[i + 1])) ++i;
        total += heap_bytes(i - start + 1);
        slot();
        break;
      }
    }
  }
  return total;
}

}  // namespace brannox::jsonx
