// Forward against the fake platform: replies, error frames, the session id, event streams,
// deadlines and the single repeat.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ctx/wait.h"
#include "mcpclient/test_platform.h"
#include "testing/tempdir.h"

namespace brannox::mcpclient {
namespace {

using namespace std::chrono_literals;
using brannox::testkit::HttpFault;
using brannox::testkit::HttpReply;
using brannox::testkit::ToolReply;
using testkit::Compact;
using testkit::ObjectOf;

std::string error_message(const std::optional<jsonx::Object>& frame) {
  if (!frame) return "<none>";
  jsonx::Object err = frame->ObjectAt("error");
  if (!err) return "<reply " + Compact(*frame) + ">";
  EXPECT_EQ(Compact(err.Get("code").first), "-32000");
  return err.String("message");
}

class ForwardTest : public PlatformTest {
 protected:
  std::string url() const { return platform.MCPURL(); }
  // The complete text for a platform that could not be reached, with only the target and the
  // reason left to the test. The reason is what the cases tell apart: a socket error's token,
  // "invalid URL", or the frame's own deadline.
  std::string unreachable(const std::string& target, const std::string& reason) const {
    return "brannox mcp: could not reach " + target + " (" + reason +
           ") — is the platform running, and is the host in /work/p/.brannox/agents/alice.json right?";
  }
};

TEST_F(ForwardTest, ThePlatformsReplyGoesBackUnchanged) {
  auto frame = ObjectOf(R"({"jsonrpc":"2.0","id":"x-1","method":"tools/call","params":{"name":"whoami"}})");
  auto reply = client->Forward(ctx::Background(), id, frame);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Compact(reply->Get("id").first), R"("x-1")");
  EXPECT_EQ(reply->ObjectAt("result").ObjectAt("structuredContent").ObjectAt("user").String("username"),
            "alice");

  auto calls = platform.Calls("whoami");
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = calls[0].request;
  // Compared as text, so the order of the keys and the string id must survive too. This call gets
  // no fields added to it, unlike the long poll in the next test.
  EXPECT_EQ(req.body, R"({"jsonrpc":"2.0","id":"x-1","method":"tools/call","params":{"name":"whoami"}})");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-alice");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json, text/event-stream");
  // No initialize went before, so the client's stored session id is empty and the header is left
  // out rather than sent with an empty value.
  EXPECT_FALSE(req.has_header("Mcp-Session-Id"));
}

TEST_F(ForwardTest, AForwardedLongPollIsStampedOnACopy) {
  auto frame = ObjectOf(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":0}}})");
  // Taken before the call so that any write to the caller's object shows up. Forward stamps into a
  // frame of its own, and the caller may still use the one it passed.
  const std::string before = Compact(frame);
  auto reply = client->Forward(ctx::Background(), id, frame);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ObjectAt("result"));
  EXPECT_EQ(Compact(frame), before);
  auto calls = platform.Calls("await_messages");
  ASSERT_EQ(calls.size(), 1u);
  // The stamp adds four arguments after the caller's own and leaves wait_seconds at 0, so a zero
  // given by the caller is not taken for a missing value.
  EXPECT_EQ(
      calls[0].request.body,
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"await_messages","arguments":{"wait_seconds":0,"host_id":"host-1","session_id":"sess-1","client_kind":"bridge","client_version":"0.4.9"}}})");
}

