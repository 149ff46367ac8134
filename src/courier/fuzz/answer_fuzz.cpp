// libFuzzer target for what the delivery cycle reads of a long-poll answer: the bytes as a JSON
// list of messages are grouped by conversation (every object lands in exactly one group, groups
// named by distinct conversation texts), and every message key turns back into an id and sorts
// (the sort keeps every key, whatever mix of numbers and texts it meets).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "courier/internal.h"
#include "jsonx/jsonx.h"
#include "strx/strx.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox;
  using namespace brannox::courier;
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> keys;
  for (std::string_view piece : strx::Split(text, '\n')) keys.emplace_back(piece);
  for (const std::string& key : keys) {
    jsonx::Value id = messageIDOf(key);
    // A text id is the key itself; a number id writes as a number.
    if (const std::string* s = id.AsString()) require(*s == key);
    require(jsonx::Encode(id, "").ok());
  }
  std::vector<std::string> sorted = keys;
  sortMessageKeys(sorted);
  std::multiset<std::string> before(keys.begin(), keys.end()), after(sorted.begin(), sorted.end());
  require(before == after);

  auto list = jsonx::Decode(text);
  if (!list.ok() || !list->AsList()) return 0;
  std::vector<jsonx::Object> messages;
  for (const jsonx::Value& v : *list->AsList()) {
    if (jsonx::Object m = v.AsObject()) messages.push_back(m);
  }
  std::size_t grouped = 0;
  std::set<std::string> names;
  for (const conversationGroup& g : groupByConversation(messages)) {
    require(!g.messages.empty());
    require(names.insert(jsonx::ToString(g.conversationID)).second);
    for (const jsonx::Object& m : g.messages) {
      require(jsonx::ToString(m.Get("conversation_id").first) == jsonx::ToString(g.conversationID));
    }
    grouped += g.messages.size();
  }
  require(grouped == messages.size());
  return 0;
}
