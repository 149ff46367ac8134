// A bound session against the fake platform over real HTTP: list pages, answers in completion
// order, the platform's session id, and what the tool is never shown.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bridge/test_fixture.h"

namespace brannox::bridge {
namespace {

using testkit::Compact;
using testkit::ObjectOf;
using testkit::ToolReply;
using namespace std::chrono_literals;

class PlatformTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    AddAgent("alice");
  }
  Options WithTools() {
    Options o = Opts(nullptr);
    o.LocalTools = {FakeTool("send_media_message", &ran), FakeTool("save_attachment", &ran)};
    return o;
  }
  std::atomic<int> ran{0};
};

TEST_F(PlatformTest, ListPages) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> pages;  // result members, in the order the platform answers
    std::string want_result;
    std::vector<std::string> want_cursors;  // params.cursor of each request the platform got
  };
  const std::string local = R"({"name":"send_media_message"},{"name":"save_attachment"})";
  std::vector<std::string> many;
  for (int i = 1; i <= 21; ++i) many.push_back(fmt::format(R"({{"tools":[{{"name":"t{}"}}],"nextCursor":"c{}"}})", i, i + 1));
  std::vector<std::string> twenty_cursors = {""};
  for (int i = 2; i <= 20; ++i) twenty_cursors.push_back(fmt::format("c{}", i));
  const Case cases[] = {
      {"three pages merged", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {R"({"tools":[{"name":"a"}],"nextCursor":"c2","note":"x"})", R"({"tools":[{"name":"b"}],"nextCursor":"c3"})",
        R"({"tools":[{"name":"c"}]})"},
       R"({"tools":[{"name":"a"},{"name":"b"},{"name":"c"},)" + local + R"(],"note":"x"})",
       {"", "c2", "c3"}},
      {"a page the tool asked for is its own", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"c2"}})",
       {R"({"tools":[{"name":"b"}],"nextCursor":"c3"})"}, R"({"tools":[{"name":"b"}],"nextCursor":"c3"})", {"c2"}},
      {"the tool's last page gets the local tools", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"c3"}})",
       {R"({"tools":[{"name":"c"}]})"}, R"({"tools":[{"name":"c"},)" + local + "]}", {"c3"}},
      {"21 pages: page 1 as sent", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", many, many[0], twenty_cursors},
      {"a repeated cursor: page 1 as sent", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {R"({"tools":[{"name":"a"}],"nextCursor":"c2"})", R"({"tools":[{"name":"b"}],"nextCursor":"c2"})"},
       R"({"tools":[{"name":"a"}],"nextCursor":"c2"})", {"", "c2"}},
      {"an unusable page: page 1 as sent", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {R"({"tools":[{"name":"a"}],"nextCursor":"c2"})", R"({"tools":"none"})"},
       R"({"tools":[{"name":"a"}],"nextCursor":"c2"})", {"", "c2"}},
      {"params that are not an object are replaced for page 2",
       R"({"jsonrpc":"2.0","id":1,"method":"prompts/list","params":[1]})",
       {R"({"prompts":[1],"nextCursor":"p2"})", R"({"prompts":[2],"nextCursor":""})"}, R"({"prompts":[1,2]})",
       {"", "p2"}},
      {"the platform already lists one local tool", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {R"({"tools":[{"name":"save_attachment","x":1}]})"},
       R"({"tools":[{"name":"save_attachment","x":1},{"name":"send_media_message"}]})", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakePlatform p;
    p.AddAgent("alice");
    testkit::WriteFile(ConfigPath("alice"), "{\"token\": \"tok-alice\", \"mcp_url\": \"" + p.MCPURL() + "\"}");
    const std::string method = ObjectOf(c.request).String("method");
    for (const std::string& page : c.pages) p.QueueMethod(method, ToolReply::Result(ObjectOf(page)));
    Sink sink;
    Options o = WithTools();
    o.Stdout = sink.Func();
    ASSERT_EQ(Serve(std::move(o), {c.request}), nullptr);
    ASSERT_EQ(sink.Lines().size(), 1u);
    EXPECT_EQ(sink.Lines()[0], R"({"jsonrpc":"2.0","id":1,"result":)" + c.want_result + "}");
    std::vector<std::string> cursors;
    for (const auto& req : p.Requests()) {
      jsonx::Object sent = ObjectOf(req.body);
      EXPECT_EQ(Compact(sent.Get("id").first), "1") << "every page keeps the tool's id";
      cursors.push_back(sent.ObjectAt("params").String("cursor"));
    }
    EXPECT_EQ(cursors, c.want_cursors);
  }
}

