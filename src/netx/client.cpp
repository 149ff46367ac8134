/*
 * Sends HTTP requests, follows redirects and reads answers under a size cap. Do checks the
 * request, moves it as a hop into an Exchange, and then either hands that exchange to a Response
 * or builds the next hop from it and goes round again. The Response owns the exchange until Close,
 * and ReadBody and ReadBodyTo pull the body through it, so they must run before it is closed.
 * Copies of a client share one transport.
 */
#include "netx/client.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "netx/classify.h"
#include "netx/internal.h"
#include "netx/transport.h"
#include "strx/strx.h"

namespace brannox::netx {

namespace {

constexpr int kMaxRequests = 10;                 // the first request and nine redirects
constexpr std::size_t kRedirectBodyKept = 2048;  // read off a redirect so its connection can be reused

// RFC 9110 token characters, for methods and field names.
constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  // Read as unsigned char so that a byte of 0x80 or more indexes 128 to 255 and is refused, not a
  // negative index where char is signed.
  for (unsigned char c : s) {
    if (!kTokenChar[c]) return false;
  }
  return true;
}

// CR, LF or NUL, which would let a value split the request.
bool splits_request(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

Err invalid(std::string_view method, const std::string& url, std::string message) {
  return Err(std::make_shared<TransferError>(
      std::string(method), url, fault::Make({.Kind = fault::KindInvalid, .Message = std::move(message)})));
}

// A request that cannot be sent as given: an unusable method, URL or header field. Values with
// CR, LF or NUL would let a caller's data split the request, so they are refused outright. The
// parsed URL goes to out when one is wanted.
Status check(const Request& req, URL* out) {
  if (!is_token(req.Method))
    return invalid("", req.URL, fmt::format("invalid method {}", strx::Quote(req.Method)));
  auto u = parsedURL(req.URL);
  if (!u.ok()) return invalid(req.Method, RedactUnparsed(req.URL), u.error().Text());
  if ((*u)->Scheme != "http" && (*u)->Scheme != "https") {
    return invalid(req.Method, req.URL,
                   fmt::format("unsupported protocol scheme {}", strx::Quote((*u)->Scheme)));
  }
  if (out) *out = **u;
  for (const auto& h : req.Header.All()) {
    if (!is_token(h.Name)) {
      return invalid(req.Method, req.URL, fmt::format("invalid header field name {}", strx::Quote(h.Name)));
    }
    if (splits_request(h.Value)) {
      return invalid(req.Method, req.URL,
                     fmt::format("invalid header field value for {}", strx::Quote(h.Name)));
    }
  }
  return {};
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The target of the build decides, not the machine it runs on. A 32-bit RISC-V or big-endian
// PowerPC build matches no branch and gets "unknown".
const char* arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace

// --- Headers ---

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  // Del comes first because it still needs name, which Add then takes by move. The new field lands
  // at the end: setting A in A, B gives B, A.
  Del(name);
  Add(std::move(name), std::move(value));
}

// Keeps the other fields in order and does nothing when none match. The name must not be a view
// into a field of this list, since remove_if moves the strings while it still compares with it.
void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Header& h) { return strx::EqualFoldASCII(h.Name, name); }),
                fields_.end());
}

// An empty value and a missing field both give ""; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& h : fields_) {
    if (strx::EqualFoldASCII(h.Name, name)) return h.Value;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : fields_) {
    if (strx::EqualFoldASCII(h.Name, name)) out.push_back(h.Value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Header& h) { return strx::EqualFoldASCII(h.Name, name); });
}

// --- Request and Response ---

Result<Request> NewRequest(std::string method, std::string url, std::string body) {
  Request r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  r.Body = std::move(body);
  // No header fields are set yet, so only method and URL count here; Do runs the check again
  // because the caller may change the request in between.
  RETURN_IF_ERROR(check(r, nullptr));
  return r;
}

Response::Response() = default;
Response::~Response() {
  Close();
}
Response::Response(Response&&) noexcept = default;
// Closes the exchange held so far before taking over the other, so that it gets its Finish call.
// The self test keeps an answer assigned to itself open.
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    Close();
    Status = o.Status;
    Header = std::move(o.Header);
    URL = std::move(o.URL);
    ex_ = std::move(o.ex_);
    ctx_ = std::move(o.ctx_);
  }
  return *this;
}

Result<std::size_t> Response::Read(char* buf, std::size_t n) {
  // An error rather than 0, which a caller would take for the end of the body.
  if (!ex_) return fault::Plain("read on a closed answer");
  return ex_->Read(ctx_, buf, n);
}

