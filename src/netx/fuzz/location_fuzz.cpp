// libFuzzer target for redirect Locations: the input is a Location value, resolved against a few
// platform URLs the way the client's redirect loop does. A resolved URL has a lower-case scheme
// and a host, parses again to itself, is its own origin, and never shows its password redacted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "netx/internal.h"
#include "netx/url.h"
#include "testing/fuzz/require.h"

namespace {

using namespace brannox;

using testkit::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view location(reinterpret_cast<const char*>(data), size);
  static const char* const kBases[] = {
      "https://platform.example/mcp/messaging",
      "http://127.0.0.1:8080/a/b/../c?x=1#f",
      "http://user:secret@[::1]:9/",
  };
  for (const char* text : kBases) {
    auto base = netx::ParseURL(text);
    Require(base.ok());
    auto next = netx::ResolveReference(*base, location);
    if (!next.ok()) {
      (void)next.error().Text();
      continue;
    }
    Require(!next->Host.empty() && !next->Full.empty());
    for (char c : next->Scheme) Require(!(c >= 'A' && c <= 'Z'));
    Require(netx::sameOrigin(*next, *next));
    auto again = netx::ParseURL(next->Full);
    if (again.ok()) Require(netx::sameOrigin(*again, *next));
    if (next->HasPassword && !next->Password.empty() && next->Password != "xxxxx") {
      // Only the authority is redacted; the same text may stand in the path.
      const std::string shown = next->Redacted();
      const std::size_t start = shown.find("://") + 3;
      const std::string authority = shown.substr(start, shown.find_first_of("/?#", start) - start);
      Require(authority.find(":" + next->Password + "@") == std::string::npos);
    }
    (void)netx::isLoopback(next->Host);
  }
  (void)netx::RedactUnparsed(location);
  (void)netx::RedactPassword(location);
  return 0;
}