TEST_F(ForwardTest, FailuresOfARequestBecomeErrorFrames) {
  Identity refused = id;
  refused.MCPURL = fmt::format("http://127.0.0.1:{}/mcp/messaging", brannox::testkit::FreePort());
  Identity invalid = id;
  // The bracket of the IPv6 host is never closed, so building the request fails and nothing is
  // sent. The refused identity above gets further: its URL is well formed and the connection is
  // what fails.
  invalid.MCPURL = "http://[::1";
  const std::string reauth =
      " — the token in /work/p/.brannox/agents/alice.json was refused; re-authorize this agent with: brannox "
      "add";
  // Each row pairs what the platform does with the message the tool must see. The large body is
  // kAnswerLimit + 1 bytes, one past what is accepted, so it pins the limit itself: 16777217 bytes
  // fail against 16777216.
  struct Case {
    const char* name;
    std::optional<ToolReply> reply;
    const Identity* ident;
    std::string want;
    bool fresh = false;  // on a connection of its own
  } cases[] = {
      {"202 and nothing", ToolReply::Http(202, ""), &id,
       "brannox mcp: empty reply from " + url() + " (HTTP 202)"},
      {"401 with a message", ToolReply::Http(401, R"({"message":"Unauthenticated."})"), &id,
       "brannox mcp: HTTP 401 from " + url() + " — Unauthenticated." + reauth},
      {"403 without one", ToolReply::Http(403, ""), &id, "brannox mcp: HTTP 403 from " + url() + reauth},
      {"500 with text", ToolReply::Http(500, " upstream down \n"), &id,
       "brannox mcp: HTTP 500 from " + url() + " — upstream down"},
      {"not JSON", ToolReply::Http(200, "<html>"), &id,
       "brannox mcp: unreadable reply from " + url() + " (HTTP 200)"},
      {"not JSON-RPC", ToolReply::Http(200, R"({"jsonrpc":"1.0","id":1})"), &id,
       "brannox mcp: reply from " + url() + " is not JSON-RPC (HTTP 200)"},
      {"too large", ToolReply::Http(HttpReply::Bytes(static_cast<std::size_t>(kAnswerLimit) + 1)), &id,
       "brannox mcp: reply from " + url() + " is larger than 16777216 bytes (HTTP 200)"},
      {"reset, not a repeatable call", ToolReply::Http(HttpReply::Fault(HttpFault::Reset)), &id,
       unreachable(url(), "ECONNRESET"), true},
      {"nobody listening", std::nullopt, &refused, unreachable(refused.MCPURL, "ECONNREFUSED")},
      {"an unusable URL", std::nullopt, &invalid, unreachable(invalid.MCPURL, "invalid URL")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two rows have no reply to queue, since their requests never arrive at this
    // platform; their identities point elsewhere.
    if (c.reply) platform.QueueMethod("tools/list", *c.reply);
    auto reply = (c.fresh ? FreshClient() : client)
                     ->Forward(ctx::Background(), *c.ident,
                               ObjectOf(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"));
    EXPECT_EQ(error_message(reply), c.want);
    // The compare above does not end the test when it fails, so a missing frame must not be
    // dereferenced here. The id has to be the number 7, not a string, for the tool to match the
    // error to its request.
    if (reply) {
      EXPECT_EQ(Compact(reply->Get("id").first), "7");
    }
  }
}

// Checks the whole error frame, not just its message: the string id stays quoted, and the code and
// the message sit together under error.
TEST_F(ForwardTest, AnErrorFrameKeepsAStringID) {
  platform.QueueMethod("tools/list", ToolReply::Http(202, ""));
  auto reply = client->Forward(ctx::Background(), id,
                               ObjectOf(R"({"jsonrpc":"2.0","id":"abc","method":"tools/list"})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      Compact(*reply),
      R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32000,"message":"brannox mcp: empty reply from )" +
          url() + R"x( (HTTP 202)"}})x");
}

// The outcomes that give a request an error frame are run again for a frame that wants no reply.
// Both an absent id and a null id count as a notification, so each failure ends in nothing instead
// of a frame the tool could not match to anything.
TEST_F(ForwardTest, ANotificationNeverGetsAFrame) {
  Identity refused = id;
  refused.MCPURL = fmt::format("http://127.0.0.1:{}/mcp/messaging", brannox::testkit::FreePort());
  Identity invalid = id;
  invalid.MCPURL = "::";
  struct Case {
    const char* name;
    std::optional<ToolReply> reply;
    const Identity* ident;
  } cases[] = {
      {"202 and nothing", std::nullopt, &id},
      {"a reply", ToolReply::Result(jsonx::NewObject()), &id},
      {"401", ToolReply::Http(401, "{}"), &id},
      {"500", ToolReply::Http(500, ""), &id},
      {"not JSON", ToolReply::Http(200, "<html>"), &id},
      {"too large", ToolReply::Http(HttpReply::Bytes(static_cast<std::size_t>(kAnswerLimit) + 1)), &id},
      {"reset", ToolReply::Http(HttpReply::Fault(HttpFault::Reset)), &id},
      {"nobody listening", std::nullopt, &refused},
      {"an unusable URL", std::nullopt, &invalid},
  };
  for (const char* frame : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                            R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " for " + frame);
      if (c.reply) platform.QueueMethod("notifications/initialized", *c.reply);
      EXPECT_EQ(error_message(FreshClient()->Forward(ctx::Background(), *c.ident, ObjectOf(frame))),
                "<none>");
    }
  }
  // Two frames times the seven of nine cases that reach the platform; the refused port and the
  // unusable URL do not. The exact count also shows that the reset notification was sent once and
  // not repeated.
  EXPECT_EQ(platform.Requests().size(), 2u * 7u);
}

