/*
 * Gives a run its identity, leaves that identity behind for the next run, and orders dotted
 * versions. New joins a kind to an id from NewUUID, which shapes the bytes random_bytes fills.
 * Remember has to read the old record before it writes the new one, because both live at the same
 * path. CompareVersions walks the numbers that parts_of collects through leading_int, and the only
 * state kept between calls is that record on disk.
 */
#include "session/session.h"

#include <sys/random.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "fsx/fsx.h"
#include "jsonx/jsonx.h"
#include "jsrt/jsrt.h"
#include "pathx/pathx.h"
#include "version/version.h"

namespace brannox::session {

namespace {

void random_bytes(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so each pass resumes at got. An interrupted call
  // is tried again; another error leaves the loop, and the fallback then refills the whole buffer.
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == n) return;
  // No getrandom (an old kernel or a seccomp filter): OpenSSL's generator. An id without
  // randomness would collide with other runs' ids, so there is no weaker fallback.
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) std::abort();
}

// ECMAScript parseInt(segment, 10), saturating at 2^63-1.
std::int64_t leading_int(std::string_view seg) {
  std::string_view trimmed = jsrt::Trim(seg);
  if (trimmed.empty()) return 0;
  // Trim gives a view into seg; keep what follows the leading whitespace, trailing part included.
  seg = seg.substr(static_cast<std::size_t>(trimmed.data() - seg.data()));
  bool neg = false;
  if (!seg.empty() && (seg[0] == '+' || seg[0] == '-')) {
    neg = seg[0] == '-';
    seg.remove_prefix(1);
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  std::size_t i = 0;
  for (; i < seg.size() && seg[i] >= '0' && seg[i] <= '9'; ++i) {
    int d = seg[i] - '0';
    // The test comes before the multiplication, so v never overflows. With v at
    // 922337203685477580, a next digit of 7 still fits and gives exactly 2^63-1, while 8
    // saturates. Once there, v stays at the maximum, and its negation still fits.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  // No digit after the optional sign, as in "rc" or "-", counts as 0.
  if (i == 0) return 0;
  return neg ? -v : v;
}

// Yields at least one part: "" gives {0}, and "1..2" gives {1, 0, 2}.
std::vector<std::int64_t> parts_of(std::string_view v) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto dot = v.find('.');
    out.push_back(leading_int(v.substr(0, dot)));
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

}  // namespace

Session::Session(std::string id, std::string kind) : id_(std::move(id)), kind_(std::move(kind)) {
  if (kind_.empty()) kind_ = "client";
}

std::vector<std::pair<std::string, std::string>> Session::OrderedFields() const {
  return {
      {"session_id", id_}, {"client_kind", kind_}, {"client_version", std::string(version::ClientVersion)}};
}

Session New(std::string_view kind) {
  return Session(NewUUID(), std::string(kind));
}

std::string NewUUID() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // The high half of byte 6 becomes 4, the version: 0xAB turns into 0x4B. In byte 8 the top two
  // bits become 10, the variant: 0xFF turns into 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string Remember(const std::string& agents_dir, const Session& s, clock::Time t) {
  std::string path = pathx::Join(agents_dir, kLastSessionFile);
  std::string previous;
  if (auto bytes = fsx::ReadFile(path, fsx::kRecord); bytes.ok()) {
    if (auto obj = jsonx::DecodeObject(*bytes); obj.ok()) {
      // An id that is not a string leaves previous empty, just like a missing file.
      if (const jsonx::Value* id = obj->Find("session_id"); id && id->AsString()) previous = *id->AsString();
    }
  }
  jsonx::Object rec = jsonx::NewObject();
  rec.Set("session_id", s.ID());
  rec.Set("kind", s.Kind());
  rec.Set("started_at", t.ISOMillis());
  if (auto text = jsonx::MarshalIndent(rec); text.ok()) (void)fsx::WritePrivate(path, *text);
  return previous == s.ID() ? std::string() : previous;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = parts_of(a), pb = parts_of(b);
  for (std::size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    // Padding with 0 makes "1.0" equal "1", and comparing numbers puts "1.2" below "1.10".
    std::int64_t x = i < pa.size() ? pa[i] : 0;
    std::int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace brannox::session
