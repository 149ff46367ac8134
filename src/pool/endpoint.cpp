// The webhook wake receiver's port and bind address, by the ECMAScript conversions the endpoint
// block's writers expect.

#include <cmath>

#include "jsrt/jsrt.h"
#include "pool/endpoint.h"

namespace brannox::pool {

namespace {

constexpr char kPortFlagError[] = "--port must be a whole number from 0 to 65535";

std::optional<int> portNumber(double v) {
  // The negated range test also refuses NaN, whose comparisons are all false, and it bounds v
  // before the cast to int. 80.5 truncates to 80, differs, and is refused.
  if (!(v >= 0 && v <= 65535) || std::trunc(v) != v) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<int> portText(const std::string& text) {
  // ECMAScript turns blank text into 0, which would pass as a valid port, so blanks are refused
  // before the conversion.
  if (jsrt::Trim(text).empty()) return std::nullopt;
  return portNumber(jsrt::StringToNumber(text));
}

}  // namespace

Result<int> EndpointPort(const std::string& port_flag, const jsonx::Object& endpoint,
                         const std::string& config_path) {
  if (!port_flag.empty()) {
    if (auto port = portText(port_flag)) return *port;
    return fault::Make({.Kind = fault::KindInvalid, .Message = kPortFlagError});
  }
  const jsonx::Value* member = endpoint.Find("port");
  if (!member || member->IsNone()) return kDefaultEndpointPort;
  std::optional<int> port;
  if (member->AsString()) {
    // Text that gives no port, like a boolean, list or object that enters neither branch, leaves
    // port empty and reaches the error below.
    port = portText(*member->AsString());
  } else if (member->AsNumberText() || member->AsFloat() || member->AsInteger()) {
    port = portNumber(jsonx::ToNumber(*member, true));
  }
  if (port) return *port;
  // Encoding as JSON keeps the quotes of a text, so an empty one shows as "".
  auto shown = jsonx::Encode(*member, "");
  return fault::Make({.Kind = fault::KindInvalid,
                      .Message = "endpoint.port in " + config_path +
                                 " must be a whole number from 0 to 65535, not " +
                                 (shown.ok() ? *shown : std::string("?"))});
}

std::string EndpointBind(const std::string& bind_flag, const jsonx::Object& endpoint) {
  if (!bind_flag.empty()) return bind_flag;
  const jsonx::Value* member = endpoint.Find("bind");
  // An empty text is neither absent nor null, so it passes this test and comes back empty.
  if (!member || member->IsNone()) return "127.0.0.1";
  return jsonx::ToString(*member);
}

}  // namespace brannox::pool
