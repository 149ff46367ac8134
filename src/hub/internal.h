#pragma once
// The hub's pure helpers: the socket URL, value comparison, the platform's refusal, and the
// reading of the frames the socket server sends. Tests and the fuzz target reach them here.

#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "hub/hub.h"
#include "jsonx/jsonx.h"

namespace brannox::hub {

// The socket server takes events of up to 100 KB; a larger message ends the session.
inline constexpr std::size_t kReadLimit = 1 << 20;
inline constexpr int kMaxSubscribeRetries = 5;
// After the quick retries, a subscription is tried again this often for as long as its socket
// lives: a server that answers pings never forces the reconnect that would try it otherwise.
inline constexpr clock::Duration kSlowResubscribe = std::chrono::minutes(5);

// ws(s)://host:port/app/<key>?protocol=7&client=brannox-kit&version=1.0
std::string socketURL(const Reverb& r);
// Both number texts with equal values, or of one kind with equal contents; none equals none.
bool sameValue(const jsonx::Value& a, const jsonx::Value& b);
// ToString of the port, or "undefined" for none.
std::string portText(const jsonx::Value& port);
// A Reverb of an object's host, port, scheme and app_key (deep copies).
Reverb reverbOf(const jsonx::Object& o);

// The refusal in an answer: a JSON object with transport "poll" and a code of 1 to 64 bytes.
std::optional<RefusedError> refusedBy(int status, std::string_view body);
// Runs of white space joined by single blanks; more than 300 characters end in "…" at 300.
std::string collapseMessage(std::string_view s);

// A text message that is a JSON object whose event is a string.
std::optional<jsonx::Object> decodeFrame(std::string_view text);
struct EstablishedInfo {
  std::string socket_id;
  double activity = 30;  // seconds
};
// connection_established's socket id and activity time-out; none when it has no socket id.
std::optional<EstablishedInfo> establishedInfo(const jsonx::Object& frame);
struct Refusal {
  int code = 0;
  std::string message;
};
// A pusher:error whose numeric code is 4000 to 4099.
std::optional<Refusal> refusalOf(const jsonx::Object& frame);
// What a pusher:error that is no refusal logs: an object's message and code, else String(data).
std::string errorFrameText(const jsonx::Object& frame);
struct SubscriptionError {
  std::string channel;  // empty when the frame names none
  std::string text;     // the server's status and error
};
// A pusher:subscription_error: its channel and what the server said.
SubscriptionError subscriptionErrorOf(const jsonx::Object& frame);

// Whole seconds written as a Go duration: 4s, 1m5s.
std::string durationText(clock::Duration d);

}  // namespace brannox::hub
