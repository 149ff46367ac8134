/*
 * Splits URL text into its parts with libcurl's URL API, resolves references against a base, hides
 * passwords for display, and answers whether two URLs share an origin or a host is loopback. Text
 * goes through parse into a libcurl handle, and from_handle copies the parts out, the same last
 * step ResolveReference uses. Parsed results are kept per thread, so no lock is needed, but
 * parsedURL lends out pointers into that store while ParseURL returns a copy. Parse errors pass
 * their text through RedactUnparsed before quoting it.
 */
#include "netx/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "netx/internal.h"
#include "strx/strx.h"

namespace brannox::netx {

namespace {

// Owns one string that curl_url_get allocates, so every early return in from_handle frees it. A
// null p reads as empty text.
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
  std::string str() const { return p ? std::string(p) : std::string(); }
};

using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

Err parse_error(std::string_view text, std::string_view why) {
  return fault::Plain(fmt::format("parse {}: {}", strx::Quote(RedactUnparsed(text)), why));
}

// Only scheme and host are required; an absent user, password or port leaves its field empty. Raw
// is filled first because the error paths quote it.
Result<URL> from_handle(CURLU* u, std::string raw) {
  URL out;
  out.Raw = std::move(raw);
  CurlText scheme, user, password, host, port, full;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK || !scheme.p) {
    return parse_error(out.Raw, "missing scheme");
  }
  if (curl_url_get(u, CURLUPART_HOST, &host.p, 0) != CURLUE_OK || !host.p || !*host.p) {
    return parse_error(out.Raw, "missing host");
  }
  out.Scheme = scheme.str();
  out.Scheme = strx::ToLowerASCII(out.Scheme);
  out.Host = host.str();
  // An IPv6 host comes back bracketed; "[::1]" is stored as "::1", the form inet_pton accepts.
  if (out.Host.size() >= 2 && out.Host.front() == '[' && out.Host.back() == ']') {
    out.Host = out.Host.substr(1, out.Host.size() - 2);
  }
  if (curl_url_get(u, CURLUPART_USER, &user.p, 0) == CURLUE_OK) out.User = user.str();
  if (curl_url_get(u, CURLUPART_PASSWORD, &password.p, 0) == CURLUE_OK) {
    out.Password = password.str();
    // Keeps an empty password distinct from none at all.
    out.HasPassword = true;
  }
  // With no flags libcurl reports only a port the URL carries, so Port stays empty for a default
  // one and sameOrigin fills it in.
  if (curl_url_get(u, CURLUPART_PORT, &port.p, 0) == CURLUE_OK) out.Port = port.str();
  CURLUcode rc = curl_url_get(u, CURLUPART_URL, &full.p, 0);
  if (rc != CURLUE_OK) return parse_error(out.Raw, curl_url_strerror(rc));
  out.Full = full.str();
  return out;
}

std::string default_port(const std::string& scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

Result<URL> parse(std::string_view text);

}  // namespace

std::string URL::Redacted() const {
  std::string out = RedactPassword(Raw);
  std::size_t colon = out.find(':');
  for (std::size_t i = 0; i < colon && i < out.size(); ++i) {
    out[i] = strx::LowerASCII(out[i]);
  }
  return out;
}

// The pointer leads into this thread's array and holds only until its slot is reused. After a hit,
// the very next new text may do that, so copy the URL to keep it longer or to hand it to another
// thread.
Result<const URL*> parsedURL(std::string_view text) {
  // A request's URL is parsed when it is made and again when it is sent, and a client sends to
  // the same few URLs over and over: the last answers of this thread are kept (parsing is a
  // pure function of the text, and libcurl's URL API is slow).
  struct Parsed {
    std::string text;
    URL url;
  };
  constexpr std::size_t kKept = 4;
  thread_local std::array<std::optional<Parsed>, kKept> kept;
  thread_local std::size_t next = 0;
  for (const auto& k : kept) {
    if (k && k->text == text) return &k->url;
  }
  ASSIGN_OR_RETURN(URL parsed, parse(text));
  auto& slot = kept[next];
  // Slots are replaced in order of filling, and a hit does not renew one: after A, B, C and D, a
  // fifth text E replaces A. Failed parses return earlier and take no slot.
  next = (next + 1) % kKept;
  slot = Parsed{std::string(text), std::move(parsed)};
  return &slot->url;
}

Result<URL> ParseURL(std::string_view text) {
  ASSIGN_OR_RETURN(const URL* u, parsedURL(text));
  return *u;
}

namespace {

Result<URL> parse(std::string_view text) {
  if (!strx::HasAuthority(text)) return parse_error(text, "not an absolute URL with a host");
  Handle u(curl_url(), curl_url_cleanup);
  if (!u) return parse_error(text, "out of memory");
  std::string owned(text);
  // Any scheme parses here so callers can name the one they refuse; the path stays as written.
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return parse_error(text, curl_url_strerror(rc));
  return from_handle(u.get(), std::move(owned));
}

}  // namespace

Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  Handle u(curl_url(), curl_url_cleanup);
  if (!u) return parse_error(ref, "out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, base.Full.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK) {
    return parse_error(base.Raw, "unusable base URL");
  }
  std::string owned(ref);
  // Servers do send spaces in Location; they are escaped rather than refused.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return parse_error(ref, curl_url_strerror(rc));
  CurlText full;
  if (curl_url_get(u.get(), CURLUPART_URL, &full.p, 0) != CURLUE_OK) return parse_error(ref, "unusable URL");
  return from_handle(u.get(), full.str());
}

std::string RedactPassword(std::string_view text) {
  std::size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

std::string RedactUnparsed(std::string_view text) {
  std::size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  std::size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

bool sameOrigin(const URL& a, const URL& b) {
  if (!strx::EqualFoldASCII(a.Scheme, b.Scheme) || !strx::EqualFoldASCII(a.Host, b.Host)) return false;
  std::string sa = strx::ToLowerASCII(a.Scheme), sb = strx::ToLowerASCII(b.Scheme);
  std::string pa = a.Port.empty() ? default_port(sa) : a.Port;
  std::string pb = b.Port.empty() ? default_port(sb) : b.Port;
  return pa == pb;
}

// Judges the text alone, with no name lookup. IPv6 addresses must come without brackets.
bool isLoopback(std::string_view host) {
  constexpr std::string_view kSuffix = ".localhost";
  if (host == "localhost") return true;
  if (host.size() >= kSuffix.size() && host.substr(host.size() - kSuffix.size()) == kSuffix) return true;
  std::string h(host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, h.c_str(), v6) != 1) return false;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kOne, 16) == 0) return true;
  return std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127;
}

bool IsLoopback(std::string_view host) {
  return isLoopback(host);
}

}  // namespace brannox::netx
