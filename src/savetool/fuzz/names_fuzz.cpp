// libFuzzer target for saved files' names. The input is "<public id>\n<attempt>\n<sender's name>":
// the first candidate and every suffixed one are valid UTF-8 of at most 120 bytes, never empty,
// "." or "..", and hold no removed character, no separator and no reserved device name.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "savetool/internal.h"
#include "testing/fuzz/require.h"
#include "uni/utf8.h"

namespace {

using namespace brannox;
using testkit::Require;

void check(const std::string& name) {
  Require(!name.empty() && name.size() <= savetool::kNameLimit);
  Require(name != "." && name != "..");
  Require(uni::Valid(name));
  Require(!savetool::reserved(name));
  Require(name.find_first_of("<>:\"/\\|?*") == std::string::npos);
  Require(name.find("\xef\xbf\xbd") == std::string::npos);  // U+FFFD
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    Require(b >= 0x20 && b != 0x7f);
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (b == 0xc2 && i + 1 < name.size()) {
      const auto n = static_cast<unsigned char>(name[i + 1]);
      Require(n > 0x9f);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t a = in.find('\n');
  if (a == std::string_view::npos) return 0;
  std::string pid;
  for (char ch : in.substr(0, a)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) pid += ch;
  }
  if (pid.empty()) pid.push_back('x');  // not = "x": g++ 12 -O2 warns falsely (-Wrestrict)
  in.remove_prefix(a + 1);
  const std::size_t b = in.find('\n');
  if (b == std::string_view::npos) return 0;
  int attempt = 0;
  std::from_chars(in.data(), in.data() + b, attempt);
  in.remove_prefix(b + 1);

  const std::string first = savetool::safeName(in, pid);
  check(first);
  Require(savetool::fitName(first, "") == first);
  if (attempt >= 2 && attempt <= savetool::kMaxAttempts) {
    const std::string next = savetool::fitName(first, fmt::format(" ({})", attempt));
    // Not always another name than first: a cut can take off a suffix the sender's name already
    // carried. place then just goes on to the next attempt.
    check(next);
  }
  return 0;
}
