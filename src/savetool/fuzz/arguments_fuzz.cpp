// libFuzzer target for save_attachment's arguments: any JSON value as `arguments` gives a
// refusal sentence or exactly one well-formed id and a trimmed folder.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jsrt/jsrt.h"
#include "savetool/internal.h"
#include "testing/fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox;
  using testkit::Require;
  auto args = jsonx::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!args.ok()) return 0;
  jsonx::Object params = jsonx::NewObject();
  params.Set("name", "save_attachment");
  params.Set("arguments", *args);
  jsonx::Object req = jsonx::NewObject();
  req.Set("method", "tools/call");
  req.Set("params", params);

  auto a = savetool::readArguments(req);
  if (!a.ok()) {
    const std::string text = a.error().Text();
    Require(!text.empty() && text.back() == '.');
    return 0;
  }
  Require(jsrt::Trim(a->folder) == a->folder);
  Require((a->attachment_id > 0) != savetool::validPublicID(a->public_id));
  Require(a->attachment_id >= 0);
  return 0;
}
