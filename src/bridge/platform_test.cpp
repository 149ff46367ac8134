// A bound session against the fake platform over real HTTP: list pages, answers in completion
// order, the platform's session id, and what the tool is never shown.

#include <algorithm>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bridge/test_fixture.h"

namespace brannox::bridge {
namespace {

using testkit::Compact;
using testkit::ObjectOf;
using testkit::ToolReply;
using namespace std::chrono_literals;

// Adds one agent to the common bridge fixture, so a session has alice to bind to without the tool
// choosing. Tests that need a choice add a second agent.
class PlatformTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    AddAgent("alice");
  }
  // Two fake local tools stand in for the real ones under the same names and in the same order,
  // which is the order expected at the end of a merged list.
  Options WithTools() {
    Options o = Opts(nullptr);
    o.LocalTools = {FakeTool("send_media_message", &ran), FakeTool("save_attachment", &ran)};
    return o;
  }
  // Both fake tools get its address, so it lives in the fixture and outlasts the runs that use
  // them.
  std::atomic<int> ran{0};
};

// A list request without a cursor is answered with all pages merged into one. If the pages cannot
// be joined, page 1 goes out as it came, so the tool can still follow nextCursor itself.
TEST_F(PlatformTest, ListPages) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> pages;  // result members, in the order the platform answers
    std::string want_result;
    // An empty string stands for a request that carried no cursor, as the first one does when the
    // tool gave none.
    std::vector<std::string> want_cursors;  // params.cursor of each request the platform got
  };
  // The definitions expected after the platform's own tools whenever the list is complete.
  const std::string local = R"({"name":"send_media_message"},{"name":"save_attachment"})";
  // Page i names cursor c(i+1), so page 20 still points on to c21 and the list never ends within
  // the limit.
  std::vector<std::string> many;
  for (int i = 1; i <= 21; ++i)
    many.push_back(fmt::format(R"({{"tools":[{{"name":"t{}"}}],"nextCursor":"c{}"}})", i, i + 1));
  // Twenty requests are expected: one without a cursor, then c2 to c20. The 21st page stays queued
  // and is never asked for.
  std::vector<std::string> twenty_cursors = {""};
  for (int i = 2; i <= 20; ++i) twenty_cursors.push_back(fmt::format("c{}", i));
  // A merged answer keeps page 1's other members, such as note, and loses nextCursor. Local tools
  // are added only where no cursor is left, so a tool that pages by itself sees them once, on its
  // last page. In the repeated cursor case page 2 names c2 again, and following it would ask for
  // the same page without end. A local tool the platform already lists is not added twice.
  const Case cases[] = {
      {"three pages merged",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {R"({"tools":[{"name":"a"}],"nextCursor":"c2","note":"x"})",
        R"({"tools":[{"name":"b"}],"nextCursor":"c3"})", R"({"tools":[{"name":"c"}]})"},
       R"({"tools":[{"name":"a"},{"name":"b"},{"name":"c"},)" + local + R"(],"note":"x"})",
       {"", "c2", "c3"}},
      {"a page the tool asked for is its own",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"c2"}})",
       {R"({"tools":[{"name":"b"}],"nextCursor":"c3"})"},
       R"({"tools":[{"name":"b"}],"nextCursor":"c3"})",
       {"c2"}},
      {"the tool's last page gets the local tools",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"c3"}})",
       {R"({"tools":[{"name":"c"}]})"},
       R"({"tools":[{"name":"c"},)" + local + "]}",
       {"c3"}},
      {"21 pages: page 1 as sent", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", many, many[0],
       twenty_cursors},
      {"a repeated cursor: page 1 as sent",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {R"({"tools":[{"name":"a"}],"nextCursor":"c2"})", R"({"tools":[{"name":"b"}],"nextCursor":"c2"})"},
       R"({"tools":[{"name":"a"}],"nextCursor":"c2"})",
       {"", "c2"}},
      {"an unusable page: page 1 as sent",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {R"({"tools":[{"name":"a"}],"nextCursor":"c2"})", R"({"tools":"none"})"},
       R"({"tools":[{"name":"a"}],"nextCursor":"c2"})",
       {"", "c2"}},
      {"params that are not an object are replaced for page 2",
       R"({"jsonrpc":"2.0","id":1,"method":"prompts/list","params":[1]})",
       {R"({"prompts":[1],"nextCursor":"p2"})", R"({"prompts":[2],"nextCursor":""})"},
       R"({"prompts":[1,2]})",
       {"", "p2"}},
      {"the platform already lists one local tool",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {R"({"tools":[{"name":"save_attachment","x":1}]})"},
       R"({"tools":[{"name":"save_attachment","x":1},{"name":"send_media_message"}]})",
       {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a platform of its own, so its request record holds this case's pages and
    // nothing else. Alice's config is pointed at it.
    testkit::FakePlatform p;
    AddAgent("alice", &p);
    // One case lists prompts, so the replies are queued under the method the request names.
    const std::string method = ObjectOf(c.request).String("method");
    for (const std::string& page : c.pages) p.QueueMethod(method, ToolReply::Result(ObjectOf(page)));
    Sink sink;
    Options o = WithTools();
    o.Stdout = sink.Func();
    ASSERT_EQ(Serve(std::move(o), {c.request}), nullptr);
    ASSERT_EQ(sink.Lines().size(), 1u);
    // The whole line is compared, so the order of members counts as well as their values.
    EXPECT_EQ(sink.Lines()[0], R"({"jsonrpc":"2.0","id":1,"result":)" + c.want_result + "}");
    std::vector<std::string> cursors;
    for (const auto& req : p.Requests()) {
      jsonx::Object sent = ObjectOf(req.body);
      // The follow-up requests are the bridge's own, yet they go out under the id of the tool's
      // request.
      EXPECT_EQ(Compact(sent.Get("id").first), "1") << "every page keeps the tool's id";
      cursors.push_back(sent.ObjectAt("params").String("cursor"));
    }
    EXPECT_EQ(cursors, c.want_cursors);
  }
}

