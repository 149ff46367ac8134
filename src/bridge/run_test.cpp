// Run's routing of lines, without a network: framing errors, ids, notifications, the error
// state, local tools, the in-flight cap and a tool that goes away.

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "bridge/test_fixture.h"
#include "testing/peakmemory.h"

namespace brannox::bridge {
namespace {

using namespace std::chrono_literals;

// A platform that echoes each request's method as its result, and nothing for a notification.
std::optional<jsonx::Object> echo(const ctx::Ctx&, const mcpclient::Identity&, const jsonx::Object& f) {
  // A missing id and a null one both give no frame, which agrees with what route takes for a
  // notification. An id of false is not None, so it is answered.
  auto [id, has] = f.Get("id");
  if (!has || id.IsNone()) return std::nullopt;
  jsonx::Object result = jsonx::NewObject();
  result.Set("method", f.String("method"));
  return frame(id, "result", result);
}

// SetUp leaves alice as the single agent, so a run starts bound to it unless the test names
// another agent or adds a second one.
class RunTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    AddAgent("alice");
  }
  // The lambda holds the fixture's this, so the count lands in forwarded even after the options
  // were moved into a run.
  Options Bound() {
    Options o = Opts(nullptr);
    o.Forward = [this](const ctx::Ctx& c, const mcpclient::Identity& id, const jsonx::Object& f) {
      forwarded++;
      return echo(c, id, f);
    };
    return o;
  }
  // Atomic because Forward is called from the request tasks, several of which can run at once.
  std::atomic<int> forwarded{0};
};

// Two refusals are told apart here: text that fails route's scan gets -32700, while sound JSON
// that is not an object gets -32600. Both carry a null id, since no request was read to take one
// from.
TEST_F(RunTest, Framing) {
  struct Case {
    const char* name;
    std::string line;
    // The exact lines expected on stdout; empty means that the line must be dropped without a
    // word.
    std::vector<std::string> want;
  };
  // Trim takes the mark off like white space. Alone it leaves an empty text, which route drops
  // before scanning; in front of an object it never reaches the JSON reader.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
  const std::string invalid =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})";
  const Case cases[] = {
      {"a request",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":1,"result":{"method":"ping"}})"}},
      {"blank", "", {}},
      {"spaces and tabs", " \t  ", {}},
      {"only a byte-order mark", bom, {}},
      {"a byte-order mark before an object",
       bom + R"({"id":2,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":2,"result":{"method":"ping"}})"}},
      {"two objects on one line", R"({"id":1}{"id":2})", {parse_error}},
      {"not JSON", "hello", {parse_error}},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", {invalid}},
      {"a string", R"("ping")", {invalid}},
      {"a number", "7", {invalid}},
      {"null", "null", {invalid}},
      {"an id kept as its literal text",
       R"({"id":1.50,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":1.50,"result":{"method":"ping"}})"}},
      {"a string id stays a string",
       R"({"id":"7","method":"ping"})",
       {R"({"jsonrpc":"2.0","id":"7","result":{"method":"ping"}})"}},
      {"an id of false is a request",
       R"({"id":false,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":false,"result":{"method":"ping"}})"}},
      {"no id: a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
      {"a null id: a notification", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", {}},
      // The line's check: small values in the arguments, and the same with one fault at the end.
      {"arguments of small values",
       R"({"id":4,"method":"ping","params":{"arguments":{"x":[0,{},[],0,{}],"y":"\u00e9\u00e9"}}})",
       {R"({"jsonrpc":"2.0","id":4,"result":{"method":"ping"}})"}},
      {"small values with a comma too many",
       R"({"id":5,"method":"ping","params":{"arguments":{"x":[0,{},[],0,{},]}}})",
       {parse_error}},
      {"an escape with a bad hex digit",
       R"({"id":6,"method":"ping","params":{"arguments":{"y":"\u00e9\u0g00"}}})",
       {parse_error}},
      {"arguments nested past the limit",
       R"({"id":7,"method":"ping","params":{"arguments":{"x":)" + std::string(jsonx::kMaxDepth, '[') +
           std::string(jsonx::kMaxDepth, ']') + "}}}",
       {parse_error}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    // Options and sink are made anew for each case, so a late or extra frame cannot be counted
    // against a neighbouring one.
    Options o = Bound();
    o.Stdout = sink.Func();
    ASSERT_EQ(Serve(std::move(o), {c.line}), nullptr);
    EXPECT_EQ(sink.Lines(), c.want);
  }
}

// The long line is all spaces on purpose: read whole, it would be trimmed to nothing and ignored,
// so the parse error can only come from the length limit. The input task writes that error before
// it reads on, which fixes the order of the two frames.
TEST_F(RunTest, AnOverLongLineIsAParseErrorAndReadingGoesOn) {
  Options o = Bound();
  ASSERT_EQ(Serve(std::move(o), {std::string(kMaxLine + 1, ' '), R"({"id":3,"method":"ping"})"}), nullptr);
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{
                             R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})",
                             R"({"jsonrpc":"2.0","id":3,"result":{"method":"ping"}})"}));
}

