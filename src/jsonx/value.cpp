/*
 * Lists and objects are handles to heap blocks held by shared pointers, so copying a handle gives
 * a second way into the same contents, and Clone makes separate containers. An object's members
 * sit in a vector in insertion order; larger ones also get a hash table of positions into that
 * vector, and whatever adds or removes members has to keep the two in step. Freeing and cloning
 * both go through work lists instead of recursion, so deeply nested documents do not exhaust the
 * stack. An Object without a block reads as empty, but Set on it throws.
 */
#include <functional>
#include <stdexcept>

#include "jsonx/internal.h"
#include "strx/strx.h"

namespace brannox::jsonx {

using detail::ObjectData;

// ---- List

using detail::Access;
using detail::ListData;

List::List() : p_(std::make_shared<ListData>()) {}
List::List(std::initializer_list<Value> items) : p_(std::make_shared<ListData>(std::vector<Value>(items))) {}
List::List(std::vector<Value> items) : p_(std::make_shared<ListData>(std::move(items))) {}

std::vector<Value>& List::items() {
  return p_->items;
}
const std::vector<Value>& List::items() const {
  return p_->items;
}
std::size_t List::size() const {
  return p_->items.size();
}
bool List::empty() const {
  return p_->items.empty();
}
const Value& List::operator[](std::size_t i) const {
  return p_->items[i];
}
Value& List::operator[](std::size_t i) {
  return p_->items[i];
}
void List::push_back(Value v) {
  p_->items.push_back(std::move(v));
}
const Value* List::begin() const {
  return p_->items.data();
}
const Value* List::end() const {
  return p_->items.data() + p_->items.size();
}
Value* List::begin() {
  return p_->items.data();
}
Value* List::end() {
  return p_->items.data() + p_->items.size();
}

List List::Clone() const {
  // The dereference copies the handle out before the temporary Value dies at the end of the
  // statement, and that copy keeps the cloned block alive.
  return *jsonx::Clone(Value(*this)).AsList();
}

// ---- Freeing

namespace detail {

namespace {

// Whether v holds the last handle to a list or object with something in it.
bool last_owner(const Value& v) {
  // With a second handle elsewhere, dropping this one merely lowers the count; an empty container
  // has no children to recurse into. Neither needs the work list.
  if (const List* l = v.AsList()) return Access::uses(*l) == 1 && !l->empty();
  const Object* o = Access::object_in(v);
  return o && *o && Access::uses(*o) == 1 && o->Len() > 0;
}

}  // namespace

// Moves every container that would be freed along with `values` onto a work list and frees them
// there one by one, after taking their own such children: the recursion never goes deeper than one.
template <class Range, class Get>
void free_nested(Range& values, Get get) {
  std::vector<Value> work;
  for (auto& e : values) {
    if (!last_owner(get(e))) continue;
    if (work.capacity() == 0) work.reserve(8);  // one allocation for most documents
    // The exchange leaves a plain Value in the slot, so destroying the vector later finds nothing
    // to descend into. For [[[1]]], the outer destructor queues [[1]]; popping that queues [1],
    // and each is then freed with its children already gone.
    work.push_back(std::exchange(get(e), Value()));
  }
  while (!work.empty()) {
    // Moved into a local first, because the pushes below may reallocate `work`. The container dies
    // at the end of this iteration.
    Value v = std::move(work.back());
    work.pop_back();
    if (List* l = v.AsList()) {
      for (Value& c : l->items()) {
        if (last_owner(c)) work.push_back(std::exchange(c, Value()));
      }
    } else {
      // last_owner lets in just lists and objects, so what is not a list here must be an object
      // with a block.
      for (auto& [k, c] : Access::object(*Access::object_in(v))->entries) {
        if (last_owner(c)) work.push_back(std::exchange(c, Value()));
      }
    }
  }
}

// A destructor's body runs before its members are destroyed, so the items are still there to be
// taken.
ListData::~ListData() {
  free_nested(items, [](Value& v) -> Value& { return v; });
}

ObjectData::~ObjectData() {
  free_nested(entries, [](Object::Entry& e) -> Value& { return e.second; });
}

}  // namespace detail

// ---- ObjectData

namespace detail {

namespace {
std::size_t hash_key(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}
}  // namespace

// Gives the position in `entries`, or -1. An empty index means the object is still small, and the
// keys are compared one by one.
std::ptrdiff_t ObjectData::find(std::string_view key) const {
  if (index.empty()) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first == key) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  // The table size is a power of two, so masking with size - 1 wraps the slot number around.
  std::size_t mask = index.size() - 1;
  // The loop has no bound of its own: it ends because the table is at most half full, so a probe
  // meets an empty slot.
  for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
    std::uint32_t at = index[slot];
    if (at == 0) return -1;
    if (entries[at - 1].first == key) return at - 1;
  }
}

