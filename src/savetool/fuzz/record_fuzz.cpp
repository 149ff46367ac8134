// libFuzzer target for get_attachment's structuredContent: any JSON value gives a refusal
// sentence or a record that can be downloaded and verified.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "savetool/internal.h"
#include "testing/fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox;
  using testkit::Require;
  auto doc = jsonx::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc.ok()) return 0;
  auto r = savetool::attachmentRecordOf(doc->AsObject());
  if (!r.ok()) {
    Require(r.error().Text().find("saved") != std::string::npos);
    return 0;
  }
  Require(r->ID && *r->ID > 0);
  Require(savetool::validPublicID(r->PublicID));
  Require(r->Status == "active");
  Require(r->Size && *r->Size >= 0 && *r->Size <= savetool::kMaxFile);
  Require(r->Checksum.size() == 64);
  for (char ch : r->Checksum) Require((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
  return 0;
}
