// libFuzzer target for tmux's pane answers: a display-message answer of one pane and a
// list-sessions answer of every session's pane.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "term/internal.h"
#include "testing/fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using brannox::testkit::Require;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)brannox::term::paneFields(in);
  for (const auto& [name, pane] : brannox::term::paneLines(in)) {
    // A name is what follows the last tab of one line, and the pane is read from that line.
    Require(name.find_first_of("\t\n") == std::string::npos);
    Require(in.find("\t" + name) != std::string_view::npos);
    Require(pane.CurrentCommand.find_first_of("\t\n") == std::string::npos);
  }
  return 0;
}
