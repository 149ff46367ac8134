// The stand-in platform program itself, as the end-to-end tests and the demo start it: its first
// line, its control interface, the device code, held polls, wakes, faults and how it ends.
#include <signal.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jsonx/jsonx.h"
#include "testing/httpserver.h"
#include "testing/rawhttp.h"
#include "testing/standinproc.h"
#include "wake/wake.h"

namespace brannox {
namespace {

using namespace std::chrono_literals;
using testkit::StandinProcess;

// The pieces of one raw HTTP reply. A status of 0 means no reply was obtained, which the reset
// case of the fault test expects; head is the status line and headers without the closing blank
// line.
struct Answer {
  int status = 0;
  std::string head, body;
};

int port_of(const std::string& origin) {
  return std::atoi(origin.c_str() + origin.rfind(':') + 1);
}

// Writes the request by hand and splits the raw reply, so a test also sees a reply that was cut
// short. The headers argument is pasted in as it stands, so each header in it must end with its
// own CRLF or it would run into Content-Length.
Answer exchange(const StandinProcess& s, const std::string& method, const std::string& path,
                const std::string& body = "", const std::string& headers = "",
                std::chrono::milliseconds max = 10s) {
  testkit::RawOptions o;
  o.max = max;
  auto raw = testkit::RawExchange("127.0.0.1", port_of(s.Origin()),
                                  method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                      "Content-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body,
                                  o);
  Answer a;
  // A failed exchange is not a test failure here: the caller gets the default Answer with status 0
  // and decides what that means.
  if (!raw.ok()) return a;
  a.status = testkit::RawStatus(*raw);
  // The first blank line divides head from body. If there is none, all the text counts as head and
  // the body stays empty.
  auto end = raw->find("\r\n\r\n");
  a.head = raw->substr(0, end);
  // The 4 is the length of the CRLF CRLF separator.
  a.body = end == std::string::npos ? "" : raw->substr(end + 4);
  return a;
}

// A tools/call of the MCP endpoint with the agent's token.
Answer call_tool(const StandinProcess& s, const std::string& token, const std::string& tool,
                 const std::string& arguments = "{}", std::chrono::milliseconds max = 10s) {
  // The tool name is put between quotes but the arguments are spliced in bare, so they must
  // already be a JSON object, such as {"wait_seconds":20}. Neither is escaped.
  return exchange(s, "POST", "/mcp/messaging",
                  R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool +
                      R"(","arguments":)" + arguments + "}}",
                  "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n", max);
}

TEST(Standin, StartsOnLoopbackAndAnswersItsInfo) {
  StandinProcess s({"--agent", "alice"});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(s.Origin().starts_with("http://127.0.0.1:")) << s.Origin();
  EXPECT_EQ(s.MCPURL(), s.Origin() + "/mcp/messaging");
  EXPECT_GT(s.Info().pusher_port, 0);
  EXPECT_EQ(exchange(s, "GET", "/up").status, 200);
  // An agent named on the command line is known at once.
  Answer who = call_tool(s, "tok-alice", "whoami");
  EXPECT_EQ(who.status, 200);
  EXPECT_NE(who.body.find(R"("username":"alice")"), std::string::npos) << who.body;
  // Shows that the 200 above depended on the token, since the same call with an unknown one is
  // turned away.
  EXPECT_EQ(call_tool(s, "tok-nobody", "whoami").status, 401);
  EXPECT_EQ(s.Stop(), 0);
}

