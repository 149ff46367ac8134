#pragma once
// The receiver's own HTTP/1.1 request reading: one request per connection, the request line and
// headers as sent, and the body through the cap whatever its framing. It reads from any byte
// source, so the fuzz target drives it without sockets.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault/result.h"
#include "wake/internal.h"

namespace brannox::wake {

// Up to n bytes into buf; 0 at the end of the stream. body tells the header reads from the
// body reads (they have their own deadlines).
using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t n, bool body)>;
using WriteFn = std::function<Status(std::string_view bytes)>;

// The largest request line and header block read.
inline constexpr std::size_t kHeaderLimit = 1 << 20;

struct Head {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent

  // The first value by name, ignoring ASCII case; "" when absent.
  std::string header(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
};

// Reads one request from read and has r judge it; interim answers (100 Continue) go to write.
// Returns the status to answer, or 0 when the connection carried no request to answer (closed
// or timed out before a whole request line).
int serveRequest(Receiver& r, const ReadFn& read, const WriteFn& write);

// The answer line and headers for a status, no body.
std::string answerFor(int status);

}  // namespace brannox::wake
