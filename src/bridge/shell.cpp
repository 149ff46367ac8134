// What a line says it is, read from its text without keeping the rest of it.

#include "bridge/internal.h"
#include "jsonx/keep.h"

namespace brannox::bridge {

namespace {

// What routing, forwarding and the single repeat read of a line that is not decoded whole.
constexpr jsonx::Keep kArguments[] = {{"client_message_id"}};
constexpr jsonx::Keep kParams[] = {{"name"}, {"cursor"}, {"arguments", kArguments}};
constexpr jsonx::Keep kShell[] = {{"jsonrpc"}, {"id"}, {"method"}, {"params", kParams}};

}  // namespace

Result<jsonx::Value> scanLine(std::string_view text, std::size_t& decoded) {
  return jsonx::DecodeKeeping(text, kShell, &decoded);
}

jsonx::Object shellOf(std::string_view text) {
  std::size_t decoded = 0;
  auto v = scanLine(text, decoded);
  return v.ok() ? v->AsObject() : jsonx::Object();
}

}  // namespace brannox::bridge
