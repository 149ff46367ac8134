// What a wake call must carry: the path it names and a fresh HMAC signature of its body.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "jsrt/jsrt.h"
#include "strx/strx.h"
#include "wake/internal.h"

namespace brannox::wake {

namespace {

// The percent spelling of a dot counts as a dot in either case; other escapes stay as text, so
// "al%69ce" never becomes "alice".
bool single_dot(std::string_view seg) {
  return seg == "." || strx::EqualFoldASCII(seg, "%2e");
}

bool double_dot(std::string_view seg) {
  return seg == ".." || strx::EqualFoldASCII(seg, ".%2e") || strx::EqualFoldASCII(seg, "%2e.") ||
         strx::EqualFoldASCII(seg, "%2e%2e");
}

}  // namespace

std::string Pathname(std::string_view target) {
  std::string_view t = target.substr(0, target.find_first_of("?#"));
  if (std::size_t scheme = t.find("://"); scheme != std::string_view::npos) {
    std::size_t slash = t.find_first_of("/\\", scheme + 3);
    if (slash == std::string_view::npos) return "/";
    t = t.substr(slash);
  }
  std::string path(t);
  for (char& ch : path) {
    if (ch == '\\') ch = '/';
  }
  // rest and the segments in out are views into path, so path must stay unchanged until result is
  // built.
  std::string_view rest = path;
  // Only one leading slash goes: "//wake/alice" keeps an empty first segment and comes out the
  // same.
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);

  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t end = rest.find('/', start);
    const bool last = end == std::string_view::npos;
    std::string_view seg = rest.substr(start, last ? std::string_view::npos : end - start);
    if (single_dot(seg)) {
      // A dot segment at the end leaves an empty last segment, hence a trailing slash:
      // "/wake/alice/.." gives "/wake/".
      if (last) out.emplace_back();
    } else if (double_dot(seg)) {
      // At the root there is nothing to pop, so extra ".." segments have no effect.
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    start = end + 1;
  }

  std::string result = "/";
  for (std::size_t i = 0; i < out.size(); i++) {
    if (i > 0) result += '/';
    result += out[i];
  }
  return result;
}

// Reads a sign and the leading decimal digits and ignores the rest: "42abc" gives 42, "0x10" gives
// 0, "abc" gives none.
std::optional<double> parseInt(std::string_view s) {
  std::string_view t = jsrt::Trim(s);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  std::size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') n++;
  if (n == 0) return std::nullopt;
  double v = jsrt::StringToNumber(t.substr(0, n));
  // Enough digits overflow to infinity, which counts as no number.
  if (!std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

// The MAC covers the timestamp as a plain number, not the header's text: "  +00042xyz" is checked
// against a signature over "42." and the body.
bool VerifySignature(std::string_view body, std::string_view timestamp, std::string_view signature,
                     std::string_view secret, std::int64_t now) {
  constexpr std::string_view prefix = "sha256=";
  if (signature.substr(0, prefix.size()) != prefix) return false;
  std::optional<double> ts = parseInt(timestamp);
  if (!ts) return false;
  // A difference of 300 passes and 301 fails. This must stay ahead of the cast below, as
  // converting a double outside the int64 range is undefined.
  if (std::fabs(*ts - static_cast<double>(now)) > static_cast<double>(kSkewSeconds)) return false;

  // Within the window the number is a whole number near now, so it fits an int64 exactly.
  std::string message = fmt::format("{}.", static_cast<std::int64_t>(*ts));
  message.append(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // A null key means "keep the previous key" to OpenSSL; an empty secret is an empty key.
  static const unsigned char no_key = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&no_key) : secret.data();
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &mac_len) == nullptr) {
    return false;
  }
  std::string expected(prefix);
  for (unsigned int i = 0; i < mac_len; i++) expected += fmt::format("{:02x}", mac[i]);
  // The length check comes first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides; its running time does not depend on where they differ.
  return signature.size() == expected.size() &&
         CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

}  // namespace brannox::wake