TEST_F(RunTest, EveryFrameIsOneWrite) {
  ASSERT_EQ(Serve(Bound(), {R"({"id":1,"method":"a"})", R"({"id":2,"method":"b"})"}), nullptr);
  for (const std::string& w : out.Writes()) {
    // The first newline must also be the last byte, so neither a split frame nor two joined ones
    // pass. An empty write would slip through, as npos equals 0 - 1, but the count below catches
    // it.
    EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
  }
  EXPECT_EQ(out.Writes().size(), 2u);
}

// With an error set, route answers before it looks at the binding or starts a task. The refusals
// are therefore written by the input task itself, in the order of the lines.
TEST_F(RunTest, TheErrorStateRefusesEveryRequestAndReachesNothing) {
  Options o = Bound();
  o.Agent = "ghost";
  ASSERT_EQ(
      Serve(std::move(o), {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
                           R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})",
                           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"x"}})"}),
      nullptr);
  const std::string why = "no config for agent \"ghost\" — expected " + ConfigPath("ghost");
  // The id is decoded from its JSON text rather than passed as a number, so that 1.50 keeps its
  // final zero in the expected frame.
  auto refusal = [&](const char* id_json) {
    return testkit::Compact(mcpclient::ErrorFrame(*jsonx::Decode(id_json), -32603, "brannox mcp: " + why));
  };
  // Four lines give three frames: the notification has no id to answer.
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{refusal("1"), refusal("1.50"), refusal("\"t\"")}));
  EXPECT_EQ(forwarded, 0);
  // One entry for the whole run: Run logs the error at its start, not for each refused line.
  EXPECT_EQ(Log(), std::vector<std::string>{"mcp: " + why});
}

TEST_F(RunTest, LocalToolsAnswerRequestsButNeverNotifications) {
  std::atomic<int> ran{0};
  Options o = Bound();
  o.LocalTools = {FakeTool("send_media_message", &ran), FakeTool("save_attachment", &ran)};
  // The same local tool is named first without an id and then with one, so a single run of it
  // shows that the id made the difference; whoami is not among the local tools and has to be
  // forwarded.
  ASSERT_EQ(Serve(std::move(o),
                  {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"save_attachment"}})",
                   R"({"jsonrpc":"2.0","id":1.50,"method":"tools/call","params":{"name":"save_attachment"}})",
                   R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})"}),
            nullptr);
  EXPECT_EQ(ran, 1) << "the notification ran nothing";
  EXPECT_EQ(forwarded, 1) << "only whoami reached the platform";
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The two requests run as separate tasks and may answer in either order. Sorted as text, id 1.50
  // comes before id 2.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1.50,"result":{"content":[{"type":"text","text":"save_attachment for )" +
                ConfigPath("alice") + R"("}],"project":")" + project.path() + R"("}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"result":{"method":"tools/call"}})");
}

