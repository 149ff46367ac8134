#pragma once
// Decoding only what a document says of itself: a large document is checked, and only the few
// members asked for are kept.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "jsonx/jsonx.h"

namespace brannox::jsonx {

// A member that DecodeKeeping keeps: its key and, of an object value, only the members in inner
// (none: the whole value).
struct Keep {
  std::string_view key;
  std::span<const Keep> inner = {};
};

// Decode that keeps only the members in keep of the document's object: the rest is read and
// checked as Decode does and left out, so what a large document says of itself is learnt for
// the cost of a check. A member on the way to kept ones whose value is not an object, and a
// document that is not an object, read as null. decoded, when given, gets DecodedSize of data.
Result<Value> DecodeKeeping(std::string_view data, std::span<const Keep> keep,
                            std::size_t* decoded = nullptr);

// The text of the value of the top-level member key in an object's text that Decode takes, as it
// stands there: the last of a repeated key, as Decode keeps it. None when the text is no object
// or has no such member; text that does not decode gives no meaningful answer. A member is kept
// as its text for the cost of a look, where decoding it would hold many times its size.
std::optional<std::string_view> MemberText(std::string_view object, std::string_view key);

}  // namespace brannox::jsonx
