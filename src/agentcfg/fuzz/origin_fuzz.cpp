// libFuzzer target for the platform origin of a URL: the input is the text. An origin that is
// given reads back as itself, and it is usable exactly when the text is.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agentcfg/agentcfg.h"
#include "testing/fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox;
  using testkit::Require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto origin = agentcfg::Origin(text);
  if (!origin.ok()) {
    Require(!agentcfg::UsableURL(text));
    return 0;
  }
  auto again = agentcfg::Origin(*origin);
  Require(again.ok() && *again == *origin);
  Require(agentcfg::UsableURL(*origin) == agentcfg::UsableURL(text));
  return 0;
}
