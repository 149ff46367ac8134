#include <openssl/rand.h>
#include <wslay/wslay.h>

#include <cstring>

#include <fmt/format.h>

#include "ctx/wait.h"
#include "ws/ws.h"

namespace brannox::ws {

using namespace std::chrono_literals;

namespace {

// Each side of the closing handshake gets this long.
constexpr auto kCloseWait = 5s;

}  // namespace

std::string CloseError::Text() const {
  return Reason.empty() ? fmt::format("websocket closed by the peer: {}", Code)
                        : fmt::format("websocket closed by the peer: {} {}", Code, Reason);
}

std::string HandshakeError::Text() const {
  return fmt::format("websocket handshake: HTTP {}", Status);
}

struct Callbacks {
  // A stream call's result as wslay takes it: a failure is kept, "not now" is a would-block.
  static ssize_t outcome(wslay_event_context_ptr ev, Conn* c, const Result<std::size_t>& r) {
    c->mu_.AssertHeld();
    if (!r.ok()) {
      if (!c->stream_err_) c->stream_err_ = r.error();
      wslay_event_set_error(ev, WSLAY_ERR_CALLBACK_FAILURE);
      return -1;
    }
    if (*r == 0) {
      wslay_event_set_error(ev, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    return static_cast<ssize_t>(*r);
  }

  static ssize_t recv(wslay_event_context_ptr ev, uint8_t* buf, size_t len, int, void* self) {
    auto* c = static_cast<Conn*>(self);
    c->mu_.AssertHeld();
    if (c->closed_)
      return outcome(ev, c, fault::Make({.Kind = fault::KindClosed, .Message = "websocket: closed"}));
    // A pass ends after one message or its byte budget, so a peer that sends without pause
    // cannot keep a reader (and the lock) here.
    if (c->cut_ || c->budget_ == 0) {
      c->cut_ = true;
      return outcome(ev, c, std::size_t{0});
    }
    len = std::min(len, c->budget_);
    if (!c->head_.empty()) {
      std::size_t n = std::min(len, c->head_.size());
      std::memcpy(buf, c->head_.data(), n);
      c->head_.erase(0, n);
      c->budget_ -= n;
      return static_cast<ssize_t>(n);
    }
    ssize_t r = outcome(ev, c, c->s_->Recv(reinterpret_cast<char*>(buf), len));
    if (r > 0) c->budget_ -= static_cast<std::size_t>(r);
    return r;
  }

  static ssize_t send(wslay_event_context_ptr ev, const uint8_t* buf, size_t len, int, void* self) {
    auto* c = static_cast<Conn*>(self);
    c->mu_.AssertHeld();
    return outcome(ev, c, c->s_->Send(reinterpret_cast<const char*>(buf), len));
  }

  static int genmask(wslay_event_context_ptr, uint8_t* buf, size_t len, void*) {
    return RAND_bytes(buf, static_cast<int>(len)) == 1 ? 0 : -1;
  }

  static void msg(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* self) {
    auto* c = static_cast<Conn*>(self);
    c->mu_.AssertHeld();
    const char* data = reinterpret_cast<const char*>(arg->msg);
    // Frames already buffered are still taken, but no further bytes in this pass.
    c->cut_ = true;
    switch (arg->opcode) {
      case WSLAY_TEXT_FRAME:
        c->inbox_.push_back({MessageType::Text, std::string(data, arg->msg_length)});
        break;
      case WSLAY_BINARY_FRAME:
        c->inbox_.push_back({MessageType::Binary, std::string(data, arg->msg_length)});
        break;
      case WSLAY_CONNECTION_CLOSE:
        c->close_rcvd_ = true;
        c->close_code_ =
            arg->status_code == 0 ? static_cast<int>(WSLAY_CODE_NO_STATUS_RCVD) : arg->status_code;
        // The payload starts with the two bytes of the code.
        if (arg->msg_length > 2) c->close_reason_.assign(data + 2, arg->msg_length - 2);
        break;
      default:
        break;  // pings are answered by wslay; pongs count for nothing here
    }
  }
};

Conn::Conn(std::unique_ptr<Stream> s, std::string head) : s_(std::move(s)), fd_(s_->Fd()) {
  static const wslay_event_callbacks cbs = {
      Callbacks::recv, Callbacks::send, Callbacks::genmask, nullptr, nullptr, nullptr, Callbacks::msg,
  };
  syncx::Lock l(mu_);
  head_ = std::move(head);
  if (wslay_event_context_client_init(&ev_, &cbs, this) != 0) {
    ev_ = nullptr;
    stream_err_ = fault::Make({.Kind = fault::KindInternal, .Message = "websocket: out of memory"});
    return;
  }
  wslay_event_config_set_max_recv_msg_length(ev_, limit_);
}

Conn::~Conn() {
  syncx::Lock l(mu_);
  if (ev_) wslay_event_context_free(ev_);
  ev_ = nullptr;
}

void Conn::SetReadLimit(std::size_t n) {
  syncx::Lock l(mu_);
  limit_ = n;
  if (ev_) wslay_event_config_set_max_recv_msg_length(ev_, n);
}

Err Conn::broken() const {
  if (closed_)
    return fault::Make({.Kind = fault::KindClosed, .Message = "websocket: use of closed connection"});
  if (close_rcvd_) return Err(std::make_shared<CloseError>(close_code_, close_reason_));
  if (stream_err_) return stream_err_;
  if (!wslay_event_get_read_enabled(ev_)) {
    // We closed it ourselves: wslay has sent the code of what it found wrong.
    int sent = wslay_event_get_status_code_sent(ev_);
    if (sent == WSLAY_CODE_MESSAGE_TOO_BIG) {
      return fault::Make({.Kind = fault::KindProtocolError,
                          .Message = fmt::format("websocket: message larger than {} bytes", limit_),
                          .Token = "EMSGSIZE"});
    }
    return fault::Make({.Kind = fault::KindProtocolError,
                        .Message = fmt::format("websocket: connection failed ({})", sent)});
  }
  return Err();
}

bool Conn::pump() {
  budget_ = kPumpBytes;
  cut_ = false;
  if (wslay_event_recv(ev_) != 0 && !stream_err_) {
    stream_err_ = fault::Make({.Kind = fault::KindProtocolError, .Message = "websocket: read failed"});
  }
  const bool more = cut_;
  cut_ = false;
  // Pongs and a close answer go out at once when there is room; otherwise with the next write.
  if (wslay_event_want_write(ev_) && !stream_err_) {
    if (wslay_event_send(ev_) != 0 && !stream_err_) {
      stream_err_ = fault::Make({.Kind = fault::KindProtocolError, .Message = "websocket: write failed"});
    }
  }
  // What is queued beyond our own messages are answers to the peer's frames; a peer that sends
  // pings but never reads would make them pile up without end.
  std::size_t queued = wslay_event_get_queued_msg_count(ev_);
  if (!stream_err_ && queued > writing_ && queued - writing_ > kMaxControlAnswers) {
    stream_err_ =
        fault::Make({.Kind = fault::KindProtocolError,
                     .Message = fmt::format("websocket: more than {} answers wait for the peer to read",
                                            kMaxControlAnswers)});
  }
  return more && !stream_err_;
}

Result<Message> Conn::Read(const ctx::Ctx& c) {
  for (;;) {
    bool more;
    {
      syncx::Lock l(mu_);
      if (!inbox_.empty() && !closed_) {
        Message m = std::move(inbox_.front());
        inbox_.pop_front();
        return m;
      }
      if (Err e = broken()) return e;
      if (c->Done()) return c->Error();
      more = pump();
      if (!inbox_.empty() || broken()) continue;
    }
    if (more) continue;  // the context is looked at before the next pass
    if (fd_ < 0) {
      return fault::Make({.Kind = fault::KindInternal, .Message = "websocket: stream without data"});
    }
    ASSIGN_OR_RETURN(bool ready, ctx::WaitReadable(c, fd_));
    (void)ready;
  }
}

Status Conn::flush(const ctx::Ctx& c) {
  for (;;) {
    if (closed_) return broken();
    if (!wslay_event_want_write(ev_)) return {};
    if (wslay_event_send(ev_) != 0 && !stream_err_) {
      stream_err_ = fault::Make({.Kind = fault::KindProtocolError, .Message = "websocket: write failed"});
    }
    if (stream_err_) return stream_err_;
    if (!wslay_event_want_write(ev_)) return {};
    // The lock is let go while waiting, so reads (and pongs) go on meanwhile.
    mu_.unlock();
    auto w = fd_ < 0 ? Result<bool>(true) : ctx::WaitWritable(c, fd_);
    mu_.lock();
    if (!w.ok()) return w.error();
  }
}

Status Conn::WriteText(const ctx::Ctx& c, std::string_view text) {
  syncx::Lock l(mu_);
  if (closed_ || stream_err_ || close_rcvd_) return broken();
  if (!wslay_event_get_write_enabled(ev_)) {
    return fault::Make({.Kind = fault::KindClosed, .Message = "websocket: the connection is closing"});
  }
  wslay_event_msg m{WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  if (wslay_event_queue_msg(ev_, &m) != 0) {
    return fault::Make({.Kind = fault::KindInternal, .Message = "websocket: could not queue the message"});
  }
  ++writing_;
  Status st = flush(c);
  --writing_;
  // Whatever part of the frame went out, the stream can carry no further frame.
  if (!st.ok()) CloseNow();
  return st;
}

Status Conn::Close(int code, std::string_view reason) {
  {
    syncx::Lock l(mu_);
    if (closed_) return {};
    Status st;
    if (!stream_err_ && !wslay_event_get_close_sent(ev_)) {
      wslay_event_queue_close(ev_, static_cast<uint16_t>(code),
                              reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
      auto [wc, cancel] = ctx::WithTimeout(ctx::Background(), kCloseWait);
      ++writing_;
      st = flush(wc);
      --writing_;
      cancel();
    }
    if (!st.ok() || stream_err_) {
      l.Unlock();
      CloseNow();
      return st;
    }
  }
  // The peer's close frame, read here unless another reader takes it.
  auto [rc, cancel] = ctx::WithTimeout(ctx::Background(), kCloseWait);
  for (;;) {
    bool more;
    {
      syncx::Lock l(mu_);
      if (closed_ || close_rcvd_ || stream_err_ || !wslay_event_get_read_enabled(ev_) || rc->Done()) break;
      more = pump();
      if (close_rcvd_ || stream_err_) break;
    }
    if (more) continue;
    if (fd_ < 0 || !ctx::WaitReadable(rc, fd_).ok()) break;
  }
  cancel();
  CloseNow();
  return {};
}

void Conn::CloseNow() {
  // No lock: a Read in its pass must not hold this up, and the shutdown ends the pass anyway.
  if (closed_.exchange(true)) return;
  s_->Shutdown();
}

}  // namespace brannox::ws
