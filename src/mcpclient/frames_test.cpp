// The tool bridge's frame rules: error frames, the stamp, deadlines and what answers become.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "mcpclient/internal.h"
#include "testing/json.h"

namespace brannox::mcpclient {
namespace {

using namespace std::chrono_literals;
using testkit::ObjectOf;
using testkit::Compact;

TEST(ErrorFrame, KeysInOrderAndTheIdUnchanged) {
  EXPECT_EQ(Compact(ErrorFrame(jsonx::Value(7), -32000, "brannox mcp: x")),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"brannox mcp: x"}})");
  EXPECT_EQ(Compact(ErrorFrame(jsonx::Value("req-1"), -32600, "invalid request")),
            R"({"jsonrpc":"2.0","id":"req-1","error":{"code":-32600,"message":"invalid request"}})");
  EXPECT_EQ(Compact(ErrorFrame(jsonx::Value(), -32700, "parse error")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  // A decoded id keeps its literal.
  EXPECT_EQ(Compact(ErrorFrame(ObjectOf(R"({"id":1.50})").Get("id").first, -32603, "m")),
            R"({"jsonrpc":"2.0","id":1.50,"error":{"code":-32603,"message":"m"}})");
}

TEST(IsRequest, ANonNullID) {
  EXPECT_TRUE(isRequest(ObjectOf(R"({"id":0})")));
  EXPECT_TRUE(isRequest(ObjectOf(R"({"id":""})")));
  EXPECT_FALSE(isRequest(ObjectOf(R"({"id":null})")));
  EXPECT_FALSE(isRequest(ObjectOf(R"({"method":"notifications/initialized"})")));
}

TEST(ForwardTimeout, ByWaitSeconds) {
  struct Case {
    const char* frame;
    Duration want;
  } cases[] = {
      {R"({"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":10}}})", 25s},
      {R"({"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":100}}})", 40s},
      {R"({"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":25}}})", 40s},
      {R"({"method":"tools/call","params":{"name":"await_messages","arguments":{}}})", 40s},
      {R"({"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":-1}}})", 40s},
      {R"({"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":null}}})",
       15s},
      {R"({"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":""}}})", 15s},
      {R"({"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":"5"}}})", 20s},
      {R"({"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":true}}})",
       16s},
      {R"({"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":0.5}}})",
       15500ms},
      {R"({"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":1e-10}}})",
       15s},  // the fraction of a nanosecond is dropped
      {R"({"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":"soon"}}})",
       40s},
      {R"({"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":1e999}}})",
       40s},
      {R"({"method":"tools/call","params":{"name":"await_messages","arguments":[10]}})", 40s},
      {R"({"method":"tools/call","params":{"name":"await_messages"}})", 40s},
      {R"({"method":"tools/call","params":{"name":"whoami","arguments":{"wait_seconds":10}}})", 30s},
      {R"({"method":"tools/call","params":"await_messages"})", 30s},
      {R"({"method":"tools/list"})", 30s},
      {R"({"method":"initialize","params":{"name":"await_messages"}})", 30s},
  };
  for (const Case& c : cases) EXPECT_EQ(forwardTimeout(ObjectOf(c.frame)), c.want) << c.frame;
}

TEST(Stamp, AddsTheMissingSessionFieldsOnACopy) {
  const session::Session s("sess-1", "bridge");
  struct Case {
    const char* frame;
    const char* host_id;
    const char* want;  // the whole stamped frame; "" means returned unchanged
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":10}}})",
       "h-1",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":10,"host_id":"h-1","session_id":"sess-1","client_kind":"bridge","client_version":"0.4.9"}}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":10}}})",
       "",
       R"({"id":1,"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":10,"session_id":"sess-1","client_kind":"bridge","client_version":"0.4.9"}}})"},
      // The tool's own keys stay, even null ones; only the missing are appended.
      {R"({"id":1,"method":"tools/call","params":{"name":"await_messages","arguments":{"session_id":null,"host_id":"mine","wait_seconds":3}}})",
       "h-1",
       R"({"id":1,"method":"tools/call","params":{"name":"await_messages","arguments":{"session_id":null,"host_id":"mine","wait_seconds":3,"client_kind":"bridge","client_version":"0.4.9"}}})"},
      // No arguments: a new object, last in params.
      {R"({"id":1,"method":"tools/call","params":{"name":"await_messages"},"x":1})", "h-1",
       R"({"id":1,"method":"tools/call","params":{"name":"await_messages","arguments":{"host_id":"h-1","session_id":"sess-1","client_kind":"bridge","client_version":"0.4.9"}},"x":1})"},
      // Null arguments: replaced in their place.
      {R"({"id":1,"method":"tools/call","params":{"arguments":null,"name":"await_messages"}})", "",
       R"({"id":1,"method":"tools/call","params":{"arguments":{"session_id":"sess-1","client_kind":"bridge","client_version":"0.4.9"},"name":"await_messages"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"await_messages","arguments":[1]}})", "h-1", ""},
      {R"({"id":1,"method":"tools/call","params":{"name":"await_messages","arguments":"x"}})", "h-1", ""},
      {R"({"id":1,"method":"tools/call","params":{"name":"whoami","arguments":{}}})", "h-1", ""},
      {R"({"id":1,"method":"tools/list","params":{"name":"await_messages"}})", "h-1", ""},
      {R"({"id":1,"method":"tools/call","params":[]})", "h-1", ""},
  };
  for (const Case& c : cases) {
    jsonx::Object frame = ObjectOf(c.frame);
    const std::string before = Compact(frame);
    jsonx::Object out = stampFrame(frame, c.host_id, s);
    EXPECT_EQ(Compact(out), *c.want ? c.want : before) << c.frame;
    EXPECT_EQ(Compact(frame), before) << "the caller's frame changed: " << c.frame;
  }
}

