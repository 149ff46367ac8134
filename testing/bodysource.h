#pragma once
// A streamed request body held in memory, for tests of what sends one.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "netx/client.h"

namespace brannox::testkit {

class BytesBody : public netx::BodySource {
 public:
  // fail_at: reads from that offset on fail, as a file that cannot be read there would.
  explicit BytesBody(std::string bytes, std::int64_t fail_at = -1)
      : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
  Result<std::size_t> ReadAt(std::int64_t offset, char* buf, std::size_t n) const override {
    if (fail_at_ >= 0 && offset + static_cast<std::int64_t>(n) > fail_at_) return fault::Plain("read failed");
    const std::size_t at = static_cast<std::size_t>(offset);
    const std::size_t k = std::min(n, bytes_.size() - at);
    std::memcpy(buf, bytes_.data() + at, k);
    return k;
  }

 private:
  std::string bytes_;
  std::int64_t fail_at_;
};

inline std::shared_ptr<const netx::BodySource> Body(std::string bytes) {
  return std::make_shared<BytesBody>(std::move(bytes));
}

// Everything a body gives, read as its sender would.
inline std::string ReadBody(const netx::BodySource& body) {
  std::string out;
  char buf[65536];
  while (static_cast<std::int64_t>(out.size()) < body.Size()) {
    auto n = body.ReadAt(static_cast<std::int64_t>(out.size()), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace brannox::testkit