TEST_F(ForwardTest, TheSessionIDIsLearntReplacedAndKept) {
  auto forward = [&](std::string_view frame) {
    return client->Forward(ctx::Background(), id, ObjectOf(frame));
  };
  // Looks at the newest request the platform recorded, so it must be called before the next
  // forward. A request without the header reads as an empty string here.
  auto last_sent = [&] { return platform.Requests().back().header("Mcp-Session-Id"); };
  const char* list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

  ASSERT_TRUE(forward(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  EXPECT_EQ(client->SessionID(), "fake-session-1");
  ASSERT_TRUE(forward(list));
  EXPECT_EQ(last_sent(), "fake-session-1");
  EXPECT_EQ(client->SessionID(), "fake-session-1") << "an answer without the header keeps it";

  // The client still holds fake-session-1 at this point. An initialize leaves it out of the
  // request, and the id in the answer then replaces it.
  ASSERT_TRUE(forward(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})"));
  EXPECT_EQ(last_sent(), "") << "an initialize starts a new session";
  EXPECT_EQ(client->SessionID(), "fake-session-2");

  // No Forgotten callback is given, so the 404 is simply the answer. Its body is still read whole,
  // and that is the step that stores the session id, whatever the status.
  platform.QueueMethod("tools/list", ToolReply::Http(404, "gone", {{"Mcp-Session-Id", "s-404"}}));
  EXPECT_NE(error_message(forward(list)), "<none>");
  EXPECT_EQ(last_sent(), "fake-session-2");
  EXPECT_EQ(client->SessionID(), "s-404") << "any status carries it";

  // Header names match without regard to case, so these are two values of one header. They are
  // joined with a comma and a space, and the result is stored as a single id.
  platform.QueueMethod("tools/list", ToolReply::Result(jsonx::NewObject())
                                         .WithHeader("Mcp-Session-Id", "a")
                                         .WithHeader("mcp-session-id", "b"));
  ASSERT_TRUE(forward(list));
  EXPECT_EQ(client->SessionID(), "a, b");

  // An empty id replaces the stored one only when the frame was an initialize. This is a
  // tools/list, so "a, b" stays.
  platform.QueueMethod("tools/list", ToolReply::Result(jsonx::NewObject()).WithHeader("Mcp-Session-Id", ""));
  ASSERT_TRUE(forward(list));
  EXPECT_EQ(client->SessionID(), "a, b") << "an empty value keeps it";

  // The tool gets nothing back for a notification, but the answer is read all the same and its
  // session id is kept for the next frame.
  platform.QueueMethod("notifications/initialized", ToolReply::Http(202, "", {{"Mcp-Session-Id", "s-n"}}));
  EXPECT_FALSE(forward(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(client->SessionID(), "s-n");
  ASSERT_TRUE(forward(list));
  EXPECT_EQ(last_sent(), "s-n");

  // Each client learns its own.
  auto other = NewClient();
  EXPECT_EQ(other->SessionID(), "");
}

// Recovery led by the tool itself: without a Forgotten callback the 404 reaches it as an error,
// and its next initialize must succeed even though the client still stores the dead id.
TEST_F(ForwardTest, ANewInitializeRecoversFromAForgottenSession) {
  auto forward = [&](std::string_view frame) {
    return client->Forward(ctx::Background(), id, ObjectOf(frame));
  };
  auto last_sent = [&] { return platform.Requests().back().header("Mcp-Session-Id"); };
  const char* init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const char* list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

  ASSERT_TRUE(forward(init));
  platform.ForgetSessions();
  EXPECT_NE(error_message(forward(list)).find("HTTP 404"), std::string::npos);
  EXPECT_EQ(last_sent(), "fake-session-1");

  ASSERT_TRUE(forward(init));
  EXPECT_EQ(last_sent(), "") << "the forgotten id is not sent with the fresh start";
  EXPECT_EQ(client->SessionID(), "fake-session-2");
  EXPECT_TRUE(error_message(forward(list)).starts_with("<reply")) << "the new session is the platform's";
  EXPECT_EQ(last_sent(), "fake-session-2");

  // A platform that answers initialize without a session id keeps none: the old one is dropped.
  platform.QueueMethod("initialize", ToolReply::Result(jsonx::NewObject()));
  // The one case where an empty id is stored: the initialize was answered, so the earlier session
  // no longer applies. Keeping fake-session-2 would tie later frames to a session this answer did
  // not confirm.
  ASSERT_TRUE(forward(init));
  EXPECT_EQ(client->SessionID(), "");
  // A failed initialize (no answer) leaves the stored id alone.
  ASSERT_TRUE(forward(init));
  // The status arrives but the body breaks off, so reading fails before the session id is taken
  // from the headers. The id from the initialize just above must therefore survive. It is
  // fake-session-3 because the queued reply before it handed out no id of the fake's own.
  platform.QueueMethod("initialize", ToolReply::Http(HttpReply::Fault(HttpFault::StatusThenReset)));
  EXPECT_NE(error_message(forward(init)), "<none>");
  EXPECT_EQ(client->SessionID(), "fake-session-3");
}

TEST_F(ForwardTest, EventStreamAnswers) {
  const std::string reply = R"({"jsonrpc":"2.0","id":5,"result":{"ok":true}})";
  // The last row and the keep-alive row look alike but end differently. White space alone counts
  // as an empty reply, while a comment line is content that holds no message, so it is reported as
  // not JSON-RPC. The row with the cut message shows that an unreadable event ends the answer even
  // when a good reply follows it.
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the reply, or the error message
  } cases[] = {
      {"one event", "event: message\ndata: " + reply + "\n\n", reply},
      {"split over two data lines",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,\ndata: \"result\":{\"ok\":true}}\n\n", reply},
      {"CRLF lines and an id", "id: 1\r\nevent: message\r\ndata: " + reply + "\r\n\r\n", reply},
      {"no data", ": keep-alive\n\n", "brannox mcp: reply from " + url() + " is not JSON-RPC (HTTP 200)"},
      {"two answers: the first is the reply",
       "data: " + reply + "\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":5}\n\n", reply},
      {"a cut message", "data: {\"jsonrpc\":\"2.0\",\"id\":5\n\ndata: " + reply + "\n\n",
       "brannox mcp: unreadable reply from " + url() + " (HTTP 200)"},
      {"only blanks", " \n\n", "brannox mcp: empty reply from " + url() + " (HTTP 200)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The content type carries a charset on purpose: the stream is recognised by finding
    // text/event-stream inside the header's value, not by comparing the whole of it.
    platform.QueueMethod(
        "tools/list", ToolReply::Http(200, c.body, {{"Content-Type", "text/event-stream; charset=utf-8"}}));
    auto got =
        client->Forward(ctx::Background(), id, ObjectOf(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ObjectAt("error") ? got->ObjectAt("error").String("message") : Compact(*got), c.want);
  }

  // The same path once more with the fake platform's own answer to a tool call in place of a body
  // written by hand.
  platform.StreamReplies(true);
  auto got = client->Forward(
      ctx::Background(), id,
      ObjectOf(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"whoami"}})"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ObjectAt("result").ObjectAt("structuredContent").ObjectAt("user").String("username"),
            "alice");
}

// A room that holds up to cap bytes at once: an ask beyond it waits until the caller's context ends.
class CappedRoom : public AnswerRoom {
 public:
  explicit CappedRoom(std::size_t cap) : cap_(cap) {}
  bool Text(const ctx::Ctx& c, std::size_t n) override { return take(c, n); }
  void TextFreed(std::size_t n) override { give(n); }
  // Decoding is charged at twice the text, on top of the text already held. An answer of n bytes
  // read whole thus needs 3n at its peak, which is where the factor 3 in the cases below comes
  // from.
  bool Decode(const ctx::Ctx& c, std::string_view text) override { return take(c, 2 * text.size()); }
  // Must give back exactly what Decode took. The counter is unsigned, so returning more than was
  // taken would wrap it round, and later asks would be judged against a false total.
  void DecodedFreed(std::string_view text) override { give(2 * text.size()); }
  // Held at once.
  std::size_t Most() const {
    syncx::Lock lk(mu_);
    return most_;
  }

 private:
  // The stream's reader asks as well as the caller's task; an ask waits until what is given
  // back makes room, or the caller gives up.
  bool take(const ctx::Ctx& c, std::size_t n) {
    syncx::Lock lk(mu_);
    // Nothing is charged when the wait ends without room, so the caller has nothing to give back
    // after a false. An ask larger than the whole cap can never be met and ends only with the
    // context.
    if (!ctx::WaitUntil(c, lk, cv_, [&]() REQUIRES(mu_) { return held_ + n <= cap_; })) return false;
    held_ += n;
    // The highest total seen, kept because the running total falls again as room is given back and
    // would hide a breach of the cap once the call is over.
    most_ = std::max(most_, held_);
    return true;
  }
  void give(std::size_t n) {
    syncx::Lock lk(mu_);
    held_ -= n;
    // Wakes every waiter, as the asks differ in size: the bytes just returned may be enough for
    // one and not for another, and each checks again for itself.
    cv_.NotifyAll();
  }
  const std::size_t cap_;
  mutable syncx::Mutex mu_;
  syncx::CondVar cv_;
  std::size_t held_ GUARDED_BY(mu_) = 0;
  std::size_t most_ GUARDED_BY(mu_) = 0;
};

// The caller's room bounds what an answer holds at once, read whole or as an event stream, and
// its decoding: an answer that finds no room waits, here until the caller gives up, and a
// stream's messages give their room back once they went on.
TEST_F(ForwardTest, AnAnswerIsHeldOnlyWhileItHasRoom) {
  // The reply is 20045 bytes long. With reply.size() + 1024 of room, 21069 bytes, the text fits,
  // but decoding asks for 40090 more and has to wait; with three times the size plus 1024, 61159
  // bytes, both fit together.
  const std::string reply =
      R"({"jsonrpc":"2.0","id":5,"result":{"text":")" + std::string(20000, 'x') + "\"}}";
  std::string many;
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":")" +
                           std::string(1000, 'y') + "\"}}";
  // Over half a million bytes of messages go before the reply, against roughly 125 KB of room. The
  // row can pass only if each message's room is returned once it has gone on to the tool.
  for (int i = 0; i < 500; ++i) many += "data: " + note + "\n\n";
  many += "data: " + reply + "\n\n";
  const std::string json = "application/json", stream = "text/event-stream";
  struct Case {
    const char* name;
    std::string type, body;
    std::size_t room;  // bytes the caller lets it hold at once
    bool answered;
  } cases[] = {
      {"a JSON answer within its room", json, reply, 3 * reply.size() + 1024, true},
      {"a JSON answer past its room while read", json, reply, 4096, false},
      {"a JSON answer whose decoding has no room", json, reply, reply.size() + 1024, false},
      {"an event stream past its room while read", stream, "data: " + reply + "\n\n", 4096, false},
      {"an event whose decoding has no room", stream, "data: " + reply + "\n\n", reply.size() + 1024, false},
      {"an event stream far longer than its room", stream, many, 3 * reply.size() + 64 * 1024, true},
  };
  // The frame's own limit of 10 s is well above the 300 ms a caller without room waits, and it is
  // paused during such waits. The caller's end is therefore what cuts the call short, and the
  // expected message names that.
  auto quick = NewClient(Seams{nullptr, [](const jsonx::Object&) { return Duration(10s); }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.QueueMethod("tools/list", ToolReply::Http(200, c.body, {{"Content-Type", c.type}}));
    CappedRoom room(c.room);
    std::vector<std::string> relayed;
    Relay relay;
    relay.Message = [&](const jsonx::Object& m) { relayed.push_back(Compact(m)); };
    ForwardOptions fo;
    fo.Room = &room;
    // A caller that gives up on a wait without room; a call that has room ends by itself.
    auto [caller, cancel] = ctx::WithTimeout(ctx::Background(), c.answered ? 30s : 300ms);
    auto got = quick->Forward(caller, id, ObjectOf(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})"),
                              relay, std::move(fo));
    cancel();
    ASSERT_TRUE(got);
    if (c.answered) {
      EXPECT_EQ(got->ObjectAt("result").String("text").size(), 20000u) << Compact(*got);
      EXPECT_LE(room.Most(), c.room);
    } else {
      // The wait for room ended because the caller's context did, so the error is the one for a
      // timeout and not the one for an answer larger than the memory left.
      EXPECT_EQ(error_message(got), unreachable(url(), "ETIMEDOUT"));
    }
    if (c.body == many) {
      // Exactly the 500 messages were relayed. The reply is returned to the caller and must not be
      // handed to the message callback as well.
      EXPECT_EQ(relayed.size(), 500u);
    }
  }
}

// The request's id is the string "7". An answer with another id is dropped and logged, and what
// follows depends on the form: a stream goes on to look for the right reply, while a JSON body has
// nothing more to offer and ends in an error.
TEST_F(ForwardTest, AReplyToAnotherIDIsDroppedAndTheRequestGetsAnError) {
  const std::string json = "application/json", stream = "text/event-stream";
  const std::string other = R"({"jsonrpc":"2.0","id":8,"result":{}})";
  struct Case {
    const char* name;
    std::string type, body;
    std::string want;  // the reply, or the error message
  } cases[] = {
      {"a JSON reply to another id", json, other,
       "brannox mcp: reply from " + url() + " carries id 8, not this request's (HTTP 200)"},
      {"a JSON reply to no id", json,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse"}})",
       "brannox mcp: reply from " + url() + " carries id null, not this request's (HTTP 200)"},
      {"the only message of a stream", stream, "data: " + other + "\n\n",
       "brannox mcp: reply from " + url() + " carries id 8, not this request's (HTTP 200)"},
      {"a stream whose reply comes after another id's", stream,
       "data: " + other + "\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"7\",\"result\":{}}\n\n",
       R"({"jsonrpc":"2.0","id":"7","result":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.QueueMethod("tools/list", ToolReply::Http(200, c.body, {{"Content-Type", c.type}}));
    std::vector<std::string> logged;
    Relay relay;
    relay.Log = [&](const std::string& line) { logged.push_back(line); };
    auto got = client->Forward(ctx::Background(), id,
                               ObjectOf(R"({"jsonrpc":"2.0","id":"7","method":"tools/list"})"), relay);
    ASSERT_TRUE(got);
    // Holds for the error rows too: the frame carries the id the tool asked with, never the 8 or
    // the null that the platform sent.
    EXPECT_EQ(Compact(got->Get("id").first), R"("7")");
    EXPECT_EQ(got->ObjectAt("error") ? got->ObjectAt("error").String("message") : Compact(*got), c.want);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("dropped a reply from " + url()), std::string::npos) << logged[0];
  }
}

TEST_F(ForwardTest, TheMessagesBeforeTheReplyAreRelayedInOrder) {
  auto log = ObjectOf(
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"working"}})");
  auto progress = ObjectOf(
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})");
  // A request of the platform's that uses the same id, 0, as the tool's own call below. Its method
  // marks it as a message to relay; matching on the id alone would take it for the reply and end
  // the stream early.
  auto ask = ObjectOf(R"({"jsonrpc":"2.0","id":0,"method":"roots/list"})");
  platform.QueueTool("whoami", ToolReply::Ok(ObjectOf(R"({"done":true})")).After({log, progress, ask}));
  std::vector<std::string> relayed;
  Relay relay;
  relay.Message = [&](const jsonx::Object& m) { relayed.push_back(Compact(m)); };
  auto got = client->Forward(
      ctx::Background(), id,
      ObjectOf(R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"whoami"}})"), relay);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ObjectAt("result").ObjectAt("structuredContent").Truthy("done"), true) << Compact(*got);
  EXPECT_EQ(relayed, (std::vector<std::string>{Compact(log), Compact(progress), Compact(ask)}));

  // A notification's answer relays nothing and gives nothing.
  relayed.clear();
  // Only a request's answer is read as a stream of messages. For a notification the body is read
  // whole and thrown away, so the log message inside it is not relayed.
  platform.QueueMethod("notifications/initialized", ToolReply::Result(jsonx::NewObject()).After({log}));
  EXPECT_FALSE(client->Forward(ctx::Background(), id,
                               ObjectOf(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), relay));
  EXPECT_TRUE(relayed.empty());
}

