#pragma once
// The libcurl side of the client: a pool of reusable connections and one exchange (a request and
// its answer) driven by the caller's thread.

#include <curl/curl.h>
#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "fault/result.h"
#include "netx/classify.h"
#include "netx/client.h"
#include "netx/internal.h"
#include "syncx/mutex.h"

namespace brannox::netx::detail {

// Wakes a slot's wait from the thread that cancels a context. Shared with the cancel callback,
// which may still run after the exchange has given the slot back, or after the slot is gone.
struct Wakeup {
  syncx::Mutex mu;
  int fd GUARDED_BY(mu) = -1;  // an eventfd the wait watches; -1 once the slot is destroyed
  void Wake();
};

// A multi handle with its one easy handle. The multi keeps the connection cache, so together
// they are one connection that can be reused, by one thread at a time. The easy handle keeps the
// options every request shares from one request to the next.
struct Slot {
  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string route;  // what its kept connection leads to; "" when it keeps none
  ctx::TimePoint idle_since;
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();

  bool configured = false;  // the shared options are set on easy
  std::string proxy;        // the proxy set on easy ("" for direct)
  // What the options of the last request left set on easy, so the next sets only what differs.
  std::string url;
  std::string method;
  bool sends_body = false;
  curl_slist* headers_set = nullptr;
  // The callbacks' data is the slot, which outlives every request on it; this is the request
  // being sent (null between requests), and the error buffer is the slot's too.
  class Exchange* current = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The header list set on easy and the lines it holds: a client sends the same fields over
  // and over, so the list is built again only when they change.
  std::vector<std::string> header_lines;
  curl_slist* headers = nullptr;

  // The descriptors libcurl has open here (it opens and closes them through our callbacks),
  // oldest first: one while a connection is kept, rarely more.
  std::vector<int> sockets;
  // The request's connection whose received segments are counted, -1 for none. When libcurl
  // closes it, its count is taken just before.
  int watched = -1;
  std::optional<std::uint32_t> closed_count;
  bool watched_closed = false;

  // What libcurl asks to be told of: the sockets it waits on (CURL_POLL_* each) and its one timer.
  // The wait polls them itself and hands libcurl what it saw, so libcurl need not poll them again.
  struct Watch {
    curl_socket_t fd;
    int what;
  };
  std::vector<Watch> watches;
  bool timer_armed = false;
  bool timer_now = false;  // due at once (libcurl's usual 0), with no clock read
  ctx::TimePoint timer_at;
  int wake_fd = -1;            // the Wakeup's eventfd, owned by the slot
  std::vector<pollfd> polled;  // the last wait's descriptors: watches, then wake_fd
};

class Transport {
 public:
  explicit Transport(Settings s);
  ~Transport();

  const Settings& settings() const { return s_; }
  // The proxy for a request to host, as libcurl takes it; "" to go direct.
  std::string ProxyFor(const std::string& host) const;

  std::unique_ptr<Slot> Acquire(const std::string& route);
  void Release(std::unique_ptr<Slot> slot, bool keeps_connection, const std::string& route);

 private:
  Settings s_;
  std::string curl_proxy_;  // s_.proxy in libcurl's form ("" for none)
  syncx::Mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_ GUARDED_BY(mu_);  // oldest first
};

// One request of a chain: what is sent on one connection.
struct Hop {
  std::string method;
  netx::URL url;
  netx::Headers header;
  std::string body;
  std::shared_ptr<const BodySource> stream;  // sent in place of body when set
  std::atomic<bool>* first_byte = nullptr;
};

class Exchange {
 public:
  Exchange(std::shared_ptr<Transport> t, Hop hop);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sends the request and waits for the head of the final (not 1xx) answer.
  Status Start(const ctx::Ctx& c);
  // Up to n body bytes; 0 at the end.
  Result<std::size_t> Read(const ctx::Ctx& c, char* buf, std::size_t n);
  // Reads and drops at most max body bytes; true when the body ended within them.
  bool Drain(const ctx::Ctx& c, std::size_t max);
  // Ends the transfer and gives the connection back.
  void Finish();
  // The body bytes received and not yet read, when no read has begun and there are at most max;
  // else none. Reading goes on after them.
  std::string TakeBuffered(std::size_t max);

