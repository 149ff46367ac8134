/*
 * Runs a loopback WebSocket server that plays the server side of the Pusher protocol, plain or
 * over TLS, and answers the REST routes that go with it. An acceptor thread gives each connection
 * a record and a thread, which does the handshake and then reads frames until the connection ends.
 * Test threads set the scripted answers, push frames by connection number and wait on what was
 * recorded. mu_ guards the settings and records, while each connection's io lock orders its
 * traffic. Stopping relies on an eventfd and socket shutdowns to wake blocked threads before they
 * are joined.
 */
#include "testing/fakepusher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "jsonx/jsonx.h"
#include "strx/strx.h"
#include "ws/ws.h"

namespace brannox::testkit {

namespace {

// A server frame: unmasked, with the length in its shortest form.
std::string server_frame(int opcode, std::string_view payload, bool fin = true) {
  std::string f;
  // The first byte joins the fin bit and the opcode, so a complete text frame starts with 0x81.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    // The marker 126 announces a two-byte length, high byte first: 300 goes out as 126, 1, 44. The
    // marker 127 below announces eight bytes.
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  f.append(payload);
  return f;
}

std::string encode(const jsonx::Object& o) {
  auto s = jsonx::Encode(o, "");
  return s.ok() ? *s : "{}";
}

}  // namespace

std::string PusherHandshake::header(std::string_view name) const {
  for (const auto& f : headers) {
    // Names match whatever their case and the first match wins. A missing header looks the same as
    // an empty one.
    if (strx::EqualFoldASCII(f.name, name)) return f.value;
  }
  return "";
}

// One accepted connection, shared by its serve thread, any flood and the callers that look it up.
// The record outlives the connection, so messages and the close code can still be read after the
// end.
struct FakePusher::Conn {
  int fd = -1;
  std::string peer;
  SSL* ssl = nullptr;
  syncx::Mutex io;  // serialises reads and writes (one SSL object)
  std::atomic<std::size_t> flooded{0};
  bool ended = false;                 // guarded by the server's mu_
  int close_code = 0;                 // guarded by the server's mu_
  std::vector<std::string> received;  // guarded by the server's mu_

  // All of data, or false.
  bool write_all(std::string_view data) {
    // Held for the whole loop, so a frame that needs several sends isn't split by another thread's
    // frame.
    syncx::Lock l(io);
    while (!data.empty()) {
      int n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                  : static_cast<int>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Some bytes; 0 at the end or on an error.
  int read_some(char* buf, int n) {
    syncx::Lock l(io);
    return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, static_cast<std::size_t>(n), 0));
  }
};

FakePusher::FakePusher(SSL_CTX* tls) : tls_(tls) {}

FakePusher::~FakePusher() {
  Stop();
}

std::string FakePusher::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "wss" : "ws", port_, path);
}

Status FakePusher::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the system picks a free one; getsockname below reads it back for url().
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
    return fault::FromErrno(errno);
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because the acceptor polls both descriptors set up above.
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