TEST_F(RunTest, AFailedWriteEndsTheRunWithStdoutClosed) {
  out.Break();
  PipeInput in;
  Options o = Bound();
  o.Stdin = in.Input();
  // Resolved before the call to Run, which takes the options by move.
  Resolution r = Resolve(o);
  in.Send(R"({"id":1,"method":"ping"})"
          "\n");
  // The input stays open: the failed write alone ends the run.
  Err err = bridge::Run(ctx::Background(), r.Bound, r.Available, r.Err, std::move(o));
  // The writer was given the request group's stop function: stopping that group wakes Run, which
  // finds the writer failed and returns this error, then stops the input task at its read.
  EXPECT_TRUE(fault::Is(err, ErrStdoutClosed()));
  EXPECT_EQ(err.Text(), "stdout closed — the tool went away");
}

TEST_F(RunTest, AtMost64RequestsRunAtOnce) {
  // Guards running, most and release, which the request tasks share with the test's thread; cv
  // serves both sides, hence NotifyAll.
  syncx::Mutex mu;
  syncx::CondVar cv;
  int running = 0, most = 0;
  bool release = false;
  Options o = Opts(nullptr);
  o.Forward = [&](const ctx::Ctx&, const mcpclient::Identity& id, const jsonx::Object& f) {
    {
      syncx::Lock lk(mu);
      // The highest count is taken on entry, so it also covers the requests that start after the
      // release.
      most = std::max(most, ++running);
      cv.NotifyAll();
      while (!release) cv.Wait(lk);
      --running;
    }
    return echo(nullptr, id, f);
  };
  PipeInput in;
  o.Stdin = in.Input();
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += fmt::format(R"({{"id":{},"method":"ping"}})", i) + "\n";
  in.Send(lines);
  in.Close();
  Resolution r = Resolve(o);
  // Run blocks until its requests end, so it needs a thread of its own while this one watches the
  // count and opens the gate.
  std::thread runner(
      [&] { EXPECT_EQ(bridge::Run(ctx::Background(), r.Bound, r.Available, r.Err, o), nullptr); });
  {
    syncx::Lock lk(mu);
    ASSERT_TRUE(cv.WaitFor(lk, 10s, [&] { return running == kMaxInFlight; }));
    // The cap holds while the input has more lines waiting.
    cv.WaitFor(lk, 100ms, [&] { return running > kMaxInFlight; });
    EXPECT_EQ(running, kMaxInFlight);
    // Stays true, so the requests still waiting in the input pass straight through: with a cap of
    // 64, the other 136 of the 200.
    release = true;
    cv.NotifyAll();
  }
  runner.join();
  EXPECT_EQ(most, kMaxInFlight);
  EXPECT_EQ(out.Lines().size(), 200u);
}

