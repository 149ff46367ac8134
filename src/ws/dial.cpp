/*
 * Opens the client side of a WebSocket connection: libcurl makes the TCP, proxy and TLS part,
 * while the HTTP/1.1 upgrade is written and checked by hand. Dial rejects bad input first, then
 * connect drives libcurl until the socket is ready, CurlStream takes over the curl handles, and
 * send_all and read_head exchange the upgrade through it. The handles belong to Handles until
 * CurlStream has them, so an early return on either side of that point frees them once. Bytes that
 * arrive behind the answer's head are passed on to the Conn, which would otherwise miss its first
 * frames.
 */
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>

#include <fmt/format.h>

#include "ctx/wait.h"
#include "netx/classify.h"
#include "netx/transport.h"
#include "netx/url.h"
#include "strx/strx.h"
#include "ws/ws.h"

namespace brannox::ws {

namespace {

constexpr std::size_t kMaxAnswerHead = 16384;

// Sizes the string for padded output up front: 16 bytes give 4 * (18 / 3) = 24 characters, 20
// bytes give 4 * (22 / 3) = 28. EVP_EncodeBlock also writes a NUL behind the text, which lands on
// the string's own terminator, so the size needs no extra byte.
std::string base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(k));
  return out;
}

// Whether a comma-separated header value holds token, ignoring case.
bool has_token(std::string_view value, std::string_view token) {
  std::string v = strx::ToLowerASCII(value), t = strx::ToLowerASCII(token);
  std::size_t pos = 0;
  // For "keep-alive, Upgrade" the first comma is at 10, so the first part is "keep-alive"; the
  // second, trimmed and in lower case, is "upgrade" and matches as a whole. Whole parts are
  // compared, so "upgrade-x" does not count. Without a further comma, end becomes v.size() and pos
  // steps past it, which ends the loop.
  while (pos <= v.size()) {
    std::size_t end = v.find(',', pos);
    if (end == std::string::npos) end = v.size();
    std::string_view part(v.data() + pos, end - pos);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part == t) return true;
    pos = end + 1;
  }
  return false;
}