TEST(Standin, AgentsMessagesAndCalls) {
  StandinProcess s;
  ASSERT_TRUE(s.ok()) << s.error();
  auto bob = s.AddAgent("bob");
  ASSERT_TRUE(bob.ok()) << bob.error().Text();
  EXPECT_EQ(bob->username, "bob");
  EXPECT_EQ(bob->mcp_url, s.MCPURL());
  EXPECT_EQ(call_tool(s, bob->token, "whoami").status, 200);

  // A newline and an escape byte in the subject check that control characters survive the JSON
  // encoding on the way in and out unchanged.
  jsonx::Object extra = jsonx::NewObject();
  extra.Set("subject", "line\nfeed \x1b[31m");
  auto id = s.Post("bob", "carol", "hello", extra);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  auto unread = s.Unread("bob");
  ASSERT_TRUE(unread.ok());
  ASSERT_EQ(unread->size(), 1u);
  EXPECT_EQ((*unread)[0].String("id"), *id);
  EXPECT_EQ((*unread)[0].String("body"), "hello");
  EXPECT_EQ((*unread)[0].String("conversation_id"), "c-carol");
  EXPECT_EQ((*unread)[0].String("subject"), "line\nfeed \x1b[31m");
  EXPECT_EQ((*unread)[0].ObjectAt("sender").String("username"), "carol");
  EXPECT_FALSE(s.Post("nobody", "carol", "hi").ok()) << "a message to an unknown agent is refused";

  // Marking the message read is what empties the unread list checked next; reading the list
  // through Unread did not.
  EXPECT_EQ(call_tool(s, bob->token, "mark_read", R"({"message_id":")" + *id + R"("})").status, 200);
  EXPECT_TRUE(s.Unread("bob")->empty());
  auto reads = s.Calls("mark_read");
  ASSERT_TRUE(reads.ok());
  ASSERT_EQ(reads->size(), 1u);
  EXPECT_EQ((*reads)[0].agent, "bob");
  EXPECT_EQ((*reads)[0].arguments.String("message_id"), *id);
  // Without a name, Calls covers every tool: the whoami and the mark_read above make two. Posting
  // and listing through the control interface add nothing to the count.
  EXPECT_EQ(s.Calls()->size(), 2u);
  EXPECT_EQ(s.Control("GET", "/_standin/nothing").ok(), false);
}

// Walks the device flow in order: nothing pending, a code issued, a refusal while it waits,
// approval, one grant, then refusal again. The token route answers 400 both before approval and
// after the grant has been collected.
TEST(Standin, ApprovedDeviceCodeGrantsTheAgents) {
  StandinProcess s;
  ASSERT_TRUE(s.ok()) << s.error();
  auto before = s.PendingDevice();
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before->pending);
  Answer code = exchange(s, "POST", "/api/v1/device/code", "{}");
  ASSERT_EQ(code.status, 200);
  EXPECT_NE(code.body.find("WDJB-MJHT"), std::string::npos) << code.body;
  auto pending = s.PendingDevice();
  EXPECT_TRUE(pending->pending);
  EXPECT_EQ(pending->user_code, "WDJB-MJHT");
  EXPECT_EQ(exchange(s, "POST", "/api/v1/device/token", "{}").status, 400) << "still pending";

  ASSERT_TRUE(s.Approve({"alice", "dave"}).ok());
  EXPECT_FALSE(s.PendingDevice()->pending);
  Answer granted = exchange(s, "POST", "/api/v1/device/token", "{}");
  ASSERT_EQ(granted.status, 200);
  auto doc = jsonx::DecodeObject(granted.body);
  ASSERT_TRUE(doc.ok()) << granted.body;
  const jsonx::Value* grants = doc->ObjectAt("data").Find("grants");
  // Stops the test before the list is dereferenced if grants is absent or is not a list.
  ASSERT_TRUE(grants && grants->AsList());
  ASSERT_EQ(grants->AsList()->size(), 2u);
  // Grants are expected in the order the names were approved, so index 1 is dave, who was not
  // known to this process before.
  const jsonx::Object dave = (*grants->AsList())[1].AsObject();
  EXPECT_EQ(dave.String("username"), "dave");
  EXPECT_EQ(dave.String("mcp_url"), s.MCPURL());
  EXPECT_EQ(call_tool(s, dave.String("token"), "whoami").status, 200) << "a granted token works at once";
  EXPECT_EQ(exchange(s, "POST", "/api/v1/device/token", "{}").status, 400) << "one grant per approval";
}

TEST(Standin, APostedMessageReleasesAHeldPoll) {
  StandinProcess s({"--agent", "alice"});
  ASSERT_TRUE(s.ok()) << s.error();
  auto began = std::chrono::steady_clock::now();
  // The poll blocks until it is answered, so it runs on its own thread while this one posts. Its
  // 30 s client limit is longer than the 20 s it asks the server to hold, so the client does not
  // give up first.
  auto held = std::async(std::launch::async, [&] {
    return call_tool(s, "tok-alice", "await_messages", R"({"wait_seconds":20})", 30s);
  });
  // The post must come after the poll has arrived; a message already waiting could be answered at
  // once and would prove nothing about a held poll.
  ASSERT_TRUE(s.WaitForCalls("await_messages", 1));
  std::this_thread::sleep_for(100ms);  // the poll is inside its hold by now
  ASSERT_TRUE(s.Post("alice", "bob", "wake up").ok());
  Answer a = held.get();
  // Well under the 20 s hold, so the answer came from the post and not from the hold running out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("wake up"), std::string::npos) << a.body;
}

