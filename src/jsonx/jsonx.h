#pragma once
// The program's one model of JSON documents. Objects keep their keys in the order they were first
// set, numbers read from JSON keep their literal text, and Encode writes what ECMAScript's
// JSON.stringify(value, null, indent) writes. ToNumber, ToString and Truthy follow ECMAScript's
// Number(), String() and Boolean().
//
// Lists and objects are shared handles: copying a Value, a List or an Object shares the container,
// so an edit through one copy is seen through all (Object::ObjectAt hands back the nested object
// for editing in place). Clone makes an independent deep copy. Values must form a tree: a container
// that holds itself cannot be encoded (Encode fails), cloned or freed. Nothing here locks; a caller
// that shares a container between threads guards it, or hands over a Clone.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fault/result.h"

namespace brannox::jsonx {

enum class Kind : std::uint8_t {
  None,  // null; also what a missing key reads as
  Bool,
  NumberText,  // a number as its literal text, as decoded (or made by Number)
  Float,       // a double made by the program
  Integer,     // a signed 64-bit integer made by the program
  String,      // UTF-8 text
  List,        // values in order
  StringList,  // strings in order, written as an array
  Object,      // keys in insertion order; an absent Object handle writes as null
  ValueMap,    // written with its keys in ascending byte order
  StringMap,   // written with its keys in ascending byte order
};

// Decode refuses documents nested deeper than this.
inline constexpr int kMaxDepth = 10000;

class Value;
using StringList = std::vector<std::string>;
using ValueMap = std::map<std::string, Value>;
using StringMap = std::map<std::string, std::string>;

namespace detail {
struct ListData;
struct ObjectData;
struct Access;
}  // namespace detail

// A shared handle to a list of values. A default List is a new empty list.
class List {
 public:
  List();
  List(std::initializer_list<Value> items);
  explicit List(std::vector<Value> items);
  // Moving shares like copying, so a moved-from List (say, a list element moved out of its list)
  // is still a usable handle.
  List(const List&) = default;
  List(List&& o) noexcept : p_(o.p_) {}
  List& operator=(const List&) = default;
  List& operator=(List&& o) noexcept {
    p_ = o.p_;
    return *this;
  }

  std::size_t size() const;
  bool empty() const;
  const Value& operator[](std::size_t i) const;
  Value& operator[](std::size_t i);
  void push_back(Value v);
  std::vector<Value>& items();
  const std::vector<Value>& items() const;
  const Value* begin() const;
  const Value* end() const;
  Value* begin();
  Value* end();

  // A deep copy: nested lists and objects are copied too.
  List Clone() const;
  // Whether both handles share one list.
  bool SameAs(const List& o) const { return p_ == o.p_; }

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::ListData> p_;
};

// A shared handle to an ordered JSON object. A default Object is absent ("no object"): it reads
// as empty and encodes as null; NewObject makes a real one. Set on an absent Object is a
// programming error and throws std::logic_error.
class Object {
 public:
  using Entry = std::pair<std::string, Value>;

  Object() = default;
  explicit operator bool() const { return p_ != nullptr; }

