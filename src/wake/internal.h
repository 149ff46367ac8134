#pragma once
// The receiver's rules as functions of what came in, for the tests and the fuzz target.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fault/result.h"
#include "wake/wake.h"

namespace brannox::wake {

// ECMAScript parseInt(s, 10): leading white space, one optional sign, the longest run of ASCII
// digits; none when there are no digits or the number is not finite.
std::optional<double> parseInt(std::string_view s);

// The listen failure for a bind errno: the fixed texts for EADDRINUSE, EACCES and
// EADDRNOTAVAIL, else the system's own. address is bind + ":" + port.
Err listenError(int code, const std::string& address);

enum class BodyRead { Ok, TooLarge, Failed };

struct Receiver::Call {
  std::string_view method;
  std::string_view target;  // exactly as sent
  // The first value of a header, names matched ignoring case; "" when absent.
  std::function<std::string(std::string_view)> header;
  // Reads the whole body into out, at most kBodyLimit bytes.
  std::function<BodyRead(std::string& out)> body;
};

}  // namespace brannox::wake
