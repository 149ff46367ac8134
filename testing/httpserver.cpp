/*
 * Runs a small HTTP/1.1 server on raw sockets, with one thread that accepts and one thread per
 * connection that reads requests and writes scripted answers. Each parsed request is logged,
 * offered to the filter, then given to the handler of its path, and the reply's fault decides how
 * much is sent and how the connection ends. Handlers, log, open descriptors and the stop flag are
 * shared between threads under mu_. A stop descriptor wakes threads in poll, and a condition
 * variable wakes those waiting on time or on the log. Start must succeed before a port or URL
 * means anything, and Stop joins every thread before it closes the descriptors they poll.
 */
#include "testing/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "strx/strx.h"

namespace brannox::testkit {

namespace {

// Checked only while a line still lacks its CRLF, against all that is buffered. At exactly 65536
// bytes one more read is still made.
constexpr std::size_t kMaxHead = 64 * 1024;

// The result points into the argument's characters, so it must not outlive them. A value of blanks
// alone becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Codes not listed still need some phrase for the status line: 503 goes out as "HTTP/1.1 503
// Status".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

bool parse_ip(const std::string& host, sockaddr_storage& ss, socklen_t& len) {
  // Zeroing also leaves the port at 0, which makes a later bind pick a free one.
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Any family but AF_INET is read as IPv6, which holds because parse_ip yields just these two.
int port_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
}

std::string address_of(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the process. With a send timeout set, a client that
// stops reading also ends here as false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends nothing by itself: lingering for zero seconds makes the later close send a reset instead
// of an orderly end. Callers therefore leave serve's loop right after, and its last step closes
// the descriptor.
void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Reads from a connection into a buffer, waking when the server stops.
class Reader {
 public:
  Reader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // More bytes into buf_; false at the end of the stream, on an error or when stopping.
  bool fill() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The stop descriptor is looked at first, so stopping wins even when request bytes are
      // waiting too.
      if (n < 0 || (fds[1].revents & POLLIN)) return false;
      break;
    }
    char tmp[16 * 1024];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // One line without its CRLF.
  std::optional<std::string> line() {
    for (;;) {
      // Searches the whole buffer again after every fill, so a CRLF split over two reads is still
      // found. Bytes behind the line stay in buf_ for the next line, the body or the next request.
      auto at = buf_.find("\r\n");
      if (at != std::string::npos) {
        std::string l = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return l;
      }
      if (buf_.size() > kMaxHead || !fill()) return std::nullopt;
    }
  }

  // False when the stream's next byte cannot start a method; true at its end (nothing to answer).
  bool starts_like_request() {
    // Only looks at the byte and leaves it in buf_ for line(). At the end of the stream the caller
    // goes on to line(), which then fails without an answer being sent.
    if (buf_.empty() && !fill()) return true;
    unsigned char c = static_cast<unsigned char>(buf_[0]);
    return c >= 'A' && c <= 'Z';
  }

  // Exactly n bytes, with any surplus left in buf_; for 0 it returns an empty string without
  // reading.
  std::optional<std::string> bytes(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  int fd_;
  int stop_fd_;
  std::string buf_;
};

// Without a value the caller ends the connection. Apart from the 400 below, a malformed or cut-off
// request gets no answer.
std::optional<HttpRequest> read_request(Reader& r, int fd) {
  HttpRequest req;
  // Like a real server, answer bytes that cannot begin a request (a TLS hello) with a 400.
  if (!r.starts_like_request()) {
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return std::nullopt;
  }
  auto first = r.line();
  if (!first) return std::nullopt;
  // Splits at the first and last space: in "GET /a HTTP/1.1" they are at 3 and 6, so the target is
  // the 2 characters from 4. A line with a single space has both at the same place and is refused.
  auto sp1 = first->find(' ');
  auto sp2 = first->rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.method = first->substr(0, sp1);
  req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = first->substr(sp2 + 1);
  for (;;) {
    auto l = r.line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    auto colon = l->find(':');
    if (colon == std::string::npos) return std::nullopt;
    req.headers.push_back({l->substr(0, colon), std::string(trim(std::string_view(*l).substr(colon + 1)))});
  }
  // Chunked framing is tested first, so a Content-Length beside it is ignored.
  if (strx::EqualFoldASCII(req.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto size_line = r.line();
      if (!size_line) return std::nullopt;
      // Parsing stops at the first character that is no hex digit, so a chunk extension does no
      // harm: "1a;x" gives 26.
      std::size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
      if (size == 0) break;
      // The 2 extra bytes are the CRLF after the chunk's data. For "5\r\nhello\r\n" this reads 7
      // bytes and keeps 5.
      auto chunk = r.bytes(size + 2);
      if (!chunk) return std::nullopt;
      req.body += chunk->substr(0, size);
    }
    // Read and dropped, so that the next request on this connection starts at its own first byte.
    for (;;) {  // trailers
      auto l = r.line();
      if (!l) return std::nullopt;
      if (l->empty()) break;
    }
  } else if (req.has_header("Content-Length")) {
    auto body = r.bytes(std::strtoul(req.header("Content-Length").c_str(), nullptr, 10));
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  }
  return req;
}

}  // namespace

// --- HttpRequest and HttpReply ---

std::string HttpRequest::path() const {
  std::string_view t = target;
  auto scheme = t.find("://");
  if (scheme != std::string_view::npos && t.substr(0, scheme).find('/') == std::string_view::npos) {
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return std::string(t.substr(0, t.find('?')));
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (strx::EqualFoldASCII(h.name, name)) return h.value;
  }
  return "";
}

// Tells an empty header from an absent one, for which header() returns the same "".
bool HttpRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpField& h) { return strx::EqualFoldASCII(h.name, name); });
}