// Expects a table with a free slot and a key not yet in it. Positions are stored plus one because
// 0 marks an empty slot: entry 0 is stored as 1.
void ObjectData::index_entry(std::uint32_t pos) {
  std::size_t mask = index.size() - 1;
  std::size_t slot = hash_key(entries[pos].first) & mask;
  while (index[slot] != 0) slot = (slot + 1) & mask;
  index[slot] = pos + 1;
}

void ObjectData::rebuild_index() {
  index.clear();
  // Below the threshold the index stays empty, which sends find back to the linear scan.
  if (entries.size() < kIndexFrom) return;
  // Doubles until there are two slots per entry: 20 entries need 40, so 16 grows to 32 and then
  // 64.
  std::size_t cap = 16;
  while (cap < entries.size() * 2) cap *= 2;
  index.assign(cap, 0);
  for (std::uint32_t i = 0; i < entries.size(); ++i) index_entry(i);
}

// Does not look for an existing key; slot calls it after find has failed.
void ObjectData::append(std::string&& key, Value&& v) {
  entries.emplace_back(std::move(key), std::move(v));
  if (entries.size() < kIndexFrom) return;
  // Keep the index at most half full.
  if (index.size() < entries.size() * 2) {
    // Taken both when the threshold is first reached, with the table still empty, and when it gets
    // too full: 64 slots serve 32 entries, and the 33rd needs 66. The rebuild already covers the
    // new entry.
    rebuild_index();
  } else {
    index_entry(static_cast<std::uint32_t>(entries.size() - 1));
  }
}

void ObjectData::set(std::string&& key, Value&& v) {
  slot(std::move(key)) = std::move(v);
}

// An existing key keeps its place in the order. The reference lasts until entries are next added
// or removed, since the vector may move its elements.
Value& ObjectData::slot(std::string&& key) {
  std::ptrdiff_t at = find(key);
  if (at >= 0) return entries[at].second;
  append(std::move(key), Value());
  return entries.back().second;
}

void ObjectData::erase(std::string_view key) {
  std::ptrdiff_t at = find(key);
  if (at < 0) return;
  entries.erase(entries.begin() + at);
  // Removal shifts the later entries down by one, so the positions stored for them no longer hold.
  rebuild_index();
}

}  // namespace detail

// ---- Object

Object NewObject() {
  return Object(std::make_shared<ObjectData>());
}

void Object::Set(std::string key, Value v) {
  if (!p_) throw std::logic_error("jsonx: Set on an absent Object");
  p_->set(std::move(key), std::move(v));
}

// The pointer goes straight into the entries, so adding or deleting a member can invalidate it.
const Value* Object::Find(std::string_view key) const {
  if (!p_) return nullptr;
  std::ptrdiff_t at = p_->find(key);
  return at < 0 ? nullptr : &p_->entries[at].second;
}

// The flag tells a missing key from a member that holds a default Value.
std::pair<Value, bool> Object::Get(std::string_view key) const {
  const Value* v = Find(key);
  if (!v) return {Value(), false};
  return {*v, true};
}

bool Object::Has(std::string_view key) const {
  return Find(key) != nullptr;
}

void Object::Delete(std::string_view key) {
  if (p_) p_->erase(key);
}

std::vector<std::string> Object::Keys() const {
  std::vector<std::string> keys;
  if (!p_) return keys;
  keys.reserve(p_->entries.size());
  for (const Entry& e : p_->entries) keys.push_back(e.first);
  return keys;
}