// Frames with an id but no method are the tool's answers to the platform. They pass through byte
// for byte and give no frame back, since a reply to a reply would match nothing.
TEST_F(ForwardTest, TheToolsAnswerToAPlatformRequestGetsNoReply) {
  for (const char* answer : {R"({"jsonrpc":"2.0","id":0,"result":{}})",
                             R"({"jsonrpc":"2.0","id":"srv-1","error":{"code":-1,"message":"no"}})"}) {
    SCOPED_TRACE(answer);
    EXPECT_FALSE(client->Forward(ctx::Background(), id, ObjectOf(answer)));
    EXPECT_EQ(platform.Requests().back().body, answer);
  }
}

TEST_F(ForwardTest, AForgottenSessionIsOpenedAgainOnceByTheCaller) {
  const char* init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const char* list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  struct Case {
    const char* name;
    bool opens;                          // what Forgotten answers
    bool forget_again;                   // the platform forgets the new session at once too
    std::vector<std::string> asked;      // the sent ids Forgotten was given
    std::vector<std::string> want_sent;  // method and session id of each request after the first initialize
    bool answered;                       // the tool gets the platform's reply, not the 404
  } cases[] = {
      {"opened: the frame goes once more",
       true,
       false,
       {"fake-session-1"},
       {"tools/list fake-session-1", "initialize ", "tools/list fake-session-2"},
       true},
      {"not opened: the 404 is the answer",
       false,
       false,
       {"fake-session-1"},
       {"tools/list fake-session-1"},
       false},
      {"a second 404 is the answer",
       true,
       true,
       {"fake-session-1"},
       {"tools/list fake-session-1", "initialize ", "tools/list fake-session-2"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A platform and a client for each row, so that session numbers start at 1 again and the
    // recorded requests belong to this row alone.
    testkit::FakePlatform p;
    p.AddAgent("alice");
    Identity pid = id;
    pid.MCPURL = p.MCPURL();
    auto fresh = NewClient();
    ASSERT_TRUE(fresh->Forward(ctx::Background(), pid, ObjectOf(init)));
    // The client keeps its stored id and does not learn of this until its next frame is refused
    // with a 404. That 404, on a frame that carried an id, is what leads to Forgotten.
    p.ForgetSessions();
    std::vector<std::string> asked;
    Relay relay;
    // Runs in the middle of the outer forward and uses the same client to open the new session.
    // The inner initialize stores its id in the client, and the outer call reads it from there
    // before it sends its frame again. It runs under the frame's context, so the time spent here
    // counts against the frame's deadline.
    relay.Forgotten = [&](const ctx::Ctx& fc, const std::string& s) {
      asked.push_back(s);
      if (!c.opens) return false;
      EXPECT_TRUE(fresh->Forward(fc, pid, ObjectOf(init)));
      // Makes the repeated frame fail as well. Forgotten is still asked only once, because the
      // answer to the second send is final whatever its status.
      if (c.forget_again) p.ForgetSessions();
      return true;
    };
    auto got = fresh->Forward(ctx::Background(), pid, ObjectOf(list), relay);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ObjectAt("error").String("message").find("HTTP 404") != std::string::npos, !c.answered)
        << Compact(*got);
    EXPECT_EQ(asked, c.asked);
    std::vector<std::string> after;
    // An initialize shows as "initialize " with a trailing space, because it carries no session
    // id. The list thus proves both the order of the requests and which session each one named.
    for (const auto& r : p.Requests())
      after.push_back(ObjectOf(r.body).String("method") + " " + r.header("Mcp-Session-Id"));
    after.erase(after.begin());
    EXPECT_EQ(after, c.want_sent);
  }

  // A frame that carried no session id is not the platform forgetting one.
  bool asked = false;
  Relay relay;
  // Would agree to a repeat if it were asked, so the check below that it was not asked is a real
  // one: the 404 came to a frame that had sent no session id.
  relay.Forgotten = [&](const ctx::Ctx&, const std::string&) { return asked = true; };
  platform.QueueMethod("tools/list", ToolReply::Http(404, "no such route"));
  EXPECT_NE(error_message(client->Forward(ctx::Background(), id, ObjectOf(list), relay)).find("HTTP 404"),
            std::string::npos);
  EXPECT_FALSE(asked);
}

// A room whose asks wait a while before they are given, as the bridge's room does while the tool
// reads slowly.
class LateRoom : public AnswerRoom {
 public:
  explicit LateRoom(std::chrono::milliseconds late) : late_(late) {}
  // Gives the room once the full wait has passed and refuses it only when the context ends first.
  // It keeps no count, because only the time matters to its test.
  bool Text(const ctx::Ctx& c, std::size_t) override { return !c->WaitFor(late_); }
  void TextFreed(std::size_t) override {}
  bool Decode(const ctx::Ctx& c, std::string_view) override { return !c->WaitFor(late_); }
  void DecodedFreed(std::string_view) override {}

 private:
  std::chrono::milliseconds late_;
};

// The frame's deadline counts the platform's time: the bridge's waits for its own room and for
// the tool to take the platform's messages are not held against it.
TEST_F(ForwardTest, TheDeadlineCountsOnlyThePlatformsTime) {
  const std::string reply = R"({"jsonrpc":"2.0","id":5,"result":{"done":true}})";
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  struct Case {
    const char* name;
    std::string type, body;
    bool late_room, slow_tool;
  } cases[] = {
      {"an answer whose room comes late", "application/json", reply, true, false},
      {"a stream whose room comes late", "text/event-stream", "data: " + note + "\n\ndata: " + reply + "\n\n",
       true, false},
      {"a stream whose message waits for the tool", "text/event-stream",
       "data: " + note + "\n\ndata: " + reply + "\n\n", false, true},
  };
  auto quick = NewClient(Seams{nullptr, [](const jsonx::Object&) { return Duration(300ms); }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.QueueMethod("tools/list", ToolReply::Http(200, c.body, {{"Content-Type", c.type}}));
    // Each ask waits 900 ms, three times the frame's 300 ms limit, and a JSON answer asks twice,
    // for its text and for decoding. If the deadline were not paused during the waits, the first
    // one would already use it up.
    LateRoom room(3 * 300ms);
    int relayed = 0;
    Relay relay;
    relay.Message = [&](const jsonx::Object&) {
      ++relayed;
      if (c.slow_tool) std::this_thread::sleep_for(3 * 300ms);  // the tool's pace, not a wait for an event
    };
    ForwardOptions fo;
    if (c.late_room) fo.Room = &room;
    auto got =
        quick->Forward(ctx::Background(), id, ObjectOf(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})"),
                       relay, std::move(fo));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->ObjectAt("result").Truthy("done")) << Compact(*got);
    EXPECT_EQ(relayed, c.type == "text/event-stream" ? 1 : 0);
  }
}

