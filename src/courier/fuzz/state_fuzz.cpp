// libFuzzer target for the courier's state file: whatever the file holds, reading it never fails,
// keeps no delivery or typing mark older than the hour's window, and what it keeps writes out and
// reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "courier/internal.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::int64_t kNow = 1700000000000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox::courier;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  deliveryState st = stateFrom(bytes, kNow);
  for (const auto& [key, d] : st.Deliveries) require(d.DeliveredAt >= kNow - 3600000);
  // A typing mark is kept only whole and within the hour.
  if (st.Typing)
    require(!st.Typing->Line.empty() && !st.Typing->Messages.empty() && st.Typing->At >= kNow - 3600000);
  auto encoded = st.encode();
  require(encoded.ok());
  deliveryState again = stateFrom(*encoded, kNow);
  require(again.LaunchedAt == st.LaunchedAt);
  require(again.Deliveries.size() == st.Deliveries.size());
  require(again.Typing.has_value() == st.Typing.has_value());
  auto twice = again.encode();
  require(twice.ok() && *twice == *encoded);
  return 0;
}
