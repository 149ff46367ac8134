// The courier log's readers over any bytes and any offset: the log holds what message senders
// and the tool wrote.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/as.h"

namespace {

std::string logPath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/brannox-courierlog-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(tmpl);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox::app;
  // The first 8 bytes choose the offset; the rest is the log.
  std::int64_t offset = 0;
  if (size >= 8) {
    std::memcpy(&offset, data, 8);
    offset %= static_cast<std::int64_t>(size) + 16;
    data += 8;
    size -= 8;
  }
  const std::string path = logPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  const std::string text = logSince(path, offset);
  if (text.size() > static_cast<std::size_t>(kCourierLogLimit)) std::abort();
  if (offset >= 0 && static_cast<std::size_t>(offset) <= size &&
      text != std::string(reinterpret_cast<const char*>(data) + offset,
                          size - static_cast<std::size_t>(offset))) {
    std::abort();
  }
  (void)saysListening(text);
  auto lines = lastLines(text, 12);
  if (lines.size() > 12) std::abort();
  for (const auto& l : lines) {
    if (l.find_first_not_of(" \t\r\v\f") == std::string::npos || l.ends_with('\r') ||
        l.find('\n') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
