#pragma once
// What the netx files share among themselves and with their tests, not with other packages.

#include <optional>
#include <string>
#include <string_view>

#include "fault/result.h"
#include "netx/classify.h"
#include "netx/client.h"
#include "netx/url.h"

namespace brannox::netx {

// ParseURL without the copy: the answer stays valid until this thread parses a few more URLs.
Result<const URL*> parsedURL(std::string_view text);

// Scheme ignoring case, host ignoring case, and port, where no port means 80 for http and 443
// for https.
bool sameOrigin(const URL& a, const URL& b);

// "localhost", a name ending in ".localhost", or a loopback IP literal (127.0.0.0/8, ::1, and
// IPv4-mapped forms). Names compare byte-exact: "LOCALHOST" is not loopback.
bool isLoopback(std::string_view host);

// The error for a transfer that libcurl failed: detail is its message; the system error becomes
// the innermost cause when it is what failed.
Err transferFailure(std::string method, std::string url, const Failure& f, std::string detail);

// The end of the chain of single causes.
Err innermost(const Err& err);

// The classification table: Kind and Token for err, Err = err, no Op, Target or Message.
fault::Error classify(const Err& err);

// Whether the chain holds a failure that happened while connecting to the proxy.
bool failedAtProxy(const Err& err);

// What NewClient builds a client from; tests also give a CA bundle of their own.
struct Settings {
  std::optional<netx::URL> proxy;
  std::string user_agent;
  Duration dial_timeout{0};
  std::string ca_file;  // "" for the system's trust store
};

// A client built from every setting (NewClient fills them from the environment); tests give
// their own CA bundle.
Result<Client> newClient(const Settings& s);

}  // namespace brannox::netx