HttpReply HttpReply::Text(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpReply HttpReply::Bytes(std::size_t n) {
  return Text(200, std::string(n, 'x'));
}

HttpReply HttpReply::Redirect(int status, std::string location) {
  HttpReply r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

// The status stays at its default, so StatusThenReset sends "HTTP/1.1 200 OK" before the reset.
HttpReply HttpReply::Fault(HttpFault f) {
  HttpReply r;
  r.fault = f;
  return r;
}

// --- HttpServer ---

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() {
  Stop();
}

Status HttpServer::Start(const std::string& host) {
  sockaddr_storage ss;
  socklen_t len;
  if (!parse_ip(host, ss, len)) return fault::Plain("not an IP address: " + host);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fault::FromErrno(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fault::FromErrno(e);
  }
  // Asks the socket for its address again, now with the port the system chose in place of 0.
  socklen_t slen = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen);
  host_ = host;
  port_ = port_of(ss);
  listen_fd_ = fd;
  // Must exist before the acceptor starts, which reads both descriptors without the lock.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

void HttpServer::Stop() {
  std::vector<std::thread> threads;
  {
    syncx::Lock lk(mu_);
    // Makes a second call return at once, as when the destructor follows an explicit Stop, and
    // covers a server that never started.
    if (stopping_ || listen_fd_ < 0) return;
    // Set under the same lock that accept_loop takes for a new connection: either its descriptor
    // is already in open_fds_ and is shut down below, or accept_loop sees the flag and closes it.
    stopping_ = true;
    // An eventfd takes an 8-byte integer. Nothing reads it back, so it stays readable and wakes
    // every thread that polls it, now or later.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    // Wakes writers blocked on a full socket; readers wake on the stop descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.NotifyAll();
  // Joined before threads_ is taken, since the acceptor is what adds to it.
  if (acceptor_.joinable()) acceptor_.join();
  {
    syncx::Lock lk(mu_);
    threads.swap(threads_);
  }
  // Joined without the lock, because serve takes mu_ on its way out and would otherwise deadlock
  // with this.
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  listen_fd_ = -1;
  stop_fd_ = -1;
}

void HttpServer::Handle(const std::string& path, HttpHandler h) {
  syncx::Lock lk(mu_);
  // Replaces an earlier handler for the path. A request already being answered keeps the copy it
  // took.
  handlers_[path] = std::move(h);
}

void HttpServer::Filter(HttpFilter f) {
  syncx::Lock lk(mu_);
  filter_ = std::move(f);
}

void HttpServer::SendTimeout(std::chrono::milliseconds d) {
  syncx::Lock lk(mu_);
  send_timeout_ = d;
}

void HttpServer::LogBodies(bool on) {
  syncx::Lock lk(mu_);
  log_bodies_ = on;
}

std::string HttpServer::origin() const {
  bool v6 = host_.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}", v6 ? "[" : "", host_, v6 ? "]" : "", port_);
}

// The path is appended as it is, so it needs its own leading slash.
std::string HttpServer::url(std::string_view path) const {
  return origin() + std::string(path);
}

std::vector<HttpRequest> HttpServer::requests() const {
  syncx::Lock lk(mu_);
  return log_;
}

std::size_t HttpServer::count() const {
  syncx::Lock lk(mu_);
  return log_.size();
}

// Counts connections ever accepted, closed ones too. It can be lower than count(), as one
// connection may carry several requests.
int HttpServer::connections() const {
  syncx::Lock lk(mu_);
  return accepted_;
}

// Requests are logged before their handler runs, so true does not mean that they were answered.
bool HttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds max) const {
  auto deadline = std::chrono::steady_clock::now() + max;
  syncx::Lock lk(mu_);
  while (log_.size() < n) {
    // On a timeout the size is checked once more, for a request that came just at the deadline.
    if (!cv_.WaitUntil(lk, deadline)) return log_.size() >= n;
  }
  return true;
}

bool HttpServer::hold(std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  syncx::Lock lk(mu_);
  // New requests notify cv_ as well. Such a wake only waits again for the same deadline, so it
  // neither shortens nor extends the hold.
  while (!stopping_ && cv_.WaitUntil(lk, deadline)) {
  }
  return !stopping_;
}

void HttpServer::accept_loop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    syncx::Lock lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    if (send_timeout_.count() > 0) {
      // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
      timeval tv{static_cast<time_t>(send_timeout_.count() / 1000),
                 static_cast<suseconds_t>(send_timeout_.count() % 1000 * 1000)};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // A small send buffer, so that a reader that stops is felt at once.
      int sndbuf = 64 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    }
    int conn = ++accepted_;
    // An answer leaves when it is written, never held behind an unacknowledged one.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.push_back(fd);
    // The peer's address is turned into text here, as ss lives only for this pass of the loop. The
    // new thread cannot drop its descriptor from open_fds_ before this lock is released.
    threads_.emplace_back([this, fd, conn, peer = address_of(ss)] { serve(fd, conn, peer); });
  }
}