// Each fault answers in place of its route, as often as asked, then the route answers again.
TEST(Standin, FaultsAnswerInPlaceOfTheirRoute) {
  StandinProcess s({"--agent", "alice"});
  ASSERT_TRUE(s.ok()) << s.error();
  // The call of each case is made twice, first to meet the fault and then to see the route's own
  // answer. For the token route both are 400, as no device was approved, so only the delay tells
  // them apart.
  struct Case {
    const char* name;
    const char* fault;
    std::function<Answer()> call;
    int status;            // of the faulted answer (0: no answer at all)
    const char* head_has;  // "" for nothing
    std::chrono::milliseconds at_least;
    int normal;  // the route's own status, once the fault is used up
  } cases[] = {
      {"up fails", R"({"route":"/up","status":503,"body":"down"})", [&] { return exchange(s, "GET", "/up"); },
       503, "", 0ms, 200},
      {"a tool is rate limited", R"({"route":"tool:whoami","status":429,"headers":{"Retry-After":"1"}})",
       [&] { return call_tool(s, "tok-alice", "whoami"); }, 429, "Retry-After: 1", 0ms, 200},
      {"a method errs", R"({"route":"method:tools/call","status":500})",
       [&] { return call_tool(s, "tok-alice", "whoami"); }, 500, "", 0ms, 200},
      {"the token route hangs, then answers itself", R"({"route":"device/token","hang_ms":300})",
       [&] { return exchange(s, "POST", "/api/v1/device/token", "{}"); }, 400, "", 300ms, 400},
      {"an answer closed midway", R"({"route":"tool:whoami","close_mid":true})",
       [&] { return call_tool(s, "tok-alice", "whoami"); }, 200, "Content-Length", 0ms, 200},
      {"a reset", R"({"route":"/up","reset":true})", [&] { return exchange(s, "GET", "/up"); }, 0, "", 0ms,
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.Fault(std::string(c.fault)).ok());
    auto began = std::chrono::steady_clock::now();
    Answer a = c.call();
    EXPECT_GE(std::chrono::steady_clock::now() - began, c.at_least);
    EXPECT_EQ(a.status, c.status) << a.head;
    // An empty head_has is found in any string, even the empty head of the reset case, so those
    // cases check nothing here.
    EXPECT_NE(a.head.find(c.head_has), std::string::npos) << a.head;
    Answer after = c.call();
    EXPECT_EQ(after.status, c.normal) << "only once";
  }
  // times 0 holds until cleared.
  ASSERT_TRUE(s.Fault(std::string(R"({"route":"/up","status":502,"times":0})")).ok());
  // Repeated calls show that a count of 0 is not used up, unlike the single-use faults above.
  for (int i = 0; i < 3; i++) EXPECT_EQ(exchange(s, "GET", "/up").status, 502);
  ASSERT_TRUE(s.ClearFaults().ok());
  EXPECT_EQ(exchange(s, "GET", "/up").status, 200);
  EXPECT_FALSE(s.Fault(std::string(R"({"status":500})")).ok()) << "a fault needs a route";
}

