#pragma once
// A raw TCP client for tests of local HTTP servers: sends bytes exactly as given (targets and
// framings that curl will not send) and reads the answer until the server closes.

#include <chrono>
#include <string>
#include <string_view>

#include "fault/result.h"

namespace brannox::testkit {

struct RawOptions {
  // Shut the sending side once the bytes are out (a body that ends early).
  bool close_write = false;
  std::chrono::milliseconds max{10000};
};

// Connects to host:port, writes request and returns everything read until end of stream.
Result<std::string> RawExchange(const std::string& host, int port, std::string_view request,
                                RawOptions opt = {});

// The status code of an HTTP answer's first line; 0 when it has none.
int RawStatus(std::string_view answer);

// The body of chunked transfer coding for data, in chunks of at most chunk bytes.
std::string Chunked(std::string_view data, std::size_t chunk);

}  // namespace brannox::testkit
