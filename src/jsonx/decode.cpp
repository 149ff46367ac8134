// The tokenizer and decoder: strict RFC 8259, numbers kept as their literal text, iterative so that
// nesting costs heap rather than stack.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "jsonx/internal.h"
#include "jsonx/keep.h"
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

// Bytes a string can hold as they are, eight at a time: a word with none of the others.
const char* skip_plain(const char* p, const char* end) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Only the lowest flagged byte is exact (a borrow can flag the ones above it), and that is
    // the one wanted.
    std::uint64_t stop = (w | ((w - 0x2020202020202020ull) & ~w) | zero_byte(w ^ (kOnes * '"')) |
                          zero_byte(w ^ (kOnes * '\\'))) &
                         kHigh;
    if (stop) return p + (__builtin_ctzll(stop) >> 3);
    p += 8;
  }
#endif
  while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// A container grows by itself up to this many members; the one that grows past it is counted.
constexpr std::size_t kCountFrom = 16;

}  // namespace

// Each value is read into the place it keeps: the root, a list's new last item, or the slot of
// an object's key. The members of a small container gather in the decoder's own lists and move
// into it, allocated at its size, when it closes; one that grows past kCountFrom is counted
// ahead, with everything inside it, and filled in place from then on.
class Decoder {
 public:
  explicit Decoder(std::string_view data, std::span<const std::string_view> omit = {})
      : begin_(data.data()),
        p_(data.data()),
        end_(data.data() + data.size()),
        lists_(pick(own_)),
        stack_(lists_.stack),
        vals_(lists_.vals),
        ents_(lists_.ents),
        omit_(omit) {
    lists_.busy = true;
  }
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Result<Value> Run(bool whole);
  // Every value goes where an omitted member's go: the document is only checked.
  void KeepNothing() { keep_nothing_ = true; }
  // Only these members of the document's object are kept (DecodeKeeping).
  void KeepOnly(std::span<const Keep> keep) {
    keeping_ = true;
    next_keep_ = keep;
  }
  // What decoding the whole document would hold is added to *size as it is read (DecodedSize).
  void CountInto(std::size_t* size) { size_ = size; }
  // Every value is read by the loop itself (checkWithoutScan).
  void NoScan() { scan_ = false; }
  // From inside a container, where a member is next, to that container's end, only checked: the
  // members of it and of each container inside it, in the order they open.
  std::vector<std::uint32_t> CountMembers(bool object);

 private:
  struct Frame {
    std::vector<Value>* items = nullptr;  // set for a list being built
    ObjectData* obj = nullptr;            // set for an object being built
    bool object = false;
    bool dropped = false;        // read and checked only: inside the omitted member
    bool direct = false;         // its members go straight into it
    std::size_t start = 0;       // else where its members begin in vals_ or ents_
    std::size_t on_path = kOff;  // the keys of omit_ that lead to this object
    bool keeping = false;        // only the members in keep are kept
    std::span<const Keep> keep;
    std::size_t counted_at = 0;  // its entry in members_, while counting members
  };
  static constexpr std::size_t kOff = static_cast<std::size_t>(-1);

  // The remaining members of the container being filled and of those inside it, counted ahead.
  std::vector<std::uint32_t> count_ahead(bool object) const;
  // Past a value whose slot is kept only when it is an object: as anything else it reads as null.
  Value* unless_object(Value* slot);
  void count(std::size_t n) {
    if (size_) *size_ += n;
  }
  Result<Value> loop(Value& root, Value* slot, bool whole);
  // A value kept nothing of, at p_, checked and counted by the checking scan and passed. False
  // leaves it to the loop: the scan refused it, and the loop reads it for its own error.
  bool scanned();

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

  // Puts a new container into dst and makes it the one being filled (into nothing when dst is
  // the omitted member's).
  Status open(Value& dst, bool object);
  // The place of the next member of the container being filled, its key read for an object.
  // Valid until the next member of any container is placed.
  Result<Value*> next_slot();
  // Moves the gathered members of the container being filled into it, n more to come.
  void settle(Frame& f, std::size_t more);
  void close();
  // Into *key, or only checked when key is null.
  Status read_key(std::string* key);
  Status read_string(std::string* out);
  Status read_word(std::string_view word);
  Result<std::string_view> read_number();
  // Into out, which is left as it was on failure.
  Status read_scalar(Value& out);

