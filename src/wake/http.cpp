// Reading one request for the receiver. The route and method are judged on the head alone, so
// a call that gets 404 or 405 has no body byte read; a body, chunked or not, is never read past
// the cap.

#include "wake/http.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "strx/strx.h"

namespace brannox::wake {

namespace {

// Used for methods and header names. An empty string fails, so a line starting with a colon is
// refused, and so is a space before the colon, as in "X-A : 1".
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char ch : s) {
    if (ch <= ' ' || ch >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(ch)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Buffered reading of one connection.
class Input {
 public:
  // Keeps a reference to the reader, which must outlive this object.
  explicit Input(const ReadFn& read) : read_(read) {}

  // Line has two uses: from line() it means a whole line was taken, from fill() only that some
  // bytes arrived.
  enum class Got { Line, End, TooLong, Failed };

  // One line without its CRLF (or bare LF), at most limit bytes in all.
  Got line(std::string& out, std::size_t& budget, bool body) {
    out.clear();
    for (;;) {
      std::size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::size_t len = nl - pos_;
        // The budget is shared by successive calls, so it bounds a whole block of lines. The line
        // feed and any CR are charged too: "X: 1\r\n" costs 6.
        if (len + 1 > budget) return Got::TooLong;
        budget -= len + 1;
        out.assign(buf_, pos_, len);
        pos_ = nl + 1;
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return Got::Line;
      }
      // Without a line feed in sight, stopping here keeps an endless line from growing the buffer
      // by more than one read past the budget.
      if (buf_.size() - pos_ > budget) return Got::TooLong;
      Got g = fill(body);
      if (g != Got::Line) return g;
    }
  }

  // Exactly n bytes appended to out.
  bool exact(std::string& out, std::size_t n) {
    while (n > 0) {
      // Bytes that arrived together with the head are still in the buffer and must be used up
      // before reading more. On failure out keeps the part already appended.
      if (pos_ == buf_.size() && fill(true) != Got::Line) return false;
      std::size_t take = std::min(n, buf_.size() - pos_);
      out.append(buf_, pos_, take);
      pos_ += take;
      n -= take;
    }
    return true;
  }

  // Whether any byte of the connection was seen.
  bool started() const { return !buf_.empty(); }

 private:
  Got fill(bool body) {
    // Space is reclaimed only once everything was consumed, so the start of an unfinished line
    // stays in place and the next bytes join it.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char tmp[16384];
    auto n = read_(tmp, sizeof tmp, body);
    if (!n.ok()) return Got::Failed;
    if (*n == 0) return Got::End;
    buf_.append(tmp, *n);
    return Got::Line;
  }

  const ReadFn& read_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// Parses "<hex>[;ext]" of a chunk size line.
std::optional<std::size_t> chunk_size(std::string_view line) {
  line = line.substr(0, line.find(';'));
  line = trim_ows(line);
  // Eight hex digits give at most 0xffffffff, so the sum below cannot overflow. "1a;x=y" becomes 1
  // * 16 + 10 = 26.
  if (line.empty() || line.size() > 8) return std::nullopt;
  std::size_t n = 0;
  for (char ch : line) {
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      d = ch - 'A' + 10;
    } else {
      return std::nullopt;
    }
    n = n * 16 + static_cast<std::size_t>(d);
  }
  return n;
}

BodyRead read_chunked(Input& in, std::string& out) {
  std::size_t budget = kHeaderLimit;  // for the size lines and trailers together
  std::string line;
  for (;;) {
    if (in.line(line, budget, true) != Input::Got::Line) return BodyRead::Failed;
    auto n = chunk_size(line);
    if (!n) return BodyRead::Failed;
    if (*n == 0) break;
    // Tested on the announced size, before any of the chunk is read, so an oversized chunk costs
    // no memory.
    if (out.size() + *n > kBodyLimit) return BodyRead::TooLarge;
    if (!in.exact(out, *n)) return BodyRead::Failed;
    // The data must be followed directly by its line end; anything in between means the size and
    // the data disagree.
    if (in.line(line, budget, true) != Input::Got::Line || !line.empty()) return BodyRead::Failed;
  }
  // Trailers, up to the empty line.
  for (;;) {
    // Trailer lines are dropped without being parsed or added to the headers, but they still use
    // up the budget.
    if (in.line(line, budget, true) != Input::Got::Line) return BodyRead::Failed;
    if (line.empty()) return BodyRead::Ok;
  }
}

// Folds repeated Content-Length headers into one number, or none if one of them is malformed. A
// list such as "4, 4" in a single header fails on the comma.
std::optional<std::uint64_t> content_length(const std::vector<std::string>& values) {
  std::optional<std::uint64_t> n;
  for (const std::string& raw : values) {
    std::string_view v = trim_ows(raw);
    // The largest 19-digit number, 9999999999999999999, is below 2^64, so x cannot wrap.
    if (v.empty() || v.size() > 19) return std::nullopt;
    std::uint64_t x = 0;
    for (char ch : v) {
      if (ch < '0' || ch > '9') return std::nullopt;
      x = x * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (n && *n != x) return std::nullopt;  // differing lengths: the framing is unknowable
    n = x;
  }
  return n;
}

std::string_view reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    default:
      return "Status";
  }
}

}  // namespace