// A room without memory to spare, whose text waits on disk in folder.
// A tools/list call of id 5 whose answer takes its room from room.
std::optional<jsonx::Object> ListWithRoom(Client& cl, const Identity& id, AnswerRoom& room,
                                          const Relay& relay) {
  ForwardOptions fo;
  fo.Room = &room;
  return cl.Forward(ctx::Background(), id, ObjectOf(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})"),
                    relay, std::move(fo));
}

// Grants waits for memory and any amount of disk space, so the folder itself is the only thing
// that can fail. Giving a folder that is not empty is also what makes an answer read whole go
// through the disk.
class DiskRoom : public AnswerRoom {
 public:
  explicit DiskRoom(std::string folder) : folder_(std::move(folder)) {}
  bool Text(const ctx::Ctx&, std::size_t) override { return true; }
  void TextFreed(std::size_t) override {}
  bool Decode(const ctx::Ctx&, std::string_view) override { return true; }
  void DecodedFreed(std::string_view) override {}
  // Two counts on purpose: the first only grows and shows how much went through the disk, the
  // second falls as room is returned and must end at zero.
  bool Spill(std::size_t n) override {
    spilled += n;
    on_disk += n;
    return true;
  }
  void SpillFreed(std::size_t n) override { on_disk -= n; }
  std::string SpillFolder() const override { return folder_; }
  // In all, and now; the stream's reader spills while the task gives back.
  std::atomic<std::size_t> spilled{0}, on_disk{0};

