// libFuzzer target for what the platform serves as the manual and its Last-Modified header: the
// cleaned copy is valid UTF-8 without a leading byte order mark, and any date that parses comes
// back the same through the form If-Modified-Since is sent in, far years included.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "manual/manual.h"
#include "mcpclient/mcpclient.h"
#include "testing/fuzz/require.h"
#include "uni/utf8.h"

using brannox::testkit::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string copy = brannox::manual::Clean(in);
  Require(brannox::uni::Valid(copy));
  Require(std::string_view(copy).substr(0, 3) != "\xEF\xBB\xBF");

  std::string_view header = in.substr(0, in.find('\n'));
  if (auto secs = brannox::mcpclient::ParseHTTPDate(header)) {
    std::string sent = brannox::mcpclient::FormatHTTPDate(*secs);
    Require(brannox::mcpclient::ParseHTTPDate(sent) == secs);
    Require(brannox::manual::LastModified(header).has_value());
  }
  return 0;
}
