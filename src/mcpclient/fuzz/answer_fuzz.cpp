// libFuzzer target for what the platform answers a tool call. The input is "<status> <header>\n
// <body>": the header line serves as the Retry-After value and as the Content-Type. CallTool's
// answer, Retry-After in both forms (against clocks at the ends of their range), event-stream and
// plain answers to forwarded frames, and the error texts, must all hold their invariants; an event
// stream read in pieces must give what it gives read whole.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mcpclient/internal.h"
#include "testing/fuzz/require.h"
#include "uni/utf8.h"

namespace {

using namespace brannox;

using testkit::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int status = 200;
  if (auto sp = in.find(' '); sp != std::string_view::npos && sp <= 3) {
    int n = 0;
    auto res = std::from_chars(in.data(), in.data() + sp, n);
    if (res.ec == std::errc() && res.ptr == in.data() + sp) status = n;
    in.remove_prefix(sp + 1);
  }
  std::size_t nl = in.find('\n');
  const std::string_view header = in.substr(0, nl);
  const std::string_view raw = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  const std::string body = mcpclient::bodyText(std::string(raw));
  Require(uni::Valid(body));

  const clock::Time nows[] = {
      clock::Time::FromUnix(1767225600),
      clock::Time::WithMono(1767225600123456789, 42),
      clock::Time::FromUnixNanos(INT64_MIN),
      clock::Time::FromUnixNanos(INT64_MAX),
  };
  for (const clock::Time& now : nows) {
    Require(mcpclient::retryAfter(header, now).count() >= 0);
    auto answer = mcpclient::toolAnswer("whoami", "http://127.0.0.1:1/mcp", status, header, body, now);
    if (status < 200 || status > 299) Require(!answer.ok());
    if (!answer.ok()) {
      (void)answer.error().Text();
      auto e = fault::As<fault::Error>(answer.error());
      Require(!e || e->RetryAfter.count() >= 0);
      Require(!e || status == 429 || e->RetryAfter.count() == 0);
    } else {
      Require(static_cast<bool>(*answer));
    }
  }

  mcpclient::Identity id;
  id.MCPURL = "http://127.0.0.1:1/mcp";
  id.ConfigPath = "/c.json";
  const jsonx::Value request_id(7);
  int passed = 0;
  mcpclient::Reply reply =
      mcpclient::forwardAnswer(status, header, body, id, request_id, [&](const jsonx::Object& m) {
        Require(static_cast<bool>(m) && m.Has("method"));
        ++passed;
      });
  Require(reply.frame.has_value() != !reply.failure.empty());
  if (reply.frame) Require(reply.frame->String("jsonrpc") == "2.0");
  (void)mcpclient::errorDetail(body);

  // An event stream read as it arrives, in pieces of any size, gives what it gives read whole.
  std::vector<std::string> whole_passed;
  mcpclient::streamAnswer whole(
      request_id, [&](const jsonx::Object& m) { whole_passed.push_back(*jsonx::Encode(m, "")); });
  whole.feed(raw);
  mcpclient::Reply all = whole.finish(200, id);
  const std::size_t piece = 1 + (raw.empty() ? 0 : static_cast<unsigned char>(raw[0]) % 13);
  std::vector<std::string> pieces_passed;
  mcpclient::streamAnswer pieces(
      request_id, [&](const jsonx::Object& m) { pieces_passed.push_back(*jsonx::Encode(m, "")); });
  for (std::size_t at = 0; at < raw.size() && pieces.feed(raw.substr(at, piece));) at += piece;
  mcpclient::Reply split = pieces.finish(200, id);
  Require(pieces_passed == whole_passed);
  Require(split.failure == all.failure);
  Require(split.frame.has_value() == all.frame.has_value());
  if (all.frame) Require(*jsonx::Encode(*split.frame, "") == *jsonx::Encode(*all.frame, ""));
  return 0;
}
