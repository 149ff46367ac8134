// libFuzzer target for gathering a list's pages over arbitrary page answers. The input is one
// page a line: the JSON of its result member, or anything else for a failed page (an error
// frame). At most 20 pages may be asked for, and the answer must be page 1 exactly as sent or a
// complete merge: page 1 with every page's items in order and no nextCursor.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/internal.h"
#include "testing/fuzz/require.h"

namespace {

using namespace brannox;
using testkit::Require;

std::string encoded(const jsonx::Value& v) {
  return jsonx::Encode(v, "").value_or("<unencodable>");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> specs;
  for (std::size_t start = 0; start <= in.size();) {
    std::size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    specs.emplace_back(in.substr(start, nl - start));
    start = nl + 1;
  }

  std::vector<jsonx::Object> sent;  // each answer as the fake platform gave it
  bridge::Options o;
  o.Forward = [&](const ctx::Ctx&, const mcpclient::Identity&,
                  const jsonx::Object& f) -> std::optional<jsonx::Object> {
    const std::string& spec = specs[sent.size() % specs.size()];
    jsonx::Object answer;
    auto result = jsonx::Decode(spec);
    if (result.ok()) {
      answer = bridge::frame(f.Get("id").first, "result", *result);
    } else {
      answer = mcpclient::ErrorFrame(f.Get("id").first, -32000, "brannox mcp: failed");
    }
    sent.push_back(answer.Clone());
    return answer;
  };
  jsonx::Object request = jsonx::NewObject();
  request.Set("jsonrpc", "2.0");
  request.Set("id", 1);
  request.Set("method", "tools/list");

  std::optional<jsonx::Object> got = bridge::forward(ctx::Background(), o, mcpclient::Identity{}, request);
  Require(got.has_value());
  Require(!sent.empty() && sent.size() <= static_cast<std::size_t>(bridge::kMaxPages));
  const std::string first = encoded(sent.front());
  if (encoded(*got) == first) return 0;

  // A complete merge: the last page has no next cursor, every page was usable.
  jsonx::List items;
  for (const jsonx::Object& page : sent) {
    bridge::Page p = bridge::listPage(page, "tools");
    Require(p.usable);
    for (const auto& item : p.items) items.push_back(item);
  }
  Require(bridge::listPage(sent.back(), "tools").next.empty());
  jsonx::Object want = sent.front().Clone();
  jsonx::Object result = want.ObjectAt("result");
  result.Set("tools", items);
  result.Delete("nextCursor");
  Require(encoded(*got) == encoded(want));
  return 0;
}
