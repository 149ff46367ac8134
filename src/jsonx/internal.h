#pragma once
// What the jsonx sources share behind the public header.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsonx/jsonx.h"

namespace brannox::jsonx::detail {

// Containers free their nested containers one at a time (see free_nested), so that dropping a
// deeply nested document does not recurse once per level.
struct ListData {
  std::vector<Value> items;

  ListData() = default;
  explicit ListData(std::vector<Value> v) : items(std::move(v)) {}
  ListData(const ListData&) = delete;
  ListData& operator=(const ListData&) = delete;
  ~ListData();
};

// The entries in key order. Small objects are searched by a scan; from kIndexFrom entries on, an
// open-addressing hash index over the entries finds keys.
struct ObjectData {
  static constexpr std::size_t kIndexFrom = 9;

  std::vector<Object::Entry> entries;
  std::vector<std::uint32_t> index;  // entry position + 1; 0 is an empty slot

  ObjectData() = default;
  ObjectData(const ObjectData&) = delete;
  ObjectData& operator=(const ObjectData&) = delete;
  ~ObjectData();

  // The entry's position, or -1.
  std::ptrdiff_t find(std::string_view key) const;
  // Appends a key that is not present.
  void append(std::string&& key, Value&& v);
  void set(std::string&& key, Value&& v);
  // The value of key for the caller to fill: a new entry's, or the present one's (its place kept).
  Value& slot(std::string&& key);
  void erase(std::string_view key);

 private:
  void index_entry(std::uint32_t pos);
  void rebuild_index();
};

// What a decoding holds beyond the slot of a value (sizeof(Value), counted by its list or as
// the root): a string or number text of len bytes, a container, an object's entry. Inline: the
// checking scan counts them for every value.
//
// A string longer than the in-place buffer of std::string is allocated: its bytes, the
// terminator and the allocator's own overhead, rounded up.
inline constexpr std::size_t kInPlace = 15;
// A container's own allocations beyond its slot: the shared block (control block and the
// vectors), the members' array's allocation overhead, and its entry in the decoder's counts.
// An object also has its key index, counted per entry.
inline constexpr std::size_t kListCost = sizeof(ListData) + 16 + 32 + 4;
inline constexpr std::size_t kObjectCost = sizeof(ObjectData) + 16 + 64 + 4;
inline constexpr std::size_t kIndexPerEntry = 2 * sizeof(std::uint32_t);

inline std::size_t stringCost(std::size_t len) {
  return len > kInPlace ? len + 32 : 0;
}
inline std::size_t containerCost(bool object) {
  return object ? kObjectCost : kListCost;
}
inline std::size_t entryCost(std::size_t key_len) {
  return sizeof(Object::Entry) + kIndexPerEntry + stringCost(key_len);
}

// The checking scan of one value that the decoder keeps nothing of: what the decoder checks and
// counts of it, in one tight pass. It accepts exactly what the decoder accepts; the decoder reads
// a value it refuses again, for the decoder's own error.
struct Scanned {
  const char* end = nullptr;   // just past the value; null when it is refused
  std::size_t size = 0;        // what decoding it would hold, as the decoder counts it
  std::size_t containers = 0;  // the lists and objects it opens
};
// p is at the value or white space before it; depth containers are open around it.
Scanned scanValue(const char* p, const char* end, std::size_t depth);

// Check and DecodedSize of data as the decoder reads it by itself, without the checking scan:
// what the scan is held to. The size is what was counted up to the error, as DecodedSize's is.
struct Checked {
  Status status;
  std::size_t size = 0;
};
Checked checkWithoutScan(std::string_view data);

// The private parts of the public types, for the jsonx sources only.
struct Access {
  static ListData& list(const List& l) { return *l.p_; }
  static long uses(const List& l) { return l.p_.use_count(); }
  static ObjectData* object(const Object& o) { return o.p_.get(); }
  static long uses(const Object& o) { return o.p_.use_count(); }
  static Object make_object(std::shared_ptr<ObjectData> p) { return Object(std::move(p)); }
  // The Object inside v without copying the handle, or null.
  static const Object* object_in(const Value& v) { return std::get_if<Object>(&v.v_); }
  static Value number(std::string text) { return Value(Value::FromLiteral{}, std::move(text)); }
  // v made an empty string, to be filled in place.
  static std::string& emplace_string(Value& v) { return v.v_.emplace<std::string>(); }
};

}  // namespace brannox::jsonx::detail
