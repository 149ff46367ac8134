#pragma once
// What the listener's tests share: the fake platform with one agent, the listener's options
// bound to it, a captured standard output and log, and scripted await_messages answers.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listen/internal.h"
#include "testing/fakeclock.h"
#include "testing/fakeplatform.h"
#include "testing/json.h"
#include "testing/tempdir.h"

namespace brannox::listen {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& f, std::chrono::milliseconds max = 10s) {
  auto until = std::chrono::steady_clock::now() + max;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    ctx::Background()->WaitFor(2ms);
  }
  return true;
}

// A pipe whose reader never reads, full to the brim; its write end blocks again. Both ends
// are the caller's to close.
struct FullPipe {
  int read_end = -1, write_end = -1;
  FullPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_end = fds[0];
    write_end = fds[1];
    std::string block(65536, 'x');
    while (::write(write_end, block.data(), block.size()) > 0) {
    }
    ::fcntl(write_end, F_SETFL, 0);
  }
  ~FullPipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;
};

// Lines written by the listener, and a switch that makes the next writes fail.
struct Captured {
  syncx::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
  int fail_after GUARDED_BY(mu) = -1;  // writes that succeed before the failures; -1: never fail
  int writes GUARDED_BY(mu) = 0;

  WriteFunc writer() {
    return [this](const ctx::Ctx&, std::string_view bytes) -> Status {
      syncx::Lock l(mu);
      if (fail_after >= 0 && writes >= fail_after) return fault::FromErrno(EPIPE);
      ++writes;
      lines.emplace_back(bytes);
      return {};
    };
  }
  std::vector<std::string> all() {
    syncx::Lock l(mu);
    return lines;
  }
  std::size_t size() {
    syncx::Lock l(mu);
    return lines.size();
  }
};

struct Logged {
  syncx::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
  void add(const std::string& l) {
    syncx::Lock k(mu);
    lines.push_back(l);
  }
  std::vector<std::string> all() {
    syncx::Lock k(mu);
    return lines;
  }
  int count(const std::string& line) {
    syncx::Lock k(mu);
    return static_cast<int>(std::count(lines.begin(), lines.end(), "brannox-listen: " + line));
  }
  bool has_prefix(const std::string& start) {
    syncx::Lock k(mu);
    for (const auto& l : lines)
      if (l.rfind("brannox-listen: " + start, 0) == 0) return true;
    return false;
  }
};

// An await_messages answer: {"messages": [...]} plus the given members.
inline testkit::ToolReply answer(const std::string& messages_json, const std::string& more = "") {
  std::string text = "{\"messages\":" + messages_json + (more.empty() ? "" : "," + more) + "}";
  return testkit::ToolReply::Ok(testkit::ObjectOf(text));
}

// n messages with numeric ids from, from+1, ... in conversation c.
inline std::string messages(int from, int n, const std::string& c = "c1") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += "{\"id\":" + std::to_string(from + i) + ",\"conversation_id\":\"" + c +
           "\",\"sender\":{\"username\":\"bob\"},\"body\":\"m" + std::to_string(from + i) + "\"}";
  }
  return out + "]";
}

class ListenTest : public ::testing::Test {
 protected:
  ListenTest() {
    ::signal(SIGPIPE, SIG_IGN);
    platform.AddAgent("alice");
    auto n = netx::NewClient("", "brannox-test/1", {});
    EXPECT_TRUE(n.ok());
    net = *n;
    mcp = mcpclient::New(net, session::Session("sess-1", "listener"));
  }

  agentcfg::Config config() {
    agentcfg::Config cfg;
    cfg.File = jsonx::NewObject();
    cfg.File.Set("token", "tok-alice");
    cfg.File.Set("mcp_url", platform.MCPURL());
    cfg.Path = dir.Join(".brannox/agents/alice.json");
    cfg.HostID = "host-1";
    cfg.Transport = "idle";
    return cfg;
  }

  Options options() {
    Options o;
    o.Config = config();
    o.Identity = "alice";
    o.MCP = mcp;
    o.Session = session::Session("sess-1", "listener");
    o.Stdout = out.writer();
    o.Log = [this](const std::string& l) { logs.add(l); };
    o.Clock = &clock;
    o.Jitter = [](clock::Duration) { return clock::Duration(0); };
    return o;
  }

  // The await_messages calls' arguments so far.
  std::vector<jsonx::Object> polls() {
    std::vector<jsonx::Object> out;
    for (auto& c : platform.Calls("await_messages")) out.push_back(c.arguments);
    return out;
  }

  // Every later await_messages call answers at once with no message (the built-in one holds
  // for real time).
  void answerEmptyWhenIdle() {
    platform.OnTool("await_messages", [](const testkit::ToolCall&) { return answer("[]"); });
  }

  testkit::TempDir dir;
  testkit::FakeClock clock;
  testkit::FakePlatform platform;
  netx::Client net;
  std::shared_ptr<mcpclient::Client> mcp;
  Captured out;
  Logged logs;
};

}  // namespace brannox::listen
