// The doctor's look at a push-wake socket server: does it greet this client?

#include <chrono>

#include <fmt/format.h>

#include "agentcfg/agentcfg.h"
#include "doctor/internal.h"
#include "version/version.h"
#include "ws/ws.h"

namespace brannox::doctor {

namespace {

using namespace std::chrono_literals;

// One byte over 64 KiB: the greeting is small, anything larger is not it.
constexpr std::size_t kMessageLimit = 65537;

// A missing member becomes the literal "undefined", so handshakeURL builds an address even from
// incomplete settings and reports no error of its own.
std::string member_text(const jsonx::Object& o, std::string_view key) {
  auto [v, present] = o.Get(key);
  return present ? jsonx::ToString(v) : "undefined";
}

}  // namespace

// Text that is not a JSON object, or has no "event", stays Other, which makes handshake read on.
HandshakeEvent readHandshakeMessage(std::string_view message) {
  HandshakeEvent out;
  auto doc = jsonx::DecodeObject(message);
  if (!doc.ok()) return out;
  auto [event, present] = doc->Get("event");
  if (!present) return out;
  std::string name = jsonx::ToString(event);
  if (name == "pusher:connection_established") {
    out.kind = HandshakeEvent::Established;
    return out;
  }
  if (name != "pusher:error") return out;
  out.kind = HandshakeEvent::Refused;
  // Set before the details are decoded, so each early return below still carries a Refused text
  // that starts with pusher:error.
  out.error = "pusher:error";
  jsonx::Value data = doc->Get("data").first;
  if (!data.AsString()) return out;
  // The data member is itself JSON inside a string, hence the second decode. Code 4009 with
  // message "x" gives "pusher:error 4009 x".
  auto inner = jsonx::DecodeObject(*data.AsString());
  if (!inner.ok()) return out;
  auto [code, has_code] = inner->Get("code");
  // A missing code prints as "null", so a message that follows keeps its place as the third part.
  out.error += " " + (has_code ? jsonx::ToString(code) : std::string("null"));
  jsonx::Value message_text = inner->Get("message").first;
  if (const std::string* m = message_text.AsString()) out.error += " " + *m;
  return out;
}

std::string handshakeURL(const jsonx::Object& settings) {
  bool secure = settings.String("scheme") == "https";
  auto [port, has_port] = settings.Get("port");
  // An absent or null port falls back to the scheme's default, 443 for https and 80 otherwise.
  std::string port_text = (!has_port || port.IsNone()) ? (secure ? "443" : "80") : jsonx::ToString(port);
  return fmt::format("{}://{}:{}/app/{}?protocol=7&client=brannox-doctor&version={}", secure ? "wss" : "ws",
                     member_text(settings, "host"), port_text, member_text(settings, "app_key"),
                     version::ClientVersion);
}

std::string handshake(const ctx::Ctx& c, const netx::Client& net, const jsonx::Object& settings,
                      std::string_view origin) {
  const std::string no_answer = "no handshake within 5s — is reverb running? is the app key current?";
  // One deadline covers both the dial and the reads: a dial of 3 s leaves 2 s for the greeting.
  auto [cc, cancel] = ctx::WithTimeout(c, 5s);
  ws::DialOptions opts;
  // An origin that cannot be derived is left out and the dial goes ahead without the header.
  if (auto o = agentcfg::Origin(origin); o.ok()) opts.Header.Set("Origin", *o);
  auto conn = ws::Dial(cc, net, handshakeURL(settings), opts);
  if (!conn.ok()) {
    cancel();
    return no_answer;
  }
  (*conn)->SetReadLimit(kMessageLimit);
  std::string why = no_answer;
  // Other messages are skipped. A failed read, the deadline included, ends the loop with why still
  // at no_answer.
  for (;;) {
    auto m = (*conn)->Read(cc);
    if (!m.ok()) break;
    HandshakeEvent e = readHandshakeMessage(m->Data);
    if (e.kind == HandshakeEvent::Established) {
      // An empty text is how the caller learns of success.
      why.clear();
      break;
    }
    if (e.kind == HandshakeEvent::Refused) {
      why = fmt::format(
          "the socket server refused this client: {} — is this platform's origin on its allowed list?",
          e.error);
      break;
    }
  }
  (*conn)->CloseNow();
  cancel();
  return why;
}

}  // namespace brannox::doctor
