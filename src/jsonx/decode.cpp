// The tokenizer and decoder: strict RFC 8259, numbers kept as their literal text, iterative so that
// nesting costs heap rather than stack.

#include <array>
#include <cstring>

#include "jsonx/internal.h"
#include "strx/strx.h"
#include "uni/utf8.h"

namespace brannox::jsonx {

namespace detail {

namespace {

// Bytes a string can hold as they are: not a quote, backslash, control character or non-ASCII.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The number of members of each container, in the order the containers open: one quick pass
// ahead of the decoding, so every list and object is allocated once at its size (growing them by
// doubling would hold up to three times what they need). It does not check the grammar; on
// input the decoder refuses, the counts are only wrong hints.
std::vector<std::uint32_t> member_counts(std::string_view data) {
  std::vector<std::uint32_t> counts;
  struct open_container {
    std::size_t at;  // into counts
    bool any;        // a member has begun
  };
  std::vector<open_container> stack;
  auto begin_member = [&] {
    if (stack.empty()) return false;  // a scalar first value: no containers
    if (!stack.back().any) {
      stack.back().any = true;
      counts[stack.back().at] = 1;
    }
    return true;
  };
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    switch (c) {
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        break;
      case '"':
        if (!begin_member()) return counts;
        for (++i; i < data.size() && data[i] != '"'; ++i) {
          if (data[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        (void)begin_member();
        if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) return counts;
        if (stack.capacity() == 0) {
          // Most documents are small: one allocation each instead of a few doublings.
          stack.reserve(8);
          counts.reserve(16);
        }
        stack.push_back({counts.size(), false});
        counts.push_back(0);
        break;
      case ']':
      case '}':
        if (stack.empty()) return counts;
        stack.pop_back();
        if (stack.empty()) return counts;  // the first value ends here
        break;
      case ',':
        if (!stack.empty()) ++counts[stack.back().at];
        break;
      default:
        if (!begin_member()) return counts;
        break;
    }
  }
  return counts;
}

}  // namespace

class Decoder {
 public:
  explicit Decoder(std::string_view data)
      : begin_(data.data()), p_(data.data()), end_(data.data() + data.size()) {}

  Result<Value> Run(bool whole);

 private:
  struct Frame {
    Value container;                      // the List or Object being filled
    std::vector<Value>* items = nullptr;  // set for a list
    ObjectData* obj = nullptr;            // set for an object
    std::string key;                      // the object's key whose value comes next
  };

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  Err end_error() const { return fault::Plain("jsonx: unexpected end of JSON input"); }
  // The character at p_ (a whole UTF-8 character when it is one) does not belong there.
  Err invalid(std::string_view where) const {
    uni::Rune d = uni::DecodeRune(std::string_view(p_, end_ - p_), 0);
    return fault::Errorf("jsonx: invalid character {} {} at offset {}",
                         strx::Quote(std::string_view(p_, d.width)), where, offset());
  }
  Err delimiter_error() const { return fault::Errorf("jsonx: unexpected delimiter '{}'", *p_); }

  Status open(std::vector<Frame>& stack, bool object);
  Status read_key(std::string& key);
  Status read_string(std::string& out);
  Status read_word(std::string_view word);
  Result<std::string_view> read_number();
  // Into out, which is left as it was on failure.
  Status read_scalar(Value& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<std::uint32_t> counts_;  // member_counts of the input
  std::size_t opened_ = 0;             // containers opened so far
};

Status Decoder::open(std::vector<Frame>& stack, bool object) {
  if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) {
    return fault::Errorf("jsonx: nesting deeper than {} levels at offset {}", kMaxDepth, offset());
  }
  ++p_;
  const std::size_t members = opened_ < counts_.size() ? counts_[opened_] : 0;
  ++opened_;
  if (stack.capacity() == 0) stack.reserve(8);
  Frame& f = stack.emplace_back();
  if (object) {
    auto data = std::make_shared<ObjectData>();
    data->entries.reserve(members);
    f.obj = data.get();
    f.container = Value(Access::make_object(std::move(data)));
  } else {
    List l;
    l.items().reserve(members);
    f.items = &l.items();
    f.container = Value(std::move(l));
  }
  return {};
}

Status Decoder::read_string(std::string& out) {
  ++p_;  // the opening quote
  bool sized = false;
  for (;;) {
    const char* run = p_;
    while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    out.append(run, p_);
    if (p_ == end_) return end_error();
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c >= 0x80) {
      uni::Rune d = uni::DecodeRune(std::string_view(p_, end_ - p_), 0);
      if (d.width == 1) {
        uni::AppendRune(out, uni::kRuneError);  // one U+FFFD per invalid byte
      } else {
        out.append(p_, d.width);
      }
      p_ += d.width;
      continue;
    }
    if (c < 0x20) return invalid("in string literal");
    // A backslash. The first one sizes the text to what is left of the literal, so a string
    // with many escapes grows once rather than by doublings.
    if (!sized) {
      sized = true;
      const char* q = p_;
      while (q < end_ && *q != '"') q += *q == '\\' && end_ - q > 1 ? 2 : 1;
      out.reserve(out.size() + static_cast<std::size_t>(q - p_));
    }
    if (end_ - p_ < 2) return end_error();
    ++p_;
    switch (*p_) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&](const char* at, char32_t& v) {
          if (end_ - at < 4) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_digit(at[k]);
            if (h < 0) return false;
            v = v << 4 | static_cast<char32_t>(h);
          }
          return true;
        };
        char32_t u;
        if (!hex4(p_ + 1, u)) {
          if (end_ - (p_ + 1) < 4) return end_error();
          return fault::Errorf("jsonx: invalid \\u escape in string literal at offset {}", offset() - 1);
        }
        p_ += 5;
        if (u >= 0xD800 && u < 0xDC00) {
          // A high surrogate takes a following \u low surrogate; alone it is U+FFFD.
          char32_t lo;
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && hex4(p_ + 2, lo) && lo >= 0xDC00 &&
              lo <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            p_ += 6;
          } else {
            u = uni::kRuneError;
          }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          u = uni::kRuneError;
        }
        uni::AppendRune(out, u);
        continue;
      }
      default:
        return invalid("in string escape");
    }
    ++p_;
  }
}