  // The decoder's working lists. Every decoding on a thread reuses that thread's, so a small
  // document allocates nothing for them; a decoding inside another gets lists of its own.
  struct Lists {
    std::vector<Frame> stack;
    std::vector<Value> vals;          // members of the open small lists
    std::vector<Object::Entry> ents;  // members of the open small objects
    bool busy = false;
  };
  static Lists& pick(Lists& own) {
    thread_local Lists shared;
    return shared.busy ? own : shared;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Lists own_;
  Lists& lists_;
  std::vector<Frame>& stack_;
  std::vector<Value>& vals_;
  std::vector<Object::Entry>& ents_;
  std::string key_;  // the key being read
  std::span<const std::string_view> omit_;
  std::size_t next_on_path_ = kOff;  // on_path of the object that opens next
  Value dropped_;                    // where the omitted member's values go
  bool keep_nothing_ = false;
  bool keeping_ = false;  // next_keep_ is the kept members of the object next
  std::span<const Keep> next_keep_;
  std::size_t* size_ = nullptr;                    // counting what decoding holds
  std::vector<std::uint32_t>* members_ = nullptr;  // counting members ahead
  // While a counted container is open: the counts of the containers opening inside it, the next
  // one to take, and the depth of the counted one (0 for none).
  std::vector<std::uint32_t> counts_;
  std::size_t next_count_ = 0;
  std::size_t counted_depth_ = 0;
  // Off once the scan refused a value: the rest is the loop's, so a refused document is read at
  // most once more.
  bool scan_ = true;
};

Decoder::~Decoder() {
  // What a failed decoding left goes now; lists grown past a small document's size are given
  // back rather than kept by the thread.
  constexpr std::size_t kKept = 64;
  stack_.clear();
  vals_.clear();
  ents_.clear();
  if (stack_.capacity() > kKept) std::vector<Frame>().swap(stack_);
  if (vals_.capacity() > kKept) std::vector<Value>().swap(vals_);
  if (ents_.capacity() > kKept) std::vector<Object::Entry>().swap(ents_);
  lists_.busy = false;
}

Status Decoder::open(Value& dst, bool object) {
  if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
    return fault::Errorf("jsonx: nesting deeper than {} levels at offset {}", kMaxDepth, offset());
  }
  ++p_;
  if (stack_.capacity() == 0) stack_.reserve(8);
  const bool dropped = &dst == &dropped_ || (!stack_.empty() && stack_.back().dropped);
  const std::size_t on_path = std::exchange(next_on_path_, kOff);
  const bool keeping = std::exchange(keeping_, false);
  count(containerCost(object));
  Frame& f = stack_.emplace_back();
  f.object = object;
  if (members_) {
    f.counted_at = members_->size();
    members_->push_back(0);
  }
  // Inside a counted container every container's size is known.
  std::size_t members = 0;
  if (counted_depth_) {
    f.direct = true;
    if (next_count_ < counts_.size()) members = counts_[next_count_++];
  }
  if (dropped) {
    f.dropped = f.direct = true;
    return {};
  }
  if (object) {
    f.on_path = on_path;
    f.keeping = keeping;
    f.keep = next_keep_;
    auto data = std::make_shared<ObjectData>();
    if (members) data->entries.reserve(members);
    f.obj = data.get();
    f.start = ents_.size();
    dst = Value(Access::make_object(std::move(data)));
  } else {
    List l;
    if (members) l.items().reserve(members);
    f.items = &l.items();
    f.start = vals_.size();
    dst = Value(std::move(l));
  }
  return {};
}

void Decoder::settle(Frame& f, std::size_t more) {
  if (f.items) {
    f.items->reserve(vals_.size() - f.start + more);
    for (std::size_t i = f.start; i < vals_.size(); ++i) f.items->push_back(std::move(vals_[i]));
    vals_.erase(vals_.begin() + static_cast<std::ptrdiff_t>(f.start), vals_.end());
  } else {
    f.obj->entries.reserve(ents_.size() - f.start + more);
    // Repeated keys were merged as they came.
    for (std::size_t i = f.start; i < ents_.size(); ++i)
      f.obj->append(std::move(ents_[i].first), std::move(ents_[i].second));
    ents_.erase(ents_.begin() + static_cast<std::ptrdiff_t>(f.start), ents_.end());
  }
  f.direct = true;
}

std::vector<std::uint32_t> Decoder::count_ahead(bool object) const {
  Decoder ahead(std::string_view(p_, end_ - p_));
  return ahead.CountMembers(object);
}

std::vector<std::uint32_t> Decoder::CountMembers(bool object) {
  std::vector<std::uint32_t> counts;
  members_ = &counts;
  Frame& f = stack_.emplace_back();
  f.object = object;
  f.dropped = f.direct = true;
  counts.push_back(0);
  Value root;
  auto slot = next_slot();
  // On input the decoder refuses, what was counted so far is only a wrong hint.
  if (slot.ok()) (void)loop(root, *slot, false);
  return counts;
}

