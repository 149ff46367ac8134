#pragma once
// How a failed transfer is described (Failure, TransferError) and turned into a classified
// fault::Error. The table is a pure function of the error chain, so it is tested without a network.

#include <optional>
#include <string>

#include "fault/result.h"

namespace brannox::netx {

// What libcurl reported about a failed transfer.
struct Failure {
  int code = 0;        // CURLcode
  int os_errno = 0;    // CURLINFO_OS_ERRNO
  long verify = 0;     // the X509 verify result of the failing TLS peer (0: none or passed)
  int lookup = 0;      // getaddrinfo's code when the name lookup failed (0: unknown)
  bool eof = false;    // the peer closed the stream in the middle of a TLS handshake or record
  bool proxy = false;  // it failed while connecting to the proxy
};

// A transfer that failed: "Post \"<url>\": <cause>". The URL is shown without its password.
class TransferError : public fault::ErrorBase {
 public:
  TransferError(std::string method, std::string url, Err cause,
                std::optional<Failure> failure = std::nullopt);
  std::string Text() const override;
  Err Unwrap() const override { return cause_; }
  const std::optional<Failure>& failure() const { return failure_; }

 private:
  std::string op_;
  std::string url_;
  Err cause_;
  std::optional<Failure> failure_;
};

}  // namespace brannox::netx