TEST_F(PlatformTest, AnswersLeaveInCompletionOrderAndTheEndWaitsForAll) {
  // The slow call answers only once the fast one's answer is out.
  platform.OnTool("slow", [this](const testkit::ToolCall&) {
    // Holds the slow answer until one line has been written. If answers had to leave in request
    // order, the fast one would wait for this one and this one for it.
    out.WaitFor(1);
    return ToolReply::Ok(ObjectOf(R"({"slow":true})"));
  });
  platform.OnTool("fast",
                  [](const testkit::ToolCall&) { return ToolReply::Ok(ObjectOf(R"({"fast":true})")); });
  ASSERT_EQ(
      Serve(Opts(nullptr), {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})",
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"fast"}})"}),
      nullptr);
  auto frames = Frames(out.Lines());
  // The input ended while the slow call was still open, and its answer is there all the same.
  ASSERT_EQ(frames.size(), 2u) << "both answered before the run ended";
  EXPECT_EQ(Compact(frames[0].Get("id").first), "2");
  EXPECT_EQ(Compact(frames[1].Get("id").first), "1");
}

// A bridge over a pipe, for input that comes while it runs; Finish closes the input and waits.
class Running {
 public:
  // Agents are resolved before the thread starts. The thread works on this object's own options
  // and result, so the object must stay where it is until the thread is joined.
  explicit Running(Options o) : o_(std::move(o)) {
    o_.Stdin = in.Input();
    Resolution r = Resolve(o_);
    runner_ =
        std::thread([this, r] { result_ = bridge::Run(ctx::Background(), r.Bound, r.Available, r.Err, o_); });
  }
  // Joins before the members go, also when a failed assertion leaves the test early.
  ~Running() { Finish(); }
  // The input is closed before the join, as the run ends only after its input does. A second call
  // finds nothing to join, so the destructor may follow an explicit Finish.
  void Finish() {
    in.Close();
    if (runner_.joinable()) runner_.join();
  }
  // Read it only after Finish: the runner thread writes it, and the join is what makes that write
  // visible here.
  Err result() const { return result_; }
  PipeInput in;

 private:
  Options o_;
  std::thread runner_;
  Err result_;
};