// The explicit length 3 keeps the NUL in the search set; built from the plain literal, the view
// would stop in front of it.
bool unsafe_field(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Err protocol(std::string msg) {
  return fault::Make({.Kind = fault::KindProtocolError, .Message = std::move(msg)});
}

// A connection that libcurl set up (proxy tunnel and TLS included) and handed over.
class CurlStream : public Stream {
 public:
  CurlStream(CURLM* multi, CURL* easy, int fd) : multi_(multi), easy_(easy), fd_(fd) {
    // libcurl keeps writing its messages here for as long as the handle lives.
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  }
  // The easy handle leaves the multi before either is freed, and the multi goes last because it
  // holds the connection that the easy handle was using.
  ~CurlStream() override {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }

  Result<std::size_t> Recv(char* buf, std::size_t n) override {
    if (down_) return fault::EndOfInput();
    std::size_t got = 0;
    CURLcode rc = curl_easy_recv(easy_, buf, n, &got);
    if (rc == CURLE_AGAIN) return std::size_t{0};
    if (rc != CURLE_OK) return failure(rc);
    // CURLE_OK with no bytes means that the peer ended the stream. It has to become an error here,
    // since a plain 0 tells callers to wait on Fd and try again.
    if (got == 0) return fault::EndOfInput();
    return got;
  }

  Result<std::size_t> Send(const char* buf, std::size_t n) override {
    if (down_) return fault::FromErrno(EPIPE);
    std::size_t sent = 0;
    CURLcode rc = curl_easy_send(easy_, buf, n, &sent);
    if (rc == CURLE_AGAIN) return std::size_t{0};
    if (rc != CURLE_OK) return failure(rc);
    return sent;
  }

  int Fd() const override { return fd_; }

  // The flag is set before the socket is shut down, so a thread woken by the shutdown already
  // finds it and gets end of input or EPIPE instead of calling into libcurl. The handles and the
  // descriptor stay until the destructor runs.
  void Shutdown() override {
    down_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  Err failure(CURLcode rc) {
    long oserr = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &oserr);
    // A socket error classifies by its errno, as netx does for streams it took over.
    if (oserr != 0) return fault::FromErrno(static_cast<int>(oserr));
    return fault::Make({.Kind = fault::KindUnreachable, .Message = curl_easy_strerror(rc)});
  }

  CURLM* multi_;
  CURL* easy_;
  int fd_;
  std::atomic<bool> down_{false};  // Shutdown ran, perhaps from another thread
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// Owns the curl handles while Dial can still fail. Each member is released only if it was set up,
// so a half-built state is fine, and Dial clears all three once a CurlStream owns them.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool attached = false;
  char errbuf[CURL_ERROR_SIZE] = {};  // outlives every call on easy until the stream takes it
  ~Handles() {
    if (attached) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Drives the connect-only transfer until libcurl has the stream ready.
Status connect(const ctx::Ctx& c, Handles& h, const std::string& method_url,
               const netx::detail::FailureContext& fc, char* errbuf) {
  int cfd = c->Fd();
  for (;;) {
    // Looked at before each round, so a context that has already ended stops the dial before
    // libcurl does any work. The error carries c->Error(), which lets callers tell a cancel from a
    // deadline.
    if (c->Done()) {
      netx::Failure f = netx::detail::describeFailure(
          h.easy, {fc.settings, fc.proxy, fc.host, errbuf, false, true}, c, CURLE_ABORTED_BY_CALLBACK);
      return Err(std::make_shared<netx::TransferError>("GET", method_url, c->Error(), f));
    }
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK) {
      return fault::Make(
          {.Kind = fault::KindInternal, .Message = fmt::format("curl: {}", curl_multi_strerror(mc))});
    }
    int left = 0;
    // Completion is read from the message queue, not from running. For a connect-only transfer
    // CURLE_OK means that the connection stands, with no HTTP request sent yet.
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
      if (msg->msg != CURLMSG_DONE || msg->easy_handle != h.easy) continue;
      CURLcode rc = msg->data.result;
      if (rc == CURLE_OK) return {};
      netx::Failure f = netx::detail::describeFailure(h.easy, fc, c, rc);
      // libcurl's own message is the more exact one; the generic text for the code stands in when
      // the buffer is empty.
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return netx::transferFailure("GET", method_url, f, std::move(detail));
    }
    // The context's descriptor is polled next to libcurl's sockets, so its end wakes the loop at
    // once instead of after the 1000 ms cap. The loop then returns to the Done check.
    curl_waitfd w{cfd, CURL_WAIT_POLLIN, 0};
    if (CURLMcode mc = curl_multi_poll(h.multi, &w, 1, 1000, nullptr); mc != CURLM_OK) {
      return fault::Make(
          {.Kind = fault::KindInternal, .Message = fmt::format("curl: {}", curl_multi_strerror(mc))});
    }
  }
}

// Send may take part of the data: if 120 of 300 bytes go out, the view shrinks to the other 180. A
// result of 0 means no room, so it waits and offers the same bytes again; a failed wait ends the
// call.
Status send_all(const ctx::Ctx& c, Stream& s, std::string_view data) {
  while (!data.empty()) {
    ASSIGN_OR_RETURN(std::size_t n, s.Send(data.data(), data.size()));
    if (n == 0) {
      ASSIGN_OR_RETURN(bool ok, ctx::WaitWritable(c, s.Fd()));
      (void)ok;
      continue;
    }
    data.remove_prefix(n);
  }
  return {};
}

struct AnswerHead {
  int status = 0;
  netx::Headers header;
  std::string rest;  // bytes after the head
};

Result<AnswerHead> read_head(const ctx::Ctx& c, Stream& s) {
  std::string buf;
  std::size_t end = std::string::npos;
  char chunk[4096];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // The size is tested before each read, so the buffer can pass the limit by one chunk: at
    // exactly 16384 bytes it may still grow to 20480, and it fails there if the blank line has not
    // come.
    if (buf.size() > kMaxAnswerHead) return protocol("websocket handshake: answer head too large");
    ASSIGN_OR_RETURN(std::size_t n, s.Recv(chunk, sizeof chunk));
    if (n == 0) {
      ASSIGN_OR_RETURN(bool ok, ctx::WaitReadable(c, s.Fd()));
      (void)ok;
      continue;
    }
    buf.append(chunk, n);
  }
  AnswerHead a;
  // The 4 skips the blank line's "\r\n\r\n". What follows is already WebSocket data that came in
  // the same read, and it is copied because buf ends with this function.
  a.rest = buf.substr(end + 4);
  std::string_view head(buf.data(), end);
  std::size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // The shortest line accepted has the shape of "HTTP/1.1 101", 12 characters: the space is at
  // index 8 and the digits are at 9 to 11. The length is tested before index 8 is read.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12 || status_line[8] != ' ') {
    return protocol("websocket handshake: malformed status line");
  }
  for (int i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(status_line[i]))) {
      return protocol("websocket handshake: malformed status line");
    }
    a.status = a.status * 10 + (status_line[i] - '0');
  }
  // An answer without header fields has no line break inside head, so eol is npos; adding 2 to it
  // would wrap around to 1.
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    std::size_t colon = line.find(':');
    // A line without a colon is skipped, not treated as a failure.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    a.header.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return a;
}

}  // namespace

