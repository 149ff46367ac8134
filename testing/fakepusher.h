#pragma once
// A Pusher-protocol WebSocket endpoint on loopback, plain or TLS, that records every handshake
// and frame and misbehaves on demand; and the platform's push-wake REST routes for a
// FakePlatform (realtime settings, identity lookups, channel authorization, lease release).
//
// Each accepted connection gets connection_established (string data by default), its pings
// answered with pongs and its subscriptions confirmed, unless told otherwise. Connections are
// numbered from 1 in accept order; 0 names the newest one.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault/result.h"
#include "syncx/mutex.h"
#include "testing/fakeplatform.h"
#include "testing/httpserver.h"

namespace brannox::testkit {

struct PusherHandshake {
  std::string target;  // path and query as sent
  std::vector<HttpField> headers;
  std::string peer;  // the client's address, without port
  std::string header(std::string_view name) const;
};

class FakePusher {
 public:
  enum class Established {
    StringData,  // data is a string holding {"socket_id":..., "activity_timeout":...}
    ObjectData,  // data is an object
    NoSocketID,  // data is a string without socket_id
    Silent,      // nothing is sent
    Refused,     // pusher:error 4001 in place of the greeting, its data a string
  };

  // tls: serve TLS with this context (owned by the caller), else plain TCP.
  explicit FakePusher(SSL_CTX* tls = nullptr);
  ~FakePusher();
  FakePusher(const FakePusher&) = delete;
  FakePusher& operator=(const FakePusher&) = delete;

  Status Start();
  void Stop();
  int port() const { return port_; }
  // "ws://127.0.0.1:<port>" (wss for TLS).
  std::string url(std::string_view path = "/app/key") const;

  // --- behaviour for the next connections ---
  // activity_timeout: a JSON number, a quoted text sent as a string, or "" for none.
  void SetEstablished(Established e, std::string activity_timeout = "120");
  void SetAnswerPings(bool on);
  void SetConfirmSubscriptions(bool on);
  // Answers each subscribe with a subscription_error (status 401, "Invalid signature").
  void SetRefuseSubscriptions(bool on);
  // Answers the handshake with this status instead of 101.
  void SetHandshakeStatus(int status);
  // Stops reading from the next connections after the handshake, so their writes back up.
  void SetStall(bool on);

  // --- on demand, on connection n ---
  Status SendText(int n, std::string_view text);
  Status SendBinary(int n, std::string_view data);
  // A message split into two text frames.
  Status SendFragmented(int n, std::string_view first, std::string_view second);
  // {"event":"message.sent","channel":channel,"data":"{}"}.
  Status MessageSent(int n, std::string_view channel);
  // {"event":"pusher:error","data":{"code":code,"message":message}}.
  Status PusherError(int n, int code, std::string_view message);
  Status Close(int n, int code, std::string_view reason);
  // Ends the TCP connection without a close frame.
  void Drop(int n);
  // Sends count copies of one frame on connection n (plain TCP only) from a thread of its own, as
  // fast as the socket takes them. It stops by itself after count frames or max, when the
  // connection ends, or when the server stops.
  void Flood(int n, int opcode, std::string_view payload, std::size_t count, std::chrono::milliseconds max);
  // Frames the floods of connection n have sent so far.
  std::size_t Flooded(int n) const;

  // --- what came in ---
  std::vector<PusherHandshake> Handshakes() const;
  // Text messages connection n sent, in order.
  std::vector<std::string> Received(int n) const;
  // The close code connection n sent (0: none yet).
  int CloseCodeFrom(int n) const;
  int Connections() const;
  // Waits until at least count connections were accepted.
  bool WaitForConnections(int count, std::chrono::milliseconds max = std::chrono::seconds(10)) const;
  // Waits until connection n sent at least count messages containing needle.
  bool WaitForReceived(int n, std::string_view needle, int count = 1,
                       std::chrono::milliseconds max = std::chrono::seconds(10)) const;
  // Waits until connection n has ended (either side).
  bool WaitForEnd(int n, std::chrono::milliseconds max = std::chrono::seconds(10)) const;

 private:
  struct Conn;
  void accept_loop();
  void serve(std::shared_ptr<Conn> c);
  std::shared_ptr<Conn> conn(int n) const;
  Status send_frame(int n, int opcode, std::string_view payload, bool fin = true);

  SSL_CTX* tls_;
  int port_ = 0;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread acceptor_;

  mutable syncx::Mutex mu_;
  mutable syncx::CondVar cv_;
  Established established_ GUARDED_BY(mu_) = Established::StringData;
  std::string activity_ GUARDED_BY(mu_) = "120";
  bool answer_pings_ GUARDED_BY(mu_) = true;
  bool confirm_ GUARDED_BY(mu_) = true;
  bool refuse_ GUARDED_BY(mu_) = false;
  int handshake_status_ GUARDED_BY(mu_) = 101;
  bool stall_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<PusherHandshake> handshakes_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// The platform's push-wake REST routes on a FakePlatform, answering for registered identities
// (found by their bearer token). Scripted replies, queued per route, come first. The routes may
// go before the platform: its threads share what the routes answer from, never the routes.
class PusherRoutes {
 public:
  // Installs the routes; realtime points at pusher with app key "key" and scheme "http".
  PusherRoutes(FakePlatform& platform, const FakePusher& pusher);

  // An identity: its token and user channel ("private-user.<username>" when empty).
  void AddIdentity(const std::string& username, const std::string& token, std::string channel = "");
  // The next answers of a route ("realtime", "agent/me", "auth/me", "agent-auth", "agent-release").
  void Queue(const std::string& route, HttpReply reply);
  // Whether the realtime route offers push wake (the default) or answers 404.
  void SetOffered(bool on);
  // The realtime answer's data.reverb object, replaced.
  void SetReverb(jsonx::Object reverb);
  // The requests of a route, in order.
  std::vector<HttpRequest> Requests(const std::string& route) const;

  static std::string ChannelFor(const std::string& username) { return "private-user." + username; }

 private:
  struct State {
    std::optional<HttpReply> next(const std::string& route, const HttpRequest& r);
    std::string user_of(const HttpRequest& r) const;
    HttpReply answer(const std::string& route, const HttpRequest& r);

    mutable syncx::Mutex mu;
    std::map<std::string, std::string> channel_by_token GUARDED_BY(mu);
    std::map<std::string, std::vector<HttpReply>> queued GUARDED_BY(mu);
    std::map<std::string, std::vector<HttpRequest>> seen GUARDED_BY(mu);
    jsonx::Object reverb GUARDED_BY(mu);
    bool offered GUARDED_BY(mu) = true;
  };
  static std::string route_of(const std::string& path);

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace brannox::testkit
