// Binding at start, the unbound session's use_agent, and calls from another agent's terminal.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "bridge/test_fixture.h"

namespace brannox::bridge {
namespace {

using testkit::Compact;

// Checks which agent a session acts for, from the choice made before input is read to the calls
// that follow it. Resolve is tried directly on temporary agent folders; the later tests feed
// JSON-RPC lines to a run and compare its output lines, the platform's recorded requests and the
// log. With several agents and no choice, the session answers for itself and sends the platform
// nothing until use_agent succeeds; after that its requests carry the chosen agent's token. If the
// terminal passes to another agent after binding, tool calls are refused while tools/list still
// goes through.
TEST_F(BridgeTest, ResolveChoosesTheAgent) {
  struct Case {
    const char* name;
    std::vector<std::string> agents;
    std::string registered;  // the agent of this terminal's session; "" for none
    std::string agent;       // --agent
    std::string config;      // --config (an agent name here)
    std::string want_bound;  // "" when not bound
    std::vector<std::string> want_available;
    std::string want_err;  // "%d" stands for the agents folder
    std::vector<std::string> want_log;
  };
  // The expected order of choice is the terminal's agent if the pool has it, then --agent or
  // --config, then a sole agent. An unknown name from the terminal is logged and skipped, while an
  // unknown --agent is an error even though one agent, planner, could have been bound.
  const Case cases[] = {
      {"the terminal's agent overrides --agent",
       {"planner", "reviewer"},
       "reviewer",
       "planner",
       "",
       "reviewer",
       {},
       "",
       {"session brannox-reviewer-1 is reviewer: that overrides --agent planner"}},
      {"the terminal's agent beats --config silently",
       {"planner", "reviewer"},
       "reviewer",
       "",
       "planner",
       "reviewer",
       {},
       "",
       {}},
      {"a terminal agent outside the pool is ignored, --agent decides",
       {"planner", "reviewer"},
       "ghost",
       "planner",
       "",
       "planner",
       {},
       "",
       {"session brannox-ghost-1 names ghost, which is not in %d — ignored"}},
      {"--config", {"planner", "reviewer"}, "", "", "reviewer", "reviewer", {}, "", {}},
      {"--agent", {"planner", "reviewer"}, "", "reviewer", "", "reviewer", {}, "", {}},
      {"a ghost --agent",
       {"planner"},
       "",
       "ghost",
       "",
       "",
       {},
       "no config for agent \"ghost\" — expected %d/ghost.json",
       {}},
      {"one agent binds without options", {"planner"}, "", "", "", "planner", {}, "", {}},
      {"several agents and nothing chosen",
       {"reviewer", "planner"},
       "",
       "",
       "",
       "",
       {"planner", "reviewer"},
       "",
       {}},
      {"an empty pool",
       {},
       "",
       "",
       "",
       "",
       {},
       "no agent in this project's pool (%d) — run: brannox add",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are new for each case, so no agent or registry entry carries over to the next
    // one.
    testkit::TempDir dir;
    testkit::TempDir h;
    Options o = Opts(nullptr);
    o.AgentsDir = dir.Join(".brannox/agents");
    // The same locator serves registry::Write below and Resolve, which is how Resolve finds the
    // entry written for this terminal.
    o.Locator = machine::Locator{"linux", h.path(), ""};
    for (const std::string& a : c.agents) {
      testkit::WriteFile(o.AgentsDir + "/" + a + ".json", "{\"token\": \"tok-" + a + "\"}\n");
    }
    if (!c.registered.empty()) {
      // The session name is built from the agent, so registering ghost gives brannox-ghost-1, the
      // name the expected log lines quote.
      registry::Entry e{kTerminal, "linux:b:term", c.registered, "", "brannox-" + c.registered + "-1", "tmux",
                        ""};
      ASSERT_TRUE(registry::Write(o.Locator, clock::Time::FromUnixMilli(1), e).ok());
    }
    o.Agent = c.agent;
    if (!c.config.empty()) o.ConfigPath = o.AgentsDir + "/" + c.config + ".json";
    std::vector<std::string> logged;
    o.Logf = [&](const std::string& t) { logged.push_back(t); };

    Resolution r = Resolve(o);
    auto swap_dir = [&](std::string s) {
      // Each pass searches again from the start, so this ends only if the folder's own path holds
      // no "%d".
      for (std::size_t at; (at = s.find("%d")) != std::string::npos;) s.replace(at, 2, o.AgentsDir);
      return s;
    };
    EXPECT_EQ(r.Bound ? usernameOf(*r.Bound) : "", c.want_bound);
    if (r.Bound) {
      // The config files written above hold just a token, so the host id must have come from the
      // options.
      EXPECT_EQ(r.Bound->HostID, "host-1");
    }
    std::vector<std::string> available;
    for (const auto& e : r.Available) available.push_back(e.Username);
    // The order counts: the case that writes reviewer before planner expects planner first.
    EXPECT_EQ(available, c.want_available);
    // Compared in the successful cases too, where it must be empty. Several agents with nothing
    // chosen is no error either: Available is filled instead.
    EXPECT_EQ(r.Err, swap_dir(c.want_err));
    std::vector<std::string> want_log;
    for (const std::string& l : c.want_log) want_log.push_back(swap_dir(l));
    // The whole log is compared, so a case with no expected lines also proves that Resolve stayed
    // silent, as when the terminal's agent beats --config.
    EXPECT_EQ(logged, want_log);
  }
}

TEST_F(BridgeTest, AConfigOpenToOthersIsTightenedAndSaidSo) {
  AddAgent("solo");
  // chmod sets exactly 0644, whatever the umask, which lets group and others read the file.
  // Resolve must still bind and log a single message about it.
  ASSERT_EQ(::chmod(ConfigPath("solo").c_str(), 0644), 0);
  Resolution r = Resolve(Opts(nullptr));
  ASSERT_TRUE(r.Bound);
  EXPECT_EQ(Log(), std::vector<std::string>{agentcfg::TightenedMessage(ConfigPath("solo"))});
}

// Two agents and no option leave Resolve with a list instead of a binding, so each test here
// starts unbound and can only choose through use_agent.
class UnboundTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    AddAgent("planner");
    AddAgent("reviewer");
  }
};

TEST_F(UnboundTest, InitializeIsAnsweredHere) {
  // The common tail of every reply, from just after protocolVersion to the closing braces; only
  // the id and the version differ between the expected lines.
  const std::string caps =
      R"("capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"brannox","version":"1.0.0"},)"
      R"("instructions":"This project has more than one Brannox agent (planner, reviewer). Before any )"
      R"(other tool, call use_agent with one of: planner, reviewer."}})";
  ASSERT_EQ(
      Serve(Opts(nullptr),
            {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
             R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
             R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":""}})",
             R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":7}})",
             R"({"jsonrpc":"2.0","id":null,"method":"initialize"})"}),
      nullptr);
  // A version in the request is echoed and remembered, and a missing or empty one gets the
  // remembered value. So id 1 gets the default 2025-06-18, id 2 its own 2025-03-26, and id 3, with
  // an empty string, 2025-03-26 again. The number 7 is echoed as it came and then reused for the
  // last request, which has no params. A request without an id is answered without one, while a
  // null id is kept as null.
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{
                             R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)" + caps,
                             R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-03-26",)" + caps,
                             R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-03-26",)" + caps,
                             R"({"jsonrpc":"2.0","result":{"protocolVersion":7,)" + caps,
                             R"({"jsonrpc":"2.0","id":null,"result":{"protocolVersion":7,)" + caps,
                         }));
  EXPECT_TRUE(platform.Requests().empty()) << "the platform sees no initialize";
}

