// libFuzzer target for the doctor's reading of socket-server messages: no crash, and a refusal's
// text always names pusher:error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "doctor/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox;
  auto e = doctor::readHandshakeMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (e.kind == doctor::HandshakeEvent::Refused && e.error.rfind("pusher:error", 0) != 0) std::abort();
  if (e.kind != doctor::HandshakeEvent::Refused && !e.error.empty()) std::abort();
  return 0;
}
