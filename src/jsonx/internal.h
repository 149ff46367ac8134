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
// the root): a string or number text of len bytes, a container, an object's entry.
std::size_t stringCost(std::size_t len);
std::size_t containerCost(bool object);
std::size_t entryCost(std::size_t key_len);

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