TEST_F(UnboundTest, OnlyUseAgentIsOffered) {
  const std::string hint = "call use_agent with one of: planner, reviewer";
  ASSERT_EQ(
      Serve(
          Opts(nullptr),
          {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
           R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami"}})",
           R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":[]})",
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
           R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"use_agent","arguments":{"username":42}}})",
           R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"use_agent","arguments":{}}})",
           R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"use_agent","arguments":{"username":"ghost"}}})"}),
      nullptr);
  auto lines = out.Lines();
  // Eight lines go in and seven come out, because notifications/initialized gets no answer.
  ASSERT_EQ(lines.size(), 7u);
  // Compared as raw text, so the order of the keys and of the enum's names matters as well as
  // their values.
  EXPECT_EQ(
      lines[0],
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"use_agent","description":"Select which of this )"
      R"(project's Brannox agents this session acts as. This project holds more than one, so before any other )"
      R"(Brannox tool, call this once with the username you were told to be (for example, when the human says )"
      R"(\"you are the planner\").","inputSchema":{"type":"object","properties":{"username":{"type":"string",)"
      R"("enum":["planner","reviewer"],"description":"The agent username to act as for the rest of this )"
      R"(session."}},"required":["username"]}}]}})");
  // Before a choice, ping fails with a JSON-RPC error, but a tools/call gets an ordinary result
  // marked as an error, with the same hint in its text.
  EXPECT_EQ(lines[1], Compact(mcpclient::ErrorFrame(2, -32603, "No agent chosen yet — " + hint + ".")));
  EXPECT_EQ(lines[2], Compact(frame(3, "result", toolText(true, "No agent chosen yet — " + hint + "."))));
  // An array as params names no tool, and is answered like a call to any tool other than
  // use_agent.
  EXPECT_EQ(lines[3], Compact(frame(4, "result", toolText(true, "No agent chosen yet — " + hint + "."))));
  // The username 42 is a number, yet the reply quotes it as text; the missing username of the next
  // call is quoted as an empty one.
  EXPECT_EQ(
      lines[4],
      Compact(frame(5, "result", toolText(true, "Unknown agent \"42\". Choose one of: planner, reviewer."))));
  EXPECT_EQ(
      lines[5],
      Compact(frame(6, "result", toolText(true, "Unknown agent \"\". Choose one of: planner, reviewer."))));
  EXPECT_EQ(lines[6],
            Compact(frame(7, "result",
                          toolText(true, "Unknown agent \"ghost\". Choose one of: planner, reviewer."))));
  EXPECT_TRUE(platform.Requests().empty());
}

