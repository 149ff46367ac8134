#pragma once
// The stand-in platform: the in-process fake platform and Pusher endpoint with the routes the
// built program calls, wake senders (push event, signed webhook) and the control interface under
// /_standin/ (see testing/standinproc.h for the routes).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "syncx/mutex.h"
#include "testing/fakeplatform.h"
#include "testing/fakepusher.h"

namespace brannox::testkit::standin {

struct Options {
  std::vector<std::string> agents;
  bool push = false;        // realtime settings offered from the start
  std::string release_dir;  // served as the release area when not empty
  // Where log lines go; may be empty.
  std::function<void(const std::string&)> log;
};

class Standin {
 public:
  explicit Standin(Options o);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Starts the Pusher endpoint and installs every route.
  Status Start();
  // Ends held faults and polls, then both servers.
  void Stop();

  std::string Origin() const { return platform_.Origin(); }
  std::string MCPURL() const { return platform_.MCPURL(); }
  int PusherPort() const { return pusher_.port(); }

 private:
  struct Fault {
    std::string route;
    int status = 0;
    std::string body;
    std::vector<HttpField> headers;
    std::chrono::milliseconds hang{0};
    bool close_mid = false;
    bool reset = false;
    int times = 1;  // 0: until cleared
  };
  struct Wake {
    std::string agent, kind, detail;
    int status = 0;
  };
  struct Upload {
    std::string agent, content_type;
    std::size_t bytes = 0;
  };

  std::optional<HttpReply> filter(const HttpRequest& req);
  std::optional<HttpReply> apply(const Fault& f);
  HttpReply control(const HttpRequest& req);

  FakeAgent add_agent(const std::string& username);
  std::optional<std::string> agent_of(const HttpRequest& req) const;
  HttpReply approve(const jsonx::Object& body);
  HttpReply post_message(const jsonx::Object& body);
  HttpReply add_fault(const jsonx::Object& body);
  HttpReply set_release(const jsonx::Object& body);
  HttpReply serve_file(const jsonx::Object& body);
  std::vector<std::string> wake(const std::string& agent, const std::string& message_id);
  void serve_release_dir(const std::string& dir);
  void log(const std::string& line) const;

  Options opt_;
  FakePlatform platform_;
  FakePusher pusher_;
  std::unique_ptr<PusherRoutes> routes_;

  mutable syncx::Mutex mu_;
  syncx::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool push_ GUARDED_BY(mu_) = false;
  std::map<std::string, FakeAgent> agents_ GUARDED_BY(mu_);
  std::vector<Fault> faults_ GUARDED_BY(mu_);
  int device_requests_ GUARDED_BY(mu_) = 0;
  bool device_pending_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::string> endpoints_ GUARDED_BY(mu_);  // agent -> URL
  std::map<std::string, std::string> secrets_ GUARDED_BY(mu_);    // agent -> webhook secret
  std::vector<Wake> wakes_ GUARDED_BY(mu_);
  std::vector<Upload> uploads_ GUARDED_BY(mu_);
  std::map<std::string, std::string> release_ GUARDED_BY(mu_);  // file name -> bytes
  std::set<std::string> release_routed_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
};

}  // namespace brannox::testkit::standin
