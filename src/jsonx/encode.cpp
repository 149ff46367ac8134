// Encode writes what ECMAScript's JSON.stringify writes, into one growing buffer.
// std::map orders std::string keys by unsigned byte value, which is the order maps are written in.

#include <array>
#include <cmath>

#include <double-conversion/double-to-string.h>
#include <fmt/format.h>

#include "fsx/toolarge.h"
#include "jsonx/file.h"
#include "jsonx/internal.h"
#include "uni/utf8.h"

namespace brannox::jsonx {

namespace {

// Bytes a string writes as they are; the rest are escaped or checked as UTF-8.
constexpr std::array<bool, 256> kPlain = [] {
  // Value-initialization leaves every entry false, so control bytes and bytes from 0x80 up take
  // the slow path in write_string. DEL (0x7F) counts as plain and is written raw here; LineForm
  // escapes it afterwards.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Alternates between copying the longest run of plain bytes in one append and handling the single
// byte or character that ended the run.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0, n = s.size();
  while (i < n) {
    std::size_t run = i;
    while (i < n && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    out.append(s.data() + run, i - run);
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uni::Rune d = uni::DecodeRune(s, i);
      // The lead byte is at least 0x80 and a valid character there takes two bytes or more, so
      // width 1 can only mean invalid input.
      if (d.width == 1) {
        out += "\xEF\xBF\xBD";  // one U+FFFD per invalid byte
      } else {
        out.append(s.data() + i, d.width);
      }
      i += d.width;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
  }
  out.push_back('"');
}

void write_double(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char buf[64];
  double_conversion::StringBuilder b(buf, sizeof buf);
  double_conversion::DoubleToStringConverter::EcmaScriptConverter().ToShortest(x, &b);
  // The length comes from the builder's position because no terminator has been written to buf
  // yet.
  int len = b.position();
  out.append(buf, static_cast<std::size_t>(len));
}

// Iterative, with an explicit stack of open containers, so deep documents cost no call stack.
class Encoder {
 public:
  // depth: the containers already open around the value, which count toward kMaxDepth. max: the
  // text stops being built once it is longer (deep nesting grows an indented text quadratically).
  Encoder(std::string& out, std::string_view indent, std::size_t depth = 0,
          std::size_t max = std::string::npos)
      : out_(out), indent_(indent), depth_(depth), max_(max) {}

  // Set by Run when the text went over max.
  bool TooLong() const { return too_long_; }

  // A scalar root is written whole by start and leaves the stack empty. Otherwise each turn of the
  // loop either closes the innermost container or writes one of its members, until the root is
  // closed.
  Status Run(const Value& root) {
    RETURN_IF_ERROR(start(root));
    while (!stack_.empty()) {
      // Tested once per turn, so the text can pass max by a member before it stops, and what the
      // last turn writes is not tested at all.
      if (out_.size() > max_) {
        too_long_ = true;
        return fault::Plain("jsonx: the text is over its cap");
      }
      Frame& f = stack_.back();
      if (f.i == f.n) {
        // One indent comes off first so that the closing bracket lines up with the line that
        // opened it. Empty containers are never pushed, so they stay on one line.
        prefix_.resize(prefix_.size() - indent_.size());
        newline();
        out_.push_back(f.kind == Kind::List || f.kind == Kind::StringList ? ']' : '}');
        stack_.pop_back();
        continue;
      }
      if (f.i > 0) out_.push_back(',');
      newline();
      // Stays null for string members, which are written in the switch itself and need no call to
      // start.
      const Value* next = nullptr;
      switch (f.kind) {
        case Kind::List:
          next = &f.values[f.i];
          break;
        case Kind::StringList:
          write_string(out_, f.strings[f.i]);
          break;
        case Kind::Object:
          key(f.entries[f.i].first);
          next = &f.entries[f.i].second;
          break;
        case Kind::ValueMap:
          key(f.vm->first);
          next = &f.vm->second;
          // The map iterator moves along with f.i, which still decides the comma and the end.
          ++f.vm;
          break;
        case Kind::StringMap:
          key(f.sm->first);
          write_string(out_, f.sm->second);
          ++f.sm;
          break;
        default:
          break;
      }
      ++f.i;
      if (next) RETURN_IF_ERROR(start(*next));  // may grow stack_: f is not used after this
    }
    return {};
  }

 private:
  // A borrowed view of one open container: kind tells which pointer or iterator is set, i is the
  // next member and n the count. It owns nothing, so the value must stay alive and unchanged
  // during Run.
  struct Frame {
    Kind kind;
    std::size_t i = 0, n = 0;
    const Value* values = nullptr;
    const std::string* strings = nullptr;
    const Object::Entry* entries = nullptr;
    ValueMap::const_iterator vm;
    StringMap::const_iterator sm;
  };

  void newline() {
    if (indent_.empty()) return;
    out_.push_back('\n');
    out_ += prefix_;
  }

  void key(const std::string& k) {
    write_string(out_, k);
    out_.push_back(':');
    if (!indent_.empty()) out_.push_back(' ');
  }

  // Writes a scalar, or opens a container and pushes it.
  Status start(const Value& v) {
    Frame f;
    f.kind = v.kind();
    switch (v.kind()) {
      case Kind::None:
        out_ += "null";
        return {};
      case Kind::Bool:
        out_ += *v.AsBool() ? "true" : "false";
        return {};
      case Kind::NumberText:
        out_ += *v.AsNumberText();
        return {};
      case Kind::Float:
        write_double(out_, *v.AsFloat());
        return {};
      case Kind::Integer: {
        fmt::format_int digits(*v.AsInteger());
        out_.append(digits.data(), digits.size());
        return {};
      }
      case Kind::String:
        write_string(out_, *v.AsString());
        return {};
      case Kind::List: {
        const List& l = *v.AsList();
        f.values = l.begin();
        f.n = l.size();
        break;
      }
      case Kind::StringList:
        f.strings = v.AsStringList()->data();
        f.n = v.AsStringList()->size();
        break;
      case Kind::Object: {
        // Reaches the handle inside v rather than a copy from AsObject, so the entries pointer
        // stays backed by v itself.
        const Object* o = detail::Access::object_in(v);
        if (!*o) {
          out_ += "null";
          return {};
        }
        f.entries = o->begin();
        f.n = o->Len();
        break;
      }
      case Kind::ValueMap:
        f.vm = v.AsValueMap()->begin();
        f.n = v.AsValueMap()->size();
        break;
      case Kind::StringMap:
        f.sm = v.AsStringMap()->begin();
        f.n = v.AsStringMap()->size();
        break;
    }
    bool array = f.kind == Kind::List || f.kind == Kind::StringList;
    // Handled before the depth check, so an empty container is still written when kMaxDepth
    // containers are already open around it.
    if (f.n == 0) {
      out_ += array ? "[]" : "{}";
      return {};
    }
    // The sum is the number of containers already open: with 10000 open, one more that has members
    // is refused. This also ends the walk of a list or object that holds itself.
    if (depth_ + stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      return fault::Errorf("jsonx: cannot encode a value nested deeper than {} levels", kMaxDepth);
    }
    out_.push_back(array ? '[' : '{');
    prefix_.append(indent_);
    stack_.push_back(f);
    return {};
  }

  std::string& out_;
  std::string_view indent_;
  std::size_t depth_;
  std::size_t max_;
  bool too_long_ = false;
  // The indent repeated once per frame on stack_; the containers counted in depth_ add nothing to
  // it.
  std::string prefix_;
  std::vector<Frame> stack_;
};

}  // namespace

Result<std::string> Encode(const Value& v, std::string_view indent) {
  std::string out;
  RETURN_IF_ERROR(Encoder(out, indent).Run(v));
  return out;
}

namespace {

// Where the first byte of DEL or of a U+0080-U+009F (C2 80 to C2 9F) stands; npos for none. A
// C2 byte is never a continuation byte, so a match is that character even in broken UTF-8.
std::size_t first_line_control(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x7F) return i;
    // The mask keeps the top three bits, so 80 to 9F match and C2 A0 does not.
    if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// The result views either text or buf, so both must outlive it. The text must not lie in buf,
// which is cleared before the copying starts.
std::string_view LineForm(std::string_view text, std::string& buf) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t at = first_line_control(text, 0);
  if (at == std::string_view::npos) return text;
  buf.clear();
  buf.reserve(text.size() + 16);
  std::size_t done = 0;
  while (at != std::string_view::npos) {
    buf.append(text.data() + done, at - done);
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const unsigned char ch = c == 0x7F ? c : static_cast<unsigned char>(text[at + 1]);
    const char esc[6] = {'\\', 'u', '0', '0', kHex[ch >> 4], kHex[ch & 0xF]};
    buf.append(esc, 6);
    done = at + (c == 0x7F ? 1 : 2);
    at = first_line_control(text, done);
  }
  buf.append(text.data() + done, text.size() - done);
  return buf;
}

Result<std::string> EncodeLine(const Value& v) {
  ASSIGN_OR_RETURN(std::string out, Encode(v, ""));
  std::string buf;
  // Equal data pointers mean LineForm handed back its input and left buf unfilled.
  if (LineForm(out, buf).data() == out.data()) return out;
  return buf;
}

Status AppendEncoded(std::string& out, const Value& v, int depth) {
  // A negative depth counts as 0; cast directly it would become a huge number and every non-empty
  // container would be refused.
  return Encoder(out, "", depth > 0 ? static_cast<std::size_t>(depth) : 0).Run(v);
}

void AppendQuoted(std::string& out, std::string_view s) {
  write_string(out, s);
}

Result<std::string> MarshalIndent(const Object& record) {
  ASSIGN_OR_RETURN(std::string out, Encode(record, "  "));
  out.push_back('\n');
  return out;
}

Result<std::string> EncodeFile(const Value& v, const std::string& path, const fsx::Limit& limit) {
  std::string out;
  // The final newline counts toward the cap.
  const std::size_t max = limit.Max == 0 ? 0 : limit.Max - 1;
  Encoder e(out, "  ", 0, max);
  Status st = e.Run(v);
  // The size is compared again because Run does not test a scalar root or the last closing
  // bracket. TooLong goes first so that Run's plain error is replaced by the one naming the path;
  // a nesting error passes through below.
  if (e.TooLong() || (st.ok() && out.size() > max)) return fsx::TooLarge("write", path, limit);
  RETURN_IF_ERROR(st);
  out.push_back('\n');
  return out;
}

std::string FormatNumber(double x) {
  std::string out;
  write_double(out, x);
  return out;
}

}  // namespace brannox::jsonx