std::string Response::take_buffered(std::size_t max) {
  return ex_ ? ex_->TakeBuffered(max) : std::string();
}

void Response::Close() {
  if (ex_) {
    ex_->Finish();
    ex_.reset();
  }
}

// --- HTTPClient ---

Result<Response> HTTPClient::Do(const ctx::Ctx& c, const Request& req) const {
  if (!t_) return fault::Make({.Kind = fault::KindInternal, .Message = "HTTP client used before NewClient"});
  detail::Hop hop;
  RETURN_IF_ERROR(check(req, &hop.url));
  hop.method = req.Method;
  hop.header.Reserve(req.Header.All().size() + 1);  // room for the user agent
  hop.header = req.Header;
  hop.body = req.Body;
  hop.stream = req.Stream;
  hop.first_byte = req.FirstByte;
  const std::string& ua = t_->settings().user_agent;
  // Get gives "" for a missing and for an empty field, so both receive the client's user agent,
  // and Set leaves a single field.
  if (!ua.empty() && hop.header.Get("User-Agent").empty()) hop.header.Set("User-Agent", ua);

  URL first;  // the first request's URL, kept once a redirect needs it
  for (int sent = 1;; ++sent) {
    // The hop moves into its exchange; only a redirect copies it for the next one.
    auto ex = std::make_unique<detail::Exchange>(t_, std::move(hop));
    RETURN_IF_ERROR(ex->Start(c));
    // hop has been moved from, so the request is read through cur, which lives in ex. ex must
    // therefore outlast its last use, including the copy made after Finish.
    const detail::Hop& cur = ex->hop();
    int status = ex->status();
    std::string location = ex->header().Get("Location");
    if (req.Redirects == Redirects::Never || !is_redirect(status) || location.empty()) {
      Response r;
      r.Status = status;
      r.Header = ex->take_header();
      r.URL = cur.url.Full;
      r.ex_ = std::move(ex);
      r.ctx_ = c;
      return r;
    }

    if (sent == 1) first = cur.url;
    auto next_url = ResolveReference(cur.url, location);
    if (!next_url.ok()) {
      return Err(std::make_shared<TransferError>(
          cur.method, cur.url.Raw,
          fault::Errorf("failed to parse Location header {}: {}", strx::Quote(location), next_url.error())));
    }
    if (next_url->Scheme != "http" && next_url->Scheme != "https") {
      return invalid(cur.method, next_url->Raw,
                     fmt::format("unsupported protocol scheme {}", strx::Quote(next_url->Scheme)));
    }
    // sent counts requests: nine redirects bring it to 10, and when the tenth answer is another
    // redirect the chain ends here with an error.
    if (sent >= kMaxRequests) {
      return Err(std::make_shared<TransferError>(cur.method, next_url->Raw,
                                                 fault::Plain("stopped after 10 redirects")));
    }
    // Drain has to read before Finish ends the exchange, and both come before the next hop starts,
    // so that it can find the connection free.
    ex->Drain(c, kRedirectBodyKept);
    ex->Finish();

    detail::Hop next = cur;
    next.url = *next_url;
    // 307 and 308 send the same method and body again. For the rest a POST becomes a GET without a
    // body, HEAD stays HEAD, and the fields that describe the body go with it.
    bool keep_body = status == 307 || status == 308;
    if (!keep_body) {
      if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
      next.body.clear();
      next.stream.reset();
      next.header.Del("Content-Type");
      next.header.Del("Content-Encoding");
    }
    // Compared with the first request, not the previous hop; and a hop copies the previous one,
    // so credentials dropped once stay dropped even when the chain comes back.
    if (!sameOrigin(next.url, first)) {
      // With hops A, B, A the third matches the first origin, yet it is copied from the second,
      // which has already lost these fields.
      for (auto name : {"Authorization", "Cookie", "Proxy-Authorization", "Www-Authenticate"}) {
        next.header.Del(name);
      }
    }
    hop = std::move(next);
  }
}

// --- Client ---

