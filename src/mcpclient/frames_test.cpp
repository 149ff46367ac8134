// The tool bridge's frame rules: error frames, the stamp, deadlines and what answers become.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "mcpclient/internal.h"
#include "testing/json.h"

namespace brannox::mcpclient {
namespace {

using namespace std::chrono_literals;
using testkit::Compact;
using testkit::ObjectOf;

// The frames are compared as text, so the order in which ErrorFrame sets its keys counts: jsonrpc,
// id, error, and the code before the message. A client matches an error to its request by id, so 7
// must not turn into "7".
TEST(ErrorFrame, KeysInOrderAndTheIdUnchanged) {
  EXPECT_EQ(Compact(ErrorFrame(jsonx::Value(7), -32000, "brannox mcp: x")),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"brannox mcp: x"}})");
  EXPECT_EQ(Compact(ErrorFrame(jsonx::Value("req-1"), -32600, "invalid request")),
            R"({"jsonrpc":"2.0","id":"req-1","error":{"code":-32600,"message":"invalid request"}})");
  // An absent value comes out as null, the id JSON-RPC wants when the request could not be parsed
  // and its id is unknown.
  EXPECT_EQ(Compact(ErrorFrame(jsonx::Value(), -32700, "parse error")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  // A decoded id keeps its literal.
  EXPECT_EQ(Compact(ErrorFrame(ObjectOf(R"({"id":1.50})").Get("id").first, -32603, "m")),
            R"({"jsonrpc":"2.0","id":1.50,"error":{"code":-32603,"message":"m"}})");
}

TEST(IsRequest, ANonNullID) {
  // Only null and absence count against an id. A plain truth test would take 0 and the empty
  // string for no id, and requests carrying them would pass for notifications.
  EXPECT_TRUE(isRequest(ObjectOf(R"({"id":0})")));
  EXPECT_TRUE(isRequest(ObjectOf(R"({"id":""})")));
  // Find gives a pointer to a null value here and a null pointer in the next check; isRequest has
  // to handle both.
  EXPECT_FALSE(isRequest(ObjectOf(R"({"id":null})")));
  EXPECT_FALSE(isRequest(ObjectOf(R"({"method":"notifications/initialized"})")));
}

// A frame that is not a tools/call of await_messages gets 30s. One that is gets its wait, capped
// at 25s, plus 15s. A wait that is missing, negative or not finite gives 40s, the same as the
// longest wait: 25 + 15.
TEST(ForwardTimeout, ByWaitSeconds) {
  struct Case {
    // An explicit null is a wait of zero and gives 15s, but a missing wait_seconds is not a number
    // and gives 40s. Arguments in an array have no keys to read, so they count as missing.
    const char* frame;
    // Traced: 10 gives 10 + 15 = 25s, 100 is cut to 25 and gives 40s, 0.5 gives 15.5s. Other types
    // convert as in JavaScript: "" becomes 0, true becomes 1 and gives 16s, "5" gives 20s, and
    // "soon" becomes NaN and falls to 40s.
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

// The host_id is added first, then the session's fields in their own order, after the arguments
// the tool sent. Other calls, and arguments that are neither an object nor null, leave the frame
// as it was.
TEST(Stamp, AddsTheMissingSessionFieldsOnACopy) {
  // These values reappear in the wants as session_id and client_kind. The client_version is
  // written out there too, so the wants must change whenever the session's version does.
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
    // Taken before the call because stampFrame copies shallowly: nested objects are shared with
    // the caller's frame, and a Set on one of them instead of on its copy would show up there.
    const std::string before = Compact(frame);
    jsonx::Object out = stampFrame(frame, c.host_id, s);
    EXPECT_EQ(Compact(out), *c.want ? c.want : before) << c.frame;
    EXPECT_EQ(Compact(frame), before) << "the caller's frame changed: " << c.frame;
  }
}

// A top-level message is preferred to error.message, whatever their order in the text: "top" wins
// although error is written first. A null message is skipped, so the second case goes on to "bad
// token".
TEST(ErrorDetail, ThePlatformsOwnWords) {
  struct Case {
    // Text that does not decode is itself the detail, trimmed and then cut to 200 UTF-16 units.
    // Three spaces and 300 y give 200 y; cutting first would leave 197. JSON that is not an object
    // gives an empty detail.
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

// An event's data lines are joined and decoded as one message. Messages with a method go to the
// callback in the order they came, and the one with the request's id and no method is the reply
// and ends the reading. A message that does not decode or is not JSON-RPC fails the answer, even
// if the reply comes right after it.
TEST(EventStreamAnswer, TheReplyIsTheMessageWithTheRequestsIDAndTheOthersComeFirst) {
  const std::string url = "http://127.0.0.1:9/mcp/messaging";
  Identity id{url, "t", "", "", ""};
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string log =
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"x"}})";
  const std::string progress =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  // This carries the request's own id on purpose: in JSON-RPC both sides number their requests
  // independently, so an equal id does not make a reply. The method key tells them apart.
  const std::string ask = R"({"jsonrpc":"2.0","id":1,"method":"elicitation/create","params":{}})";
  const std::string unreadable = "unreadable reply from " + url + " (HTTP 200)";
  const std::string not_rpc = "reply from " + url + " is not JSON-RPC (HTTP 200)";
  struct Case {
    const char* name;
    std::string text;
    std::string want;                 // the reply, or the failure
    // Messages that came before a failure are still handed over: the case that does not decode
    // expects the log as well as the failure.
    std::vector<std::string> passed;  // what the tool is given before it
  } cases[] = {
      {"one event", "event: message\ndata: " + reply + "\n\n", reply, {}},
      {"CRLF lines and an id", "event: message\r\nid: 4\r\ndata: " + reply + "\r\n\r\n", reply, {}},
      {"a reply over two data lines and a comment",
       "data: {\"jsonrpc\":\"2.0\",\n: a comment\ndata:  \"id\":1,\"result\":{}}\n\n",
       reply,
       {}},
      {"an empty data line first", "data:\ndata: " + reply + "\n", reply, {}},
      {"a byte-order mark opens the stream",
       "\xEF\xBB\xBF"
       "data: " +
           reply + "\n\n",
       reply,
       {}},
      {"a log and a progress before the reply",
       "id: p\ndata: \n\nevent: message\ndata: " + log + "\n\ndata: " + progress + "\n\ndata: " + reply +
           "\n\n",
       reply,
       {log, progress}},
      {"a request of the platform's own with the same id is not the reply",
       "data: " + ask + "\n\ndata: " + reply + "\n\n",
       reply,
       {ask}},
      {"the number comes back in the platform's form",
       R"(data: {"jsonrpc":"2.0","id":1.0,"result":{}})"
       "\n\n",
       R"({"jsonrpc":"2.0","id":1.0,"result":{}})",
       {}},
      {"what follows the reply is not read",
       "data: " + reply + "\n\ndata: " + log + "\n\ndata: <html>\n\n",
       reply,
       {}},
      {"an answer to another id answers nothing: the failure names it",
       R"(data: {"jsonrpc":"2.0","id":"x","result":{}})"
       "\n\n"
       "data: " +
           log + "\n\n",
       "reply from " + url + R"( carries id "x", not this request's (HTTP 200))",
       {log}},
      {"a string id is not the number",
       R"(data: {"jsonrpc":"2.0","id":"1","result":{}})"
       "\n\ndata: " +
           reply + "\n\n",
       reply,
       {}},
      {"no data", "event: ping\n\n", not_rpc, {}},
      {"no data field", "dat: x\nDATA: " + reply + "\n", not_rpc, {}},
      {"only notifications", "data: " + log + "\n\n", not_rpc, {log}},
      {"a message that does not decode",
       "data: " + log + "\n\ndata: {\"a\"\n\ndata: " + reply + "\n\n",
       unreadable,
       {log}},
      {"a message that is not JSON-RPC", "data: {\"a\":1}\n\ndata: " + reply + "\n\n", not_rpc, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is fed whole, byte by byte and in sevens. Single bytes split CRLF pairs, the
    // byte-order mark and field names across calls, so the parser must keep its state between
    // feeds and give the same result wherever the stream is cut.
    for (std::size_t chunk : {c.text.size(), std::size_t{1}, std::size_t{7}}) {
      std::vector<std::string> passed;
      // A new answer for each chunk size, since it holds the state of one stream. The id 1 has to
      // match 1.0 in a reply but not the string "1".
      streamAnswer answer(jsonx::Value(*jsonx::Decode("1")),
                          [&](const jsonx::Object& m) { passed.push_back(Compact(m)); });
      // A false return from feed ends the loop, so later pieces are not offered. The last piece
      // may be short: 10 bytes in sevens would go in as 7 and then 3.
      for (std::size_t at = 0; at < c.text.size() && answer.feed(std::string_view(c.text).substr(at, chunk));)
        at += chunk;
      // The case with an empty data line first ends without the blank line that closes an event,
      // so its reply can only be settled here, once the input is known to be over.
      Reply r = answer.finish(200, id);
      EXPECT_EQ(r.frame ? Compact(*r.frame) : r.failure, c.want) << "in chunks of " << chunk;
      EXPECT_EQ(passed, c.passed) << "in chunks of " << chunk;
    }
  }
}

// The status is checked first, then an empty body, the content type, the decoding and last the
// message. So a 404 with plain text is reported by its status, not as unreadable JSON, and a 202
// without a body is an empty reply.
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
    // A reply keeps its id as written: 7.0 answers request 7 and stays 7.0. A reply to "theirs"
    // becomes a failure, since a tool waiting on 7 could not match it.
    std::string want;  // the reply frame, or the failure
  } cases[] = {
      {200, "application/json", R"({"jsonrpc":"2.0","id":7,"result":{"x":1}})", &with_path,
       R"({"jsonrpc":"2.0","id":7,"result":{"x":1}})"},
      {200, "application/json", R"({"jsonrpc":"2.0","id":"theirs","result":{"x":1}})", &with_path,
       "reply from " + url + R"( carries id "theirs", not this request's (HTTP 200))"},
      {200, "application/json", R"({"jsonrpc":"2.0","method":"notifications/message"})", &with_path,
       "reply from " + url + " is not JSON-RPC (HTTP 200)"},
      {202, "", "", &with_path, "empty reply from " + url + " (HTTP 202)"},
      {200, "application/json", " \n\t", &with_path, "empty reply from " + url + " (HTTP 200)"},
      {200, "application/json", "<html>", &with_path, "unreadable reply from " + url + " (HTTP 200)"},
      {200, "",
       R"({"jsonrpc":"2.0","id":7.0,"result":{}})"
       " \n",
       &with_path, R"({"jsonrpc":"2.0","id":7.0,"result":{}})"},
      {200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}}x)", &with_path,
       "unreadable reply from " + url + " (HTTP 200)"},
      {200, "text/event-stream; charset=utf-8",
       "data: "
       R"({"jsonrpc":"2.0","id":7,"result":{}})"
       "\n\n",
       &with_path, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {200, "Text/Event-Stream",
       "data: "
       R"({"jsonrpc":"2.0","id":7,"result":{}})"
       "\n\n",
       &with_path, "unreadable reply from " + url + " (HTTP 200)"},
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
    // Neither pass nor log is given, so forwardAnswer has to check both before calling them; the
    // notification and the stray id reach those places.
    Reply r = forwardAnswer(c.status, c.type, c.text, *c.id, 7);
    EXPECT_EQ(r.frame ? Compact(*r.frame) : r.failure, c.want) << c.status << " " << c.text;
  }
}