// When the platform answers 404 for a session it has dropped, the bridge opens a new one with the
// initialize the tool sent earlier and sends the frame again. The tool sees only the answer to its
// own request.
TEST_F(PlatformTest, AForgottenSessionIsOpenedAgainWithTheToolsOwnInitialize) {
  Running run(Opts(nullptr));
  // Waits for the total number of lines so far before going on. With one frame in flight at a
  // time, the order of the platform's requests is fixed and can be compared as a list.
  auto send = [&](const std::string& line, std::size_t answers) {
    run.in.Send(line + "\n");
    ASSERT_TRUE(out.WaitFor(answers));
  };
  const std::string params =
      R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"tool","version":"2"}})";
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}";
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  send(init, 1);
  // From here the platform knows no session, while the bridge still sends the id of the first.
  platform.ForgetSessions();
  send(list, 2);
  // The tool's own initialize still starts a session of its own.
  send(init, 3);
  send(list, 4);
  run.Finish();
  ASSERT_EQ(run.result(), nullptr);

  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("\"tools\""), std::string::npos)
      << "the forgotten session's frame is answered: " << lines[1];
  EXPECT_NE(lines[3].find("\"tools\""), std::string::npos) << lines[3];
  // The id of the bridge's own initialize must not show up in any line, or the tool would get an
  // answer to a request it never made.
  for (const std::string& l : lines)
    EXPECT_EQ(l.find("brannox-session"), std::string::npos) << "never the tool's: " << l;
  std::vector<std::string> sent;
  // Each entry is method, id and session header. A string id keeps its quotes, a missing id reads
  // null, and a missing header leaves the entry ending in a space.
  for (const auto& req : platform.Requests()) {
    jsonx::Object f = ObjectOf(req.body);
    sent.push_back(f.String("method") + " " + Compact(f.Get("id").first) + " " +
                   req.header("Mcp-Session-Id"));
    if (f.String("method") == "initialize") {
      // Holds for the tool's initialize and for the bridge's repeat of it alike.
      EXPECT_EQ(Compact(f.Get("params").first), params);
    }
  }
  // The list goes out on session 1 and fails. The bridge then opens session 2 without a session
  // header, confirms it and repeats the list there under the same id 2. The tool's later
  // initialize also carries no header, and the list after it uses session 3.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "initialize 1 ",
                      "tools/list 2 fake-session-1",
                      R"(initialize "brannox-session-1" )",
                      "notifications/initialized null fake-session-2",
                      "tools/list 2 fake-session-2",
                      "initialize 1 ",
                      "tools/list 2 fake-session-3",
                  }));
  EXPECT_EQ(Log(), (std::vector<std::string>{"mcp: the platform no longer knows this session (HTTP 404) — "
                                             "opened a new one and sent the frame again"}));
}

// Covers two limits of reopening: frames that lose the same session share one new session, and a
// frame is repeated only once.
TEST_F(PlatformTest, AForgottenSessionIsOpenedOnceAndASecond404IsTheAnswer) {
  Running run(Opts(nullptr));
  run.in.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
              "\n");
  ASSERT_TRUE(out.WaitFor(1));
  platform.ForgetSessions();
  // Both meet the 404 or the new session; only one session is opened.
  run.in.Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
              "\n"
              R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
              "\n");
  // Both pings must be answered before the next replies are queued, or one of them could take a
  // 404 meant for the last ping.
  ASSERT_TRUE(out.WaitFor(3));
  // A platform that refuses the new session too: its 404 is the answer.
  platform.QueueMethod("ping", ToolReply::Http(404, R"({"message":"Session not found"})"));
  // Two refusals are needed: the first makes the bridge open a new session, the second meets the
  // repeated frame. With only one queued, the repeat would be answered normally.
  platform.QueueMethod("ping", ToolReply::Http(404, R"({"message":"Session not found"})"));
  run.in.Send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
              "\n");
  ASSERT_TRUE(out.WaitFor(4));
  run.Finish();

  auto frames = Frames(out.Lines());
  // The two pings may be answered in either order, so only the presence of a result is checked.
  for (std::size_t i = 1; i < 3; ++i) EXPECT_TRUE(frames[i].ObjectAt("result")) << Compact(frames[i]);
  EXPECT_NE(frames[3].ObjectAt("error").String("message").find("HTTP 404 from"), std::string::npos)
      << Compact(frames[3]);
  int opened = 0;
  // Each comparison adds 0 or 1. Had both pings opened a session of their own, the sum would be 4,
  // not 3.
  for (const auto& req : platform.Requests()) opened += ObjectOf(req.body).String("method") == "initialize";
  EXPECT_EQ(opened, 1 + 2) << "the tool's, one for the forgotten session, one for the refused one";
}

