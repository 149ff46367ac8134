// libFuzzer target for what the socket server sends: the bytes after the handshake go through the
// WebSocket client's frame decoder (wslay, with the hub's message limit), and every text message
// through the hub's frame readers. The first byte chooses how the bytes are cut into reads, so
// frames split across reads are covered too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hub/internal.h"
#include "ws/ws.h"

namespace {

using namespace brannox;

// Hands out the input in chunks, takes everything written, and ends with end of stream.
class Bytes : public ws::Stream {
 public:
  Bytes(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  Result<std::size_t> Recv(char* buf, std::size_t n) override {
    if (data_.empty()) return fault::EndOfInput();
    std::size_t k = std::min({n, chunk_, data_.size()});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }
  Result<std::size_t> Send(const char*, std::size_t n) override { return n; }
  int Fd() const override { return -1; }
  void Shutdown() override { data_ = {}; }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::size_t chunk = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  ws::Conn conn(std::make_unique<Bytes>(rest, chunk));
  conn.SetReadLimit(hub::kReadLimit);
  for (;;) {
    auto m = conn.Read(ctx::Background());
    if (!m.ok()) break;
    require(m->Data.size() <= hub::kReadLimit);
    if (m->Type != ws::MessageType::Text) continue;
    auto frame = hub::decodeFrame(m->Data);
    if (!frame) continue;
    if (auto e = hub::establishedInfo(*frame)) {
      require(!e->socket_id.empty());
      require(e->activity > 0 && e->activity <= 3600);
    }
    if (auto r = hub::refusalOf(*frame)) require(r->code >= 4000 && r->code <= 4099);
    (void)hub::errorFrameText(*frame);
    hub::SubscriptionError se = hub::subscriptionErrorOf(*frame);
    require(se.text.starts_with("the socket server refused the subscription"));
    if (auto r = hub::refusedBy(403, m->Data)) {
      require(!r->Code.empty() && r->Code.size() <= 64);
    }
  }
  return 0;
}
