#include "app/as.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/test_support.h"
#include "registry/registry.h"

namespace brannox::app {
namespace {

using testsupport::BufferWriter;
using testsupport::Journal;
using testsupport::TempDir;

// The record's text without its layout.
std::string compact(std::string json) {
  std::string out;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '\n') {
      while (i + 1 < json.size() && json[i + 1] == ' ') ++i;
      continue;
    }
    out += json[i];
    if (json.compare(i, 3, "\": ") == 0) {
      out += ':';
      i += 2;
    }
  }
  return out;
}

// Keeps the test process's working folder: `as` by hand enters the project folder.
struct KeepCwd {
  KeepCwd() { (void)!::getcwd(dir, sizeof dir); }
  ~KeepCwd() { (void)!::chdir(dir); }
  char dir[PATH_MAX] = {};
};

class AsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Stdout = out;
    env.Stderr = err;
    proj = tmp.Join("proj");
    env.Cwd = proj;
    env.Locator = machine::Locator{"linux", tmp.Join("home"), ""};
    path = "/usr/bin:/bin";
    env.PID = ::getpid();
    env.Now = [] { return clock::Time::FromUnix(1800000000); };
    testkit::WriteFile(tmp.Join("proj/.keep"), "");
  }

  std::string configOf(const std::string& name) const { return proj + "/.brannox/agents/" + name + ".json"; }
  void agent(const std::string& name) { testkit::WriteFile(configOf(name), R"({"token":"t","host":"http://127.0.0.1:9"})" "\n"); }
  std::string record() const { return registry::Dir(env.Locator) + "/" + std::to_string(::getpid()) + ".json"; }

  int run(const std::string& agent_word, std::vector<std::string> command, bool separated, Flags f = {}) {
    env.Snapshot = procenv::Snapshot({"PATH=" + path, "HOME=" + tmp.Join("home")});
    Args a;
    a.Command = "as";
    a.Agent = agent_word;
    a.Flags = f;
    context c(env, a, session::Session("s", "client"), std::move(command), separated);
    c.hostID = "host-1";
    return runAs(c);
  }

  KeepCwd keep;
  TempDir tmp;
  Env env;
  std::string path;
  std::string proj;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<BufferWriter> out = std::make_shared<BufferWriter>(journal, 'o');
  std::shared_ptr<BufferWriter> err = std::make_shared<BufferWriter>(journal, 'e');
};

TEST_F(AsCommand, RefusalsBeforeAnythingStarts) {
  const std::string usage =
      "brannox: usage: brannox as <agent> [--managed | -- <command> [arguments…]]   for example: brannox as "
      "claude-brannox\n";
  struct Case {
    const char* name;
    bool with_agents;
    std::string agent_word;
    std::vector<std::string> command;
    bool separated;
    bool managed;
    int want;
    std::string says;
  } cases[] = {
      {"no agent word", true, "", {"sh"}, true, false, 64, usage},
      {"-- and nothing after it", true, "bob", {}, true, false, 64, usage},
      {"--managed with --", true, "bob", {"sh"}, true, true, 64,
       "brannox: --managed starts the agent's own tool, the one its courier knows — a command of your choosing runs "
       "unmanaged: brannox as bob -- <command>; nothing was started\n"},
      {"an agent the project lacks", true, "zed", {"sh"}, true, false, 1,
       "brannox: zed is not an agent of this project ({}) — its agents are ann, bob; nothing was started\n"},
      {"a project without agents", false, "bob", {"sh"}, true, false, 1,
       "brannox: {} holds no agents — `brannox add` authorizes one; nothing was started\n"},
      {"a program that is nowhere", true, "bob", {"brannox-no-such-tool"}, true, false, 127,
       "brannox: brannox-no-such-tool: not found on PATH — nothing was started\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a project of its own.
    proj = tmp.Join(std::string(c.name) + "/proj");
    env.Cwd = proj;
    testkit::WriteFile(proj + "/.keep", "");
    if (c.with_agents) {
      agent("ann");
      agent("bob");
    }
    err = std::make_shared<BufferWriter>(journal = std::make_shared<Journal>(), 'e');
    env.Stderr = err;
    Flags f;
    f.Managed = c.managed;
    EXPECT_EQ(run(c.agent_word, c.command, c.separated, f), c.want);
    EXPECT_EQ(err->Text(), fmt::format(fmt::runtime(c.says), proj + "/.brannox/agents"));
    EXPECT_EQ(testkit::ReadFile(record()), "<absent>");
    struct stat st {};
    EXPECT_NE(::stat((proj + "/.brannox/logs").c_str(), &st), 0) << "a managed start began";
  }
}

// A tool found only through the current folder never runs: its name is looked up on the
// absolute PATH entries alone.
TEST_F(AsCommand, CurrentFolderIsNeverSearched) {
  agent("bob");
  const std::string marker = tmp.Join("ran");
  const std::string tool = fmt::format("#!/bin/sh\ntouch {}\n", marker);
  testkit::WriteFile(tmp.Join("proj/mytool"), tool, 0755);
  testkit::WriteFile(tmp.Join("proj/bin/mytool"), tool, 0755);
  ASSERT_EQ(::chdir(tmp.Join("proj").c_str()), 0);
  for (const char* entries : {".", ":/usr/bin", "/usr/bin::/bin", "bin:/usr/bin"}) {
    SCOPED_TRACE(entries);
    path = entries;
    err = std::make_shared<BufferWriter>(journal = std::make_shared<Journal>(), 'e');
    env.Stderr = err;
    EXPECT_EQ(run("bob", {"mytool"}, true), 127);
    EXPECT_EQ(err->Text(), "brannox: mytool: not found on PATH — nothing was started\n");
    EXPECT_EQ(testkit::ReadFile(marker), "<absent>");
  }
}

// The record holds while the tool runs and goes when it ends; the tool's code comes back.
TEST_F(AsCommand, RunsTheToolByHandWithItsRecord) {
  agent("bob");
  const std::string seen = tmp.Join("seen.json");
  const std::string script =
      fmt::format("cp {} {} || exit 3; [ \"$(pwd)\" = {} ] || exit 4; exit 7", record(), seen, tmp.Join("proj"));
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(run("bob", {"sh", "-c", script}, true), 7);
  EXPECT_EQ(err->Text(), "brannox: bob → sh -c " + script + "\n");
  EXPECT_EQ(testkit::ReadFile(record()), "<absent>");
  const std::string rec = compact(testkit::ReadFile(seen));
  std::size_t at = 0;
  for (const std::string& part :
       {fmt::format("\"pid\":{}", ::getpid()), std::string("\"start\":\"linux:"), std::string("\"agent\":\"bob\""),
        "\"config_path\":\"" + configOf("bob") + "\"", std::string("\"session\":\"brannox as sh\""),
        std::string("\"backend\":\"direct\""), std::string("\"created_at\":\"2027-01-15T08:00:00.000Z\"")}) {
    std::size_t next = rec.find(part, at);
    ASSERT_NE(next, std::string::npos) << part << " in " << rec;
    at = next;
  }
}

TEST_F(AsCommand, SessionStartedByTheCourier) {
  agent("bob");
  const std::string seen = tmp.Join("seen.json");
  struct Case {
    const char* backend;
    const char* want;
  } cases[] = {{"NATIVE", "\"backend\":\"native\""}, {"", "\"backend\":\"tmux\""}, {"odd", "\"backend\":\"tmux\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    ASSERT_EQ(::chdir("/"), 0);
    err = std::make_shared<BufferWriter>(journal = std::make_shared<Journal>(), 'e');
    env.Stderr = err;
    Flags f;
    f.Session = "brannox-bob-abc123";
    f.Backend = c.backend;
    const std::string script = fmt::format("cp {} {} && [ \"$(pwd)\" = / ]", record(), seen);
    EXPECT_EQ(run("bob", {"sh", "-c", script}, true, f), 0);
    EXPECT_EQ(err->Text(), "");  // no arrow line
    const std::string rec = compact(testkit::ReadFile(seen));
    EXPECT_NE(rec.find("\"session\":\"brannox-bob-abc123\""), std::string::npos) << rec;
    EXPECT_NE(rec.find(c.want), std::string::npos) << rec;
    EXPECT_EQ(testkit::ReadFile(record()), "<absent>");
  }
}

// `as` ignores the interrupt while the tool runs; the tool does not inherit that.
TEST_F(AsCommand, ToolKeepsTheDefaultInterrupt) {
  agent("bob");
  EXPECT_EQ(run("bob", {"sh", "-c", "kill -INT $$; exit 0"}, true), -1);
  EXPECT_EQ(testkit::ReadFile(record()), "<absent>");
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_NE(now.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace brannox::app