// With two agents and none chosen, the tool's initialize comes before any platform session can
// exist. The bridge keeps its params and uses them once use_agent has bound bob.
TEST_F(PlatformTest, AfterUseAgentThePlatformSessionIsOpenedBeforeTheFirstFrame) {
  AddAgent("bob");
  // Makes the session matter: a frame sent without one would be refused, not quietly answered.
  platform.RequireSessions(true);
  const std::string params =
      R"({"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"tool","version":"2"}})";
  ASSERT_EQ(
      Serve(
          Opts(nullptr),
          {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}",
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
           R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"use_agent","arguments":{"username":"bob"}}})",
           R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"}),
      nullptr);
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 4u);
  // whoami is a tool of the platform, so this list came from there and was not made up by the
  // bridge.
  EXPECT_NE(lines[3].find("\"whoami\""), std::string::npos) << lines[3];
  std::vector<std::string> sent;
  for (const auto& req : platform.Requests()) {
    jsonx::Object f = ObjectOf(req.body);
    sent.push_back(f.String("method") + " " + req.header("Mcp-Session-Id"));
    if (f.String("method") == "initialize") {
      EXPECT_EQ(Compact(f.Get("params").first), params);
    }
    // Nothing may go out under another agent's token, the initialize included.
    EXPECT_EQ(req.header("Authorization"), "Bearer tok-bob");
  }
  // The use_agent call is missing from the record: the bridge deals with it itself. The session is
  // confirmed before the list is sent on it.
  EXPECT_EQ(sent, (std::vector<std::string>{"initialize ", "notifications/initialized fake-session-1",
                                            "tools/list fake-session-1"}));
}

// A reply stream may carry a notification and a request of the platform's ahead of the answer.
// Both are passed on in that order, and the tool's response to the request travels back.
TEST_F(PlatformTest, ThePlatformsMessagesBeforeTheAnswerReachTheToolFirst) {
  const std::string log =
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"working"}})";
  const std::string ask = R"({"jsonrpc":"2.0","id":"srv-1","method":"roots/list"})";
  platform.QueueTool("whoami",
                     ToolReply::Ok(ObjectOf(R"({"done":1})")).After({ObjectOf(log), ObjectOf(ask)}));
  Running run(Opts(nullptr));
  run.in.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})"
              "\n");
  // Three lines: the two messages and the answer. Only after them can the tool know the request
  // srv-1 it replies to.
  ASSERT_TRUE(out.WaitFor(3));
  // The tool answers the platform's request; that answer wants no reply.
  run.in.Send(R"({"jsonrpc":"2.0","id":"srv-1","result":{"roots":[]}})"
              "\n");
  // The run ends before the requests are read, so the forwarded response has reached the platform
  // by then.
  run.Finish();
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 3u) << "nothing for the tool's own answer";
  // The messages are compared as whole lines: they go through with their text unchanged.
  EXPECT_EQ(lines[0], log);
  EXPECT_EQ(lines[1], ask);
  EXPECT_NE(lines[2].find(R"("id":1,"result")"), std::string::npos) << lines[2];
  // Request 0 is the call itself; request 1 is the tool's response, sent on as it was written.
  EXPECT_EQ(platform.Requests()[1].body, R"({"jsonrpc":"2.0","id":"srv-1","result":{"roots":[]}})");
}

// A reply that carries another id answers nothing the tool asked: the tool gets an error for
// its own request, and the stray reply is logged and never reaches it.
TEST_F(PlatformTest, AReplyToAnotherIDIsDroppedAndTheRequestAnswered) {
  const std::string stray = R"({"jsonrpc":"2.0","id":99,"result":{"leaked":true}})";
  // The same stray reply comes once as a plain JSON body and once as an event stream, as the id
  // has to be checked on both ways in.
  platform.QueueTool("whoami", ToolReply::Http(200, stray, {{"Content-Type", "application/json"}}));
  platform.QueueTool(
      "whoami", ToolReply::Http(200, "data: " + stray + "\n\n", {{"Content-Type", "text/event-stream"}}));
  ASSERT_EQ(
      Serve(Opts(nullptr), {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})",
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})"}),
      nullptr);
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The two calls may finish in either order. The lines first differ at the id, so sorting puts id
  // 1 before id 2.
  std::sort(lines.begin(), lines.end());
  for (int i = 0; i < 2; ++i) {
    // The error names the stray id 99 but carries nothing of its result, which a comparison of the
    // whole line proves.
    EXPECT_EQ(
        lines[i],
        fmt::format(
            R"x({{"jsonrpc":"2.0","id":{},"error":{{"code":-32000,"message":"brannox mcp: reply from {} carries id 99, not this request's (HTTP 200)"}}}})x",
            i + 1, platform.MCPURL()));
  }
  auto logged = Log();
  // One log line is expected for each dropped reply, and the text must stand at the line's start.
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.find("mcp: dropped a reply from") == 0; }),
            2);
}

