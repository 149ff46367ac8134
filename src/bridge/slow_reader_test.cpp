// A tool that reads its standard input slowly, with the run's bounds scaled down so the faults
// show in seconds: the platform is read at its own pace, every answer reaches the tool as a
// result, a short answer is not queued behind long ones, and a cancelled call gets nothing.

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/test_fixture.h"

namespace brannox::bridge {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// The bounds of a full-size run over 128: 2 MiB of memory, 8 MiB of disk.
constexpr Bounds kSmall{.Memory = 2 * kMiB, .Floor = 8 * kKiB, .Alone = 8 * kKiB, .Disk = 8 * kMiB};

struct Row {
  const char* name;
  int calls;
  std::size_t answer;  // bytes of each result; 0: an event stream
  int notes;           // notifications before each streamed result
  std::size_t rate;    // bytes a second the tool reads
  // The platform ends a connection it could not write to for this long (0: never).
  std::chrono::milliseconds send_timeout;
  enum Extra { None, Ping, Cancel } extra = None;
  std::size_t note = 0;  // bytes a notification is padded to (0: none)
};

// A row is reported by its name.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

// Standard output read at a tool's pace: a line of n bytes takes n / rate seconds. Held, it takes
// nothing of its first line until Open.
class SlowTool {
 public:
  SlowTool(std::size_t rate, bool held) : rate_(rate), open_(!held) {}
  WriteFunc Func() {
    return [this](std::string_view bytes) -> Status {
      {
        syncx::Lock lk(mu_);
        started_.emplace_back(bytes.substr(0, std::min<std::size_t>(bytes.size(), 400)));
        cv_.NotifyAll();
        while (!open_) cv_.Wait(lk);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(bytes.size() * 1000000 / rate_));
      syncx::Lock lk(mu_);
      lines_.emplace_back(bytes.substr(0, std::min<std::size_t>(bytes.size(), 400)));
      cv_.NotifyAll();
      return {};
    };
  }
  // The heads of the lines written so far.
  std::vector<std::string> Lines() const {
    syncx::Lock lk(mu_);
    return lines_;
  }
  void Open() {
    syncx::Lock lk(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  // The heads of the lines whose write began.
  std::vector<std::string> Started() const {
    syncx::Lock lk(mu_);
    return started_;
  }
  bool WaitFor(std::size_t n, std::chrono::seconds max) const {
    syncx::Lock lk(mu_);
    const auto until = std::chrono::steady_clock::now() + max;
    while (lines_.size() < n && cv_.WaitUntil(lk, until)) {
    }
    return lines_.size() >= n;
  }

 private:
  std::size_t rate_;
  mutable syncx::Mutex mu_;
  mutable syncx::CondVar cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::vector<std::string> started_ GUARDED_BY(mu_);
  bool open_ GUARDED_BY(mu_);
};

std::string id_in(const std::string& body) {
  const std::size_t at = body.find(R"("id":)");
  if (at == std::string::npos) return "null";
  return body.substr(at + 5, body.find_first_of(",}", at) - at - 5);
}

// The platform: a result of row.answer bytes, or an event stream of row.notes notifications
// before it, at once; a ping gets a small result.
testkit::HttpHandler platform_of(const Row& row) {
  auto big =
      std::make_shared<std::string>(R"({"x":")" + std::string(row.answer ? row.answer - 8 : 0, 'a') + "\"}");
  auto notes = std::make_shared<std::string>();
  const std::string pad = row.note ? fmt::format(",\"pad\":\"{}\"", std::string(row.note, 'p')) : "";
  for (int i = 0; i < row.notes; ++i) {
    *notes += fmt::format(
        "data: "
        "{{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{{\"progress\":{}{}}}}}\n\n",
        i, pad);
  }
  const bool stream = row.answer == 0;
  return [big, notes, stream](const testkit::HttpRequest& r) {
    const std::string id = id_in(r.body);
    if (id == "null") return testkit::HttpReply::Text(202, "");
    const bool ping = r.body.find(R"("method":"ping")") != std::string::npos;
    const std::string reply =
        R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + (ping || stream ? "{}" : *big) + "}";
    if (stream && !ping) {
      testkit::HttpReply s = testkit::HttpReply::Text(200, *notes + "data: " + reply + "\n\n");
      s.headers.push_back({"Content-Type", "text/event-stream"});
      return s;
    }
    testkit::HttpReply j = testkit::HttpReply::Text(200, reply);
    j.headers.push_back({"Content-Type", "application/json"});
    return j;
  };
}

class SlowReader : public BridgeTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    AddAgent("alice");
  }
};

