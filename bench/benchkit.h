#pragma once
// What the benchmarks that speak to local fakes share.

#include <cstdio>
#include <cstdlib>

#include "netx/client.h"
#include "version/version.h"

namespace brannox::benchkit {

// A plain HTTP client; a benchmark that cannot make one has nothing to measure.
inline netx::Client Client() {
  auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
  if (!net.ok()) {
    std::fprintf(stderr, "netx: %s\n", net.error().Text().c_str());
    std::exit(1);
  }
  return *net;
}

}  // namespace brannox::benchkit