Status Decoder::read_word(std::string_view word) {
  for (char c : word) {
    if (p_ == end_) return end_error();
    if (*p_ != c) return invalid(fmt::format("in literal {}", word));
    ++p_;
  }
  return {};
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, ending where the grammar ends.
Result<std::string_view> Decoder::read_number() {
  const char* start = p_;
  auto need_digit = [&]() -> Status {
    if (p_ == end_) return end_error();
    if (!is_digit(*p_)) return invalid("in numeric literal");
    return {};
  };
  if (*p_ == '-') ++p_;
  RETURN_IF_ERROR(need_digit());
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    RETURN_IF_ERROR(need_digit());
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    RETURN_IF_ERROR(need_digit());
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return std::string_view(start, p_ - start);
}

// null, true, false, a string or a number at p_.
Status Decoder::read_scalar(Value& out) {
  switch (*p_) {
    case '"': {
      std::string s;
      RETURN_IF_ERROR(read_string(s));
      out = Value(std::move(s));
      return {};
    }
    case 't':
      RETURN_IF_ERROR(read_word("true"));
      out = Value(true);
      return {};
    case 'f':
      RETURN_IF_ERROR(read_word("false"));
      out = Value(false);
      return {};
    case 'n':
      RETURN_IF_ERROR(read_word("null"));
      out = Value();
      return {};
    default:
      break;
  }
  if (*p_ == '-' || is_digit(*p_)) {
    ASSIGN_OR_RETURN(std::string_view text, read_number());
    out = Access::number(std::string(text));
    return {};
  }
  return invalid("looking for beginning of value");
}

// A key and its colon, after "{" or ",".
Status Decoder::read_key(std::string& key) {
  skip_ws();
  if (p_ == end_) return end_error();
  switch (*p_) {
    case '"':
      key.clear();
      RETURN_IF_ERROR(read_string(key));
      break;
    case ']':
    case '}':
      return delimiter_error();
    case '[':
    case '{':
      return fault::Errorf("jsonx: object key {} is not a string", *p_);
    default: {
      const char* start = p_;
      Value v;
      RETURN_IF_ERROR(read_scalar(v));
      return fault::Errorf("jsonx: object key {} is not a string", std::string_view(start, p_ - start));
    }
  }
  skip_ws();
  if (p_ == end_) return end_error();
  if (*p_ != ':') return invalid("after object key");
  ++p_;
  return {};
}

Result<Value> Decoder::Run(bool whole) {
  counts_ = member_counts(std::string_view(p_, end_ - p_));
  std::vector<Frame> stack;
  Value cur;
  for (;;) {
    // A value starts here.
    skip_ws();
    if (p_ == end_) return end_error();
    switch (*p_) {
      case '[':
        RETURN_IF_ERROR(open(stack, false));
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          cur = std::move(stack.back().container);
          stack.pop_back();
          break;
        }
        continue;
      case '{':
        RETURN_IF_ERROR(open(stack, true));
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          cur = std::move(stack.back().container);
          stack.pop_back();
          break;
        }
        RETURN_IF_ERROR(read_key(stack.back().key));
        continue;
      case ']':
      case '}':
        return delimiter_error();
      default: {
        RETURN_IF_ERROR(read_scalar(cur));
        break;
      }
    }
    // cur is complete: store it in its container, closing containers as they end.
    bool more = false;
    while (!more) {
      if (stack.empty()) {
        if (whole) {
          skip_ws();
          if (p_ != end_) return fault::Plain("jsonx: unexpected data after the JSON document");
        }
        return cur;
      }
      Frame& top = stack.back();
      if (top.items) {
        top.items->push_back(std::move(cur));
      } else {
        top.obj->set(std::move(top.key), std::move(cur));
        top.key.clear();
      }
      skip_ws();
      if (p_ == end_) return end_error();
      char c = *p_;
      if (c == ',') {
        ++p_;
        if (top.obj) RETURN_IF_ERROR(read_key(top.key));
        more = true;
      } else if (c == (top.items ? ']' : '}')) {
        ++p_;
        cur = std::move(top.container);
        stack.pop_back();
      } else {
        return invalid(top.items ? "after array element" : "after object value");
      }
    }
  }
}

}  // namespace detail

Result<Value> Decode(std::string_view data) {
  return detail::Decoder(data).Run(true);
}

Result<Value> DecodeFirst(std::string_view data) {
  return detail::Decoder(data).Run(false);
}

Result<Object> DecodeObject(std::string_view data) {
  ASSIGN_OR_RETURN(Value v, Decode(data));
  if (v.kind() != Kind::Object) return fault::Plain("jsonx: the document is not a JSON object");
  return v.AsObject();
}

}  // namespace brannox::jsonx
