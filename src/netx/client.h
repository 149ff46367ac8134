#pragma once
// The program's one HTTP client: HTTP/1.1 over libcurl with pooled connections, the proxy from
// the machine setting only, credential-stripping redirects, capped body reads and classified errors.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "fault/result.h"
#include "netx/url.h"

namespace brannox::netx {

using Duration = std::chrono::nanoseconds;

class HTTPClient;
namespace detail {
class Transport;
class Exchange;
std::shared_ptr<Transport> transportOf(const HTTPClient& c);
}  // namespace detail

class Client;
struct Settings;

struct Header {
  std::string Name;
  std::string Value;
};

// Header fields in the order they were added; names compare ignoring ASCII case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Header>& All() const { return fields_; }
  // Room for n fields in all, so that adding up to that many allocates nothing more.
  void Reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Header> fields_;
};

enum class Redirects {
  // Follow up to 9 redirects. Credentials are dropped from the first hop that leaves the first
  // request's origin, and stay dropped for the rest of the chain.
  StripCredentialsAcrossOrigins,
  // Hand the redirect answer back as the answer.
  Never,
};

// A request body read while it is sent, so a large one is never held in memory. Reads go by
// offset, so the body can be sent again from its start (a 307 or 308 redirect, a rewind).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::int64_t Size() const = 0;
  // Up to n bytes from offset (below Size()). An error, or 0 bytes before Size(), aborts the
  // transfer.
  [[nodiscard]] virtual Result<std::size_t> ReadAt(std::int64_t offset, char* buf, std::size_t n) const = 0;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;
  // Sent in place of Body when set; it must outlive Do and the answer's reading.
  std::shared_ptr<const BodySource> Stream;
  netx::Redirects Redirects = Redirects::StripCredentialsAcrossOrigins;
  // Set to true when the first byte of an answer arrives; null for none, and then the connection's
  // received count is not read (a caller that never sends again has no use for it). Must outlive Do.
  std::atomic<bool>* FirstByte = nullptr;
};

// Checks the method and URL the way Do would, so a caller can tell a request that cannot be
// made from one that failed.
Result<Request> NewRequest(std::string method, std::string url, std::string body = "");

// An answer whose head has arrived. Its body is read from the connection as the caller asks,
// under the context the request was sent with; destroying or closing it gives the connection
// back to the pool (or drops it when the body was not read to the end).
class Response {
 public:
  Response();
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  int Status = 0;
  netx::Headers Header;
  std::string URL;  // of the request that got this answer (the last hop of a redirect chain)

  // Up to n bytes of the body; 0 at its end. A failed transfer is a TransferError.
  Result<std::size_t> Read(char* buf, std::size_t n);
  void Close();

 private:
  friend class HTTPClient;
  friend class Client;
  // The body bytes that came with the head, when there are at most max of them; else none.
  std::string take_buffered(std::size_t max);
  std::unique_ptr<detail::Exchange> ex_;
  ctx::Ctx ctx_;
};

// The configured HTTP client. Copies share one transport and its connection pool; safe to use
// from several threads at once.
class HTTPClient {
 public:
  HTTPClient() = default;
  // Sends req (never changed; the user agent goes on a copy) and returns once the head of the
  // final answer has arrived. The context bounds the whole exchange, body reads included.
  Result<Response> Do(const ctx::Ctx& c, const Request& req) const;

 private:
  friend Result<Client> newClient(const Settings&);
  friend std::shared_ptr<detail::Transport> detail::transportOf(const HTTPClient&);
  explicit HTTPClient(std::shared_ptr<detail::Transport> t) : t_(std::move(t)) {}
  std::shared_ptr<detail::Transport> t_;
};

class Client {
 public:
  Client() = default;

  HTTPClient HTTP;

  // At most limit bytes of the body; more is the "answer larger than %d bytes" error (EMSGSIZE)
  // and a failed read is Classify of it. The response is left open. room, when given, is asked
  // before the body holds n more bytes; its false ends the read (KindBusy, ENOBUFS).
  Result<std::string> ReadBody(Response& resp, std::int64_t limit,
                               const std::function<bool(std::size_t n)>& room = nullptr) const;
  // The same, handing each piece of the body to sink as it arrives instead of keeping it; sink's
  // false ends the read (KindBusy, ENOBUFS). The body's size comes back.
  Result<std::int64_t> ReadBodyTo(Response& resp, std::int64_t limit,
                                  const std::function<bool(std::string_view bytes)>& sink) const;
  // The classification of a transfer failure, with the proxy note when it failed at the proxy.
  fault::Error Classify(const Err& err) const;

  const std::optional<netx::URL>& proxy() const { return proxy_; }

 private:
  friend Result<Client> newClient(const Settings&);
  std::optional<netx::URL> proxy_;
};

// proxy: the machine setting ("" for none); dial_timeout 0 means 10 s. Fails only on a proxy
// that is not an http, https or socks5 URL with a host.
Result<Client> NewClient(std::string_view proxy, std::string_view user_agent, Duration dial_timeout);

// Loads and sets up libcurl, which is otherwise done by the first request. A command started by
// a tool that waits for its first answer calls it on a task of its own, so the thirty libraries
// load while it reads its files. Safe from any thread; the later calls return at once.
void LoadCurl();

// The processor architecture this program was built for, as release names spell it.
std::string Arch();

// "brannox/<version> (linux; <arch>)", the architecture as release names spell it (amd64, arm64).
std::string UserAgent(std::string_view version);

}  // namespace brannox::netx