TEST_F(RunTest, CancelledCallsGiveTheirPlacesBackAtOnceAndAreNotAnswered) {
  std::atomic<int> ended{0}, cancels{0};
  Options o = Opts(nullptr);
  // A call runs until it is cancelled; the platform ends up answering it anyway.
  o.Forward = [&](const ctx::Ctx& c, const mcpclient::Identity& id,
                  const jsonx::Object& f) -> std::optional<jsonx::Object> {
    const std::string method = f.String("method");
    if (method == "notifications/cancelled") ++cancels;
    if (method != "tools/call") return echo(c, id, f);
    // Counts only a wait ended by the context, not one that ran its 20 seconds. The answer
    // returned afterwards is the one that calls::write must drop.
    if (c->WaitFor(20s)) ++ended;
    return echo(c, id, f);
  };
  PipeInput in;
  o.Stdin = in.Input();
  std::string lines;
  for (int i = 0; i < kMaxInFlight; ++i)
    lines += fmt::format(R"({{"id":{},"method":"tools/call","params":{{"name":"slow"}}}})", i) + "\n";
  // With every place taken, only the cancellations make room for the ping.
  for (int i = 0; i < kMaxInFlight; ++i)
    lines += fmt::format(
                 R"({{"method":"notifications/cancelled","params":{{"requestId":{},"reason":"user"}}}})", i) +
             "\n";
  lines += R"({"id":"p","method":"ping"})"
           "\n";
  // The order matters: the calls fill the cap, then route handles each cancellation before that
  // line waits for a place itself. Were it the other way round, the input would stall behind the
  // calls it is meant to end.
  in.Send(lines);
  Resolution r = Resolve(o);
  std::thread runner(
      [&] { EXPECT_EQ(bridge::Run(ctx::Background(), r.Bound, r.Available, r.Err, o), nullptr); });
  // The 10 seconds are shorter than the 20 a call would wait, so an answer in time means that the
  // places came from the cancellations and not from calls running out.
  EXPECT_TRUE(out.WaitFor(1, 10s));
  in.Close();
  runner.join();
  EXPECT_EQ(out.Lines(),
            std::vector<std::string>{R"({"jsonrpc":"2.0","id":"p","result":{"method":"ping"}})"});
  // Run joins its tasks before it returns, so both counters are final here.
  EXPECT_EQ(ended, kMaxInFlight) << "each call's own context ended";
  EXPECT_EQ(cancels, kMaxInFlight) << "each cancellation reached the platform";
}

// An initialize line is read as its shell, as every line is, and what the bridge keeps of it for
// a platform session of its own is the text of its params, of the last initialize alone: lines of
// many small values hold a few times their text, never what decoding them would hold.
TEST_F(RunTest, InitializeLinesHoldFarLessThanTheirDecoding) {
  constexpr std::size_t kLine = std::size_t{256} << 10;
  // Four lines of 256 KiB make 1 MiB, so the limit of 24 times checked at the end is 24 MiB, below
  // the roughly 30 MiB that the decoded lines would add up to.
  constexpr int kLines = 4;
  std::string zeros = "[0";
  // The loop stops 128 bytes short of kLine, which leaves room for the members around the array:
  // about 70 bytes for a one-digit id.
  zeros.reserve(kLine);
  while (zeros.size() < kLine - 128) zeros += ",0";
  zeros += ']';
  struct Case {
    const char* name;
    bool unbound;  // several agents and none chosen: the bridge answers initialize itself
  } cases[] = {{"bound", false}, {"unbound", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent stays for the rest of the test, so the unbound case has to come last.
    if (c.unbound) AddAgent("bob");
    std::string input;
    for (int id = 1; id <= kLines; ++id) {
      input +=
          fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"initialize","params":{{"n":{},"pad":)", id, id);
      input.append(zeros).append("}}\n");
    }
    Sink sink;
    Options o = Bound();
    o.Stdout = sink.Func();
    o.Stdin = std::make_shared<ChunkInput>(std::vector<std::string>{std::move(input)});
    Resolution r = Resolve(o);
    // Makes sure that the agents really gave the state the case is named for; otherwise both cases
    // could measure the same path.
    ASSERT_EQ(r.Bound.has_value(), !c.unbound);
    Err err;
    auto peak = testkit::PeakBytesDuring(
        [&] { err = bridge::Run(ctx::Background(), r.Bound, r.Available, r.Err, std::move(o)); });
    if (!peak) GTEST_SKIP() << "the kernel does not reset the peak";
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(sink.Lines().size(), std::size_t{kLines}) << "each initialize is answered";
    // Decoded, each line would hold 30 times its size, and they come one after another. A
    // sanitizer's quarantine counts what reading them freed too.
    EXPECT_LE(*peak, 24 * kLines * kLine) << (*peak >> 10) << " KiB for lines of " << (kLine >> 10) << " KiB";
  }
}

}  // namespace
}  // namespace brannox::bridge