// Hashes the key as the base64 text that was sent, not the 16 bytes behind it. The 20-byte digest
// becomes 28 characters.
std::string AcceptFor(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64(digest, sizeof digest);
}

Result<std::shared_ptr<Conn>> Dial(const ctx::Ctx& c, const netx::Client& net, std::string_view url,
                                   const DialOptions& o) {
  std::string text(url);
  std::string http;
  if (strx::ToLowerASCII(text.substr(0, 5)) == "ws://") {
    http = "http://" + text.substr(5);
  } else if (strx::ToLowerASCII(text.substr(0, 6)) == "wss://") {
    http = "https://" + text.substr(6);
  } else {
    return fault::Make(
        {.Kind = fault::KindInvalid, .Message = fmt::format("{} is not a ws:// or wss:// URL", text)});
  }
  ASSIGN_OR_RETURN(netx::URL u, netx::ParseURL(http));
  // Names and values are pasted unescaped into the request below, where a line break would start a
  // field of its own. Checking here refuses them before a connection is made.
  for (const auto& f : o.Header.All()) {
    if (unsafe_field(f.Name) || unsafe_field(f.Value)) {
      return fault::Make({.Kind = fault::KindInvalid,
                          .Message = fmt::format("header {} holds a line break or NUL", f.Name)});
    }
  }
  auto t = netx::detail::transportOf(net.HTTP);
  if (!t) return fault::Make({.Kind = fault::KindInternal, .Message = "HTTP client used before NewClient"});

  // The request target: path and query as libcurl parsed them.
  std::string target = "/";
  if (CURLU* cu = curl_url()) {
    if (curl_url_set(cu, CURLUPART_URL, u.Full.c_str(), 0) == CURLUE_OK) {
      char* p = nullptr;
      // A failed get leaves the pointer null, which curl_free accepts. The path "/app/key" and the
      // query "a=1" join to "/app/key?a=1"; a fragment is not asked for, so it is not sent.
      if (curl_url_get(cu, CURLUPART_PATH, &p, 0) == CURLUE_OK && p) target = p;
      curl_free(p);
      char* q = nullptr;
      if (curl_url_get(cu, CURLUPART_QUERY, &q, 0) == CURLUE_OK && q) target += std::string("?") + q;
      curl_free(q);
    }
    curl_url_cleanup(cu);
  }

  auto h = std::make_unique<Handles>();
  h->multi = netx::detail::newMulti();
  h->easy = curl_easy_init();
  if (!h->multi || !h->easy)
    return fault::Make({.Kind = fault::KindInternal, .Message = "could not set up a connection"});
  std::string proxy = t->ProxyFor(u.Host);
  char* errbuf = h->errbuf;
  curl_easy_setopt(h->easy, CURLOPT_URL, u.Full.c_str());
  netx::detail::connectionOptions(h->easy, t->settings(), proxy, errbuf);
  // The stream is ours after the connection (and any proxy tunnel and TLS) is set up; an http
  // proxy is always asked for a tunnel, never to forward the upgrade itself.
  curl_easy_setopt(h->easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h->easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (curl_multi_add_handle(h->multi, h->easy) != CURLM_OK) {
    return fault::Make({.Kind = fault::KindInternal, .Message = "could not set up a connection"});
  }
  // Set only after the add succeeded, so that ~Handles does not remove a handle that was not
  // added.
  h->attached = true;
  netx::detail::FailureContext fc{t->settings(), proxy, u.Host, errbuf, false, false};
  RETURN_IF_ERROR(connect(c, *h, u.Redacted(), fc, errbuf));
  curl_socket_t fd = CURL_SOCKET_BAD;
  curl_easy_getinfo(h->easy, CURLINFO_ACTIVESOCKET, &fd);
  if (fd == CURL_SOCKET_BAD)
    return fault::Make({.Kind = fault::KindInternal, .Message = "websocket: no socket"});
  // The stream owns the handles from here on (still attached: libcurl finds the connection
  // for curl_easy_send and curl_easy_recv through the multi handle's cache).
  h->attached = false;
  auto stream = std::make_unique<CurlStream>(h->multi, h->easy, fd);
  h->multi = nullptr;
  h->easy = nullptr;

  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    return fault::Make({.Kind = fault::KindInternal, .Message = "no random bytes for the websocket key"});
  }
  std::string key = base64(nonce, sizeof nonce);
  // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
  // port: "::1" with port 8080 gives "[::1]:8080".
  std::string host = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  if (!u.Port.empty()) host += ":" + u.Port;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  // The client's user agent steps back when the caller's header has one, so the two sources do not
  // both write the field.
  if (!t->settings().user_agent.empty() && !o.Header.Has("User-Agent")) {
    req += "User-Agent: " + t->settings().user_agent + "\r\n";
  }
  for (const auto& f : o.Header.All()) req += f.Name + ": " + f.Value + "\r\n";
  req += "\r\n";
  RETURN_IF_ERROR(send_all(c, *stream, req));
  ASSIGN_OR_RETURN(AnswerHead a, read_head(c, *stream));
  // Tested before the upgrade fields, so that a refusal such as 403 reports its status and not a
  // missing Upgrade.
  if (a.status != 101) return Err(std::make_shared<HandshakeError>(a.status));
  if (strx::ToLowerASCII(a.header.Get("Upgrade")) != "websocket" ||
      !has_token(a.header.Get("Connection"), "upgrade")) {
    return protocol("websocket handshake: the answer does not upgrade to websocket");
  }
  std::string want = AcceptFor(key), got = a.header.Get("Sec-WebSocket-Accept");
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both strings,
  // and a shorter or absent field would be read past its end.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return protocol("websocket handshake: wrong Sec-WebSocket-Accept");
  }
  // Nothing was offered, so nothing may be taken.
  if (a.header.Has("Sec-WebSocket-Extensions") || a.header.Has("Sec-WebSocket-Protocol")) {
    return protocol("websocket handshake: the server chose an extension or subprotocol that was not offered");
  }
  return std::make_shared<Conn>(std::move(stream), std::move(a.rest));
}

}  // namespace brannox::ws