// A plain body that is the platform's own message answers nothing the tool asked: the tool gets
// the message as its own line, as from an event stream, and its request an error with its id.
TEST_F(PlatformTest, APlainBodyThatIsAMessageGoesOnAndTheRequestGetsAnError) {
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"x"}})";
  const std::string ask = R"({"jsonrpc":"2.0","id":"srv-1","method":"roots/list"})";
  struct Case {
    const char* name;
    std::string request;  // id 1, a relayed answer or a decoded one (a list)
    std::string body;
  } cases[] = {
      {"a notification for a call",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})", note},
      {"a request of the platform's for a call",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})", ask},
      {"a notification for a list", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", note},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakePlatform p;
    AddAgent("alice", &p);
    const testkit::ToolReply reply = ToolReply::Http(200, c.body, {{"Content-Type", "application/json"}});
    // Replies to a tool call are queued by tool name, those to other methods by method, so the
    // request's text decides where this one goes.
    if (c.request.find("tools/call") != std::string::npos) {
      p.QueueTool("whoami", reply);
    } else {
      p.QueueMethod("tools/list", reply);
    }
    Sink sink;
    Options o = Opts(nullptr);
    o.Stdout = sink.Func();
    ASSERT_EQ(Serve(std::move(o), {c.request}), nullptr);
    auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The platform's message leaves first and unchanged; the error that settles request 1 follows
    // it.
    EXPECT_EQ(lines[0], c.body);
    EXPECT_EQ(lines[1],
              fmt::format(R"x({{"jsonrpc":"2.0","id":1,"error":{{"code":-32000,"message":"brannox mcp: )x"
                          R"x(reply from {} is not JSON-RPC (HTTP 200)"}}}})x",
                          p.MCPURL()));
  }
}

// A cancelled call must free its connection at once, and its request must stay without an answer,
// not even an error.
TEST_F(PlatformTest, ACancelledCallEndsItsTransferAndIsNotAnswered) {
  // The reply is held far longer than the 10 seconds allowed below, so the test can pass only if
  // the transfer is cut short.
  platform.QueueTool("slow", ToolReply::Ok(jsonx::NewObject()).Held(60s));
  auto run = std::make_unique<Running>(Opts(nullptr));
  run->in.Send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"slow"}})"
               "\n");
  // The cancellation has to meet a call already under way; sent sooner, it could arrive before
  // there is a transfer to end.
  ASSERT_TRUE(platform.WaitForCalls("slow", 1, 10s));
  run->in.Send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":"user"}})"
      "\n");
  // With the transfer ended nothing is in flight: the run ends as soon as its input does.
  auto ended = std::async(std::launch::async, [&] { run->Finish(); });
  // Finish runs on another thread so that a run which hangs is reported as a failure here after 10
  // seconds.
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the cancelled call still held the run";
  EXPECT_EQ(run->result(), nullptr);
  // The first line is looked up only when the check fails, so an empty list is never indexed.
  EXPECT_TRUE(out.Lines().empty()) << out.Lines()[0];
  auto requests = platform.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The notification is also passed on, so the platform learns that the call was given up.
  EXPECT_EQ(ObjectOf(requests[1].body).String("method"), "notifications/cancelled");
}

TEST_F(PlatformTest, TheTokenIsNeverShown) {
  // A refused token, an unreachable platform and a notification's failure.
  testkit::WriteFile(ConfigPath("alice"),
                     "{\"token\": \"tok-secret-1\", \"mcp_url\": \"" + platform.MCPURL() + "\"}");
  // The config that AddAgent leaves for bob is replaced with one whose address is a local port
  // where no platform is expected, which gives the unreachable case.
  AddAgent("bob");
  testkit::WriteFile(ConfigPath("bob"), "{\"token\": \"tok-bob\", \"mcp_url\": \"http://127.0.0.1:9/mcp\"}");
  for (const char* agent : {"alice", "bob"}) {
    Options o = Opts(nullptr);
    o.Agent = agent;
    ASSERT_EQ(
        Serve(std::move(o), {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})",
                             R"({"jsonrpc":"2.0","method":"notifications/initialized"})"}),
        nullptr);
  }
  auto lines = out.Lines();
  // Each run answers its call and writes nothing for its notification, although that fails too.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("was refused"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("could not reach"), std::string::npos) << lines[1];
  // Both tokens start with tok-, so one search covers them, and even a shortened token would be
  // found.
  for (const std::string& l : lines) EXPECT_EQ(l.find("tok-"), std::string::npos) << l;
  // The log needs the same check, since a failure that gets no answer may still be reported there.
  for (const std::string& l : Log()) EXPECT_EQ(l.find("tok-"), std::string::npos) << l;
}

}  // namespace
}  // namespace brannox::bridge
