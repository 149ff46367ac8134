#include "netx/transport.h"
#include "netx/client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "netx/internal.h"
#include "strx/strx.h"

namespace brannox::netx::detail {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kIdleSlots = 16;  // idle connections kept, all hosts together
constexpr auto kIdleFor = 90s;          // an idle connection is closed after this
constexpr auto kTLSHandshake = 10s;     // on top of the dial time-out
constexpr auto kDefaultDial = 10s;
constexpr std::size_t kHighWater = 256 * 1024;  // body bytes buffered before libcurl waits
constexpr auto kLookupRecheck = 2s;
// A wait ends at libcurl's next timer and the context's end wakes it (the slot's eventfd), so
// an answer held for a long-poll needs no wake-up of its own: this is only a backstop.
// A short one wakes every held poll's thread for nothing.
constexpr int kPollBackstopMs = 60 * 1000;

std::once_flag curl_init;

}  // namespace

}  // namespace brannox::netx::detail

namespace brannox::netx {

// Every handle is made through new_multi, so the library is set up before its first handle.
void LoadCurl() {
  std::call_once(detail::curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace brannox::netx

namespace brannox::netx::detail {
namespace {

std::set<int> open_fds() {
  std::set<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      int fd = std::atoi(e->d_name);
      if (fd != own) fds.insert(fd);
    }
    ::closedir(d);
  }
  return fds;
}

// curl_multi_init opens a socket pair for curl_multi_wakeup without close-on-exec; it would leak
// into every child. Marking whatever the call opened is safe: every descriptor is meant to be.
syncx::Mutex multi_init_mu;
CURLM* new_multi() {
  LoadCurl();
  syncx::Lock lk(multi_init_mu);
  std::set<int> before = open_fds();
  CURLM* m = curl_multi_init();
  for (int fd : open_fds()) {
    if (fd <= 2 || before.count(fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return m;
}

curl_socket_t open_socket(void* slot, curlsocktype, curl_sockaddr* a) {
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // A request's slot knows its open sockets, so that the request's connection is found again.
  if (slot) static_cast<Slot*>(slot)->sockets.push_back(fd);
  return fd;
}

std::optional<std::uint32_t> data_segments_in(int fd);

// libcurl closes a slot's sockets here (its connections keep the slot from when they were made).
int close_socket(void* p, curl_socket_t fd) {
  auto* slot = static_cast<Slot*>(p);
  std::erase(slot->sockets, fd);
  if (fd == slot->watched) {
    // The count of a connection that failed is still wanted after it is gone.
    slot->closed_count = data_segments_in(fd);
    slot->watched_closed = true;
    slot->watched = -1;
  }
  return ::close(fd);
}

// Whether addr is ip:port as libcurl writes them.
bool same_address(const sockaddr_storage& addr, const char* ip, int port) {
  char text[INET6_ADDRSTRLEN] = {};
  int got = -1;
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    got = ntohs(in.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    got = ntohs(in6.sin6_port);
  }
  return got == port && ip && std::strcmp(text, ip) == 0;
}

// The segments with data the kernel has received on a TCP connection (a bare FIN or RST is none),
// or nothing where it does not count them.
std::optional<std::uint32_t> data_segments_in(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) return std::nullopt;
  return info.tcpi_data_segs_in;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// host:port, an IPv6 host in brackets, the port by scheme when the URL names none.
void append_host_port(std::string& out, const URL& u) {
  bool v6 = u.Host.find(':') != std::string::npos;
  if (v6) out += '[';
  out += u.Host;
  if (v6) out += ']';
  out += ':';
  if (!u.Port.empty()) {
    out += u.Port;
  } else {
    out += u.Scheme == "https" ? "443" : "80";
  }
}

// The proxy as libcurl takes it. socks5 resolves names at the proxy (libcurl's socks5h), as the
// proxy is there for hosts this machine may not resolve; ports default by scheme, not to 1080.
std::string curl_proxy(const URL& p) {
  std::string scheme = p.Scheme == "socks5" ? "socks5h" : p.Scheme;
  std::string port = p.Port;
  if (port.empty()) port = p.Scheme == "https" ? "443" : p.Scheme == "socks5" ? "1080" : "80";
  std::string userinfo;
  if (!p.User.empty() || p.HasPassword) userinfo = p.User + (p.HasPassword ? ":" + p.Password : "") + "@";
  std::string host = p.Host.find(':') != std::string::npos ? "[" + p.Host + "]" : p.Host;
  return scheme + "://" + userinfo + host + ":" + port;
}

bool tls_code(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    default:
      return false;
  }
}

bool contains_ci(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (strx::EqualFoldASCII(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

}  // namespace

CURLM* newMulti() {
  return new_multi();
}

std::shared_ptr<Transport> transportOf(const HTTPClient& c) {
  return c.t_;
}

// --- Slot and pool ---

void Wakeup::Wake() {
  syncx::Lock lk(mu);
  if (fd >= 0) {
    std::uint64_t one = 1;
    // Full only after 2^64-1 wakes no wait has read: then it is readable anyway.
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
}

namespace {

int on_socket(CURL*, curl_socket_t fd, int what, void* slot, void*) {
  auto& watches = static_cast<Slot*>(slot)->watches;
  auto it = std::find_if(watches.begin(), watches.end(), [fd](const Slot::Watch& w) { return w.fd == fd; });
  if (what == CURL_POLL_REMOVE) {
    if (it != watches.end()) watches.erase(it);
  } else if (it != watches.end()) {
    it->what = what;
  } else {
    watches.push_back({fd, what});
  }
  return 0;
}

int on_timer(CURLM*, long ms, void* slot) {
  Slot& s = *static_cast<Slot*>(slot);
  s.timer_armed = ms >= 0;
  s.timer_now = ms == 0;
  if (ms > 0) s.timer_at = ctx::Steady::now() + std::chrono::milliseconds(ms);
  return 0;
}

Err multi_failure(CURLMcode mc) {
  return fault::Make(
      {.Kind = fault::KindInternal, .Message = fmt::format("curl: {}", curl_multi_strerror(mc))});
}

// What poll saw, in libcurl's terms, as libcurl's own check of a socket reads it.
int select_bits(short revents) {
  int bits = 0;
  if (revents & (POLLIN | POLLRDNORM | POLLERR | POLLHUP)) bits |= CURL_CSELECT_IN;
  if (revents & (POLLOUT | POLLWRNORM | POLLERR | POLLHUP)) bits |= CURL_CSELECT_OUT;
  if (revents & (POLLRDBAND | POLLPRI | POLLNVAL)) bits |= CURL_CSELECT_ERR;
  return bits;
}

}  // namespace

Slot::Slot() {
  multi = new_multi();
  easy = curl_easy_init();
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (multi) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  syncx::Lock lk(wakeup->mu);
  wakeup->fd = wake_fd;
}

Slot::~Slot() {
  {
    syncx::Lock lk(wakeup->mu);
    wakeup->fd = -1;
  }
  if (wake_fd >= 0) ::close(wake_fd);
  // The connection closes through close_socket, which still finds this slot whole.
  if (multi) curl_multi_cleanup(multi);
  if (easy) curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
}

Transport::Transport(Settings s) : s_(std::move(s)) {
  if (s_.proxy) curl_proxy_ = curl_proxy(*s_.proxy);
}

Transport::~Transport() = default;

std::string Transport::ProxyFor(const std::string& host) const {
  if (curl_proxy_.empty() || isLoopback(host)) return "";
  return curl_proxy_;
}

std::unique_ptr<Slot> Transport::Acquire(const std::string& route) {
  std::vector<std::unique_ptr<Slot>> stale;
  std::unique_ptr<Slot> found;
  {
    syncx::Lock lk(mu_);
    auto now = ctx::Steady::now();
    // Slots come back in order, so the stale ones are the oldest few.
    std::size_t n = 0;
    while (n < idle_.size() && now - idle_[n]->idle_since >= kIdleFor) ++n;
    if (n > 0) {
      stale.assign(std::make_move_iterator(idle_.begin()),
                   std::make_move_iterator(idle_.begin() + static_cast<std::ptrdiff_t>(n)));
      idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // The newest connection to the same place, else a slot that keeps none.
    for (bool same : {true, false}) {
      auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                             [&](const auto& s) { return same ? s->route == route : s->route.empty(); });
      if (it != idle_.rend()) {
        found = std::move(*it);
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (found) return found;
  auto slot = std::make_unique<Slot>();
  if (!slot->multi || !slot->easy || slot->wake_fd < 0) return nullptr;
  return slot;
}

void Transport::Release(std::unique_ptr<Slot> slot, bool keeps_connection, const std::string& route) {
  std::unique_ptr<Slot> evicted;
  // Assigned in place: the slot's own text is mostly this one already, and keeps its buffer.
  if (keeps_connection) {
    slot->route = route;
  } else {
    slot->route.clear();
  }
  slot->idle_since = ctx::Steady::now();
  syncx::Lock lk(mu_);
  idle_.push_back(std::move(slot));
  if (idle_.size() > kIdleSlots) {
    evicted = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
}

// --- Exchange ---

Exchange::Exchange(std::shared_ptr<Transport> t, Hop hop) : t_(std::move(t)), hop_(std::move(hop)) {
  proxy_ = t_->ProxyFor(hop_.url.Host);
  const URL& u = hop_.url;
  route_.reserve(proxy_.size() + u.Scheme.size() + u.Host.size() + 24);
  if (proxy_.empty()) {
    route_ += "direct ";
  } else {
    route_ += "via ";
    route_ += proxy_;
    route_ += ' ';
  }
  route_ += u.Scheme;
  route_ += "://";
  append_host_port(route_, u);
}

Exchange::~Exchange() {
  Finish();
}

size_t Exchange::on_header(char* buf, size_t size, size_t n, void* slot) {
  if (Exchange* ex = static_cast<Slot*>(slot)->current) ex->header_line(std::string_view(buf, size * n));
  return size * n;
}

void Exchange::header_line(std::string_view line) {
  // Trailers come while the caller reads the body, after Do returned and the flag (often on
  // its caller's stack) may be gone; the head has set it by then anyway.
  if (head_done_) return;
  // A line cut off by a reset never comes here: answer_began finds those bytes.
  if (hop_.first_byte) hop_.first_byte->store(true);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer: an interim 1xx one is followed by the real one.
    fields_.clear();
    status_ = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return;
        code = code * 10 + (line[i] - '0');
      }
      status_ = code;
    }
    return;
  }
  if (line == "\r\n" || line == "\n") {
    if (status_ >= 200 || status_ == 101) {
      head_done_ = true;
      unwatch();
      header_.Reserve(fields_.size());
      for (auto& f : fields_) header_.Add(std::move(f.Name), std::move(f.Value));
      fields_.clear();
    }
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous field.
    if (!fields_.empty()) fields_.back().Value += " " + std::string(trim(line));
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  if (fields_.capacity() == 0) fields_.reserve(8);  // an answer's usual few, at once
  fields_.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
}

size_t Exchange::on_body(char* buf, size_t size, size_t n, void* slot) {
  Exchange* ex = static_cast<Slot*>(slot)->current;
  if (!ex) return size * n;
  if (ex->pending_.size() - ex->pos_ >= kHighWater) {
    ex->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (ex->pos_ > 0 && ex->pos_ == ex->pending_.size()) {
    ex->pending_.clear();
    ex->pos_ = 0;
  }
  ex->pending_.append(buf, size * n);
  return size * n;
}

size_t Exchange::on_read(char* buf, size_t size, size_t n, void* slot) {
  Exchange* ex = static_cast<Slot*>(slot)->current;
  if (!ex || !ex->hop_.stream) return 0;
  const BodySource& body = *ex->hop_.stream;
  if (ex->sent_ >= body.Size()) return 0;
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::int64_t>(size * n, body.Size() - ex->sent_));
  auto got = body.ReadAt(ex->sent_, buf, want);
  // A body that ends before its size would leave the request short of its Content-Length.
  if (!got.ok() || *got == 0 || *got > want) return CURL_READFUNC_ABORT;
  ex->sent_ += static_cast<std::int64_t>(*got);
  return *got;
}

int Exchange::on_seek(void* slot, curl_off_t offset, int origin) {
  Exchange* ex = static_cast<Slot*>(slot)->current;
  if (!ex || !ex->hop_.stream || origin != SEEK_SET || offset < 0 || offset > ex->hop_.stream->Size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  ex->sent_ = static_cast<std::int64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int Exchange::on_prereq(void* slot, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  Exchange* x = static_cast<Slot*>(slot)->current;
  if (!x) return CURL_PREREQFUNC_ABORT;
  // A reused connection that died before any whole answer line makes libcurl send the request
  // again on its own. Whether a request may go twice is the caller's decision, so that second
  // send is stopped and reported as the reset it was.
  if (x->prereqs_++ > 0) {
    x->resent_ = true;
    x->cut_short_ = x->answer_began();
    return CURL_PREREQFUNC_ABORT;
  }
  x->connected_ = true;
  // Only a caller that may send the request again asks for its first byte; for any other the
  // count would be a system call on every request for nothing.
  if (x->hop_.first_byte) x->watch_connection(peer_ip, local_ip, peer_port, local_port);
  return CURL_PREREQFUNC_OK;
}

// A reset after the first answer byte is never retried: the server may have acted. libcurl
// reports header bytes only as whole lines (and counts nothing of a cut-off line, not even for
// its own resend), so the first byte is read off the kernel's count of segments with data received
// on the connection since the request went out. When libcurl closes the connection, close_socket
// reads the count one last time. Over TLS the count also takes in records that are not
// the answer (a session ticket sent after the handshake); that only ever stops a retry.
void Exchange::watch_connection(const char* peer_ip, const char* local_ip, int peer_port, int local_port) {
  unwatch();
  int fd = -1;
  if (slot_->sockets.size() == 1) {
    // The slot's only open socket is the connection the request goes out on.
    fd = slot_->sockets.front();
  } else {
    for (auto it = slot_->sockets.rbegin(); it != slot_->sockets.rend(); ++it) {
      sockaddr_storage local{}, peer{};
      socklen_t llen = sizeof local, plen = sizeof peer;
      if (::getsockname(*it, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
          ::getpeername(*it, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        continue;
      }
      if (same_address(local, local_ip, local_port) && same_address(peer, peer_ip, peer_port)) {
        fd = *it;
        break;
      }
    }
  }
  if (fd < 0) return;
  auto before = data_segments_in(fd);
  if (!before) return;
  slot_->watched = fd;
  watching_ = true;
  segments_before_ = *before;
}

void Exchange::unwatch() {
  if (watching_ && slot_) {
    slot_->watched = -1;
    slot_->watched_closed = false;
    slot_->closed_count.reset();
  }
  watching_ = false;
}

bool Exchange::answer_began() {
  if (!watching_) return false;
  auto now = slot_->watched_closed ? slot_->closed_count : data_segments_in(slot_->watched);
  bool began = now && *now != segments_before_;  // a count that wraps still moved
  // The flag is the caller's only while Do runs, which is before the head is done.
  if (began && !head_done_ && hop_.first_byte) hop_.first_byte->store(true);
  return began;
}

void connectionOptions(CURL* e, const Settings& s, const std::string& proxy, char* errbuf) {
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  // Our own loop follows redirects, so each hop passes the credential rule.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // Without it, removing a transfer cut short in its name lookup waits for the resolver thread,
  // so a cancelled request would hang until the lookup gives up; the thread is left to finish.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  // Always explicit: with no value libcurl would read the proxy variables of the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  auto dial = s.dial_timeout.count() > 0 ? s.dial_timeout : Duration(kDefaultDial);
  // libcurl has one budget for the connection phase: the dial's and the TLS handshake's together.
  auto connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(dial + kTLSHandshake).count();
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  if (!s.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, s.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, s.ca_file.c_str());
  }
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
}

// The options every request of a slot shares stay set from one request to the next. A request
// sets its URL and method only when they differ from the slot's last ones (kept in the slot), and
// always its body, so nothing of the previous request carries over.
void Exchange::configure() {
  Slot& s = *slot_;
  CURL* e = s.easy;
  s.errbuf[0] = 0;
  s.current = this;
  prereqs_ = 0;
  resent_ = false;

  if (!s.configured) {
    connectionOptions(e, t_->settings(), proxy_, s.errbuf);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &s);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &s);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(std::chrono::seconds(kIdleFor).count()));
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &s);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
    // Without a streamed body these send nothing; libcurl's default would read stdin.
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &s);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &s);
    s.configured = true;
    s.proxy = proxy_;
  } else if (s.proxy != proxy_) {
    // Always explicit, as in connectionOptions: the slot may have served another route.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
    s.proxy = proxy_;
  }
  // libcurl keeps its own copy of the URL.
  if (s.url != hop_.url.Full) {
    curl_easy_setopt(e, CURLOPT_URL, hop_.url.Full.c_str());
    s.url = hop_.url.Full;
  }

  const std::string& m = hop_.method;
  const bool streams = hop_.stream != nullptr;
  bool sends_body = streams || !hop_.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m != s.method || sends_body != s.sends_body) {
    // The method from a clean GET: no custom verb, no body, not HEAD.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m != "GET" || sends_body) {
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    s.method = m;
    s.sends_body = sends_body;
  }
  // The body is this request's own: it is set each time, its size first.
  if (sends_body && m != "HEAD" && streams) {
    // No fields: libcurl reads the body through on_read, as much as the size says.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop_.stream->Size()));
    sent_ = 0;
  } else if (sends_body && m != "HEAD") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop_.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop_.body.data());
  }

  set_headers(e);
}

void Exchange::set_headers(CURL* e) {
  Slot& s = *slot_;
  std::vector<std::string>& lines = s.header_lines;
  std::size_t n = 0;          // lines wanted so far
  bool changed = !s.headers;  // no list yet
  // The line name + sep + value, compared with the kept one before anything is built.
  auto add = [&](std::string_view name, std::string_view sep, std::string_view value) {
    if (!changed && n < lines.size()) {
      std::string_view kept = lines[n];
      if (kept.size() == name.size() + sep.size() + value.size() && kept.substr(0, name.size()) == name &&
          kept.substr(name.size(), sep.size()) == sep && kept.substr(name.size() + sep.size()) == value) {
        ++n;
        return;
      }
    }
    if (!changed) lines.resize(n);
    changed = true;
    std::string line;
    line.reserve(name.size() + sep.size() + value.size());
    line.append(name).append(sep).append(value);
    lines.push_back(std::move(line));
    ++n;
  };
  // libcurl adds fields of its own unless told not to ("Name:" removes one; "Name;" sends it empty).
  bool accept = false, expect = false, content_type = false;
  for (const auto& h : hop_.header.All()) {
    accept = accept || strx::EqualFoldASCII(h.Name, "Accept");
    expect = expect || strx::EqualFoldASCII(h.Name, "Expect");
    content_type = content_type || strx::EqualFoldASCII(h.Name, "Content-Type");
    if (strx::EqualFoldASCII(h.Name, "Content-Length") || strx::EqualFoldASCII(h.Name, "Transfer-Encoding"))
      continue;
    if (h.Value.empty()) {
      add(h.Name, ";", "");
    } else {
      add(h.Name, ": ", h.Value);
    }
  }
  if (!accept) add("Accept:", "", "");
  if (!expect) add("Expect:", "", "");
  if (!content_type) add("Content-Type:", "", "");
  if (n != lines.size()) {
    lines.resize(n);
    changed = true;
  }
  if (changed) {
    curl_slist_free_all(s.headers);
    s.headers = nullptr;
    for (const std::string& l : lines) {
      curl_slist* next = curl_slist_append(s.headers, l.c_str());
      if (!next) {
        // Out of memory: no list is sent half built, and the next request builds it again.
        curl_slist_free_all(s.headers);
        s.headers = nullptr;
        lines.clear();
        break;
      }
      s.headers = next;
    }
  }
  if (s.headers != s.headers_set) {
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers);
    s.headers_set = s.headers;
  }
}

Status Exchange::Start(const ctx::Ctx& c) {
  slot_ = t_->Acquire(route_);
  if (!slot_) return fault::Make({.Kind = fault::KindInternal, .Message = "could not set up a connection"});
  configure();
  if (CURLMcode mc = curl_multi_add_handle(slot_->multi, slot_->easy); mc != CURLM_OK) {
    return multi_failure(mc);
  }
  attached_ = true;
  RETURN_IF_ERROR(drive(c, [](const Exchange& ex) { return ex.head_done_; }));
  if (!head_done_) {
    error_ = Err(std::make_shared<TransferError>(hop_.method, hop_.url.Raw, fault::EndOfInput()));
    return error_;
  }
  return {};
}

Status Exchange::drive(const ctx::Ctx& c, bool (*ready)(const Exchange&)) {
  if (done_) return {};
  // The context's end wakes the wait at once (its deadline too: the timer thread cancels it).
  // The callback holds the wake-up, not the slot: it may run late, when the slot serves another
  // request (a spurious wake-up) or is gone (nothing to wake).
  std::function<bool()> unregister;
  if (c.get() != ctx::Background().get()) unregister = c->AfterCancel([w = slot_->wakeup] { w->Wake(); });
  struct Unregister {
    std::function<bool()>& f;
    ~Unregister() {
      if (f) f();
    }
  } unregister_on_return{unregister};
  Slot& s = *slot_;
  // What a wait left unread (it ended early) is no news to this one.
  s.polled.clear();
  for (;;) {
    if (c->Done()) return abort(c);
    int running = 0;
    // What the last wait saw goes to libcurl first, then its timer when that is due. A socket it
    // has let go of since (closed while acting on another) is left out.
    for (const pollfd& p : s.polled) {
      if (p.fd == s.wake_fd || p.revents == 0) continue;
      bool watched =
          std::any_of(s.watches.begin(), s.watches.end(), [&](const Slot::Watch& w) { return w.fd == p.fd; });
      if (!watched) continue;
      if (CURLMcode mc = curl_multi_socket_action(s.multi, p.fd, select_bits(p.revents), &running);
          mc != CURLM_OK) {
        return multi_failure(mc);
      }
    }
    s.polled.clear();
    if (s.timer_armed && (s.timer_now || ctx::Steady::now() >= s.timer_at)) {
      s.timer_armed = false;
      if (CURLMcode mc = curl_multi_socket_action(s.multi, CURL_SOCKET_TIMEOUT, 0, &running);
          mc != CURLM_OK) {
        return multi_failure(mc);
      }
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_->easy) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_) {
      if (result_ == CURLE_OK) return {};
      Err err = failed(c);
      // What arrived before the failure is still read first; the failure comes after it.
      return ready(*this) ? Status() : Status(err);
    }
    if (ready(*this)) return {};
    int wait_ms = kPollBackstopMs;
    if (s.timer_armed) {
      if (s.timer_now) continue;
      auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(s.timer_at - ctx::Steady::now()).count();
      if (left_ms <= 0) continue;
      wait_ms = static_cast<int>(std::min<long long>(left_ms, wait_ms));
    }
    for (const Slot::Watch& w : s.watches) {
      short events = 0;
      if (w.what & CURL_POLL_IN) events |= POLLIN;
      if (w.what & CURL_POLL_OUT) events |= POLLOUT;
      if (events) s.polled.push_back({w.fd, events, 0});
    }
    s.polled.push_back({s.wake_fd, POLLIN, 0});
    int n = ::poll(s.polled.data(), s.polled.size(), wait_ms);
    if (n < 0) {
      const int e = errno;
      s.polled.clear();
      if (e == EINTR) continue;
      return fault::Make({.Kind = fault::KindInternal,
                          .Message = "poll: " + fault::ErrnoText(e),
                          .Err = fault::FromErrno(e)});
    }
    if (s.polled.back().revents) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto r = ::read(s.wake_fd, &count, sizeof count);
    }
  }
}

Failure describeFailure(CURL* e, const FailureContext& fc, const ctx::Ctx& c, CURLcode code) {
  Failure f;
  f.code = code;
  long oserr = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &oserr);
  f.os_errno = static_cast<int>(oserr);

