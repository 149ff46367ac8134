// libFuzzer target for save_attachment's arguments: any JSON value as `arguments` gives a
// refusal sentence or exactly one well-formed id and a trimmed folder.

#include <cstddef>
#include <cstdint>

#include "jsrt/jsrt.h"
#include "mediatool/mediatool.h"
#include "savetool/internal.h"
#include "testing/fuzz/require.h"
#include "testing/fuzz/toolcall.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox;
  using testkit::Require;
  auto req = testkit::ToolCallOf("save_attachment", data, size);
  if (!req) return 0;

  auto a = savetool::readArguments(*req);
  if (!a.ok()) {
    testkit::RequireSentence(a.error().Text());
    return 0;
  }
  Require(jsrt::Trim(a->folder) == a->folder);
  // No NUL, at which the system calls would stop while the checks read on, and no other control.
  Require(mediatool::UsablePath(a->folder));
  Require((a->attachment_id > 0) != savetool::validPublicID(a->public_id));
  Require(a->attachment_id >= 0);
  return 0;
}
