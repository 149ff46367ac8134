#pragma once
// Fakes for the socket leader's tests, header only so its helper programs share them with the unit
// tests: a push hub that records what a leader role asks of it, a hand-spoken end of a control
// connection, and a loopback listener standing in for a leader.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ctx/wait.h"
#include "leader/internal.h"
#include "syncx/mutex.h"

namespace brannox::leader {

// Reaches a Hub's seams: its push hub factory and its reported state.
struct hubAccess {
  static void useHub(Hub& h, pushHubFactory f) { h.makeHub_ = std::move(f); }
  static void report(Hub& h, bool c, bool a, std::optional<std::vector<std::string>> s) {
    h.setState(c, a, std::move(s));
  }
  // How many processes take a username's wakes (this one's own agent among them) while h leads;
  // 0 while it does not.
  static std::size_t subscribers(Hub& h, const std::string& username) {
    std::shared_ptr<role> r;
    {
      syncx::Lock l(h.mu_);
      r = h.current_;
    }
    auto lead = std::dynamic_pointer_cast<leaderRole>(r);
    if (!lead) return 0;
    syncx::Lock l(lead->mu_);
    auto it = lead->subscribers_.find(username);
    return it == lead->subscribers_.end() ? 0 : it->second.size();
  }
};

}  // namespace brannox::leader

namespace brannox::testkit {

// Polls f until it holds, for at most 10 s.
template <class F>
bool Eventually(F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::yield();
  }
  return false;
}

class FakePushHub : public leader::pushHub {
 public:
  // What every hub made by one factory shares with the test.
  struct Record {
    syncx::Mutex mu;
    // "add <u>", "remove <u>", "idle <u> true|false", "wake", "stop", in call order.
    std::vector<std::string> calls GUARDED_BY(mu);
    std::map<std::string, hub::SplitWakeFunc> wakes GUARDED_BY(mu);
    std::map<std::string, std::string> tokens GUARDED_BY(mu);
    bool connected GUARDED_BY(mu) = true;
    // Announce a state change after each Add, as the real hub does once the channel is subscribed.
    bool announceAdds GUARDED_BY(mu) = false;
    // What Start returns, at once.
    Err startErr GUARDED_BY(mu);
    std::function<void(bool)> onState GUARDED_BY(mu);

    std::vector<std::string> Calls() {
      syncx::Lock l(mu);
      return calls;
    }
    // The push wake of a subscribed username, both parts in a row as the hub runs them; none when
    // it has none.
    hub::WakeFunc WakeOf(const std::string& u) {
      syncx::Lock l(mu);
      auto it = wakes.find(u);
      if (it == wakes.end()) return nullptr;
      return [first = it->second](const ctx::Ctx& c, const std::string& name) -> Err {
        hub::WakeFunc rest = first(name);
        return rest ? rest(c, name) : nullptr;
      };
    }
    std::string TokenOf(const std::string& u) {
      syncx::Lock l(mu);
      return tokens[u];
    }
    std::vector<std::string> Subscribed() {
      syncx::Lock l(mu);
      std::vector<std::string> out;
      for (const auto& [u, _] : wakes) out.push_back(u);
      return out;
    }
    // Fires the push wake of a subscribed username; false when it has none.
    bool Fire(const std::string& u) {
      hub::WakeFunc w = WakeOf(u);
      if (!w) return false;
      (void)w(ctx::Background(), u);
      return true;
    }
  };

  // Makes hubs that record into r.
  static leader::pushHubFactory Factory(std::shared_ptr<Record> r) {
    return [r](std::function<void(bool)> on_state) -> std::unique_ptr<leader::pushHub> {
      {
        syncx::Lock l(r->mu);
        r->onState = std::move(on_state);
      }
      return std::make_unique<FakePushHub>(r);
    };
  }

  explicit FakePushHub(std::shared_ptr<Record> r) : r_(std::move(r)) {}