  bool proxied = !fc.proxy.empty();
  long connect_code = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  curl_off_t connected_at = 0;
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected_at);
  bool https_proxy = proxied && fc.settings.proxy && fc.settings.proxy->Scheme == "https";
  // The TLS session with an https proxy comes before any tunnel answer; a target's comes after.
  bool proxy_tls = https_proxy && !fc.connected && connect_code == 0 && (tls_code(code) || fc.aborted);
  bool dialing = proxied && !fc.connected && connected_at == 0 &&
                 (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
                  code == CURLE_OPERATION_TIMEDOUT || fc.aborted);
  f.proxy = dialing || proxy_tls;

  long verify = 0;
  curl_easy_getinfo(e, proxy_tls ? CURLINFO_PROXY_SSL_VERIFYRESULT : CURLINFO_SSL_VERIFYRESULT, &verify);
  f.verify = verify;
  if (code == CURLE_PEER_FAILED_VERIFICATION && verify == X509_V_ERR_UNSPECIFIED &&
      contains_ci(fc.errbuf, "target host name")) {
    // libcurl checks the name itself after OpenSSL verified the chain, and then reports only
    // "unspecified" with its own message.
    f.verify = X509_V_ERR_HOSTNAME_MISMATCH;
  }
  if (code == CURLE_SSL_CONNECT_ERROR) {
    // libcurl keeps its first message: when that is OpenSSL's own, a socket error seen later (the
    // peer closing on our hello) is not the cause. These are OpenSSL's words for a peer that hung up.
    bool library = contains_ci(fc.errbuf, "SSL routines");
    f.eof = contains_ci(fc.errbuf, "unexpected eof") ||
            (contains_ci(fc.errbuf, "SSL_ERROR_SYSCALL") && f.os_errno == 0);
    if (library) f.os_errno = 0;
  }
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
    std::string host =
        code == CURLE_COULDNT_RESOLVE_PROXY && fc.settings.proxy ? fc.settings.proxy->Host : fc.host;
    f.lookup = lookupCode(host, c, kLookupRecheck);
  }
  return f;
}