// A plain body that is the platform's own message answers nothing the tool asked, as an event
// stream of messages alone: the message goes on to the tool, decoded or as its text, and the
// request gets the failure.
TEST(ForwardAnswer, APlainBodyThatIsAMessageGoesOnAndTheRequestFails) {
  Identity id{"http://127.0.0.1:9/mcp/messaging", "t", "", "", ""};
  // One text serves all the cases, even the request with id 7, because a method rules a body out
  // before the ids are compared.
  const std::string not_rpc = "reply from " + id.MCPURL + " is not JSON-RPC (HTTP 200)";
  struct Case {
    const char* name;
    std::string body;
    // White space at the ends is dropped and a line break inside becomes a space. In the message
    // over lines, the break and the blank after it make two spaces.
    std::string passed;  // the message the tool is given, as one line; "" for none
  } cases[] = {
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"x"}})",
       R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"x"}})"},
      {"a request of the platform's", R"({"jsonrpc":"2.0","id":"srv-1","method":"roots/list"})",
       R"({"jsonrpc":"2.0","id":"srv-1","method":"roots/list"})"},
      {"a request of the platform's with the request's id",
       R"({"jsonrpc":"2.0","id":7,"method":"roots/list"})",
       R"({"jsonrpc":"2.0","id":7,"method":"roots/list"})"},
      {"a message over lines", "{\"jsonrpc\":\"2.0\",\n \"method\":\"notifications/progress\"}\n",
       R"({"jsonrpc":"2.0",  "method":"notifications/progress"})"},
      {"a method but not JSON-RPC", R"({"jsonrpc":"1.0","method":"notifications/message"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> passed;
    Reply r = forwardAnswer(200, "application/json", c.body, id, 7,
                            [&](const jsonx::Object& m) { passed.push_back(Compact(m)); });
    EXPECT_FALSE(r.frame);
    EXPECT_EQ(r.failure, not_rpc);
    // Decoding and compacting again removes spacing that only the text form keeps, so one expected
    // string serves both halves of the test.
    const std::vector<std::string> want = c.passed.empty()
                                              ? std::vector<std::string>{}
                                              : std::vector<std::string>{Compact(*jsonx::Decode(c.passed))};
    EXPECT_EQ(passed, want) << "decoded";

    std::vector<std::string> lines;
    Reply t = relayedAnswer(200, "application/json", c.body, id, 7,
                            [&](std::string l) { lines.push_back(std::move(l)); }, {});
    // Only a reply fills text. The message has gone out through the callback, and returning it
    // here as well would offer it twice.
    EXPECT_TRUE(t.text.empty()) << t.text;
    EXPECT_EQ(t.failure, not_rpc);
    // The last case expects no line: it has a method, but its jsonrpc is "1.0", so it is not
    // handed on.
    EXPECT_EQ(lines, c.passed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.passed})
        << "as text";
  }
}

TEST(UnreachableText, NamesTheURLTheReasonAndTheConfig) {
  // The third value is the config path. Left empty, it makes the text fall back to "the agent
  // config".
  Identity id{"http://h/mcp", "t", "", "", ""};
  EXPECT_EQ(
      unreachableText(id, "ECONNREFUSED"),
      "could not reach http://h/mcp (ECONNREFUSED) — is the platform running, and is the host in the agent "
      "config right?");
  // The path is read at the time of the call, so changing the same Identity is enough for the next
  // text to name it.
  id.ConfigPath = "/c.json";
  EXPECT_EQ(unreachableText(id, "invalid URL"),
            "could not reach http://h/mcp (invalid URL) — is the platform running, and is the host in "
            "/c.json right?");
}

}  // namespace
}  // namespace brannox::mcpclient