Result<Value*> Decoder::next_slot() {
  Frame& top = stack_.back();
  if (members_) ++(*members_)[top.counted_at];
  if (!top.object) count(sizeof(Value));
  if (top.dropped) {
    if (top.object) RETURN_IF_ERROR(read_key(nullptr));
    return &dropped_;
  }
  if (!top.direct && !counted_depth_) {
    const std::size_t members = (top.items ? vals_.size() : ents_.size()) - top.start;
    if (members == kCountFrom) {
      counts_ = count_ahead(top.object);
      next_count_ = 1;
      counted_depth_ = stack_.size();
      settle(top, counts_[0]);
    }
  }
  if (top.items) {
    if (top.direct) return &top.items->emplace_back();
    if (vals_.capacity() == 0) vals_.reserve(kCountFrom);
    return &vals_.emplace_back();
  }
  RETURN_IF_ERROR(read_key(&key_));
  if (top.keeping) {
    const Keep* kept = nullptr;
    for (const Keep& k : top.keep) {
      if (k.key == key_) kept = &k;
    }
    if (!kept) return &dropped_;
    if (!kept->inner.empty()) {
      keeping_ = true;  // taken by the object that opens next, else the value reads as null
      next_keep_ = kept->inner;
    }
  }
  if (top.on_path != kOff && key_ == omit_[top.on_path]) {
    if (top.on_path + 1 == omit_.size()) return &dropped_;
    next_on_path_ = top.on_path + 1;  // taken by the object that may open next, else dropped
  }
  if (top.direct) return &top.obj->slot(std::move(key_));
  for (std::size_t i = top.start; i < ents_.size(); ++i) {
    if (ents_[i].first == key_) return &ents_[i].second;
  }
  if (ents_.capacity() == 0) ents_.reserve(kCountFrom);
  return &ents_.emplace_back(std::move(key_), Value()).second;
}

void Decoder::close() {
  Frame& top = stack_.back();
  if (!top.direct) settle(top, 0);
  if (counted_depth_ == stack_.size()) {
    counted_depth_ = 0;
    counts_.clear();
  }
  stack_.pop_back();
}

// Into *out, or only checked when out is null (a string of the omitted member).
Status Decoder::read_string(std::string* out) {
  ++p_;  // the opening quote
  // Set once the text is sized (when only checking, there is none).
  bool sized = out == nullptr;
  auto put = [out](char c) {
    if (out) out->push_back(c);
  };
  for (;;) {
    const char* run = p_;
    p_ = skip_plain(p_, end_);
    if (out) out->append(run, p_);
    if (p_ == end_) return end_error();
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c >= 0x80) {
      uni::Rune d = uni::DecodeRune(std::string_view(p_, end_ - p_), 0);
      if (!out) {
      } else if (d.width == 1) {
        uni::AppendRune(*out, uni::kRuneError);  // one U+FFFD per invalid byte
      } else {
        out->append(p_, d.width);
      }
      p_ += d.width;
      continue;
    }
    if (c < 0x20) return invalid("in string literal");
    // A backslash. The first one sizes the text to what is left of the literal, so a string
    // with many escapes grows once rather than by doublings.
    if (!sized) {
      sized = true;
      // The literal ends at the first quote after an even run of backslashes; p_ is the first
      // backslash of this literal, so no run goes back past it.
      const char* q = p_;
      for (;;) {
        q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end_ - q)));
        if (!q) {
          q = end_;
          break;
        }
        std::size_t escapes = 0;
        for (const char* r = q; r > p_ && r[-1] == '\\'; --r) ++escapes;
        if (escapes % 2 == 0) break;
        ++q;
      }
      out->reserve(out->size() + static_cast<std::size_t>(q - p_));
    }
    if (end_ - p_ < 2) return end_error();
    ++p_;
    switch (*p_) {
      case '"':
        put('"');
        break;
      case '\\':
        put('\\');
        break;
      case '/':
        put('/');
        break;
      case 'b':
        put('\b');
        break;
      case 'f':
        put('\f');
        break;
      case 'n':
        put('\n');
        break;
      case 'r':
        put('\r');
        break;
      case 't':
        put('\t');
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
        if (out) uni::AppendRune(*out, u);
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
      const char* start = p_;
      if (&out == &dropped_) {
        RETURN_IF_ERROR(read_string(nullptr));
      } else if (out.IsNone()) {
        RETURN_IF_ERROR(read_string(&Access::emplace_string(out)));
      } else {
        std::string s;
        RETURN_IF_ERROR(read_string(&s));
        out = Value(std::move(s));
      }
      count(stringCost(static_cast<std::size_t>(p_ - start) - 2));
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
    count(stringCost(text.size()));
    // An omitted number is only checked.
    if (&out != &dropped_) out = Access::number(std::string(text));
    return {};
  }
  return invalid("looking for beginning of value");
}

