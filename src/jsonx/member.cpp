// A member of an object's text found as it stands, without decoding it.

#include <string>

#include "jsonx/jsonx.h"
#include "jsonx/keep.h"

namespace brannox::jsonx {

namespace {

// Reads text that Decode takes: every step only skips, and runs off the end rather than past it.
class cursor {
 public:
  explicit cursor(std::string_view t) : t_(t) {}

  bool at_end() const { return i_ >= t_.size(); }
  char peek() const { return at_end() ? '\0' : t_[i_]; }
  std::size_t at() const { return i_; }
  void step() { ++i_; }

  void space() {
    while (!at_end() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // From an opening quote to past the closing one.
  void string() {
    ++i_;
    for (;;) {
      i_ = t_.find_first_of("\"\\", i_);
      if (i_ == std::string_view::npos) {
        i_ = t_.size();
        return;
      }
      if (t_[i_] == '"') break;
      i_ += 2;
    }
    ++i_;
  }
  // One value, whatever it is.
  void value() {
    const char c = peek();
    if (c == '"') return string();
    if (c != '{' && c != '[') {
      const std::size_t end = t_.find_first_of(",}] \t\n\r", i_);
      i_ = end == std::string_view::npos ? t_.size() : end;
      return;
    }
    std::size_t depth = 0;
    while (!at_end()) {
      i_ = t_.find_first_of("\"{}[]", i_);
      if (i_ == std::string_view::npos) {
        i_ = t_.size();
        return;
      }
      const char d = t_[i_];
      if (d == '"') {
        string();
        continue;
      }
      ++i_;
      if (d == '{' || d == '[') {
        ++depth;
      } else if (--depth == 0) {
        return;
      }
    }
  }
  std::string_view span(std::size_t from) const { return t_.substr(from, i_ - from); }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

// Whether a key's text, quotes and all, names key: escapes are decoded first.
bool names(std::string_view quoted, std::string_view key) {
  if (quoted.find('\\') == std::string_view::npos) return quoted.substr(1, quoted.size() - 2) == key;
  auto decoded = Decode(quoted);
  return decoded.ok() && decoded->AsString() && *decoded->AsString() == key;
}

}  // namespace

std::optional<std::string_view> MemberText(std::string_view object, std::string_view key) {
  cursor c(object);
  c.space();
  if (c.peek() != '{') return std::nullopt;
  c.step();
  std::optional<std::string_view> found;
  for (;;) {
    c.space();
    if (c.peek() != '"') return found;  // the end of the object, or of text that does not decode
    const std::size_t key_at = c.at();
    c.string();
    const bool wanted = names(c.span(key_at), key);
    c.space();
    if (c.peek() != ':') return found;
    c.step();
    c.space();
    const std::size_t value_at = c.at();
    c.value();
    if (wanted) found = c.span(value_at);
    c.space();
    if (c.peek() != ',') return found;
    c.step();
  }
}

}  // namespace brannox::jsonx
