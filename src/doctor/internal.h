#pragma once
// Within doctor only: the socket handshake and its message reader, reached by tests and fuzzers.

#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "jsonx/jsonx.h"
#include "netx/client.h"

namespace brannox::doctor {

// What one message of the socket server says about the handshake.
struct HandshakeEvent {
  enum Kind { Other, Established, Refused } kind = Other;
  std::string error;  // for Refused: "pusher:error <code> <message>" or "pusher:error"
};
HandshakeEvent readHandshakeMessage(std::string_view message);

// "" when the socket server of settings answers pusher:connection_established within 5 s; else
// why not.
std::string handshake(const ctx::Ctx& c, const netx::Client& net, const jsonx::Object& settings,
                      std::string_view origin);

// The socket address of the push-wake settings.
std::string handshakeURL(const jsonx::Object& settings);

}  // namespace brannox::doctor