 private:
  std::string folder_;
};

// What memory cannot hold is read onto disk and comes back whole, or as an event stream's
// messages in order; a disk that cannot take it is that call's error, naming the folder.
TEST_F(ForwardTest, AnAnswerWaitsOnDiskOrFailsNamingTheFolder) {
  testkit::TempDir home{"brannox-forward-disk"};
  // A plain file, so a folder below it cannot be made. That gives a disk failure that does not
  // depend on permissions or on a full disk.
  testkit::WriteFile(home.Join("file"), "");
  const std::string reply =
      R"({"jsonrpc":"2.0","id":5,"result":{"text":")" + std::string(200000, 'x') + "\"}}";
  std::string events;
  for (int i = 0; i < 50; ++i) {
    events += R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{"n":)" +
              std::to_string(i) + R"(,"data":")" + std::string(4000, 'y') + "\"}}\n\n";
  }
  events += "data: " + reply + "\n\n";
  struct Case {
    const char* name;
    std::string folder;
    bool stream, answered;
  } cases[] = {
      {"an answer, in a folder of the user's", home.Join(".cache/brannox"), false, true},
      {"an answer, in a folder that cannot be made", home.Join("file/brannox"), false, false},
      {"an event stream, in a folder of the user's", home.Join(".cache/brannox"), true, true},
      {"an event stream, in a folder that cannot be made", home.Join("file/brannox"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& body = c.stream ? events : reply;
    platform.QueueMethod(
        "tools/list",
        ToolReply::Http(200, body, {{"Content-Type", c.stream ? "text/event-stream" : "application/json"}}));
    DiskRoom room(c.folder);
    std::vector<std::string> relayed;
    Relay relay;
    relay.Message = [&](const jsonx::Object& m) {
      relayed.push_back(Compact(m.ObjectAt("params").Get("n").first));
    };
    auto got = ListWithRoom(*client, id, room, relay);
    ASSERT_TRUE(got);
    if (c.answered) {
      EXPECT_EQ(got->ObjectAt("result").String("text").size(), 200000u);
      // Equal to the body's size, so each byte was charged to the disk once and none was kept in
      // memory or written twice.
      EXPECT_EQ(room.spilled, body.size());
      std::vector<std::string> in_order;
      // For a plain JSON answer the condition stops the loop at once and the list stays empty, so
      // the compare below also checks that nothing was relayed.
      for (int i = 0; c.stream && i < 50; ++i) in_order.push_back(std::to_string(i));
      EXPECT_EQ(relayed, in_order);
    } else {
      EXPECT_NE(error_message(got).find("could not wait on disk"), std::string::npos) << error_message(got);
      EXPECT_NE(error_message(got).find(home.Join("file")), std::string::npos) << error_message(got);
    }
    // Checked after the failed rows as well: an answer that could not be stored must still return
    // the room it was given before the failure.
    EXPECT_EQ(room.on_disk, 0u) << "the disk's room given back";
  }
}

// Memory and disk each with a bound; a wait for memory is given at once, as for the oldest
// answer. The stream's reader and the caller's task both ask.
class BoundedRoom : public AnswerRoom {
 public:
  BoundedRoom(std::size_t memory, std::size_t disk, std::string folder)
      : memory_(memory), disk_(disk), folder_(std::move(folder)) {}
  // Charges the bytes but does not hold them to the memory bound, so the total may go above it.
  // Only TextNow refuses.
  bool Text(const ctx::Ctx&, std::size_t n) override {
    syncx::Lock lk(mu_);
    held_ += n;
    return true;
  }
  void TextFreed(std::size_t n) override {
    syncx::Lock lk(mu_);
    held_ -= n;
  }
  bool Decode(const ctx::Ctx&, std::string_view) override { return true; }
  void DecodedFreed(std::string_view) override {}
  // Answers at once and never waits. A refusal charges nothing and leaves the reader to try the
  // disk.
  bool TextNow(std::size_t n) override {
    syncx::Lock lk(mu_);
    if (held_ + n > memory_) return false;
    held_ += n;
    return true;
  }
  bool Spill(std::size_t n) override {
    syncx::Lock lk(mu_);
    if (on_disk_ + n > disk_) return false;
    on_disk_ += n;
    spilled_ += n;
    return true;
  }
  void SpillFreed(std::size_t n) override {
    syncx::Lock lk(mu_);
    on_disk_ -= n;
  }
  std::string SpillFolder() const override { return folder_; }
  // Bytes that went to disk in all; what is held now, in memory and on disk.
  std::size_t Spilled() const {
    syncx::Lock lk(mu_);
    return spilled_;
  }
  // Both counts are read under one lock, so the pair belongs to a single moment and cannot mix a
  // total from before a move to disk with one from after it.
  std::pair<std::size_t, std::size_t> Held() const {
    syncx::Lock lk(mu_);
    return {held_, on_disk_};
  }

 private:
  const std::size_t memory_, disk_;
  const std::string folder_;
  mutable syncx::Mutex mu_;
  std::size_t held_ GUARDED_BY(mu_) = 0;
  std::size_t on_disk_ GUARDED_BY(mu_) = 0;
  std::size_t spilled_ GUARDED_BY(mu_) = 0;
};

// A stream read ahead of a slow tool keeps its order whether its bytes wait in memory, on disk or
// past the disk's bound, and gives all its room back; the tool's time is not the platform's.
TEST_F(ForwardTest, AStreamReadAheadKeepsItsOrderWhereverItWaits) {
  testkit::TempDir home{"brannox-forward-ahead"};
  std::string events;
  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i) {
    // Every seventh message carries 20000 bytes and the others 700, about 1 MB in all. The mix of
    // sizes makes neighbours likely to wait in different places, and the number n in each shows
    // whether their order held.
    events += R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{"n":)" +
              std::to_string(i) + R"(,"data":")" + std::string(i % 7 == 0 ? 20000 : 700, 'y') + "\"}}\n\n";
  }
  events += R"(data: {"jsonrpc":"2.0","id":5,"result":{"done":true}})"
            "\n\n";
  // The bounds are chosen against that 1 MB: 16 MB of memory holds it all, 32 KB sends the rest to
  // disk, and 32 KB with 64 KB of disk cannot hold the stream at once, so the reader has to wait
  // for the tool.
  struct Case {
    const char* name;
    std::size_t memory, disk;
    bool spills;
  } cases[] = {
      {"memory for all of it", 16 << 20, 0, false},
      {"memory for little, disk for the rest", 32 << 10, 16 << 20, true},
      {"little of either: reading waits past the disk's bound", 32 << 10, 64 << 10, true},
  };
  auto quick = NewClient(Seams{nullptr, [](const jsonx::Object&) { return Duration(500ms); }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.QueueMethod("tools/list", ToolReply::Http(200, events, {{"Content-Type", "text/event-stream"}}));
    BoundedRoom room(c.memory, c.disk, home.Join(".cache/brannox"));
    std::vector<int> relayed;
    Relay relay;
    relay.Message = [&](const jsonx::Object& m) {
      // A tool that takes 3 ms a message: 0.9 s for the stream, past the frame's 0.5 s.
      std::this_thread::sleep_for(3ms);
      relayed.push_back(static_cast<int>(jsonx::ToNumber(m.ObjectAt("params").Get("n").first, true)));
    };
    auto got = ListWithRoom(*quick, id, room, relay);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->ObjectAt("result")) << Compact(*got);
    std::vector<int> in_order(kMessages);
    for (int i = 0; i < kMessages; ++i) in_order[i] = i;
    EXPECT_EQ(relayed, in_order);
    EXPECT_EQ(room.Spilled() > 0, c.spills);
    // Both parts must be zero once the call is over. Bytes still charged here would lower the room
    // of every later answer that shares it.
    EXPECT_EQ(room.Held(), (std::pair<std::size_t, std::size_t>{0, 0})) << "every byte's room given back";
  }
}

