#pragma once
// What the fuzz targets of the local tools share: the fuzz bytes, read as JSON, as the arguments
// of a tools/call request for one tool.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jsonx/jsonx.h"
#include "testing/fuzz/require.h"

namespace brannox::testkit {

// The request, or nothing when the bytes are no JSON value.
inline std::optional<jsonx::Object> ToolCallOf(const std::string& tool, const std::uint8_t* data,
                                               std::size_t size) {
  auto args = jsonx::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!args.ok()) return std::nullopt;
  jsonx::Object params = jsonx::NewObject();
  params.Set("name", tool);
  params.Set("arguments", *args);
  jsonx::Object req = jsonx::NewObject();
  req.Set("method", "tools/call");
  req.Set("params", params);
  return req;
}

// A refusal is one sentence.
inline void RequireSentence(const std::string& text) {
  Require(!text.empty() && text.back() == '.');
}

}  // namespace brannox::testkit