  int status() const { return status_; }
  const netx::Headers& header() const { return header_; }
  // The answer's fields, handed over to its Response.
  netx::Headers take_header() { return std::move(header_); }
  const Hop& hop() const { return hop_; }

 private:
  // libcurl's callbacks, their data the slot.
  static size_t on_header(char* buf, size_t size, size_t n, void* slot);
  static size_t on_body(char* buf, size_t size, size_t n, void* slot);
  static int on_prereq(void* slot, char*, char*, int, int);
  static size_t on_read(char* buf, size_t size, size_t n, void* slot);
  static int on_seek(void* slot, curl_off_t offset, int origin);

  void configure();
  void set_headers(CURL* e);
  Status drive(const ctx::Ctx& c, bool (*ready)(const Exchange&));
  Err abort(const ctx::Ctx& c);
  Err failed(const ctx::Ctx& c);
  Failure failure_of(const ctx::Ctx& c, CURLcode code) const;
  void header_line(std::string_view line);
  void watch_connection(const char* peer_ip, const char* local_ip, int peer_port, int local_port);
  void unwatch();
  bool answer_began();

  std::shared_ptr<Transport> t_;
  Hop hop_;
  std::string route_;
  std::string proxy_;  // "" when direct
  std::unique_ptr<Slot> slot_;

  bool attached_ = false;
  bool connected_ = false;             // libcurl is about to send on an established connection
  int prereqs_ = 0;                    // requests libcurl was about to send in this exchange
  bool resent_ = false;                // it tried to send a second time by itself (stopped)
  bool cut_short_ = false;             // the connection it gave up on had begun to answer
  bool watching_ = false;              // the slot counts this request's connection (see Slot::watched)
  std::uint32_t segments_before_ = 0;  // its data segments in when the request went out
  bool head_done_ = false;
  bool done_ = false;
  bool aborted_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  Err error_;  // the failure, once there is one

  int status_ = 0;
  std::vector<Header> fields_;  // of the answer whose head is being read
  netx::Headers header_;
  std::string pending_;  // body bytes not yet read
  std::size_t pos_ = 0;
  std::int64_t sent_ = 0;  // of the streamed request body
};

// The options of every libcurl handle of the client, for the request's exchanges and for
// connect-only streams (WebSockets) alike: HTTP/1.1, the explicit proxy (never the environment's),
// the dial budget, the CA bundle, close-on-exec sockets, no signals, no verbose output.
void connectionOptions(CURL* e, const Settings& s, const std::string& proxy, char* errbuf);

// What describeFailure needs to know of the handle's attempt.
struct FailureContext {
  const Settings& settings;
  const std::string& proxy;  // "" when direct
  const std::string& host;   // the target's host
  const char* errbuf;
  bool connected = false;  // libcurl was about to send on an established connection
  bool aborted = false;    // we cut the transfer short
};

// The Failure of a transfer that libcurl failed with code.
Failure describeFailure(CURL* e, const FailureContext& fc, const ctx::Ctx& c, CURLcode code);

// curl_multi_init with the descriptors it opens marked close-on-exec.
CURLM* newMulti();

// The transport behind a client, for streams that take over a connection.
std::shared_ptr<Transport> transportOf(const HTTPClient& c);

// getaddrinfo's code for host now, waiting at most max and while c runs: libcurl keeps the
// code of a failed lookup to itself, and "no such name" and "lookup failed" are told apart.
// 0 when the name resolves; EAI_AGAIN when no answer came in time.
int lookupCode(const std::string& host, const ctx::Ctx& c, Duration max);

}  // namespace brannox::netx::detail