TEST_P(SlowReader, EveryAnswerReachesTheTool) {
  const Row& row = GetParam();
  platform.Server().SendTimeout(row.send_timeout);
  platform.Handle(std::string(testkit::FakePlatform::kMCPPath), platform_of(row));
  // A frame's deadline scaled down too: only the platform's time counts against it.
  auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
  ASSERT_TRUE(net.ok());
  SlowTool tool(row.rate, row.extra == Row::Cancel);
  PipeInput in;
  Options o = Opts(in.Input());
  o.Client =
      mcpclient::New(*net, session::Session("sess-1", "bridge"),
                     mcpclient::Seams{nullptr, [](const jsonx::Object&) { return mcpclient::Duration(1s); }});
  o.Stdout = tool.Func();
  o.Bounds = kSmall;
  o.SpillDir = home.Join(".cache/brannox");
  Resolution r = Resolve(o);
  ASSERT_TRUE(r.Bound);
  Err ran;
  std::thread serving([&] { ran = bridge::Run(ctx::Background(), r.Bound, r.Available, r.Err, o); });

  for (int id = 1; id <= row.calls; ++id) {
    in.Send(fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"whoami","arguments":{{}}}}}})"
        "\n",
        id));
  }
  ASSERT_TRUE(platform.Server().WaitForRequests(row.calls, 10s));
  int lines = row.calls * (row.notes + 1);
  std::string cancelled;
  std::size_t written_when_asked = 0;
  if (row.extra == Row::Ping) {
    ASSERT_TRUE(tool.WaitFor(1, 20s)) << "a first answer is out";
    written_when_asked = tool.Lines().size();
    in.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
            "\n");
    ++lines;
  }
  if (row.extra == Row::Cancel) {
    // While the first answer is written, one that waits behind it is cancelled; the ping after
    // the cancel reaches the platform once the cancel was read.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (tool.Started().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(tool.Started().size(), 1u);
    const std::string first = id_in(tool.Started()[0]);
    cancelled = first == "1" ? "2" : "1";
    in.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + cancelled +
            "}}\n");
    in.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
            "\n");
    ASSERT_TRUE(platform.Server().WaitForRequests(row.calls + 2, 10s));
    tool.Open();
  }
  EXPECT_TRUE(tool.WaitFor(lines, 60s));
  in.Close();
  serving.join();
  EXPECT_FALSE(ran) << ran.Text();

  int results = 0, notes = 0;
  std::string other;
  std::size_t ping_at = 0;
  const std::vector<std::string> got = tool.Lines();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string& l = got[i];
    const bool result = l.find(R"(,"result":)") != std::string::npos;
    const bool of_cancelled =
        row.extra == Row::Cancel && l.starts_with(R"({"jsonrpc":"2.0","id":)" + cancelled + ",");
    if (l.find(R"("method":"notifications/progress")") != std::string::npos) {
      ++notes;
    } else if (l.starts_with(R"({"jsonrpc":"2.0","id":"p","result")")) {
      ping_at = i;
    } else if (result && !of_cancelled) {
      ++results;
    } else {
      other += "\n  " + l;
    }
  }
  const int want = row.extra == Row::Cancel ? row.calls - 1 : row.calls;
  EXPECT_EQ(results, want) << "every call gets its result";
  EXPECT_EQ(notes, row.calls * row.notes) << "and every notification before it";
  EXPECT_EQ(other, "") << "nothing else, and nothing for a cancelled call";
  if (row.extra == Row::Ping) {
    EXPECT_LE(ping_at, written_when_asked + 1)
        << "only the line being written when the ping came is before it";
  }
  // The answers that waited on disk left nothing there.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(o.SpillDir, ec))
    ADD_FAILURE() << "left: " << e.path();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SlowReader,
    ::testing::Values(
        // Twice the memory's worth of answers, and a platform that gives up on a connection it
        // cannot write to: what memory cannot hold is read onto disk at once.
        Row{"answers_past_memory_to_a_platform_that_gives_up", 8, 1 * kMiB, 0, 2 * kMiB, 500ms},
        // Thousands of notifications before each result, the tool taking seconds for them.
        Row{"streams_of_notifications", 4, 0, 1000, 128 * kKiB, 0ms},
        // Streams of notifications too long to be copied, to a platform that gives up: while one
        // waits for the tool, the rest of its stream is read onto disk.
        Row{"long_stream_messages_to_a_platform_that_gives_up", 4, 0, 4, 1 * kMiB, 500ms, Row::None,
            256 * kKiB},
        // A ping while long answers wait: it goes once the line being written is out.
        Row{"a_ping_among_long_answers", 4, 128 * kKiB, 0, 128 * kKiB, 0ms, Row::Ping},
        // A cancelled call whose answer came and waits: nothing of it is written.
        Row{"a_cancelled_call_whose_answer_waits", 4, 1 * kMiB, 0, 2 * kMiB, 0ms, Row::Cancel}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brannox::bridge