std::string Head::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (strx::EqualFoldASCII(n, name)) return v;
  }
  return "";
}

// Serves the framing headers, where a repeated header matters and taking the first alone would
// hide a conflict.
std::vector<std::string> Head::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (strx::EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

std::string answerFor(int status) {
  // An interim answer ends at its empty line and the final one follows on the same connection, so
  // it must not announce a close.
  if (status == 100) return fmt::format("HTTP/1.1 {} {}\r\n\r\n", status, reason(status));
  // One request per connection: the caller must not wait to send another on it.
  if (status == 204)
    return fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n\r\n", status, reason(status));
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                     reason(status));
}

// Parses the head, then hands the receiver a call whose body is read only on request. Problems
// with the body's framing are noted but not returned here, so an unknown route or wrong method
// still gets its 404 or 405.
int serveRequest(Receiver& r, const ReadFn& read, const WriteFn& write) {
  Input in(read);
  // One allowance covers skipped empty lines, the request line and all headers; chunk lines have
  // their own.
  std::size_t budget = kHeaderLimit;
  std::string line;
  // Empty lines before the request line are skipped, as clients may send one after a body.
  do {
    Input::Got g = in.line(line, budget, false);
    if (g == Input::Got::TooLong) return 400;
    // With part of a line buffered the caller did begin a request and gets 400; with nothing
    // buffered there is nothing to answer.
    if (g != Input::Got::Line) return in.started() ? 400 : 0;
  } while (line.empty());

  Head head;
  {
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    // Exactly two spaces are accepted, so "POST  /x HTTP/1.1" with a doubled space is refused
    // instead of giving an empty target.
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return 400;
    head.method = line.substr(0, sp1);
    head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    head.version = line.substr(sp2 + 1);
    if (!is_token(head.method) || head.target.empty() ||
        (head.version != "HTTP/1.1" && head.version != "HTTP/1.0")) {
      return 400;
    }
    for (unsigned char ch : head.target) {
      if (ch < 0x21 || ch == 0x7f) return 400;
    }
  }
  for (;;) {
    // Once a request line was read, an early end, a failed read or an exhausted budget all count
    // as a bad request.
    if (in.line(line, budget, false) != Input::Got::Line) return 400;
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return 400;  // obsolete line folding
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || !is_token(std::string_view(line).substr(0, colon))) return 400;
    std::string_view value = trim_ows(std::string_view(line).substr(colon + 1));
    // Tabs inside a value and bytes from 0x80 up pass; a CR in the middle of a line does not.
    for (unsigned char ch : value) {
      if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return 400;
    }
    head.headers.emplace_back(line.substr(0, colon), std::string(value));
  }

  Receiver::Call call;
  // The call holds views into head and a reference to it, so head must stay alive and unchanged
  // until handle returns.
  call.method = head.method;
  call.target = head.target;
  call.header = [&head](std::string_view name) { return head.header(name); };

  const std::vector<std::string> te = head.values("Transfer-Encoding");
  const std::vector<std::string> cl = head.values("Content-Length");
  bool chunked = false;
  std::uint64_t length = 0;
  int framing = 0;  // the status for a framing that cannot be read, once the route allows a body
  // Transfer-Encoding takes precedence, and Content-Length is then not even parsed. A single
  // "chunked" is the one accepted form: "gzip, chunked" or a repeated header sets 400.
  if (!te.empty()) {
    if (te.size() == 1 && strx::EqualFoldASCII(trim_ows(te.front()), "chunked")) {
      chunked = true;
    } else {
      framing = 400;
    }
  } else if (!cl.empty()) {
    auto n = content_length(cl);
    if (!n) {
      framing = 400;
    } else if (*n > kBodyLimit) {
      framing = 413;
    } else {
      length = *n;
    }
  }
  bool continued = false;
  call.body = [&](std::string& out) -> BodyRead {
    if (framing == 413) return BodyRead::TooLarge;
    if (framing != 0) return BodyRead::Failed;
    // Without framing headers, or with length 0, the body is empty: nothing is read and no 100 is
    // sent.
    if (!chunked && length == 0) return BodyRead::Ok;
    // The caller may be holding the body back until it sees this answer, so it must go out before
    // the first body read. HTTP/1.0 has no interim answers.
    if (!continued && strx::EqualFoldASCII(head.header("Expect"), "100-continue") &&
        head.version == "HTTP/1.1") {
      continued = true;
      if (!write(answerFor(100)).ok()) return BodyRead::Failed;
    }
    if (chunked) return read_chunked(in, out);
    // The length was capped above, so the cast loses nothing. A stream ending early gives Failed,
    // and bytes after the length are ignored.
    return in.exact(out, static_cast<std::size_t>(length)) ? BodyRead::Ok : BodyRead::Failed;
  };
  return r.handle(call);
}

}  // namespace brannox::wake
