// libFuzzer target for a lock file's record as `status`, `stop` and the lock's next taker read
// it: the holder's pid is a whole number in the pid range or 0, the same whether read from the
// bytes or from the file, and only the record's first value counts.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "lockfile/lockfile.h"
#include "testing/fuzz/require.h"

namespace {

using namespace brannox;
using testkit::Require;

std::string lockPath() {
  char tmpl[] = "/tmp/lockfile-fuzz-XXXXXX";
  Require(::mkdtemp(tmpl) != nullptr);
  return std::string(tmpl) + "/courier.lock";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = lockPath();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const int pid = lockfile::PidOf(bytes);
  Require(pid >= 0);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    Require(out.good());
  }
  const lockfile::Holder h = lockfile::Read(path);
  Require(h.Exists);
  if (size <= 64 * 1024) {
    Require(h.Unfit.empty() && h.Record == bytes && h.PID == pid);
  } else {
    Require(!h.Unfit.empty() && h.PID == 0);
  }
  // After a whole object, what follows is not read.
  if (pid > 0 && bytes.find_first_not_of(" \t\r\n") != std::string_view::npos &&
      bytes[bytes.find_first_not_of(" \t\r\n")] == '{') {
    Require(lockfile::PidOf(std::string(bytes) + "\n{\"pid\":1}") == pid);
  }
  return 0;
}
