#pragma once
// URLs as the client sees them: parsed by libcurl's URL API, compared by origin, shown redacted.

#include <string>
#include <string_view>

#include "fault/result.h"

namespace brannox::netx {

struct URL {
  std::string Scheme;  // lower case
  std::string User;    // as written, escapes kept
  std::string Password;
  bool HasPassword = false;
  std::string Host;  // without IPv6 brackets; libcurl writes numeric IPv4 forms in dotted decimal
  std::string Port;  // empty when the URL names none
  std::string Raw;   // the text that was parsed
  std::string Full;  // the whole URL as libcurl gives it back, for sending

  // Raw with the scheme in lower case and any password shown as "xxxxx".
  std::string Redacted() const;
};

// An absolute URL with a scheme and a host. The path is kept as given: ".." is not resolved.
Result<URL> ParseURL(std::string_view text);

// ref (a Location value) resolved against base.
Result<URL> ResolveReference(const URL& base, std::string_view ref);

// "localhost", a name ending in ".localhost", or a loopback IP literal.
bool IsLoopback(std::string_view host);

// text with the password of any user information replaced by "xxxxx".
std::string RedactPassword(std::string_view text);

// The same for a text that did not parse: its password may hold "/", "?" or "#", so everything
// from the first ":" after the scheme to the last "@" is hidden (an unusable proxy setting is
// still shown in its error).
std::string RedactUnparsed(std::string_view text);

}  // namespace brannox::netx
