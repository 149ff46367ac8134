// libFuzzer target for a session record as `as`, `status`, `stop` and a tool's lookup read it:
// the input is the bytes of <pid>.json. A record that reads names its own pid, writes back and
// reads again as the same entry.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "registry/registry.h"
#include "testing/fuzz/require.h"

namespace {

using namespace brannox;
using testkit::Require;

constexpr int kPid = 4242;

machine::Locator home() {
  char tmpl[] = "/tmp/registry-fuzz-XXXXXX";
  Require(::mkdtemp(tmpl) != nullptr);
  const machine::Locator loc{"linux", tmpl, ""};
  std::filesystem::create_directories(registry::Dir(loc));
  return loc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const machine::Locator loc = home();
  static const std::string path = registry::Dir(loc) + "/" + std::to_string(kPid) + ".json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Require(out.good());
  }
  auto got = registry::Read(loc, kPid);
  // Only a file past the record limit fails to read.
  Require(got.ok() || size > 64 * 1024);
  if (!got.ok() || !*got) return 0;
  registry::Entry e = **got;
  Require(e.PID == kPid);
  Require(registry::Write(loc, clock::Time::FromUnixMilli(1700000000000), e).ok());
  auto again = registry::Read(loc, kPid);
  Require(again.ok() && again->has_value() && **again == e);
  return 0;
}