Result<std::string> Client::ReadBody(Response& resp, std::int64_t limit,
                                     const std::function<bool(std::size_t n)>& room) const {
  if (limit < 0) limit = 0;
  // One byte past the limit is enough to tell too much from just enough. With limit 10, want is
  // 11: a body of 10 ends on a read of 0, one of 11 stops the loop and fails below. The unsigned
  // type keeps the largest limit from overflowing.
  auto want = static_cast<std::uint64_t>(limit) + 1;
  auto no_room = [] {
    return fault::Make({.Kind = fault::KindBusy,
                        .Op = "read body",
                        .Message = "no room to hold the answer",
                        .Token = "ENOBUFS"});
  };
  // A small answer has mostly come with its head: that is taken over rather than copied.
  std::string out = resp.take_buffered(static_cast<std::size_t>(std::min<std::uint64_t>(want, SIZE_MAX)));
  if (room && !out.empty() && !room(out.size())) return no_room();
  char buf[64 * 1024];
  while (out.size() < want) {
    auto n = resp.Read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, want - out.size())));
    if (!n.ok()) return Err(Classify(n.error()));
    if (*n == 0) break;
    // Asked before the append, though the bytes have already left the answer: after a refusal the
    // body cannot be picked up again.
    if (room && !room(*n)) return no_room();
    out.append(buf, *n);
  }
  if (out.size() > static_cast<std::uint64_t>(limit)) {
    return fault::Make({.Kind = fault::KindProtocolError,
                        .Op = "read body",
                        .Message = fmt::format("answer larger than {} bytes", limit),
                        .Token = "EMSGSIZE"});
  }
  return out;
}

// Counts like ReadBody, but pieces reach sink before the size is known: with limit 10, an 11-byte
// body has handed over all 11 bytes when the error comes. What sink got is complete only once this
// succeeds, and each view holds only during its call.
Result<std::int64_t> Client::ReadBodyTo(Response& resp, std::int64_t limit,
                                        const std::function<bool(std::string_view bytes)>& sink) const {
  if (limit < 0) limit = 0;
  const auto want = static_cast<std::uint64_t>(limit) + 1;
  std::uint64_t got = 0;
  auto no_room = [] {
    return fault::Make({.Kind = fault::KindBusy,
                        .Op = "read body",
                        .Message = "no room to hold the answer",
                        .Token = "ENOBUFS"});
  };
  std::string first = resp.take_buffered(static_cast<std::size_t>(std::min<std::uint64_t>(want, SIZE_MAX)));
  if (!first.empty() && !sink(first)) return no_room();
  got = first.size();
  std::string().swap(first);
  char buf[64 * 1024];
  while (got < want) {
    auto n = resp.Read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, want - got)));
    if (!n.ok()) return Err(Classify(n.error()));
    if (*n == 0) break;
    if (!sink(std::string_view(buf, *n))) return no_room();
    got += *n;
  }
  if (got > static_cast<std::uint64_t>(limit)) {
    return fault::Make({.Kind = fault::KindProtocolError,
                        .Op = "read body",
                        .Message = fmt::format("answer larger than {} bytes", limit),
                        .Token = "EMSGSIZE"});
  }
  return static_cast<std::int64_t>(got);
}

fault::Error Client::Classify(const Err& err) const {
  fault::Error e = classify(err);
  if (proxy_ && failedAtProxy(err)) e.Token += " (proxy " + proxy_->Redacted() + ")";
  return e;
}

// The settings go to the transport, which does the sending; proxy_ is kept aside for proxy() and
// for the note in Classify.
Result<Client> newClient(const Settings& s) {
  Client c;
  c.proxy_ = s.proxy;
  c.HTTP = HTTPClient(std::make_shared<detail::Transport>(s));
  return c;
}

Result<Client> NewClient(std::string_view proxy, std::string_view user_agent, Duration dial_timeout) {
  Settings s;
  s.user_agent = std::string(user_agent);
  s.dial_timeout = dial_timeout;
  if (!proxy.empty()) {
    auto u = ParseURL(proxy);
    // u is read only when parsing worked. The message and cause below make the same choice, with
    // an empty cause for a URL that parsed but has another scheme.
    if (!u.ok() || (u->Scheme != "http" && u->Scheme != "https" && u->Scheme != "socks5")) {
      // The setting is shown without its password.
      return fault::New(
          fault::KindInvalid, "read machine config", "proxy",
          fmt::format("the machine config's proxy {} is not an http://, https:// or socks5:// URL",
                      strx::Quote(u.ok() ? RedactPassword(proxy) : RedactUnparsed(proxy))),
          u.ok() ? Err() : u.error());
    }
    s.proxy = *u;
  }
  return newClient(s);
}

std::string Arch() {
  return arch();
}

std::string UserAgent(std::string_view version) {
  return fmt::format("brannox/{} (linux; {})", version, arch());
}

}  // namespace brannox::netx
