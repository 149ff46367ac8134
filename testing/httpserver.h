#pragma once
// A loopback HTTP/1.1 server for tests, on raw sockets so it can misbehave on purpose: scripted
// handlers per path, a log of every request exactly as it came, and faults on demand.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fault/result.h"
#include "syncx/mutex.h"

namespace brannox::testkit {

struct HttpField {
  std::string name;
  std::string value;
};

// A request as the server read it.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form from a proxy
  std::string version;
  std::vector<HttpField> headers;  // in the order sent, names as sent
  std::string body;                // decoded when it came chunked
  std::string peer;                // the client's address, without port
  int conn = 0;                    // which accepted connection carried it, from 1

  // The target's path without query (also for the absolute form).
  std::string path() const;
  // The first value by name, ignoring case; "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

enum class HttpFault {
  None,
  Reset,                // reset the connection once the request is read
  Close,                // close it without answering
  StatusThenReset,      // send the status line, then reset
  PartStatusThenReset,  // send "HTTP/1.1 20" (no line end), then reset
  HangAfterBody,        // send the head and body, then stay silent until the server stops
  CloseAfterBody,       // send the head and body, then close
  ResetAfterBody,       // send the head and body, then reset (a transfer cut mid-body with declared_length)
};

struct HttpReply {
  int status = 200;
  std::vector<HttpField> headers;
  std::string body;
  // Content-Length to announce instead of the body's size (a short body, with a fault above).
  std::optional<std::size_t> declared_length;
  HttpFault fault = HttpFault::None;
  // Wait this long before answering; the wait ends early when the server stops.
  std::chrono::milliseconds hold{0};

  static HttpReply Text(int status, std::string body);
  // A body of n bytes.
  static HttpReply Bytes(std::size_t n);
  static HttpReply Redirect(int status, std::string location);
  static HttpReply Fault(HttpFault f);
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;
// Looks at every request before its path's handler: an answer replaces the handler's.
using HttpFilter = std::function<std::optional<HttpReply>(const HttpRequest&)>;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on host (a loopback address) at a port the system picks.
  Status Start(const std::string& host = "127.0.0.1");
  // Ends every hold, closes every connection and joins every thread.
  void Stop();

  // The handler for an exact path; "*" answers every path that has none. Unhandled paths get 404.
  void Handle(const std::string& path, HttpHandler h);
  void Filter(HttpFilter f);
  // Whether requests() keeps each request's body (on unless turned off): a load of bodies of
  // megabytes need not stay in the test's memory.
  void LogBodies(bool on);
  // Ends a connection it could not write to for d (0: waits for good), as HTTP servers do with a
  // client that stopped reading its answer; their send buffers are small. For connections accepted
  // from now on.
  void SendTimeout(std::chrono::milliseconds d);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the host in brackets for IPv6.
  std::string origin() const;
  std::string url(std::string_view path) const;

  std::vector<HttpRequest> requests() const;
  std::size_t count() const;
  int connections() const;
  // Waits until at least n requests have been read.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds max) const;

 private:
  void accept_loop();
  void serve(int fd, int conn, std::string peer);
  bool hold(std::chrono::milliseconds d);  // false when the server stopped meanwhile

  std::string host_;
  int port_ = 0;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: readable once Stop has begun

  mutable syncx::Mutex mu_;
  mutable syncx::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<std::string, HttpHandler> handlers_ GUARDED_BY(mu_);
  HttpFilter filter_ GUARDED_BY(mu_);
  std::vector<HttpRequest> log_ GUARDED_BY(mu_);
  bool log_bodies_ GUARDED_BY(mu_) = true;
  std::chrono::milliseconds send_timeout_ GUARDED_BY(mu_){0};
  std::vector<int> open_fds_ GUARDED_BY(mu_);
  int accepted_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::thread acceptor_;  // started and joined by the owner's thread
};

// A loopback TCP port that nothing listens on at the moment of the call.
int FreePort(const std::string& host = "127.0.0.1");

}  // namespace brannox::testkit