void FakePusher::Stop() {
  // Without a successful Start, or after an earlier Stop, there is nothing to do; the destructor
  // relies on this.
  if (stop_fd_ < 0) return;
  std::vector<std::thread> threads;
  {
    syncx::Lock l(mu_);
    stopping_ = true;
    // Shutting down wakes threads blocked on the sockets, while the descriptors stay valid until
    // those threads are joined.
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  std::uint64_t one = 1;
  // No one reads the eventfd, so it stays readable and wakes each poll that watches it: the
  // acceptor, the connections and the floods.
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  // The acceptor goes first because it adds serve threads; after this join the list below can't
  // gain another from it.
  if (acceptor_.joinable()) acceptor_.join();
  {
    syncx::Lock l(mu_);
    // Taken out under the lock but joined without it, since a serve thread needs mu_ to record its
    // end.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  syncx::Lock l(mu_);
  // The threads that used these are gone by now. Clearing the fields makes a later send fail with
  // an error instead of using a freed SSL object or a reused descriptor.
  for (auto& c : conns_) {
    if (c->ssl) SSL_free(c->ssl);
    c->ssl = nullptr;
    if (c->fd >= 0) ::close(c->fd);
    c->fd = -1;
  }
  ::close(listen_fd_);
  ::close(stop_fd_);
  stop_fd_ = -1;
  listen_fd_ = -1;
}

void FakePusher::accept_loop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (::poll(fds, 2, -1) >= 0) {
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    char addr[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    c->peer = addr;
    syncx::Lock l(mu_);
    // Stop may already have gone through conns_, and a connection added now would miss its
    // shutdown. Checking under the same lock closes that gap.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The place in conns_ is the connection's number, counted from 1 in order of acceptance, so
    // entries must not move.
    conns_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
    cv_.NotifyAll();
  }
}

void FakePusher::serve(std::shared_ptr<Conn> c) {
  // Shuts the socket down but leaves closing to Stop: other threads may still hold this Conn, and
  // a closed descriptor's number could be given to another socket.
  auto end = [&] {
    ::shutdown(c->fd, SHUT_RDWR);
    syncx::Lock l(mu_);
    c->ended = true;
    cv_.NotifyAll();
  };
  if (tls_) {
    // The TLS handshake runs on this connection's own thread, so a slow peer doesn't hold up the
    // acceptor.
    c->ssl = SSL_new(tls_);
    SSL_set_fd(c->ssl, c->fd);
    if (SSL_accept(c->ssl) != 1) {
      ERR_clear_error();
      end();
      return;
    }
  }
  // The upgrade request.
  std::string buf;
  char chunk[8192];
  std::size_t head_end;
  // Reads until the blank line that ends the request head, which may take several reads. A peer
  // that sends over 64 KiB without one is cut off.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    int n = c->read_some(chunk, sizeof chunk);
    if (n <= 0 || buf.size() > 65536) {
      end();
      return;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  PusherHandshake hs;
  hs.peer = c->peer;
  std::string head = buf.substr(0, head_end);
  // Whatever followed the head is kept, as it may already hold the client's first frames.
  buf.erase(0, head_end + 4);
  std::size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  // The target lies between the first and the last space: "GET /app/key HTTP/1.1" gives
  // "/app/key".
  if (auto sp = line.find(' '); sp != std::string::npos)
    hs.target = line.substr(sp + 1, line.rfind(' ') - sp - 1);
  std::size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string f = head.substr(pos, e - pos);
    pos = e + 2;
    auto colon = f.find(':');
    // A line without a colon is skipped rather than failing the handshake.
    if (colon == std::string::npos) continue;
    std::string v = f.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    hs.headers.push_back({f.substr(0, colon), v});
  }
  int status;
  Established est;
  std::string activity;
  bool stall;
  {
    syncx::Lock l(mu_);
    // Recorded before the status is looked at, so refused attempts show up in Handshakes() too.
    // The settings copied here hold for this connection's greeting; later changes to them affect
    // later connections.
    handshakes_.push_back(hs);
    stall = stall_;
    status = handshake_status_;
    est = established_;
    activity = activity_;
  }
  if (status != 101) {
    c->write_all(
        fmt::format("HTTP/1.1 {} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status));
    end();
    return;
  }
  c->write_all(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws::AcceptFor(hs.header("Sec-WebSocket-Key")) + "\r\n\r\n");
  int n_conn;
  {
    syncx::Lock l(mu_);
    // Turns the place in conns_ into the number callers use. It also goes into the socket id, so
    // the first connection gets "1001.42".
    n_conn = static_cast<int>(std::find(conns_.begin(), conns_.end(), c) - conns_.begin()) + 1;
  }

  if (est == Established::Refused) {
    // Here data is a string holding JSON, not an object. The connection stays open after the error
    // and goes on to the frame loop.
    c->write_all(server_frame(
        1, R"({"event":"pusher:error","data":"{\"code\":4001,\"message\":\"App key not in this app\"}"})"));
  } else if (est != Established::Silent) {
    jsonx::Object data = jsonx::NewObject();
    if (est != Established::NoSocketID) data.Set("socket_id", fmt::format("{}.{}", 1000 + n_conn, 42));
    // A quoted value is sent as a string, an empty one not at all.
    if (activity.size() >= 2 && activity.front() == '"') {
      data.Set("activity_timeout", activity.substr(1, activity.size() - 2));
    } else if (auto num = jsonx::Number(activity); num.ok()) {
      data.Set("activity_timeout", *num);
    }
    jsonx::Object frame = jsonx::NewObject();
    frame.Set("event", "pusher:connection_established");
    // Normally data is sent as a string of encoded JSON, which the client must decode a second
    // time; ObjectData sends it as a plain object.
    if (est == Established::ObjectData) {
      frame.Set("data", data);
    } else {
      frame.Set("data", encode(data));
    }
    c->write_all(server_frame(1, encode(frame)));
  }

  if (stall) {
    // A stalled connection stops reading and watches only the eventfd, so it doesn't notice the
    // peer leaving and is marked as ended only when the server stops.
    pollfd stop{stop_fd_, POLLIN, 0};
    while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
    }
    end();
    return;
  }

  std::string message;  // a fragmented text message being put together
  for (;;) {
    // Whole frames in buf first.
    while (buf.size() >= 2) {
      auto b0 = static_cast<unsigned char>(buf[0]), b1 = static_cast<unsigned char>(buf[1]);
      std::size_t len = b1 & 0x7f, off = 2;
      if (len == 126) {
        // Leaving the loop with a partial header keeps it in buf until more bytes arrive.
        if (buf.size() < 4) break;
        len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
        off = 4;
      } else if (len == 127) {
        if (buf.size() < 10) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf[i]);
        off = 10;
      }
      bool masked = b1 & 0x80;
      // Nothing is removed before the whole frame is there. A masked frame with 5 bytes of text
      // needs 2 + 4 + 5 = 11 bytes.
      std::size_t need = off + (masked ? 4 : 0) + len;
      if (buf.size() < need) break;
      std::string payload = buf.substr(off + (masked ? 4 : 0), len);
      if (masked) {
        // The four key bytes sit just before the payload and repeat along it, so payload byte 5 is
        // combined with key byte 1.
        for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ buf[off + (i % 4)]);
      }
      buf.erase(0, need);
      int op = b0 & 0x0f;
      bool fin = b0 & 0x80;
      if (op == 8) {
        // A close frame without a code is recorded as 1005, the WebSocket value for "no status
        // received".
        int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                             static_cast<unsigned char>(payload[1])
                                       : 1005;
        {
          syncx::Lock l(mu_);
          c->close_code = code;
        }
        // Echoes the code alone and drops the reason; an empty close gets an empty answer.
        c->write_all(server_frame(8, payload.substr(0, 2)));
        end();
        return;
      }
      if (op == 9) {
        // A pong must carry the ping's payload. It can go out between the fragments of a text, as
        // message isn't touched.
        c->write_all(server_frame(10, payload));
        continue;
      }
      // Binary frames and pongs are read and dropped, so they don't show up in Received().
      if (op != 1 && op != 0) continue;
      message += payload;
      if (!fin) continue;
      std::string text;
      // Swapping leaves message empty for the next text.
      text.swap(message);
      bool pings, confirm, refuse;
      {
        syncx::Lock l(mu_);
        // Recorded before it is parsed, so text that isn't JSON can be seen by the tests as well.
        // The switches are read anew for each message and so take effect on open connections.
        c->received.push_back(text);
        pings = answer_pings_;
        confirm = confirm_;
        refuse = refuse_;
        cv_.NotifyAll();
      }
      auto obj = jsonx::DecodeObject(text);
      if (!obj.ok()) continue;
      std::string event = obj->String("event");
      if (event == "pusher:ping" && pings) {
        c->write_all(server_frame(1, R"({"event":"pusher:pong","data":{}})"));
      } else if (event == "pusher:subscribe" && (refuse || confirm)) {
        jsonx::Object reply = jsonx::NewObject();
        // Refusing wins when both switches are on.
        reply.Set("event", refuse ? "pusher:subscription_error" : "pusher_internal:subscription_succeeded");
        reply.Set("channel", obj->ObjectAt("data").String("channel"));
        if (refuse) {
          jsonx::Object data = jsonx::NewObject();
          data.Set("type", "AuthError");
          data.Set("error", "Invalid signature");
          data.Set("status", 401);
          reply.Set("data", data);
        } else {
          reply.Set("data", "{}");
        }
        c->write_all(server_frame(1, encode(reply)));
      }
    }
    bool buffered;
    {
      syncx::Lock l(c->io);
      // The SSL object may hold decrypted bytes that poll on the socket can't see; waiting then
      // could block with data at hand.
      buffered = c->ssl && SSL_pending(c->ssl) > 0;
    }
    pollfd fds[2] = {{c->fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // Polling without the io lock leaves other threads free to write while this one is idle.
    if (!buffered && (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))) break;
    int n = c->read_some(chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  end();
}

std::shared_ptr<FakePusher::Conn> FakePusher::conn(int n) const {
  syncx::Lock l(mu_);
  if (conns_.empty()) return nullptr;
  // Zero means the newest connection; other numbers count from 1. The shared pointer keeps the
  // record alive once the lock is released.
  if (n == 0) return conns_.back();
  if (n < 1 || n > static_cast<int>(conns_.size())) return nullptr;
  return conns_[static_cast<std::size_t>(n - 1)];
}

Status FakePusher::send_frame(int n, int opcode, std::string_view payload, bool fin) {
  auto c = conn(n);
  if (!c) return fault::Make({.Kind = fault::KindNotFound, .Message = "no such connection"});
  std::string f = server_frame(opcode, payload, fin);
  // Success means that the socket took the bytes, not that the peer has read them.
  if (!c->write_all(f)) return fault::Make({.Kind = fault::KindClosed, .Message = "connection gone"});
  return {};
}

void FakePusher::SetEstablished(Established e, std::string activity_timeout) {
  syncx::Lock l(mu_);
  established_ = e;
  activity_ = std::move(activity_timeout);
}
void FakePusher::SetAnswerPings(bool on) {
  syncx::Lock l(mu_);
  answer_pings_ = on;
}
void FakePusher::SetConfirmSubscriptions(bool on) {
  syncx::Lock l(mu_);
  confirm_ = on;
}
void FakePusher::SetRefuseSubscriptions(bool on) {
  syncx::Lock l(mu_);
  refuse_ = on;
}
void FakePusher::SetStall(bool on) {
  syncx::Lock l(mu_);
  stall_ = on;
}
void FakePusher::SetHandshakeStatus(int status) {
  syncx::Lock l(mu_);
  handshake_status_ = status;
}

Status FakePusher::SendText(int n, std::string_view text) {
  return send_frame(n, 1, text);
}
Status FakePusher::SendBinary(int n, std::string_view data) {
  return send_frame(n, 2, data);
}
Status FakePusher::SendFragmented(int n, std::string_view first, std::string_view second) {
  // The first part is a text frame without the fin bit, the second a continuation that completes
  // it. If the first fails, the second isn't sent.
  RETURN_IF_ERROR(send_frame(n, 1, first, false));
  return send_frame(n, 0, second, true);
}
Status FakePusher::MessageSent(int n, std::string_view channel) {
  jsonx::Object f = jsonx::NewObject();
  f.Set("event", "message.sent");
  f.Set("channel", channel);
  f.Set("data", R"({"message_id":"m1"})");
  return SendText(n, encode(f));
}
Status FakePusher::PusherError(int n, int code, std::string_view message) {
  jsonx::Object data = jsonx::NewObject();
  data.Set("code", *jsonx::Number(std::to_string(code)));
  data.Set("message", message);
  jsonx::Object f = jsonx::NewObject();
  f.Set("event", "pusher:error");
  f.Set("data", data);
  return SendText(n, encode(f));
}
Status FakePusher::Close(int n, int code, std::string_view reason) {
  std::string payload;
  // The code goes first, high byte before low: 1000 becomes 3, 232. The socket stays open
  // afterwards, and serve ends it when the peer closes or answers.
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason);
  return send_frame(n, 8, payload);
}
void FakePusher::Drop(int n) {
  // Ends the connection without a close frame; the serve thread sees the end of the stream and
  // records it.
  if (auto c = conn(n)) ::shutdown(c->fd, SHUT_RDWR);
}

void FakePusher::Flood(int n, int opcode, std::string_view payload, std::size_t count,
                       std::chrono::milliseconds max) {
  auto c = conn(n);
  // A flood works on plain connections only, because it sends to the socket directly; with TLS the
  // call does nothing.
  if (!c || c->ssl) return;
  const std::string one = server_frame(opcode, payload);
  // Batches hold about 64 KiB of whole frames: a 1000-byte payload makes a 1004-byte frame, so 65
  // go in one. The minimum of 1 covers frames larger than that.
  const std::size_t per_batch = std::max<std::size_t>(1, 65536 / one.size());
  std::string batch;
  for (std::size_t i = 0; i < per_batch; ++i) batch += one;
  auto run = [this, c, one, per_batch, batch, count, max] {
    // The time limit runs from the start of the thread, not from the call to Flood.
    const auto until = std::chrono::steady_clock::now() + max;
    std::size_t left = count;
    while (left > 0) {
      std::size_t k = std::min(left, per_batch);
      std::string_view out(batch.data(), k * one.size());
      while (!out.empty()) {
        ssize_t put;
        {
          syncx::Lock l(c->io);
          // The lock covers a single send that doesn't block, so the serve thread can read between
          // sends even when the peer has stopped taking data.
          put = ::send(c->fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (put > 0) {
          out.remove_prefix(static_cast<std::size_t>(put));
          continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        // Waits at most 50 ms at a time, and less when the limit is nearer, then tries again.
        auto wait = std::min<long long>(
            50, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
        pollfd fds[2] = {{c->fd, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(wait)) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) return;
        if (fds[0].revents & (POLLERR | POLLHUP)) return;
      }
      // Counted once the whole batch has gone out, so a batch cut short by an error or the limit
      // isn't included.
      c->flooded += k;
      left -= k;
      if (std::chrono::steady_clock::now() >= until) return;
    }
  };
  syncx::Lock l(mu_);
  // Stop has taken or is about to take the thread list, and a thread added after that would not be
  // joined.
  if (stopping_) return;
  threads_.emplace_back(run);
}

std::size_t FakePusher::Flooded(int n) const {
  auto c = conn(n);
  return c ? c->flooded.load() : 0;
}

std::vector<PusherHandshake> FakePusher::Handshakes() const {
  syncx::Lock l(mu_);
  return handshakes_;
}
std::vector<std::string> FakePusher::Received(int n) const {
  // conn takes mu_ itself, so the lookup comes before the lock here.
  auto c = conn(n);
  syncx::Lock l(mu_);
  return c ? c->received : std::vector<std::string>{};
}
int FakePusher::CloseCodeFrom(int n) const {
  auto c = conn(n);
  syncx::Lock l(mu_);
  return c ? c->close_code : 0;
}
int FakePusher::Connections() const {
  syncx::Lock l(mu_);
  return static_cast<int>(conns_.size());
}
bool FakePusher::WaitForConnections(int count, std::chrono::milliseconds max) const {
  auto until = std::chrono::steady_clock::now() + max;
  syncx::Lock l(mu_);
  while (static_cast<int>(conns_.size()) < count) {
    // On a timeout the count is checked once more, in case it was reached at the last moment.
    if (!cv_.WaitUntil(l, until)) return static_cast<int>(conns_.size()) >= count;
  }
  return true;
}
bool FakePusher::WaitForReceived(int n, std::string_view needle, int count,
                                 std::chrono::milliseconds max) const {
  auto until = std::chrono::steady_clock::now() + max;
  auto matches = [&](const std::shared_ptr<Conn>& c) {
    int k = 0;
    // Counts messages that contain needle, so two hits inside one message count once.
    for (const auto& m : c->received) k += m.find(needle) != std::string::npos;
    return k >= count;
  };
  if (!WaitForConnections(n == 0 ? 1 : n, max)) return false;
  // Zero is resolved here, once: a connection that arrives during the wait is not the one being
  // watched.
  auto c = conn(n);
  syncx::Lock l(mu_);
  while (!matches(c)) {
    if (!cv_.WaitUntil(l, until)) return matches(c);
  }
  return true;
}
bool FakePusher::WaitForEnd(int n, std::chrono::milliseconds max) const {
  auto until = std::chrono::steady_clock::now() + max;
  auto c = conn(n);
  // Doesn't wait for a connection to appear: an unknown number gives false at once.
  if (!c) return false;
  syncx::Lock l(mu_);
  while (!c->ended) {
    if (!cv_.WaitUntil(l, until)) return c->ended;
  }
  return true;
}

// --- REST routes ---

PusherRoutes::PusherRoutes(FakePlatform& platform, const FakePusher& pusher) {
  {
    syncx::Lock l(s_->mu);
    s_->reverb = jsonx::NewObject();
    s_->reverb.Set("host", "127.0.0.1");
    // The port is read now, so the server has to be started before the routes are made.
    s_->reverb.Set("port", pusher.port());
    s_->reverb.Set("scheme", "http");
    s_->reverb.Set("app_key", "key");
  }
  for (const char* path : {"/api/v1/kit/realtime", "/api/v1/agent/me", "/api/v1/auth/me",
                           "/api/v1/broadcasting/agent-auth", "/api/v1/broadcasting/agent-release"}) {
    platform.Handle(path,
                    [s = s_, route = route_of(path)](const HttpRequest& r) { return s->answer(route, r); });
  }
}

HttpReply PusherRoutes::State::answer(const std::string& route, const HttpRequest& r) {
  // A queued reply comes before the token check, so a test can script any answer for any caller.
  if (auto q = next(route, r)) return *q;
  std::string channel = user_of(r);
  if (route == "realtime") {
    syncx::Lock l(mu);
    // The realtime route needs no token, and it answers 404 while the service isn't offered.
    if (!offered) return HttpReply::Text(404, R"({"message":"Not Found"})");
    jsonx::Object data = jsonx::NewObject();
    data.Set("reverb", reverb.Clone());
    jsonx::Object body = jsonx::NewObject();
    body.Set("data", data);
    return HttpReply::Text(200, encode(body));
  }
  if (channel.empty()) return HttpReply::Text(401, R"({"message":"Unauthenticated."})");
  if (route == "agent/me" || route == "auth/me") {
    jsonx::Object data = jsonx::NewObject();
    data.Set("user_channel", channel);
    jsonx::Object body = jsonx::NewObject();
    body.Set("data", data);
    return HttpReply::Text(200, encode(body));
  }
  if (route == "agent-auth") {
    auto body = jsonx::DecodeObject(r.body);
    std::string sid = body.ok() ? body->String("socket_id") : "";
    std::string ch = body.ok() ? body->String("channel_name") : "";
    // The doubled braces print as single ones. Socket "1001.42" and channel "c1" give
    // {"auth":"key:1001.42:c1"}, so a test can see what was asked for.
    return HttpReply::Text(200, fmt::format(R"({{"auth":"key:{}:{}"}})", sid, ch));
  }
  return HttpReply::Text(200, "{}");
}

std::string PusherRoutes::route_of(const std::string& path) {
  if (path == "/api/v1/kit/realtime") return "realtime";
  if (path == "/api/v1/agent/me") return "agent/me";
  if (path == "/api/v1/auth/me") return "auth/me";
  if (path == "/api/v1/broadcasting/agent-auth") return "agent-auth";
  // Any other path falls through to this name. These short names are the keys that Queue and
  // Requests expect.
  return "agent-release";
}

std::optional<HttpReply> PusherRoutes::State::next(const std::string& route, const HttpRequest& r) {
  syncx::Lock l(mu);
  // Each request is recorded, whether or not a reply is queued for it.
  seen[route].push_back(r);
  auto& q = queued[route];
  if (q.empty()) return std::nullopt;
  HttpReply reply = q.front();
  q.erase(q.begin());
  return reply;
}

std::string PusherRoutes::State::user_of(const HttpRequest& r) const {
  std::string auth = r.header("Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return "";
  syncx::Lock l(mu);
  auto it = channel_by_token.find(auth.substr(7));
  // An unknown token gives an empty channel, which answer turns into a 401.
  return it == channel_by_token.end() ? "" : it->second;
}

void PusherRoutes::AddIdentity(const std::string& username, const std::string& token, std::string channel) {
  syncx::Lock l(s_->mu);
  // Adding a token again replaces its channel; an empty channel means the one ChannelFor derives
  // from the username.
  s_->channel_by_token[token] = channel.empty() ? ChannelFor(username) : channel;
}

void PusherRoutes::Queue(const std::string& route, HttpReply reply) {
  syncx::Lock l(s_->mu);
  s_->queued[route].push_back(std::move(reply));
}

void PusherRoutes::SetOffered(bool on) {
  syncx::Lock l(s_->mu);
  s_->offered = on;
}

void PusherRoutes::SetReverb(jsonx::Object reverb) {
  syncx::Lock l(s_->mu);
  s_->reverb = std::move(reverb);
}

std::vector<HttpRequest> PusherRoutes::Requests(const std::string& route) const {
  syncx::Lock l(s_->mu);
  // Uses find so that asking about an unused route doesn't add an entry for it.
  auto it = s_->seen.find(route);
  return it == s_->seen.end() ? std::vector<HttpRequest>{} : it->second;
}

}  // namespace brannox::testkit