TEST_F(PlatformTest, AnswersLeaveInCompletionOrderAndTheEndWaitsForAll) {
  // The slow call answers only once the fast one's answer is out.
  platform.OnTool("slow", [this](const testkit::ToolCall&) {
    out.WaitFor(1);
    return ToolReply::Ok(ObjectOf(R"({"slow":true})"));
  });
  platform.OnTool("fast", [](const testkit::ToolCall&) { return ToolReply::Ok(ObjectOf(R"({"fast":true})")); });
  ASSERT_EQ(Serve(Opts(nullptr), {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})",
                                  R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"fast"}})"}),
            nullptr);
  auto frames = Frames(out.Lines());
  ASSERT_EQ(frames.size(), 2u) << "both answered before the run ended";
  EXPECT_EQ(Compact(frames[0].Get("id").first), "2");
  EXPECT_EQ(Compact(frames[1].Get("id").first), "1");
}

TEST_F(PlatformTest, ANewInitializeGetsAFreshSessionAfterThePlatformForgetsTheOld) {
  PipeInput in;
  Options o = Opts(in.Input());
  Resolution r = Resolve(o);
  std::thread runner([&] { EXPECT_EQ(bridge::Run(ctx::Background(), r.Bound, r.Available, r.Err, o), nullptr); });
  auto send = [&](const std::string& line, std::size_t answers) {
    in.Send(line + "\n");
    ASSERT_TRUE(out.WaitFor(answers));
  };
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  send(init, 1);
  platform.ForgetSessions();
  send(list, 2);
  send(init, 3);
  send(list, 4);
  in.Close();
  runner.join();

  auto lines = out.Lines();
  EXPECT_NE(lines[1].find("HTTP 404"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find("\"tools\""), std::string::npos) << lines[3];
  std::vector<std::string> sent;
  for (const auto& req : platform.Requests()) sent.push_back(req.header("Mcp-Session-Id"));
  EXPECT_EQ(sent, (std::vector<std::string>{"", "fake-session-1", "", "fake-session-2"}));
}

TEST_F(PlatformTest, TheTokenIsNeverShown) {
  // A refused token, an unreachable platform and a notification's failure.
  testkit::WriteFile(ConfigPath("alice"), "{\"token\": \"tok-secret-1\", \"mcp_url\": \"" + platform.MCPURL() + "\"}");
  AddAgent("bob");
  testkit::WriteFile(ConfigPath("bob"), "{\"token\": \"tok-bob\", \"mcp_url\": \"http://127.0.0.1:9/mcp\"}");
  for (const char* agent : {"alice", "bob"}) {
    Options o = Opts(nullptr);
    o.Agent = agent;
    ASSERT_EQ(Serve(std::move(o), {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})",
                                   R"({"jsonrpc":"2.0","method":"notifications/initialized"})"}),
              nullptr);
  }
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("was refused"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("could not reach"), std::string::npos) << lines[1];
  for (const std::string& l : lines) EXPECT_EQ(l.find("tok-"), std::string::npos) << l;
  for (const std::string& l : Log()) EXPECT_EQ(l.find("tok-"), std::string::npos) << l;
}

}  // namespace
}  // namespace brannox::bridge