TEST(ErrorDetail, ThePlatformsOwnWords) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"message":"  Unauthenticated.  "})", "Unauthenticated."},
      {R"({"message":null,"error":{"message":"bad token"}})", "bad token"},
      {R"({"error":{"message":" e "},"message":"top"})", "top"},
      {R"({"message":5})", "5"},
      {R"({"error":{"message":{"a":1}}})", "[object Object]"},
      {R"({"error":"just text"})", ""},
      {R"({"error":{}})", ""},
      {R"([1,2])", ""},
      {R"("a string")", ""},
      {"  upstream went away \n", "upstream went away"},
      {"", ""},
      {std::string(300, 'x'), std::string(200, 'x')},
      {"   " + std::string(300, 'y'), std::string(200, 'y')},  // trimmed, then cut
  };
  for (const Case& c : cases) EXPECT_EQ(errorDetail(c.text), c.want) << c.text;
}

TEST(ParseUpstream, JSONOrTheDataLinesOfAnEventStream) {
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  struct Case {
    std::string text;
    std::string type;
    std::string want;  // compact value, "<none>", or "<error>"
  } cases[] = {
      {reply, "application/json", reply},
      {reply + " \n", "", reply},
      {reply + "x", "application/json", "<error>"},
      {"event: message\ndata: " + reply + "\n\n", "text/event-stream", reply},
      {"event: message\r\nid: 4\r\ndata: " + reply + "\r\n\r\n", "text/event-stream; charset=utf-8", reply},
      {"data: {\"jsonrpc\":\"2.0\",\n: a comment\ndata:  \"id\":1,\"result\":{}}\n\n", "text/event-stream",
       reply},
      {"data:\ndata: " + reply + "\n", "text/event-stream", reply},
      {"event: ping\n\n", "text/event-stream", "<none>"},
      {"dat: x\nDATA: " + reply + "\n", "text/event-stream", "<none>"},
      {"data: {\"a\":1}\n\ndata: {\"b\":2}\n\n", "text/event-stream",
       "<error>"},  // two events are no one value
      {"event: message\ndata: " + reply + "\n\n", "Text/Event-Stream", "<error>"},
  };
  for (const Case& c : cases) {
    auto got = parseUpstream(c.text, c.type);
    std::string shown = !got.ok() ? "<error>" : !*got ? "<none>" : Compact(**got);
    EXPECT_EQ(shown, c.want) << c.text << " as " << c.type;
  }
}

