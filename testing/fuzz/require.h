#pragma once
// The check of fuzz targets: a broken invariant aborts, which libFuzzer reports as a crash and the
// corpus replay under ctest as a failed test.

#include <cstdlib>

namespace brannox::testkit {

inline void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace brannox::testkit
