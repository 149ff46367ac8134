// Connections, request lines and the small readers of request values.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "ctx/sockio.h"
#include "termd/internal.h"

namespace brannox::termd {

// Carries request lines in and answer lines out for the daemon. Bytes from a source gather in
// LineReader until a line feed, small readers then pull sizes, string lists and Base64 out of the
// decoded request, and answers go back through Conn::Write as one encoded line. Shutting a
// connection leaves its descriptor open; the close happens here, in the destructor.
Conn::~Conn() {
  ::close(fd_);
}

void Conn::Shut() {
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::size_t> Conn::Read(char* buf, std::size_t n, std::optional<ctx::TimePoint> deadline) {
  return ctx::RecvSome(ctx_, fd_, buf, n, deadline);
}

Status Conn::Write(std::string_view bytes, std::optional<ctx::TimePoint> deadline) {
  syncx::Lock l(write_mu_);
  return ctx::SendAll(ctx_, fd_, bytes, deadline);
}

// Ends the connections without releasing them: each descriptor stays open until the last ConnPtr
// to it is gone.
void closeAll(const std::vector<ClientPtr>& clients) {
  for (const auto& c : clients) c->conn->Shut();
}

// Bytes read past a line feed stay between pos_ and len_ for the next call, so several lines
// arriving in one read come out one by one.
Result<std::string> LineReader::readLine() {
  std::string line;
  bool gathered = false;
  for (;;) {
    if (pos_ == len_) {
      ASSIGN_OR_RETURN(std::size_t n, src_(buf_, sizeof buf_));
      if (n == 0) {
        // A last line without a line feed is still returned; the end is reported only when no byte
        // came before it.
        if (!gathered) return fault::EndOfInput();
        break;
      }
      pos_ = 0;
      len_ = n;
    }
    gathered = true;
    const char* start = buf_ + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    std::size_t take = nl ? static_cast<std::size_t>(nl - start) + 1 : len_ - pos_;
    // Checked before appending, so line never outgrows limit_. The line feed counts: with a limit
    // of 4096, 4095 bytes and a line feed still fit.
    if (line.size() + take > limit_) return fault::Plain("termd: line too long");
    line.append(start, take);
    pos_ += take;
    if (nl) break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

int number(const jsonx::Object& o, std::string_view key, int def) {
  auto [v, present] = o.Get(key);
  if (!present || v.IsNone()) return def;
  double x = jsonx::ToNumber(v, true);
  // NaN fails both comparisons and falls through to the next line, which must catch it before the
  // cast to int. 65536 itself is accepted.
  if (x <= 0 || x > 65536) return def;
  // A fraction such as 0.5 gives 0, not def, while 80.9 is cut to 80.
  if (std::isnan(x) || x < 1) return 0;
  return static_cast<int>(std::trunc(x));
}

std::vector<std::string> stringsOf(const jsonx::Object& o, std::string_view key) {
  std::vector<std::string> out;
  const jsonx::Value* v = o.Find(key);
  if (!v) return out;
  if (const auto* l = v->AsList()) {
    for (const auto& item : *l) {
      // Items that are not strings are skipped, so ["ls", 5, "-l"] gives two entries.
      if (const auto* s = item.AsString()) out.push_back(*s);
    }
  } else if (const auto* sl = v->AsStringList()) {
    out = *sl;
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only at the very end, in the last two places.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[j] = value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, first character highest. "TQ==" gives 19 and 16, so n is
    // 0x4D0000 and the one byte out is "M"; "TR==" leaves 0x1000 behind and is refused.
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits the padding leaves over must be zero (a strict decoder refuses them).
    if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff))) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

int cursorQueries(std::string& tail, std::string_view chunk) {
  static constexpr std::string_view kQuery = "\x1b[6n";
  int count = 0;
  // A query that starts in the tail ends within the chunk's first 3 bytes; one wholly inside the
  // chunk is found there. The tail is shorter than a query, so none is counted twice.
  std::string edge = tail;
  edge.append(chunk.substr(0, 3));
  for (std::size_t at = edge.find(kQuery); at != std::string::npos && at < tail.size();
       at = edge.find(kQuery, at + 1)) {
    ++count;
  }
  for (std::size_t at = chunk.find(kQuery); at != std::string::npos;
       at = chunk.find(kQuery, at + kQuery.size())) {
    ++count;
  }
  if (chunk.size() >= 3) {
    tail.assign(chunk.substr(chunk.size() - 3));
  } else {
    // Short chunks add up: with ESC [ 6 in tail, the chunk "n" counts one query and leaves "[6n",
    // which cannot match again.
    tail.append(chunk);
    if (tail.size() > 3) tail.erase(0, tail.size() - 3);
  }
  return count;
}

jsonx::Object okAnswer() {
  auto o = jsonx::NewObject();
  o.Set("ok", true);
  return o;
}

jsonx::Object errorAnswer(std::string_view text) {
  auto o = jsonx::NewObject();
  o.Set("ok", false);
  o.Set("error", text);
  return o;
}

void answer(const ConnPtr& conn, const jsonx::Object& o) {
  auto text = jsonx::Encode(o, "");
  // An object that does not encode sends nothing at all, so the peer gets no line for it.
  if (!text.ok()) return;
  text->push_back('\n');
  (void)conn->Write(*text, std::nullopt);
}

}  // namespace brannox::termd