TEST(ForwardAnswer, ReplyOrFailureText) {
  Identity with_path{"http://127.0.0.1:9/mcp/messaging", "t", "/p/.brannox/agents/a.json", "", ""};
  Identity no_path{"http://127.0.0.1:9/mcp/messaging", "t", "", "", ""};
  const std::string url = with_path.MCPURL;
  const std::string reauth =
      " — the token in /p/.brannox/agents/a.json was refused; re-authorize this agent with: brannox add";
  struct Case {
    int status;
    std::string type;
    std::string text;
    const Identity* id;
    std::string want;  // the reply frame, or the failure
  } cases[] = {
      {200, "application/json", R"({"jsonrpc":"2.0","id":"theirs","result":{"x":1}})", &with_path,
       R"({"jsonrpc":"2.0","id":"theirs","result":{"x":1}})"},
      {202, "", "", &with_path, "empty reply from " + url + " (HTTP 202)"},
      {200, "application/json", " \n\t", &with_path, "empty reply from " + url + " (HTTP 200)"},
      {200, "application/json", "<html>", &with_path, "unreadable reply from " + url + " (HTTP 200)"},
      {200, "application/json", R"({"id":1,"result":{}})", &with_path,
       "reply from " + url + " is not JSON-RPC (HTTP 200)"},
      {200, "application/json", R"({"jsonrpc":"1.0","id":1})", &with_path,
       "reply from " + url + " is not JSON-RPC (HTTP 200)"},
      {200, "application/json", R"({"jsonrpc":2.0,"id":1})", &with_path,
       "reply from " + url + " is not JSON-RPC (HTTP 200)"},
      {200, "application/json", R"([{"jsonrpc":"2.0"}])", &with_path,
       "reply from " + url + " is not JSON-RPC (HTTP 200)"},
      {200, "text/event-stream", "event: ping\n\n", &with_path,
       "reply from " + url + " is not JSON-RPC (HTTP 200)"},
      {401, "application/json", R"({"message":" Unauthenticated. "})", &with_path,
       "HTTP 401 from " + url + " — Unauthenticated." + reauth},
      {403, "", "", &with_path, "HTTP 403 from " + url + reauth},
      {401, "", "", &no_path,
       "HTTP 401 from " + url +
           " — the token in the agent config was refused; re-authorize this agent with: brannox add"},
      {404, "text/plain", "no such route", &with_path, "HTTP 404 from " + url + " — no such route"},
      {500, "text/html", std::string(300, 'e'), &with_path,
       "HTTP 500 from " + url + " — " + std::string(200, 'e')},
      {502, "application/json", R"({"error":{"message":"upstream"}})", &with_path,
       "HTTP 502 from " + url + " — upstream"},
      {302, "", "", &with_path, "HTTP 302 from " + url},
  };
  for (const Case& c : cases) {
    Reply r = forwardAnswer(c.status, c.type, c.text, *c.id);
    EXPECT_EQ(r.frame ? Compact(*r.frame) : r.failure, c.want) << c.status << " " << c.text;
  }
}

TEST(UnreachableText, NamesTheURLTheReasonAndTheConfig) {
  Identity id{"http://h/mcp", "t", "", "", ""};
  EXPECT_EQ(
      unreachableText(id, "ECONNREFUSED"),
      "could not reach http://h/mcp (ECONNREFUSED) — is the platform running, and is the host in the agent "
      "config right?");
  id.ConfigPath = "/c.json";
  EXPECT_EQ(unreachableText(id, "invalid URL"),
            "could not reach http://h/mcp (invalid URL) — is the platform running, and is the host in "
            "/c.json right?");
}

}  // namespace
}  // namespace brannox::mcpclient