Failure Exchange::failure_of(const ctx::Ctx& c, CURLcode code) const {
  FailureContext fc{t_->settings(), proxy_, hop_.url.Host, slot_->errbuf, connected_, aborted_};
  return describeFailure(slot_->easy, fc, c, code);
}

Err Exchange::failed(const ctx::Ctx& c) {
  if (resent_) {
    Failure f;
    f.code = CURLE_RECV_ERROR;
    f.os_errno = ECONNRESET;
    // Unwatched, all that is known is libcurl's rule for sending again: no whole answer line.
    const char* detail = !watching_   ? "connection reset before the answer's first line"
                         : cut_short_ ? "connection reset during the answer"
                                      : "connection reset before any answer";
    error_ = transferFailure(hop_.method, hop_.url.Raw, f, detail);
    return error_;
  }
  answer_began();
  Failure f = failure_of(c, result_);
  std::string detail =
      slot_->errbuf[0] ? std::string(slot_->errbuf) : std::string(curl_easy_strerror(result_));
  error_ = transferFailure(hop_.method, hop_.url.Raw, f, std::move(detail));
  return error_;
}

Err Exchange::abort(const ctx::Ctx& c) {
  aborted_ = true;
  Failure f = failure_of(c, CURLE_ABORTED_BY_CALLBACK);
  if (attached_) {
    curl_multi_remove_handle(slot_->multi, slot_->easy);
    attached_ = false;
  }
  done_ = true;
  result_ = CURLE_ABORTED_BY_CALLBACK;
  error_ = Err(std::make_shared<TransferError>(hop_.method, hop_.url.Raw, c->Error(), f));
  return error_;
}