// A key and its colon, after "{" or ",".
Status Decoder::read_key(std::string* key) {
  skip_ws();
  if (p_ == end_) return end_error();
  switch (*p_) {
    case '"': {
      const char* start = p_;
      if (key) key->clear();
      RETURN_IF_ERROR(read_string(key));
      count(entryCost(static_cast<std::size_t>(p_ - start) - 2));
      break;
    }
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

Value* Decoder::unless_object(Value* slot) {
  if (!std::exchange(keeping_, false)) return slot;
  *slot = Value();
  return &dropped_;
}

bool Decoder::scanned() {
  // Counting members ahead needs every container's members, which the scan does not count.
  if (!scan_ || members_) return false;
  const Scanned v = scanValue(p_, end_, stack_.size());
  if (!v.end) {
    scan_ = false;
    return false;
  }
  p_ = v.end;
  count(v.size);
  // What the loop leaves after a value in the omitted member's place.
  next_on_path_ = kOff;
  keeping_ = false;
  // Inside a counted container each container opened takes its count, in order.
  if (counted_depth_) next_count_ = std::min(next_count_ + v.containers, counts_.size());
  return true;
}

Result<Value> Decoder::Run(bool whole) {
  Value root;
  Value* slot = keep_nothing_ ? &dropped_ : &root;  // where the value starting here goes
  if (!omit_.empty()) next_on_path_ = 0;
  skip_ws();
  if (p_ != end_) count(sizeof(Value));
  return loop(root, slot, whole);
}

Result<Value> Decoder::loop(Value& root, Value* slot, bool whole) {
  for (;;) {
    skip_ws();
    if (p_ == end_) return end_error();
    bool complete = true;
    // A kept member that reads as null (not an object) is only checked, as the omitted ones.
    if (*p_ != '{') slot = unless_object(slot);
    if (slot != &dropped_ || !scanned()) {
      switch (*p_) {
        case '[':
        case '{': {
          const bool object = *p_ == '{';
          if (!object) next_on_path_ = kOff;  // a path goes through objects only
          RETURN_IF_ERROR(open(*slot, object));
          skip_ws();
          if (p_ < end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            close();
            break;
          }
          ASSIGN_OR_RETURN(slot, next_slot());
          complete = false;
          break;
        }
        case ']':
        case '}':
          return delimiter_error();
        default:
          next_on_path_ = kOff;
          // A duplicate key's slot holds the earlier value, replaced only once this one is read.
          RETURN_IF_ERROR(read_scalar(*slot));
          break;
      }
    }
    if (!complete) continue;
    // A value is complete: close the containers that end after it, up to one that goes on.
    for (;;) {
      if (stack_.empty()) {
        if (whole) {
          skip_ws();
          if (p_ != end_) return fault::Plain("jsonx: unexpected data after the JSON document");
        }
        return root;
      }
      const Frame& top = stack_.back();
      skip_ws();
      if (p_ == end_) return end_error();
      char c = *p_;
      if (c == ',') {
        ++p_;
        ASSIGN_OR_RETURN(slot, next_slot());
        break;
      }
      if (c == (top.object ? '}' : ']')) {
        ++p_;
        close();
        continue;
      }
      return invalid(top.object ? "after object value" : "after array element");
    }
  }
}

Checked checkWithoutScan(std::string_view data) {
  Checked c;
  Decoder d(data);
  d.KeepNothing();
  d.NoScan();
  d.CountInto(&c.size);
  auto v = d.Run(true);
  if (!v.ok()) c.status = v.error();
  return c;
}

}  // namespace detail

Result<Value> Decode(std::string_view data) {
  return detail::Decoder(data).Run(true);
}

Result<Value> DecodeOmitting(std::string_view data, std::initializer_list<std::string_view> path) {
  return detail::Decoder(data, std::span<const std::string_view>(path.begin(), path.size())).Run(true);
}

Status Check(std::string_view data) {
  detail::Decoder d(data);
  d.KeepNothing();
  auto v = d.Run(true);
  if (!v.ok()) return v.error();
  return {};
}

std::size_t DecodedSize(std::string_view data) {
  std::size_t size = 0;
  detail::Decoder d(data);
  d.KeepNothing();
  d.CountInto(&size);
  (void)d.Run(true);
  return size;
}

Result<Value> DecodeKeeping(std::string_view data, std::span<const Keep> keep, std::size_t* decoded) {
  detail::Decoder d(data);
  d.KeepOnly(keep);
  std::size_t size = 0;
  d.CountInto(&size);
  auto v = d.Run(true);
  if (decoded) *decoded = size;
  return v;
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
