#include <curl/curl.h>

#include <memory>
#include <optional>

#include "agentcfg/agentcfg.h"
#include "strx/strx.h"

namespace brannox::agentcfg {

namespace {

struct Parts {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;  // "" when none was given
};

struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// libcurl takes any byte but "]" for a zone id, even "@" and ":" that make the origin written
// with it read back as user information; only the unreserved characters of RFC 6874 are kept.
bool zone_id(std::string_view z) {
  constexpr std::string_view unreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  return z.find_first_not_of(unreserved) == std::string_view::npos;
}

// The scheme, host and port of text, or none when it is no URL with a host.
std::optional<Parts> parse(std::string_view text) {
  if (!strx::HasAuthority(text)) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string owned(text);
  // Any scheme parses here (UsableURL judges it); spaces only matter in the host, which libcurl
  // still refuses with them.
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  CurlText scheme, host, port, zone;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK || !scheme.p) return std::nullopt;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK || !host.p || !*host.p)
    return std::nullopt;
  Parts out;
  out.scheme = scheme.p;
  out.host = host.p;
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) return std::nullopt;
  // libcurl hands the host decoded, so a "%" there came as "%25" and would be decoded once more
  // when the origin is read back; no host name holds one.
  if (out.host.find('%') != std::string::npos) return std::nullopt;
  // libcurl hands an IPv6 zone apart from the address; it stays part of the host.
  if (curl_url_get(u.get(), CURLUPART_ZONEID, &zone.p, 0) == CURLUE_OK && zone.p && *zone.p) {
    if (!zone_id(zone.p)) return std::nullopt;
    out.host += "%25";
    out.host += zone.p;
  }
  if (curl_url_get(u.get(), CURLUPART_PORT, &port.p, 0) == CURLUE_OK && port.p) out.port = port.p;
  out.scheme = strx::ToLowerASCII(out.scheme);
  out.host = strx::ToLowerASCII(out.host);
  return out;
}

}  // namespace

bool UsableURL(std::string_view text) {
  auto p = parse(text);
  return p && (p->scheme == "http" || p->scheme == "https");
}

Result<std::string> Origin(std::string_view text) {
  auto p = parse(text);
  if (!p) return fault::Plain(strx::Quote(text) + " is not a URL");
  std::string host = p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
  std::string out = p->scheme + "://" + host;
  bool default_port = (p->scheme == "http" && p->port == "80") || (p->scheme == "https" && p->port == "443");
  if (!p->port.empty() && !default_port) out += ":" + p->port;
  return out;
}

}  // namespace brannox::agentcfg