void HttpServer::serve(int fd, int conn, std::string peer) {
  // One reader for the whole connection, so bytes of a following request that arrived early are
  // kept between rounds.
  Reader r(fd, stop_fd_);
  for (;;) {
    auto req = read_request(r, fd);
    if (!req) break;
    req->peer = peer;
    req->conn = conn;
    // Copied under the lock but called after it is released. A handler may thus use the server's
    // own methods, and a slow one does not hold up other connections. One handler can run on
    // several threads at once.
    HttpHandler h;
    HttpFilter filter;
    {
      syncx::Lock lk(mu_);
      // The log's copy goes without the body; the handler still gets it.
      std::string body;
      // Swapping the body out and back spares a copy of it.
      if (!log_bodies_) body.swap(req->body);
      log_.push_back(*req);
      if (!log_bodies_) body.swap(req->body);
      auto it = handlers_.find(req->path());
      if (it == handlers_.end()) it = handlers_.find("*");
      if (it != handlers_.end()) h = it->second;
      filter = filter_;
    }
    cv_.NotifyAll();
    // Runs after the logging, so requests answered by the filter are in the log too.
    std::optional<HttpReply> filtered = filter ? filter(*req) : std::nullopt;
    HttpReply reply = filtered ? *filtered : h ? h(*req) : HttpReply::Text(404, "not found");
    // The wait comes before any fault, so a reset or close can be delayed as well. When the server
    // stops meanwhile, the connection ends without an answer.
    if (reply.hold.count() > 0 && !hold(reply.hold)) break;

    if (reply.fault == HttpFault::Reset) {
      reset(fd);
      break;
    }
    if (reply.fault == HttpFault::Close) break;
    std::string status_line = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    if (reply.fault == HttpFault::StatusThenReset) {
      send_all(fd, status_line);
      reset(fd);
      break;
    }
    if (reply.fault == HttpFault::PartStatusThenReset) {
      send_all(fd, "HTTP/1.1 20");
      reset(fd);
      break;
    }

    std::string head = status_line;
    bool has_length = false, closes = strx::EqualFoldASCII(req->header("Connection"), "close");
    for (const auto& f : reply.headers) {
      head += f.name + ": " + f.value + "\r\n";
      // A reply that frames its own body (chunked, written out in body) gets no length.
      if (strx::EqualFoldASCII(f.name, "Content-Length") || strx::EqualFoldASCII(f.name, "Transfer-Encoding"))
        has_length = true;
      if (strx::EqualFoldASCII(f.name, "Connection") && strx::EqualFoldASCII(f.value, "close")) closes = true;
    }
    // These statuses carry no body in HTTP, so no length is added for them.
    bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    if (!has_length && !bodiless) {
      // With declared_length 100 and a body of 10 bytes, the client goes on waiting for 90 more,
      // until the fault ends the connection. A HEAD request gets the length too, though the body
      // is not sent.
      head += fmt::format("Content-Length: {}\r\n", reply.declared_length.value_or(reply.body.size()));
    }
    head += "\r\n";
    // One write for the whole answer, as common servers send a small one (a buffered writer
    // flushed once); the client then meets one segment, not a head it must wait past. A body of
    // megabytes follows its head rather than being copied behind it.
    const bool body = req->method != "HEAD", apart = reply.body.size() > 65536;
    if (body && !apart) head += reply.body;
    if (!send_all(fd, head)) break;
    if (body && apart && !send_all(fd, reply.body)) break;
    if (reply.fault == HttpFault::HangAfterBody) {
      // Long enough to stand for no end; Stop cuts it short.
      hold(std::chrono::hours(24));
      break;
    }
    if (reply.fault == HttpFault::ResetAfterBody) {
      reset(fd);
      break;
    }
    if (reply.fault == HttpFault::CloseAfterBody || closes) break;
  }
  syncx::Lock lk(mu_);
  // Removed and closed under one lock, so that Stop never shuts down a descriptor number the
  // system has since given to something else.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

// Binds without listening, reads the port the system chose and releases it again. Returns 0 when
// the host is no IP address or no socket could be bound.
int FreePort(const std::string& host) {
  sockaddr_storage ss;
  socklen_t len;
  if (!parse_ip(host, ss, len)) return 0;
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    socklen_t slen = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen);
    port = port_of(ss);
  }
  ::close(fd);
  return port;
}

}  // namespace brannox::testkit
