#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/courierrun.h"
#include "app/internal.h"
#include "app/test_support.h"
#include "jsonx/jsonx.h"

namespace brannox::app {
namespace {

using testsupport::BufferWriter;
using testsupport::Journal;
using testsupport::TempDir;

TEST(PoolExit, VersionRefusalFirstThenTokensUnlessStopped) {
  struct Case {
    const char* name;
    std::vector<int> outcomes;
    bool stopped;
    int want;
  } cases[] = {
      {"no agents", {}, false, 0},
      {"all stopped", {0, 0}, false, 0},
      {"a token refused", {0, 1}, false, 1},
      {"a token refused, the run stopped", {1}, true, 0},
      {"a refused token before a refused version", {1, 2}, false, 3},
      {"a refused version in a stopped run", {0, 2}, true, 3},
      {"push wake offered is no failure", {3}, false, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(exitOf(c.outcomes, c.stopped), c.want) << c.name;
}

registry::Entry entry(int pid, std::string session, std::string config, std::string backend = "direct") {
  registry::Entry e;
  e.PID = pid;
  e.Session = std::move(session);
  e.ConfigPath = std::move(config);
  e.Backend = std::move(backend);
  return e;
}

TEST(DescribeHand, SessionTextsWithoutTheCommandWord) {
  struct Case {
    std::vector<registry::Entry> entries;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{entry(4120, "brannox as claude", ""), entry(4388, "brannox as codex", "")},
       "claude (pid 4120), codex (pid 4388)"},
      {{entry(7, "brannox as ", "")}, "a session (pid 7)"},
      {{entry(8, "brannox-bob", "")}, "brannox-bob (pid 8)"},
      {{entry(9, "brannox as", "")}, "brannox as (pid 9)"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeHand(c.entries), c.want);
}

// The config path decides, in its resolved form; only direct sessions count.
TEST(HandStarted, SameConfigByItsResolvedPath) {
  TempDir tmp;
  const std::string real = tmp.path() + "/proj/.brannox/agents/bob.json";
  std::filesystem::create_directories(tmp.path() + "/proj/.brannox/agents");
  std::ofstream(real) << "{}";
  std::filesystem::create_directory_symlink(tmp.path() + "/proj", tmp.path() + "/link");
  const std::vector<registry::Entry> live = {
      entry(1, "brannox as claude", tmp.path() + "/link/.brannox/agents/bob.json"),
      entry(2, "brannox-bob", real, "tmux"),
      entry(3, "brannox as codex", tmp.path() + "/proj/./.brannox/agents/../agents/bob.json"),
      entry(4, "brannox as claude", tmp.path() + "/proj/.brannox/agents/carol.json"),
  };
  std::vector<int> pids;
  for (const auto& e : handStartedIn(live, real)) pids.push_back(e.PID);
  EXPECT_EQ(pids, (std::vector<int>{1, 3}));
  EXPECT_EQ(samePath(tmp.path() + "/gone/../x.json"), tmp.path() + "/x.json") << "unresolvable: cleaned";
}

struct Harness {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<BufferWriter> out = std::make_shared<BufferWriter>(journal, 'o');
  std::shared_ptr<BufferWriter> err = std::make_shared<BufferWriter>(journal, 'e');
  TempDir tmp;
  Env env;
  Harness() {
    env.Stdout = out;
    env.Stderr = err;
    env.Cwd = tmp.path();
    env.Locator = machine::Locator{"linux", tmp.path(), ""};
  }
};

class failingWriter : public Writer {
 public:
  Status Write(std::string_view) override { return fault::PathErr("write", "/dev/stdout", EPIPE); }
};

TEST(Writers, EventsAreCompactLinesAndAFailedWriteStopsTheRun) {
  Harness h;
  context c(h.env, {}, {}, {}, false);
  jsonx::Object ev = jsonx::NewObject();
  ev.Set("event", "delivered");
  ev.Set("message_id", 5);
  ev.Set("session", "s 1");
  emitEvent(c, ev);
  sayLine(c, "alice: listening");
  EXPECT_EQ(h.out->Text(),
            "{\"event\":\"delivered\",\"message_id\":5,\"session\":\"s 1\"}\nalice: listening\n");
  EXPECT_FALSE(stdoutGone(c));

  // A sender's DEL and 8-bit CSI reach the terminal as escapes of the same characters.
  Harness hostile;
  context hc(hostile.env, {}, {}, {}, false);
  jsonx::Object from = jsonx::NewObject();
  from.Set("event", "delivered");
  from.Set("sender", "a\u009b[2J\u007fb");
  emitEvent(hc, from);
  EXPECT_EQ(hostile.out->Text(), R"({"event":"delivered","sender":"a\u009b[2J\u007fb"})"
                                 "\n");

  Harness gone;
  gone.env.Stdout = std::make_shared<failingWriter>();
  context g(gone.env, {}, {}, {}, false);
  int stops = 0;
  g.stopRun = [&] { ++stops; };
  emitEvent(g, ev);
  EXPECT_TRUE(stdoutGone(g));
  EXPECT_EQ(stops, 1);
  sayLine(g, "again");
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(
      gone.err->Text(),
      "brannox: could not write to stdout (broken pipe)\nbrannox: could not write to stdout (broken pipe)\n");

  // Without a stop action (start) each failure is only reported.
  Harness start;
  start.env.Stdout = std::make_shared<failingWriter>();
  context s(start.env, {}, {}, {}, false);
  emitEvent(s, ev);
  EXPECT_TRUE(stdoutGone(s));
}

// Many courier tasks emitting at once into a pipe: every line arrives whole.
TEST(Writers, TwentyTasksNeverInterleaveALine) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Harness h;
  h.env.Stdout = std::make_shared<FdWriter>(p[1], "/dev/stdout");
  context c(h.env, {}, {}, {}, false);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  const std::string body(5000, 'x');  // past the pipe's atomic size, so one write may go out in parts
  std::vector<std::thread> tasks;
  for (int t = 0; t < 20; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        jsonx::Object ev = jsonx::NewObject();
        ev.Set("event", "delivered");
        ev.Set("task", t);
        ev.Set("body", body);
        emitEvent(c, ev);
      }
    });
  }
  for (auto& t : tasks) t.join();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  std::size_t lines = 0;
  for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto ev = jsonx::DecodeObject(std::string_view(got).substr(at, nl - at));
    ASSERT_TRUE(ev.ok()) << "line " << lines;
    EXPECT_EQ(ev->String("body").size(), body.size());
    ++lines;
  }
  EXPECT_EQ(lines, 20u * 50u);
  EXPECT_FALSE(stdoutGone(c));
}

TEST(RunStart, RefusalsBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::string agent;
    std::string port;
    int want;
    std::string err;
  } cases[] = {
      {"no agent name", "", "", 64, "brannox: start: no agent \"\" in this project's pool\n"},
      {"an agent the project does not list", "bob", "", 64,
       "brannox: start: no agent \"bob\" in this project's pool\n"},
      {"a bad port", "bob", "70000", 64, "brannox: --port must be a whole number from 0 to 65535\n"},
  };
  for (const Case& c : cases) {
    Harness h;
    Args a;
    a.Command = "start";
    a.Agent = c.agent;
    a.Flags.Port = c.port;
    context ctx(h.env, a, {}, {}, false);
    EXPECT_EQ(runStart(ctx), c.want) << c.name;
    EXPECT_EQ(h.err->Text(), c.err) << c.name;
    EXPECT_EQ(h.out->Text(), "") << c.name;
  }
}

}  // namespace
}  // namespace brannox::app
