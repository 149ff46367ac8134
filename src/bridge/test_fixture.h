#pragma once
// What the bridge's tests share: scripted input, a frame sink, a project with agent configs on
// the fake platform, and a run of the bridge over them.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/internal.h"
#include "registry/registry.h"
#include "testing/fakeplatform.h"
#include "testing/json.h"
#include "testing/tempdir.h"
#include "version/version.h"

namespace brannox::bridge {

// Gives the chunks one read each, then the end of input.
class ChunkInput : public Reader {
 public:
  explicit ChunkInput(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  Result<std::size_t> Read(const ctx::Ctx&, char* buf, std::size_t n) override {
    while (!chunks_.empty() && off_ == chunks_.front().size()) {
      chunks_.pop_front();
      off_ = 0;
    }
    if (chunks_.empty()) return fault::EndOfInput();
    std::size_t k = chunks_.front().copy(buf, n, off_);
    off_ += k;
    return k;
  }

 private:
  std::deque<std::string> chunks_;
  std::size_t off_ = 0;
};

// A pipe whose read end is the bridge's standard input, for input that comes while it runs.
class PipeInput {
 public:
  PipeInput() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r_ = fds[0];
    w_ = fds[1];
  }
  ~PipeInput() {
    Close();
    ::close(r_);
  }
  std::shared_ptr<bridge::Reader> Input() const { return FdInput(r_); }
  void Send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(w_, bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<std::size_t>(n);
    }
  }
  void Close() {
    if (w_ >= 0) ::close(w_);
    w_ = -1;
  }

 private:
  int r_ = -1;
  int w_ = -1;
};

// The frames the bridge wrote, one line each; fails every write once Break is called.
class Sink {
 public:
  WriteFunc Func() {
    return [this](std::string_view bytes) -> Status {
      syncx::Lock lk(mu_);
      if (broken_) return fault::Plain("write stdout: broken pipe");
      writes_.emplace_back(bytes);
      cv_.NotifyAll();
      return {};
    };
  }
  void Break() {
    syncx::Lock lk(mu_);
    broken_ = true;
  }
  std::vector<std::string> Lines() const {
    syncx::Lock lk(mu_);
    std::vector<std::string> out;
    for (const std::string& w : writes_) out.push_back(w.substr(0, w.size() - 1));
    return out;
  }
  std::vector<std::string> Writes() const {
    syncx::Lock lk(mu_);
    return writes_;
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds max = std::chrono::seconds(10)) const {
    syncx::Lock lk(mu_);
    const auto until = std::chrono::steady_clock::now() + max;
    while (writes_.size() < n && cv_.WaitUntil(lk, until)) {
    }
    return writes_.size() >= n;
  }

 private:
  mutable syncx::Mutex mu_;
  mutable syncx::CondVar cv_;
  std::vector<std::string> writes_ GUARDED_BY(mu_);
  bool broken_ GUARDED_BY(mu_) = false;
};

// Process facts from a table, for the registry's look at this process's ancestors.
class TableProcesses : public registry::Processes {
 public:
  std::map<int, registry::ProcInfo> facts;
  Result<registry::ProcInfo> Info(int pid) override {
    syncx::Lock lk(mu_);
    auto it = facts.find(pid);
    if (it == facts.end()) return fault::Plain("registry: no such process");
    return it->second;
  }
  bool ThisProgram(int) override { return false; }  // session records are told by their tokens
  void Set(int pid, registry::ProcInfo info) {
    syncx::Lock lk(mu_);
    facts[pid] = info;
  }

 private:
  syncx::Mutex mu_;
};

// A project folder whose agents live on the fake platform.
class BridgeTest : public ::testing::Test {
 protected:
  static constexpr int kSelf = 4242;
  static constexpr int kTerminal = 4000;  // the registered ancestor: this process's parent

  void SetUp() override {
    auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
    ASSERT_TRUE(net.ok()) << net.error().Text();
    client = mcpclient::New(*net, session::Session("sess-1", "bridge"));
    procs = std::make_shared<TableProcesses>();
    procs->Set(kSelf, {kTerminal, "linux:b:self"});
    procs->Set(kTerminal, {1, "linux:b:term"});
  }