// An agent that registered an endpoint gets a signed wake call there for each posted message.
TEST(Standin, WebhookWakesAreSigned) {
  StandinProcess s({"--agent", "alice"});
  ASSERT_TRUE(s.ok()) << s.error();
  testkit::HttpServer receiver;
  ASSERT_TRUE(receiver.Start().ok());
  receiver.Handle("/wake/alice",
                  [](const testkit::HttpRequest&) { return testkit::HttpReply::Text(204, ""); });
  Answer reg =
      call_tool(s, "tok-alice", "register_endpoint", R"({"url":")" + receiver.url("/wake/alice") + R"("})");
  ASSERT_EQ(reg.status, 200);
  auto doc = jsonx::DecodeObject(reg.body);
  ASSERT_TRUE(doc.ok());
  const jsonx::Object result = doc->ObjectAt("result").ObjectAt("structuredContent");
  const std::string secret = result.String("secret");
  ASSERT_EQ(secret.size(), 64u) << reg.body;
  EXPECT_EQ(result.ObjectAt("endpoint").String("url"), receiver.url("/wake/alice"));

  // Sent through Control rather than Post because the reply's "woke" list, naming the ways the
  // agent was woken, is needed below.
  auto posted = s.Control("POST", "/_standin/messages", R"({"to":"alice","from":"bob","text":"hook"})");
  ASSERT_TRUE(posted.ok()) << posted.error().Text();
  EXPECT_EQ(jsonx::Encode(posted->Get("woke").first, "").value_or(""), R"(["webhook"])");
  // Read without polling, so the test relies on the wake call having reached the receiver before
  // the control reply came back.
  auto calls = receiver.requests();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.method, "POST");
  EXPECT_TRUE(wake::VerifySignature(call.body, call.header(wake::kTimestampHeader),
                                    call.header(wake::kSignatureHeader), secret, std::time(nullptr)))
      << call.body;
  // The same call checked against a wrong secret must fail; otherwise the success above could come
  // from a check that accepts anything.
  EXPECT_FALSE(wake::VerifySignature(call.body, call.header(wake::kTimestampHeader),
                                     call.header(wake::kSignatureHeader), "other", std::time(nullptr)));

  // An empty URL removes the endpoint: no more wake calls.
  EXPECT_EQ(call_tool(s, "tok-alice", "register_endpoint", R"({"url":""})").status, 200);
  ASSERT_TRUE(s.Post("alice", "bob", "quiet").ok());
  // Still the one call from before the endpoint was removed.
  EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST(Standin, PushWakeIsOfferedOnlyWhenTurnedOn) {
  StandinProcess s({"--agent", "alice"});
  ASSERT_TRUE(s.ok()) << s.error();
  const std::string auth = "Authorization: Bearer tok-alice\r\n";
  // The 404 comes with a valid token, so it is the switched-off push that refuses, not the login.
  EXPECT_EQ(exchange(s, "GET", "/api/v1/kit/realtime", "", auth).status, 404);
  ASSERT_TRUE(s.SetPush(true).ok());
  Answer on = exchange(s, "GET", "/api/v1/kit/realtime", "", auth);
  EXPECT_EQ(on.status, 200);
  EXPECT_NE(on.body.find("\"port\":" + std::to_string(s.Info().pusher_port)), std::string::npos) << on.body;
  Answer channel = exchange(s, "POST", "/api/v1/broadcasting/agent-auth",
                            R"({"socket_id":"1.2","channel_name":"private-user.alice"})", auth);
  EXPECT_EQ(channel.status, 200);
  EXPECT_NE(channel.body.find("private-user.alice"), std::string::npos) << channel.body;
}

TEST(Standin, ServesAReleaseBuiltFromAFile) {
  StandinProcess s;
  ASSERT_TRUE(s.ok()) << s.error();
  auto r = s.Control("POST", "/_standin/release", R"({"cli_version":"99.0.0","text":"new binary"})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The rest of the name is taken from the reply and reused in the paths below, so the test does
  // not fix what follows the prefix.
  const std::string name = r->String("name");
  EXPECT_TRUE(name.starts_with("brannox-linux-")) << name;
  Answer manifest = exchange(s, "GET", "/website-assets/cli/build-manifest.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_NE(manifest.body.find(R"("cli_version":"99.0.0")"), std::string::npos) << manifest.body;
  EXPECT_NE(manifest.body.find(r->String("sha256")), std::string::npos) << manifest.body;
  // One line in the sha256sum format: hash, two spaces, file name, newline. Comparing the whole
  // body also shows that no other file is listed.
  EXPECT_EQ(exchange(s, "GET", "/website-assets/cli/SHA256SUMS").body,
            r->String("sha256") + "  " + name + "\n");
  EXPECT_EQ(exchange(s, "GET", "/website-assets/cli/" + name).body, "new binary");
}

// It ends on end of standard input, and on SIGTERM, each with exit code 0.
TEST(Standin, EndsWithItsInputOrASignal) {
  auto said = [](const StandinProcess& s, const std::string& what) {
    for (const std::string& line : s.Log())
      if (line == what) return true;
    return false;
  };
  {
    StandinProcess s;
    ASSERT_TRUE(s.ok()) << s.error();
    s.CloseStdin();
    // Closing the input does not wait for the process, so its log is polled every 20 ms for up to
    // 10 s.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!said(s, "stopping: end of standard input") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(said(s, "stopping: end of standard input"));
    EXPECT_EQ(s.Stop(), 0);
  }
  {
    StandinProcess s;
    ASSERT_TRUE(s.ok()) << s.error();
    // Kept from before Stop so that the same process can be probed once it has ended.
    const pid_t pid = s.Pid();
    EXPECT_EQ(s.Stop(), 0);
    EXPECT_TRUE(said(s, "stopping: signal Terminated"));
    // Signal 0 delivers nothing and only tests whether the pid exists. An exited child that nobody
    // has waited for would still count as existing, so -1 also shows that it was reaped.
    EXPECT_EQ(::kill(pid, 0), -1) << "it is gone";
  }
}

}  // namespace
}  // namespace brannox