  Err Start() override {
    syncx::Lock l(r_->mu);
    return r_->startErr;
  }
  void Stop() override { note("stop"); }
  void Add(const std::string& u, const std::string& token, hub::SplitWakeFunc w) override {
    std::function<void(bool)> announce;
    {
      syncx::Lock l(r_->mu);
      r_->calls.push_back("add " + u);
      r_->wakes[u] = std::move(w);
      r_->tokens[u] = token;
      if (r_->announceAdds) announce = r_->onState;
    }
    if (announce) announce(true);
  }
  void Remove(const std::string& u) override {
    syncx::Lock l(r_->mu);
    r_->calls.push_back("remove " + u);
    r_->wakes.erase(u);
  }
  void SetIdleVote(const std::string& u, bool v) override { note("idle " + u + (v ? " true" : " false")); }
  void Wake() override { note("wake"); }
  bool IsConnected() override {
    syncx::Lock l(r_->mu);
    return r_->connected;
  }
  bool IsAsleep() override { return false; }
  std::vector<std::string> Subscribed() override { return r_->Subscribed(); }

 private:
  void note(const std::string& c) {
    syncx::Lock l(r_->mu);
    r_->calls.push_back(c);
  }
  std::shared_ptr<Record> r_;
};

// One end of a control connection spoken by hand: raw bytes out, lines in, each within 10 s.
class LinePeer {
 public:
  explicit LinePeer(leader::connPtr c)
      : conn_(std::move(c)),
        reader_(std::make_unique<leader::lineReader>([c = conn_](char* b, std::size_t n) {
          return c->read(b, n, ctx::Steady::now() + std::chrono::seconds(10));
        })) {}
  // Dials the port on 127.0.0.1; a peer without connection when that fails.
  static LinePeer Dial(int port) {
    auto c = leader::dialLoopback(ctx::Background(), ctx::Background(), port, std::chrono::seconds(3));
    return LinePeer(c.ok() ? *c : nullptr);
  }
  bool Connected() const { return conn_ != nullptr; }
  const leader::connPtr& Conn() const { return conn_; }

  // Raw bytes, exactly as given; false when the peer closed before all were sent.
  bool Send(const std::string& raw) {
    if (!conn_) return false;
    std::size_t done = 0;
    while (done < raw.size()) {
      ssize_t w = ::send(conn_->fd(), raw.data() + done, raw.size() - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EAGAIN) {
        auto ready =
            ctx::WaitWritable(ctx::Background(), conn_->fd(), ctx::Steady::now() + std::chrono::seconds(10));
        if (!ready.ok() || !*ready) return false;
        continue;
      }
      if (w < 0) return false;
      done += static_cast<std::size_t>(w);
    }
    return true;
  }
  // The next line; "EOF" when the other end closed, "ERR: ..." on a timeout or an error.
  std::string Line() {
    if (!conn_) return "ERR: not connected";
    auto l = reader_->next();
    if (l.ok()) return *l;
    return fault::Is(l.error(), fault::EndOfInput()) ? "EOF" : "ERR: " + l.error()->Text();
  }
  // The next object line whose key holds this string, skipping others; empty when the stream ended.
  jsonx::Object Next(const std::string& key, const std::string& value) {
    for (;;) {
      std::string l = Line();
      if (l == "EOF" || l.starts_with("ERR")) return {};
      auto o = jsonx::DecodeObject(l);
      if (o.ok() && o->String(key) == value) return *o;
    }
  }
  jsonx::Object Event(const std::string& name) { return Next("event", name); }
  // Reads until the other end closes: true when it did, false on a timeout.
  bool Closed() {
    for (;;) {
      std::string l = Line();
      if (l == "EOF" || l.find("connection reset") != std::string::npos) return true;
      if (l.starts_with("ERR")) return false;
    }
  }

 private:
  leader::connPtr conn_;
  std::unique_ptr<leader::lineReader> reader_;
};

// A listener on 127.0.0.1 that plays the leader's side by hand.
class FakeLeader {
 public:
  FakeLeader() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~FakeLeader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FakeLeader(const FakeLeader&) = delete;
  FakeLeader& operator=(const FakeLeader&) = delete;

  int port() const { return port_; }
  // The next follower's connection, within 10 s; a peer without connection when none came.
  LinePeer Accept() {
    auto ready = ctx::WaitReadable(ctx::Background(), fd_, ctx::Steady::now() + std::chrono::seconds(10));
    if (!ready.ok() || !*ready) return LinePeer(nullptr);
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return LinePeer(c < 0 ? nullptr : std::make_shared<leader::conn>(c, ctx::Background()));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace brannox::testkit