Result<std::size_t> Exchange::Read(const ctx::Ctx& c, char* buf, std::size_t n) {
  if (n == 0) return std::size_t{0};
  for (;;) {
    if (pos_ < pending_.size()) {
      std::size_t k = std::min(n, pending_.size() - pos_);
      std::memcpy(buf, pending_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (error_) return error_;
    if (done_) return std::size_t{0};
    if (paused_) {
      paused_ = false;
      // Unpausing may hand over the held data at once, from inside this call.
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
      continue;
    }
    RETURN_IF_ERROR(drive(c, [](const Exchange& ex) { return ex.pos_ < ex.pending_.size() || ex.paused_; }));
  }
}

std::string Exchange::TakeBuffered(std::size_t max) {
  if (pos_ != 0 || pending_.size() > max) return {};
  return std::exchange(pending_, std::string());
}

bool Exchange::Drain(const ctx::Ctx& c, std::size_t max) {
  char buf[4096];
  std::size_t total = 0;
  while (total <= max) {
    auto r = Read(c, buf, sizeof buf);
    if (!r.ok()) return false;
    if (*r == 0) return true;
    total += *r;
  }
  return false;
}

void Exchange::Finish() {
  unwatch();
  if (!slot_) return;
  bool complete = done_ && result_ == CURLE_OK && !aborted_;
  if (attached_) {
    // Removing a transfer that has not ended closes its connection rather than reuse it.
    curl_multi_remove_handle(slot_->multi, slot_->easy);
    attached_ = false;
  }
  // The options stay for the next request. The body pointer left set is read only during a
  // transfer, and every request with a body sets its own before it starts.
  slot_->current = nullptr;
  t_->Release(std::move(slot_), complete, route_);
}

}  // namespace brannox::netx::detail
