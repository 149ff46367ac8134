// libFuzzer target for the JSON decoder: whole documents, first values, documents with a member
// left out and documents only checked (the checking scan held to the decoder). Whatever decodes
// must encode, and decoding that text again must give the same text (compact and indented alike).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jsonx/internal.h"
#include "jsonx/jsonx.h"
#include "jsonx/keep.h"
#include "testing/fuzz/require.h"

namespace {

using namespace brannox;

using testkit::Require;

// The compact text of v, after checking that it and its indented form decode back to it.
std::string stable(const jsonx::Value& v) {
  auto compact = jsonx::Encode(v, "");
  Require(compact.ok());
  for (std::string_view indent : {"", "  "}) {
    auto text = jsonx::Encode(v, indent);
    Require(text.ok());
    auto again = jsonx::Decode(*text);
    Require(again.ok());
    auto flat = jsonx::Encode(*again, "");
    Require(flat.ok() && *flat == *compact);
  }
  return *compact;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = jsonx::Decode(text);
  auto first = jsonx::DecodeFirst(text);
  if (whole.ok()) {
    // A whole document is also its own first value.
    Require(first.ok());
    Require(stable(*whole) == stable(*first));
    (void)jsonx::ToString(*whole);
    (void)jsonx::ToNumber(*whole, true);
    (void)jsonx::Clone(*whole);
  } else if (first.ok()) {
    (void)stable(*first);
  }
  // Leaving a member out changes nothing else: the same documents decode, with the same errors.
  auto omitted = jsonx::DecodeOmitting(text, {"result", "content"});
  Require(omitted.ok() == whole.ok());
  if (!whole.ok()) {
    Require(omitted.error().Text() == whole.error().Text());
  } else {
    if (jsonx::Object top = whole->AsObject()) {
      if (jsonx::Object result = top.ObjectAt("result")) result.Delete("content");
    }
    Require(stable(*omitted) == stable(*whole));
  }
  auto obj = jsonx::DecodeObject(text);
  if (obj.ok()) Require(whole.ok() && whole->AsObject());
  // Checking keeps nothing but refuses what Decode refuses, with its words.
  auto checked = jsonx::Check(text);
  Require(checked.ok() == whole.ok());
  if (!whole.ok()) Require(checked.error().Text() == whole.error().Text());
  // The checking scan behind Check, DecodedSize and the members DecodeKeeping leaves out refuses
  // and counts as the decoder does by itself, up to the error of a refused document.
  const jsonx::detail::Checked reference = jsonx::detail::checkWithoutScan(text);
  Require(reference.status.ok() == whole.ok());
  Require(jsonx::DecodedSize(text) == reference.size);
  // Keeping a few members refuses what Decode refuses, counts what DecodedSize counts, and keeps
  // those members as Decode reads them.
  static constexpr jsonx::Keep kInner[] = {{"name"}};
  static constexpr jsonx::Keep kShell[] = {{"jsonrpc"}, {"id"}, {"params", kInner}};
  std::size_t counted = 0;
  auto kept = jsonx::DecodeKeeping(text, kShell, &counted);
  Require(kept.ok() == whole.ok());
  Require(counted == jsonx::DecodedSize(text));
  if (!whole.ok()) {
    Require(kept.error().Text() == whole.error().Text());
  } else if (jsonx::Object top = whole->AsObject()) {
    jsonx::Object mine = kept->AsObject();
    Require(static_cast<bool>(mine));
    for (std::string_view key : {"jsonrpc", "id"}) {
      auto [theirs, has] = top.Get(key);
      auto [ours, have] = mine.Get(key);
      Require(has == have);
      if (has) Require(stable(ours) == stable(theirs));
    }
    if (jsonx::Object params = top.ObjectAt("params")) {
      auto [theirs, has] = params.Get("name");
      auto [ours, have] = mine.ObjectAt("params").Get("name");
      Require(has == have);
      if (has) Require(stable(ours) == stable(theirs));
    }
  }
  return 0;
}
