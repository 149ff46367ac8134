// libFuzzer target for send_media_message's arguments: any JSON value as `arguments` gives a
// refusal sentence or arguments that hold every rule of the reading.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jsrt/jsrt.h"
#include "mediatool/internal.h"
#include "testing/fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox;
  using testkit::Require;
  auto args = jsonx::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!args.ok()) return 0;
  jsonx::Object params = jsonx::NewObject();
  params.Set("name", "send_media_message");
  params.Set("arguments", *args);
  jsonx::Object req = jsonx::NewObject();
  req.Set("method", "tools/call");
  req.Set("params", params);

  auto a = mediatool::readArguments(req);
  if (!a.ok()) {
    const std::string text = a.error().Text();
    Require(!text.empty() && text.back() == '.');
    return 0;
  }
  Require(a->conversation_id > 0);
  Require(!a->file_path.empty() && jsrt::Trim(a->file_path) == a->file_path);
  Require(!a->reply_to_id || *a->reply_to_id > 0);
  for (const std::string& m : a->mentions) Require(!m.empty() && jsrt::Trim(m) == m);
  return 0;
}
