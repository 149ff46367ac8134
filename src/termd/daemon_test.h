#pragma once
// A daemon served in this process on loopback, and a client that speaks its lines.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "ctx/wait.h"
#include "jsonx/jsonx.h"
#include "run/run.h"
#include "termd/termd.h"
#include "testing/tempdir.h"

namespace brannox::termd {

using namespace std::chrono_literals;

inline ctx::TimePoint in(std::chrono::milliseconds d) {
  return ctx::Steady::now() + d;
}

// One client connection (blocking descriptor, reads bounded by deadlines).
class Peer {
 public:
  explicit Peer(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (w <= 0) return;
      done += static_cast<std::size_t>(w);
    }
  }
  void Line(const std::string& line) { Send(line + "\n"); }

  // Reads more bytes into the buffer; false at the end of the stream or the deadline.
  bool More(ctx::TimePoint deadline) {
    auto ready = ctx::WaitReadable(ctx::Background(), fd_, deadline);
    if (!ready.ok() || !*ready) {
      timed_out_ = true;
      return false;
    }
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // The next line without its line feed; nullopt when none came before the deadline.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait = 20s) {
    auto deadline = in(wait);
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!More(deadline)) return std::nullopt;
    }
  }
  // Reads until the received bytes hold want; true when they do.
  bool ReadUntil(const std::string& want, std::chrono::milliseconds wait = 20s) {
    auto deadline = in(wait);
    while (buf_.find(want) == std::string::npos) {
      if (!More(deadline)) return false;
    }
    return true;
  }
  // True when the daemon closed the connection before the deadline (buffered bytes dropped).
  bool Closed(std::chrono::milliseconds wait = 20s) {
    auto deadline = in(wait);
    while (More(deadline)) {
    }
    return eof_;
  }
  std::string& buffer() { return buf_; }
  bool timed_out() const { return timed_out_; }

  // Sends a request line and decodes the answer line.
  jsonx::Object Ask(const std::string& line) {
    Line(line);
    auto got = ReadLine();
    if (!got) return jsonx::Object();
    auto o = jsonx::DecodeObject(*got);
    return o.ok() ? *o : jsonx::Object();
  }
  // The answer line as received.
  std::string AskText(const std::string& line) {
    Line(line);
    return ReadLine().value_or("<none>");
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  bool timed_out_ = false;
  std::string buf_;
};

inline std::string json_string(const std::string& s) {
  auto t = jsonx::Encode(jsonx::Value(s), "");
  return t.ok() ? *t : "<bad>";
}

inline std::string text_of(const jsonx::Object& o) {
  auto t = jsonx::Encode(o, "");
  return t.ok() ? *t : "<bad>";
}

}  // namespace brannox::termd

namespace brannox::termd {

// A started daemon for a temporary project; stopped and waited for at the end of the test.
class Daemon {
 public:
  Daemon() {
    auto [g, c] = run::Group::New(ctx::Background());
    group_ = g;
    Options o;
    o.Project = dir_.path();
    o.Snapshot = procenv::Snapshot({"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=dumb"});
    o.Group = group_;
    server_.emplace(Server::New(o));
    auto port = server_->Start();
    if (!port.ok()) {
      ADD_FAILURE() << port.error().Text();
      return;
    }
    port_ = *port;
    auto rec = jsonx::DecodeObject(testkit::ReadFile(StatePath(dir_.path())));
    if (rec.ok()) cookie_ = rec->String("cookie");
  }
  ~Daemon() {
    server_->Stop();
    Err e = group_->Wait();
    EXPECT_FALSE(e) << e.Text();
  }

  int port() const { return port_; }
  const std::string& cookie() const { return cookie_; }
  const std::string& project() const { return dir_.path(); }
  const Server& server() const { return *server_; }
  const std::shared_ptr<run::Group>& group() const { return group_; }

  // A connection past the authentication line.
  std::unique_ptr<Peer> Client(int rcvbuf = 0) {
    auto p = std::make_unique<Peer>(port_, rcvbuf);
    std::string hello = p->AskText(R"({"auth":")" + cookie_ + R"("})");
    EXPECT_EQ(hello, R"({"ok":true,"hello":"brannox-term"})");
    return p;
  }
  // One request on a fresh connection.
  jsonx::Object Ask(const std::string& line) { return Client()->Ask(line); }

  // Polls "state" of name until pred holds of it; the last state seen.
  template <class Pred>
  jsonx::Object WaitState(const std::string& name, Pred pred, std::chrono::milliseconds wait = 20s) {
    auto deadline = in(wait);
    auto p = Client();
    for (;;) {
      auto st = p->Ask(R"({"cmd":"state","name":")" + name + R"("})");
      if (pred(st) || ctx::Steady::now() > deadline) return st;
      ctx::Background()->WaitFor(10ms);
    }
  }
  // Polls "capture" of name until its text holds want; the last text.
  std::string WaitScreen(const std::string& name, const std::string& want,
                         std::chrono::milliseconds wait = 20s) {
    auto deadline = in(wait);
    auto p = Client();
    for (;;) {
      auto got = p->Ask(R"({"cmd":"capture","name":")" + name + R"("})");
      std::string text = got.String("text");
      if (text.find(want) != std::string::npos || ctx::Steady::now() > deadline) return text;
      ctx::Background()->WaitFor(10ms);
    }
  }

 private:
  testkit::TempDir dir_{"brannox-termd"};
  std::shared_ptr<run::Group> group_;
  std::optional<Server> server_;
  int port_ = 0;
  std::string cookie_;
};

}  // namespace brannox::termd
