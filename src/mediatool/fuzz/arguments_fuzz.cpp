// libFuzzer target for send_media_message's arguments: any JSON value as `arguments` gives a
// refusal sentence or arguments that hold every rule of the reading.

#include <cstddef>
#include <cstdint>

#include "jsrt/jsrt.h"
#include "mediatool/internal.h"
#include "testing/fuzz/require.h"
#include "testing/fuzz/toolcall.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox;
  using testkit::Require;
  auto req = testkit::ToolCallOf("send_media_message", data, size);
  if (!req) return 0;

  auto a = mediatool::readArguments(*req);
  if (!a.ok()) {
    testkit::RequireSentence(a.error().Text());
    return 0;
  }
  Require(a->conversation_id > 0);
  Require(!a->file_path.empty() && jsrt::Trim(a->file_path) == a->file_path);
  // No NUL, at which the system calls would stop while the checks read on, and no other control.
  Require(mediatool::UsablePath(a->file_path));
  Require(!a->reply_to_id || *a->reply_to_id > 0);
  for (const std::string& m : a->mentions) Require(!m.empty() && jsrt::Trim(m) == m);
  return 0;
}