TEST_F(UnboundTest, UseAgentBindsForTheRestOfTheRun) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"use_agent","arguments":{"username":"reviewer"}}})";
  ASSERT_EQ(
      Serve(
          Opts(nullptr),
          {call, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
           R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"use_agent","arguments":{"username":"planner"}}})"}),
      nullptr);
  auto lines = out.Lines();
  // Three requests give four lines: a successful use_agent also sends a notification that the tool
  // list changed, after its own answer and before any bound answer.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], Compact(frame(2, "result",
                                    toolText(false,
                                             "You are now acting as reviewer. Your Brannox tools are "
                                             "ready — start by reading messages."))));
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  // Bound now: tools/list comes from the platform, and use_agent is just another tool there. Bound
  // requests run at once, so their answers come in the order they finish.
  if (lines[2].find("\"id\":3") == std::string::npos) std::swap(lines[2], lines[3]);
  // Decoding only proves that the line is a JSON object; the checks after it search the raw text.
  auto list = jsonx::DecodeObject(lines[2]);
  ASSERT_TRUE(list.ok());
  EXPECT_NE(lines[2].find("\"await_messages\""), std::string::npos) << lines[2];
  EXPECT_EQ(lines[2].find("use_agent"), std::string::npos);
  EXPECT_NE(lines[3].find("Unknown tool: use_agent"), std::string::npos)
      << "forwarded, not rebound: " << lines[3];
  auto calls = platform.Requests();
  // The first use_agent was answered here, so only tools/list and the second use_agent reached the
  // platform.
  ASSERT_EQ(calls.size(), 2u);
  // This includes the call that asked for planner: it went out with reviewer's token and changed
  // nothing.
  for (const auto& r : calls) EXPECT_EQ(r.header("Authorization"), "Bearer tok-reviewer");
  EXPECT_EQ(Log(), std::vector<std::string>{"mcp: bound to reviewer via use_agent"});
}

TEST_F(UnboundTest, AUseAgentWhoseConfigFailsStaysUnbound) {
  // Written after SetUp made a good config. The agent is still offered, since the reply below is a
  // failure to load and not "Unknown agent": the contents matter only once it is chosen.
  testkit::WriteFile(ConfigPath("reviewer"), "{not json");
  ASSERT_EQ(
      Serve(
          Opts(nullptr),
          {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"use_agent","arguments":{"username":"reviewer"}}})",
           R"({"jsonrpc":"2.0","id":3,"method":"ping"})"}),
      nullptr);
  auto frames = Frames(out.Lines());
  ASSERT_EQ(frames.size(), 2u);
  jsonx::Object result = frames[0].ObjectAt("result");
  EXPECT_TRUE(result.Truthy("isError"));
  std::string text = result.Get("content").first.AsList()->items()[0].AsObject().String("text");
  // Only the start is fixed here; the reason for the failure follows it.
  EXPECT_TRUE(text.starts_with("Could not load reviewer: ")) << text;
  // A bound session would have forwarded the ping; this code is the unbound answer to it.
  EXPECT_EQ(Compact(frames[1].ObjectAt("error").Get("code").first), "-32603") << "still unbound";
  EXPECT_TRUE(platform.Requests().empty());
}

TEST_F(BridgeTest, ACallFromAnotherAgentsTerminalIsRefused) {
  AddAgent("planner");
  AddAgent("reviewer");
  Options o = Opts(nullptr);
  o.Agent = "planner";
  // Bound to planner at start; the terminal becomes reviewer's afterwards.
  PipeInput in;
  o.Stdin = in.Input();
  // Resolve has to run before RegisterTerminal. With the terminal already registered, its agent
  // would override --agent and the session would bind to reviewer, leaving no mismatch to test.
  Resolution r = Resolve(o);
  ASSERT_TRUE(r.Bound);
  RegisterTerminal("reviewer", "S");
  in.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})"
          "\n"
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})"
          "\n"
          R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"
          "\n");
  // The end of input is what lets Run return, once the three requests are answered.
  in.Close();
  ASSERT_EQ(bridge::Run(ctx::Background(), r.Bound, r.Available, r.Err, o), nullptr);
  // Both refusals carry this text, and the log has it once, after "mcp: ", though two calls were
  // refused.
  const std::string text =
      "this terminal is session S of reviewer, but this bridge started as planner — restart the tool so it "
      "binds to "
      "reviewer";
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], Compact(frame(1, "result", toolText(true, text))));
  EXPECT_EQ(lines[1], Compact(frame(2, "result", toolText(true, text))));
  EXPECT_NE(lines[2].find("\"tools\""), std::string::npos) << lines[2];
  EXPECT_EQ(Log(), std::vector<std::string>{"mcp: " + text}) << "logged once";
  EXPECT_EQ(platform.Calls().size(), 0u);
  EXPECT_EQ(platform.Requests().size(), 1u) << "tools/list still went out";
}

}  // namespace
}  // namespace brannox::bridge