std::size_t Object::Len() const {
  return p_ ? p_->entries.size() : 0;
}

// A missing key and a member of another type both give the empty string.
std::string Object::String(std::string_view key) const {
  const Value* v = Find(key);
  const std::string* s = v ? v->AsString() : nullptr;
  return s ? *s : std::string();
}

Object Object::ObjectAt(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->AsObject() : Object();
}

bool Object::Truthy(std::string_view key) const {
  const Value* v = Find(key);
  return v && jsonx::Truthy(*v);
}

Object Object::Clone() const {
  return jsonx::Clone(Value(*this)).AsObject();
}

// Without a block both ends are null, which makes an empty range.
const Object::Entry* Object::begin() const {
  return p_ ? p_->entries.data() : nullptr;
}
const Object::Entry* Object::end() const {
  return p_ ? p_->entries.data() + p_->entries.size() : nullptr;
}

Result<std::string> Object::MarshalJSON() const {
  return Encode(*this, "");
}

Status Object::UnmarshalJSON(std::string_view data) {
  // Decoding comes first, so bad input or a document that is not an object leaves this one
  // unchanged.
  ASSIGN_OR_RETURN(Value v, Decode(data));
  Object o = v.AsObject();
  if (!o) return fault::Plain("jsonx: not a JSON object");
  if (!p_) {
    p_ = std::move(o.p_);
  } else {
    // The existing block is refilled, not replaced, so other handles to it see the new members.
    // The index moves along because its positions refer to these entries.
    p_->entries = std::move(o.p_->entries);
    p_->index = std::move(o.p_->index);
  }
  return {};
}

// ---- Value

Value::Value(StringList l) : v_(std::make_shared<const StringList>(std::move(l))) {}
Value::Value(ValueMap m) : v_(std::make_shared<const ValueMap>(std::move(m))) {}
Value::Value(StringMap m) : v_(std::make_shared<const StringMap>(std::move(m))) {}

namespace {

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool is_json_number(std::string_view s) {
  std::size_t i = 0, n = s.size();
  auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero stands alone: for "01" the scan stops at 1 and the final length check fails.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

}  // namespace

Result<Value> Number(std::string_view literal) {
  if (!is_json_number(literal)) return fault::Errorf("jsonx: {} is not a JSON number", strx::Quote(literal));
  return detail::Access::number(std::string(literal));
}

Value Clone(const Value& v) {
  // Breadth by breadth with a work list: every container is made empty first and filled later,
  // which handles allow, so deep documents do not recurse.
  std::vector<std::pair<const Value*, Value*>> work;
  // Puts an empty container in dst and queues the pair for filling; anything else is copied at
  // once. A container reachable by two paths is cloned once for each.
  auto shell = [&](const Value& src, Value& dst) {
    if (const List* l = src.AsList()) {
      List copy;
      copy.items().reserve(l->size());
      dst = copy;
      work.emplace_back(&src, &dst);
    } else if (Object o = src.AsObject()) {
      Object copy = NewObject();
      Access::object(copy)->entries.reserve(o.Len());
      // The copy gets the same keys in the same order, so the index is valid as it stands.
      Access::object(copy)->index = Access::object(o)->index;
      dst = copy;
      work.emplace_back(&src, &dst);
    } else {
      dst = src;
    }
  };
  Value root;
  shell(v, root);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (const List* l = src->AsList()) {
      std::vector<Value>& items = dst->AsList()->items();
      // Sized once, before shell takes addresses of the elements: the work list keeps those
      // pointers, and a later resize could leave them dangling.
      items.resize(l->size());
      for (std::size_t i = 0; i < l->size(); ++i) shell((*l)[i], items[i]);
    } else {
      const Object from = src->AsObject();
      std::vector<Object::Entry>& entries = Access::object(dst->AsObject())->entries;
      entries.resize(from.Len());
      const Object::Entry* e = from.begin();
      for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].first = e[i].first;
        shell(e[i].second, entries[i].second);
      }
    }
  }
  return root;
}

}  // namespace brannox::jsonx
