// ECMAScript's Number(), String() and Boolean() of JSON values.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "jsonx/internal.h"
#include "jsrt/jsrt.h"

namespace brannox::jsonx {

namespace {

// Converts a JSON value to a number, a text or a truth value, treating an absent handle as null
// throughout. ToNumber sends a list through ToString, which leaves lists to join_list; that calls
// ToString back only for elements that are not lists, so nesting never deepens the call stack.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An absent Object handle stands for null, as it encodes.
bool is_null(const Value& v) {
  return v.IsNone() || (v.kind() == Kind::Object && !v.AsObject());
}

// Array.prototype.join with ",", all the way down; null elements give the empty text. A work list
// instead of recursion, since lists may nest deeply.
std::string join_list(const List& top) {
  std::string out;
  struct Level {
    const Value* at;
    const Value* end;
    bool first;
  };
  std::vector<Level> levels{{top.begin(), top.end(), true}};
  while (!levels.empty()) {
    Level& l = levels.back();
    if (l.at == l.end) {
      levels.pop_back();
      continue;
    }
    // Steps past the element before a nested list is pushed, so this level resumes at the next
    // one. For [1,[2,null],[]] the result is "1,2,,".
    const Value& e = *l.at++;
    if (!l.first) out.push_back(',');
    l.first = false;
    if (const List* inner = e.AsList()) {
      levels.push_back({inner->begin(), inner->end(), true});  // invalidates l
    } else if (!is_null(e)) {
      out += ToString(e);
    }
  }
  return out;
}

}  // namespace

double ToNumber(const Value& v, bool present) {
  // An absent value acts as undefined and gives NaN, whereas a null that is present gives 0.
  if (!present) return kNaN;
  if (is_null(v)) return 0;
  switch (v.kind()) {
    case Kind::Bool:
      return *v.AsBool() ? 1 : 0;
    case Kind::NumberText:
      return jsrt::StringToNumber(*v.AsNumberText());
    case Kind::Float:
      return *v.AsFloat();
    case Kind::Integer:
      return static_cast<double>(*v.AsInteger());
    case Kind::String:
      return jsrt::StringToNumber(*v.AsString());
    case Kind::List:
      // By way of the joined text: [7] becomes "7" and so 7, while [1,2] becomes "1,2", which is
      // no number.
      return jsrt::StringToNumber(ToString(v));
    default:
      return kNaN;
  }
}

std::string ToString(const Value& v) {
  if (is_null(v)) return "null";
  switch (v.kind()) {
    case Kind::Bool:
      return *v.AsBool() ? "true" : "false";
    case Kind::NumberText:
      // Passing through a double drops the literal's spelling, so 1.0 and 1 give the same text.
      return FormatNumber(jsrt::StringToNumber(*v.AsNumberText()));
    case Kind::Float:
      return FormatNumber(*v.AsFloat());
    case Kind::Integer:
      return fmt::format_int(*v.AsInteger()).str();
    case Kind::String:
      return *v.AsString();
    case Kind::List:
      return join_list(*v.AsList());
    default:
      return "[object Object]";
  }
}

bool Truthy(const Value& v) {
  if (is_null(v)) return false;
  switch (v.kind()) {
    case Kind::Bool:
      return *v.AsBool();
    case Kind::NumberText:
      return jsrt::StringToNumber(*v.AsNumberText()) != 0;
    case Kind::Float: {
      double x = *v.AsFloat();
      // NaN compares unequal to 0, so it needs its own test to come out false.
      return x != 0 && !std::isnan(x);
    }
    case Kind::Integer:
      return *v.AsInteger() != 0;
    case Kind::String:
      // Only the length counts: "0" and "false" are both true.
      return !v.AsString()->empty();
    default:
      // Lists and objects are true even when empty.
      return true;
  }
}

}  // namespace brannox::jsonx
