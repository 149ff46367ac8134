// libFuzzer target for the receiver's request handling, run in process without sockets.
// First byte bit 1 set: the rest is raw bytes on the wire, read by serveRequest in pieces whose
// size comes from the first byte; the answer must be one of the receiver's statuses.
// Otherwise the rest is "method\ntarget\nname: value\n...\n\nbody" given to handle; with bit 0 set
// the signature header is the right one for the timestamp given, so the checks past the
// signature are reached. The answer must agree with Pathname and VerifySignature.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "strx/strx.h"
#include "wake/http.h"
#include "wake/internal.h"
#include "wake/test_sign.h"

namespace {

using namespace brannox;

void require(bool ok) {
  if (!ok) std::abort();
}

class FixedClock : public clock::Clock {
 public:
  clock::Time Now() override { return clock::Time::FromUnix(1767225600); }
  std::function<bool()> AfterFunc(clock::Duration, std::function<void()>) override {
    return [] { return false; };
  }
  Status Sleep(const ctx::Ctx&, clock::Duration) override { return {}; }
};

std::string_view next_line(std::string_view& in) {
  std::size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FixedClock fixed;
  static auto receiver = [] {
    auto [group, c] = run::Group::New(ctx::Background());
    auto r = wake::Receiver::New(0, "127.0.0.1", nullptr, &fixed, group);
    r->Route("alice", "alice-secret", nullptr);  // no callback: no task per input
    return r;
  }();
  if (size == 0) return 0;
  const bool sign = (data[0] & 1) != 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  if ((data[0] & 2) != 0) {
    const std::size_t piece = 1 + (data[0] >> 2);
    std::size_t pos = 0;
    wake::ReadFn read = [&](char* buf, std::size_t n, bool) -> brannox::Result<std::size_t> {
      std::size_t take = std::min({n, piece, in.size() - pos});
      std::memcpy(buf, in.data() + pos, take);
      pos += take;
      return take;
    };
    wake::WriteFn write = [](std::string_view) -> brannox::Status { return {}; };
    const int status = wake::serveRequest(*receiver, read, write);
    require(status == 0 || status == 204 || status == 400 || status == 401 || status == 404 ||
            status == 405 || status == 413);
    return 0;
  }

  const std::string method(next_line(in));
  const std::string target(next_line(in));
  std::vector<std::pair<std::string, std::string>> headers;
  while (!in.empty()) {
    std::string_view line = next_line(in);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  const std::string body(in);
  auto header = [&](std::string_view name) -> std::string {
    for (const auto& [n, v] : headers) {
      if (strx::EqualFoldASCII(n, name)) return v;
    }
    return "";
  };
  if (sign) {
    auto ts = wake::parseInt(header(wake::kTimestampHeader));
    std::string stamp =
        ts && *ts > -1e15 && *ts < 1e15 ? std::to_string(static_cast<std::int64_t>(*ts)) : "0";
    headers.insert(headers.begin(),
                   {wake::kSignatureHeader, wake::testsign::Signature("alice-secret", stamp, body)});
  }

  wake::Receiver::Call call;
  call.method = method;
  call.target = target;
  call.header = header;
  call.body = [&](std::string& out) {
    if (body.size() > wake::kBodyLimit) return wake::BodyRead::TooLarge;
    out = body;
    return wake::BodyRead::Ok;
  };
  const int status = receiver->handle(call);

  const std::string path = wake::Pathname(target);
  require(!path.empty() && path.front() == '/');
  if (path != "/wake/alice") {
    require(status == 404);
  } else if (method != "POST") {
    require(status == 405);
  } else if (body.size() > wake::kBodyLimit) {
    require(status == 413);
  } else {
    const bool ok = wake::VerifySignature(body, header(wake::kTimestampHeader),
                                          header(wake::kSignatureHeader), "alice-secret", fixed.Now().Unix());
    require(status == (ok ? 204 : 401));
  }
  return 0;
}