  // A new key goes to the end; an existing key keeps its place and takes the new value.
  void Set(std::string key, Value v);
  // The value and whether the key is present; (none, false) when absent. A JSON null is (none, true).
  std::pair<Value, bool> Get(std::string_view key) const;
  // The stored value, or null when the key is absent. Invalidated by Set and Delete.
  const Value* Find(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Removes the key; the others keep their order.
  void Delete(std::string_view key);
  std::vector<std::string> Keys() const;
  std::size_t Len() const;
  // The value when it is a string, else "" (no conversion).
  std::string String(std::string_view key) const;
  // The value when it is an object (sharing it, for editing in place), else an absent Object.
  Object ObjectAt(std::string_view key) const;
  // Truthy of the value; false when absent.
  bool Truthy(std::string_view key) const;
  // A deep copy with every order kept; an absent Object clones to an absent one.
  Object Clone() const;
  bool SameAs(const Object& o) const { return p_ == o.p_; }

  // The entries in order. Invalidated by Set and Delete.
  const Entry* begin() const;
  const Entry* end() const;

  // For an Object inside a fixed record: its compact Encode text.
  Result<std::string> MarshalJSON() const;
  // Decodes data and takes over its keys and values in place; "jsonx: not a JSON object" when the
  // document is another kind of value.
  Status UnmarshalJSON(std::string_view data);

 private:
  friend Object NewObject();
  friend struct detail::Access;
  explicit Object(std::shared_ptr<detail::ObjectData> p) : p_(std::move(p)) {}
  std::shared_ptr<detail::ObjectData> p_;
};

// An empty object.
Object NewObject();

// One JSON value. Copies share lists and objects (see above); everything else is copied.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  template <class B>
  requires std::same_as<B, bool> Value(B b) : v_(b) {}
  // Integers that fit in 64 signed bits; cast wider unsigned values yourself.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && (std::is_signed_v<T> || sizeof(T) < 8))
      Value(T i)
      : v_(static_cast<std::int64_t>(i)) {}
  template <std::floating_point F>
  Value(F f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(StringList l);
  Value(Object o) : v_(std::move(o)) {}
  Value(ValueMap m);
  Value(StringMap m);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNone() const { return v_.index() == 0; }

  // Each accessor gives the value when it is of that kind, else null (an absent Object).
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const std::string* AsNumberText() const {
    auto p = std::get_if<NumberLit>(&v_);
    return p ? &p->text : nullptr;
  }
  const double* AsFloat() const { return std::get_if<double>(&v_); }
  const std::int64_t* AsInteger() const { return std::get_if<std::int64_t>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  List* AsList() { return std::get_if<List>(&v_); }
  const StringList* AsStringList() const { return boxed<StringList>(); }
  Object AsObject() const {
    auto p = std::get_if<Object>(&v_);
    return p ? *p : Object();
  }
  const ValueMap* AsValueMap() const { return boxed<ValueMap>(); }
  const StringMap* AsStringMap() const { return boxed<StringMap>(); }

 private:
  friend struct detail::Access;
  struct NumberLit {
    std::string text;
  };
  struct FromLiteral {};
  Value(FromLiteral, std::string text) : v_(NumberLit{std::move(text)}) {}
  template <class T>
  const T* boxed() const {
    auto p = std::get_if<std::shared_ptr<const T>>(&v_);
    return p ? p->get() : nullptr;
  }

  // The order matches Kind.
  std::variant<std::monostate, bool, NumberLit, double, std::int64_t, std::string, List,
               std::shared_ptr<const StringList>, Object, std::shared_ptr<const ValueMap>,
               std::shared_ptr<const StringMap>>
      v_;
};

// A number value from its JSON literal text (such as "1.50" or "1e400"), kept as that text.
Result<Value> Number(std::string_view literal);

// A deep copy of v (lists and objects copied, all else shared or copied as is).
Value Clone(const Value& v);

// The one JSON value that data holds; whitespace may follow it, nothing else.
Result<Value> Decode(std::string_view data);
// Decode without the member at path (the keys of nested objects, from the top): it is read and
// checked like the rest but left out, so an answer whose bulky part is seldom wanted costs less.
// A document that has no such member decodes whole.
Result<Value> DecodeOmitting(std::string_view data, std::initializer_list<std::string_view> path);
// The first JSON value of data; the bytes after it are not looked at.
Result<Value> DecodeFirst(std::string_view data);
// Checks data as Decode does and keeps nothing of it: the error Decode would give, or none.
Status Check(std::string_view data);
// At most what Decode of data holds at once beyond data itself (the values, containers and
// string bytes it would allocate), found by one quick pass that keeps nothing: a caller can
// learn what a document would cost before it decodes one. Meaningful for valid JSON only.
std::size_t DecodedSize(std::string_view data);
// Decode, then the value must be an object ("jsonx: the document is not a JSON object").
Result<Object> DecodeObject(std::string_view data);

// JSON text of v, one level of indentation being `indent` ("" for compact text, or two spaces).
// No final newline. Fails only for a value nested deeper than kMaxDepth (a cycle).
Result<std::string> Encode(const Value& v, std::string_view indent);
// Appends the compact Encode text of v to out, as written inside `depth` open containers (they
// count toward kMaxDepth), so a caller can write a document's frame around it without building
// the frame. On failure out holds part of the text.
Status AppendEncoded(std::string& out, const Value& v, int depth);

// A JSON line as the program prints it: the compact Encode text in line form (below). Files keep
// Encode's own form.
Result<std::string> EncodeLine(const Value& v);
// JSON text in line form: DEL and U+0080-U+009F written as \u007f and \u0080-\u009f, the same
// values to every reader but no raw control for a terminal (U+009B is an 8-bit CSI to one). Works
// on the bytes, so a text relayed without decoding gets it too: in valid JSON those characters
// stand only inside strings, and no escape sequence holds them. Gives text itself when it holds
// none of them, else fills buf and gives buf.
std::string_view LineForm(std::string_view text, std::string& buf);

// Appends s as Encode writes a string: quoted, escaped, invalid UTF-8 as U+FFFD.
void AppendQuoted(std::string& out, std::string_view s);

// A fixed record as a file: Encode with a two-space indent and one final newline. The record's
// fields are the object's keys, in the order the record's writer sets them.
Result<std::string> MarshalIndent(const Object& record);

// ECMAScript's Number::toString (shortest round-trip digits); "null" for NaN and the infinities.
std::string FormatNumber(double x);

// ECMAScript Number(v); NaN when !present (Number(undefined)).
double ToNumber(const Value& v, bool present);
// ECMAScript String(v).
std::string ToString(const Value& v);
// ECMAScript Boolean(v).
bool Truthy(const Value& v);

}  // namespace brannox::jsonx
