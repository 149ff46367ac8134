#pragma once
// A WebSocket client: the stream comes from the netx client (its proxy, TLS settings and user
// agent), the upgrade is our own request, and framing is wslay's. Whole messages are read with
// their type; whole text messages are written under the caller's deadline from any number of
// threads; Close does the closing handshake, CloseNow drops the stream at once.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "fault/result.h"
#include "netx/client.h"
#include "syncx/mutex.h"

struct wslay_event_context;

namespace brannox::ws {

enum class MessageType { Text, Binary };

struct Message {
  MessageType Type = MessageType::Text;
  std::string Data;
};

// The peer's close frame: its status code (1005 when it carried none) and reason.
class CloseError : public fault::ErrorBase {
 public:
  CloseError(int code, std::string reason) : Code(code), Reason(std::move(reason)) {}
  int Code;
  std::string Reason;
  std::string Text() const override;
  bool HasKind(fault::Kind k) const override { return k == fault::KindClosed; }
};

// The handshake was answered with another status than 101.
class HandshakeError : public fault::ErrorBase {
 public:
  explicit HandshakeError(int status) : Status(status) {}
  int Status;
  std::string Text() const override;
  bool HasKind(fault::Kind k) const override { return k == fault::KindProtocolError; }
};

// The bytes under a connection. Recv and Send never block: 0 means "not now, wait on Fd".
class Stream {
 public:
  virtual ~Stream() = default;
  // End of stream and failures are errors.
  virtual Result<std::size_t> Recv(char* buf, std::size_t n) = 0;
  virtual Result<std::size_t> Send(const char* buf, std::size_t n) = 0;
  // The descriptor to wait on; -1 for a stream that never has to wait.
  virtual int Fd() const = 0;
  // Ends the stream so that waits on Fd return at once; the descriptor stays open. Called from
  // any thread, also while another one is in Recv or Send.
  virtual void Shutdown() = 0;
};

inline constexpr std::size_t kDefaultReadLimit = 32768;
// What one pass of reading takes from the stream before Read looks at its context again.
inline constexpr std::size_t kPumpBytes = 65536;
// Pongs and close answers that may wait for a peer that does not read; one more fails the
// connection.
inline constexpr std::size_t kMaxControlAnswers = 16;

class Conn {
 public:
  // The client side over s; head holds bytes that arrived right after the handshake's answer.
  explicit Conn(std::unique_ptr<Stream> s, std::string head = "");
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A longer message fails the read (the connection is closed with 1009).
  void SetReadLimit(std::size_t n);
  // The next whole message; pings are answered on the way. A close frame from the peer is a
  // CloseError, every later read too.
  Result<Message> Read(const ctx::Ctx& c);
  // One text message, sent completely before c ends. A write cut short leaves a partial frame,
  // so the connection is dropped then.
  Status WriteText(const ctx::Ctx& c, std::string_view text);
  // The closing handshake (at most 5 s for each side), then CloseNow.
  Status Close(int code, std::string_view reason);
  // Drops the stream without a handshake; reads and writes under way end. Safe to call at any
  // time, also while Close or a Read runs; it never waits for them.
  void CloseNow();

 private:
  friend struct Callbacks;  // wslay's, run inside pump and flush with mu_ held

  // Reads at most one message or kPumpBytes, then sends what is queued. Never waits. True when
  // it stopped before the stream ran dry, so more may be ready without waiting on Fd.
  bool pump() REQUIRES(mu_);
  // Sends what is queued until nothing is left, waiting for room until c ends.
  Status flush(const ctx::Ctx& c) REQUIRES(mu_);
  // Why the connection cannot be used any more; none while it can.
  Err broken() const REQUIRES(mu_);

  // Set once by the constructor; Shutdown is the one call made without mu_.
  const std::unique_ptr<Stream> s_;
  const int fd_;                     // s_->Fd()
  std::atomic<bool> closed_{false};  // CloseNow ran

  syncx::Mutex mu_;
  wslay_event_context* ev_ GUARDED_BY(mu_) = nullptr;
  std::string head_ GUARDED_BY(mu_);
  std::deque<Message> inbox_ GUARDED_BY(mu_);
  Err stream_err_ GUARDED_BY(mu_);
  std::size_t budget_ GUARDED_BY(mu_) = 0;   // bytes the running pump may still take
  bool cut_ GUARDED_BY(mu_) = false;         // the running pump stopped before the stream ran dry
  std::size_t writing_ GUARDED_BY(mu_) = 0;  // our own messages queued and not yet sent
  bool close_rcvd_ GUARDED_BY(mu_) = false;
  int close_code_ GUARDED_BY(mu_) = 0;
  std::string close_reason_ GUARDED_BY(mu_);
  std::size_t limit_ GUARDED_BY(mu_) = kDefaultReadLimit;
};

struct DialOptions {
  // Extra handshake fields (Origin, ...); the User-Agent is the client's.
  netx::Headers Header;
};

// Connects to a ws:// or wss:// URL through net's proxy (a CONNECT tunnel for an http proxy)
// and TLS settings, and upgrades. A non-101 answer is a HandshakeError; a failed connection is
// the client's transfer error, so net.Classify reads it.
Result<std::shared_ptr<Conn>> Dial(const ctx::Ctx& c, const netx::Client& net, std::string_view url,
                                   const DialOptions& o = {});

// Sec-WebSocket-Accept for a key.
std::string AcceptFor(std::string_view key);

}  // namespace brannox::ws