  std::string AgentsDir() const { return project.Join(".brannox/agents"); }
  std::string ConfigPath(const std::string& name) const { return AgentsDir() + "/" + name + ".json"; }

  // An agent the platform knows (the fixture's own, or on) and its config in the project.
  void AddAgent(const std::string& name, testkit::FakePlatform* on = nullptr) {
    testkit::FakePlatform& p = on ? *on : platform;
    p.AddAgent(name);
    testkit::WriteFile(ConfigPath(name),
                       "{\n  \"token\": \"tok-" + name + "\",\n  \"mcp_url\": \"" + p.MCPURL() + "\"\n}\n");
  }

  // Registers this process's terminal as a session of agent.
  void RegisterTerminal(const std::string& agent, const std::string& session) {
    registry::Entry e{kTerminal, "linux:b:term", agent, ConfigPath(agent), session, "tmux", ""};
    ASSERT_TRUE(registry::Write(locator(), clock::Time::FromUnixMilli(1700000000000), e).ok());
  }

  machine::Locator locator() const { return machine::Locator{"linux", home.path(), ""}; }

  Options Opts(std::shared_ptr<Reader> in) {
    Options o;
    o.AgentsDir = AgentsDir();
    o.Locator = locator();
    o.HostID = "host-1";
    o.Processes = procs;
    o.Self = kSelf;
    o.Stdin = std::move(in);
    o.Stdout = out.Func();
    o.Logf = [this](const std::string& text) {
      syncx::Lock lk(log_mu);
      log.push_back(text);
    };
    o.Client = client;
    return o;
  }

  // Resolves and runs the bridge over the given lines (each gets a LF).
  Err Serve(Options o, const std::vector<std::string>& lines) {
    std::string input;
    for (const std::string& l : lines) input += l + "\n";
    o.Stdin = std::make_shared<ChunkInput>(std::vector<std::string>{input});
    Resolution r = Resolve(o);
    return bridge::Run(ctx::Background(), r.Bound, r.Available, r.Err, std::move(o));
  }

  std::vector<std::string> Log() {
    syncx::Lock lk(log_mu);
    return log;
  }

  testkit::TempDir project;
  testkit::TempDir home;
  testkit::FakePlatform platform;
  std::shared_ptr<mcpclient::Client> client;
  std::shared_ptr<TableProcesses> procs;
  Sink out;
  syncx::Mutex log_mu;
  std::vector<std::string> log GUARDED_BY(log_mu);
};

// A local tool that answers with the request's arguments, and appends itself to a tools/list.
inline LocalTool FakeTool(const std::string& name, std::atomic<int>* ran) {
  LocalTool t;
  t.IsCall = [name](const jsonx::Object& r) {
    jsonx::Object params = r.ObjectAt("params");
    return r.String("method") == "tools/call" && params && params.String("name") == name;
  };
  t.Answer = [ran, name](const ctx::Ctx&, const LocalCall& call) {
    ++*ran;
    jsonx::Object result = toolText(false, name + " for " + call.Identity.ConfigPath);
    result.Set("project", call.ProjectFolder);
    return result;
  };
  t.AddTo = [name](jsonx::Object& answer) {
    jsonx::Object result = answer.ObjectAt("result");
    if (!result || result.String("nextCursor") != "") return;
    const jsonx::Value* tools = result.Find("tools");
    if (!tools || !tools->AsList()) return;
    jsonx::List copy = *tools->AsList();
    jsonx::List grown;
    for (const auto& v : copy) {
      if (v.AsObject() && v.AsObject().String("name") == name) return;
      grown.push_back(v);
    }
    jsonx::Object def = jsonx::NewObject();
    def.Set("name", name);
    grown.push_back(def);
    result.Set("tools", grown);
  };
  return t;
}

// The frame lines parsed back, for looking at their members.
inline std::vector<jsonx::Object> Frames(const std::vector<std::string>& lines) {
  std::vector<jsonx::Object> out;
  for (const std::string& l : lines) {
    auto o = jsonx::DecodeObject(l);
    EXPECT_TRUE(o.ok()) << l;
    out.push_back(o.ok() ? *o : jsonx::NewObject());
  }
  return out;
}

}  // namespace brannox::bridge