TEST_F(ForwardTest, TheDeadlineNamesItsOwnWait) {
  // The limit of 0.6 s is rounded to whole seconds in the message, which is why the text below
  // says 1s.
  auto quick = NewClient(Seams{nullptr, [](const jsonx::Object&) { return Duration(600ms); }});
  platform.QueueMethod("tools/list", ToolReply::Result(jsonx::NewObject()).Held(10s));
  auto got =
      quick->Forward(ctx::Background(), id, ObjectOf(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_EQ(error_message(got), unreachable(url(), "no answer within 1s"));

  // A caller's shorter deadline is not the forward's own.
  platform.QueueMethod("tools/list", ToolReply::Result(jsonx::NewObject()).Held(10s));
  // This wait ends at 200 ms through the caller's context while the frame's own deadline has not
  // passed. The message then gives the plain timeout token, not a number of seconds the platform
  // was never given.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 200ms);
  got = client->Forward(c, id, ObjectOf(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  cancel();
  EXPECT_EQ(error_message(got), unreachable(url(), "ETIMEDOUT"));
}

TEST_F(ForwardTest, AResetIsRepeatedOnlyForARepeatableTool) {
  platform.QueueTool("whoami", ToolReply::Http(HttpReply::Fault(HttpFault::Reset)));
  // Runs on another thread because the forward pauses on the test's clock before it repeats, and
  // this thread is the one that has to move that clock on.
  auto call = std::async(std::launch::async, [&] {
    return client->Forward(
        ctx::Background(), id,
        ObjectOf(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})"));
  });
  // Waits until the pause has begun. Advancing the clock earlier would not count towards it, and
  // the call would then wait for a step that never comes.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(kRetryPause);
  auto got = call.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ObjectAt("result"));
  // The call that was reset and its one repeat, both recorded by the platform.
  EXPECT_EQ(platform.Calls("whoami").size(), 2u);

  platform.QueueTool("create_or_find_direct_chat", ToolReply::Http(HttpReply::Fault(HttpFault::Reset)));
  // Called directly, since a tool that is not repeatable has no pause to step through. A reset
  // leaves it open whether the platform acted on the call, so it is reported and not sent again,
  // and the count below stays at one.
  got = FreshClient()->Forward(
      ctx::Background(), id,
      ObjectOf(
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"create_or_find_direct_chat"}})"));
  EXPECT_EQ(error_message(got), unreachable(url(), "ECONNRESET"));
  EXPECT_EQ(platform.Calls("create_or_find_direct_chat").size(), 1u);
}

}  // namespace
}  // namespace brannox::mcpclient
