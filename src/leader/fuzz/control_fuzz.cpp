// libFuzzer target for the control protocol's lines: the bytes are split as a connection's stream
// is, lines before the cookie are held to their small limit, the first object line is checked as
// the authentication line, the later ones are read as a
// follower's commands (leader side) and as the leader's events (follower side). The first byte
// chooses how the bytes are cut into reads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "leader/internal.h"

using namespace brannox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t at = 0;
  leader::lineReader lines([&](char* buf, std::size_t n) -> Result<std::size_t> {
    std::size_t k = std::min({n, chunk, in.size() - at});
    std::copy_n(in.data() + at, k, buf);
    at += k;
    return k;
  });
  const std::string cookie(48, 'a');
  bool authenticated = false;
  // As the leader serves a connection: short lines until the cookie, long ones after it.
  lines.setLimit(leader::kHelloLine);
  for (;;) {
    auto line = lines.next();
    if (!line.ok()) break;
    if (line->size() > (authenticated ? leader::kMaxLine : leader::kHelloLine) ||
        line->find('\n') != std::string::npos)
      std::abort();
    auto o = jsonx::DecodeObject(*line);
    if (!o.ok()) continue;
    if (!authenticated) {
      authenticated = leader::authenticates(*o, cookie);
      if (authenticated) lines.setLimit(leader::kMaxLine);
      continue;
    }
    auto cmd = leader::readCommand(*o);
    if (cmd.kind == leader::controlCommand::None && !cmd.configPath.empty()) std::abort();
    auto state = leader::readState(*o);
    if (state.subscribed) {
      auto echoed =
          leader::readState(leader::stateLine("state", state.connected, state.asleep, *state.subscribed));
      if (!echoed.subscribed || *echoed.subscribed != *state.subscribed) std::abort();
    }
  }
  return 0;
}
