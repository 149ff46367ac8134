#pragma once
// The memory a piece of code makes resident at its peak, as the kernel counts it: the process's
// peak is reset (clear_refs 5) before the code runs and VmHWM read after. The count is the whole
// process's, so other threads still running in it would count too; other test processes do not.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brannox::testkit {

// A "<key>:   <n> kB" line of /proc/self/status, in bytes.
inline std::optional<std::size_t> StatusBytes(std::string_view key) {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(16384, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  std::size_t at = text.find(std::string(key) + ":");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(text.substr(at + key.size() + 1)) * 1024;
}

// The peak resident memory while fn ran, beyond what was resident before it; none when the
// kernel does not let the peak be reset.
inline std::optional<std::size_t> PeakBytesDuring(const std::function<void()>& fn) {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  bool reset = ::write(fd, "5", 1) == 1;
  ::close(fd);
  auto before = StatusBytes("VmRSS");
  if (!reset || !before) return std::nullopt;
  fn();
  auto peak = StatusBytes("VmHWM");
  if (!peak) return std::nullopt;
  return *peak > *before ? *peak - *before : 0;
}

}  // namespace brannox::testkit
