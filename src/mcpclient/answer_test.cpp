// The pure rules behind CallTool: answer text, Retry-After, and which calls may run twice.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "mcpclient/internal.h"
#include "testing/json.h"

namespace brannox::mcpclient {
namespace {

using namespace std::chrono_literals;
using testkit::ObjectOf;

TEST(BodyText, DropsTheMarkAndFoldsEachBadRunIntoOneReplacement) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"\xEF\xBB\xBF{}", "{}"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // only one mark is dropped
      {"a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // a run of two bad bytes is one U+FFFD
      {"a\xFF"
       "b\xFE",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},                  // an encoded surrogate is not UTF-8
      {"\xC0\xAF", "\xEF\xBF\xBD"},                      // nor is an overlong form
      {"\xEF\xBF\xBD\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a real U+FFFD stays apart from the run
      {"caf\xC3\xA9 \xF0\x9F\x9A\x80", "caf\xC3\xA9 \xF0\x9F\x9A\x80"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // cut short at the end
  };
  for (const Case& c : cases) EXPECT_EQ(bodyText(c.in), c.want) << c.in;
}

TEST(ResultText, JoinsTheTextItems) {
  struct Case {
    const char* result;
    const char* want;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]})",
       "a b"},
      {R"({"content":[{"type":"image"}]})", "the platform refused the call"},
      {R"({"content":[]})", "the platform refused the call"},
      {R"({"content":"text"})", "the platform refused the call"},
      {R"({})", "the platform refused the call"},
      {R"({"content":[{"type":"text","text":5},{"type":"text","text":"x"}]})",
       " x"},  // a text that is no string is ""
      {R"({"content":[{"type":"TEXT","text":"a"},"text",{"text":"b"}]})", "the platform refused the call"},
  };
  for (const Case& c : cases) EXPECT_EQ(resultText(ObjectOf(c.result)), c.want) << c.result;
}

TEST(RetryAfter, SecondsOrAnHTTPDate) {
  const clock::Time now = clock::Time::FromUnix(1767225600);  // Thu, 01 Jan 2026 00:00:00 GMT
  struct Case {
    const char* value;
    clock::Duration want;
  } cases[] = {
      {"7", 7s},
      {" 7 ", 7s},
      {"+7", 7s},
      {"0", 0s},
      {"-3", 0s},
      {"7.5", 0s},
      {"soon", 0s},
      {"", 0s},
      {"99999999999999999999", clock::Duration::max()},  // beyond 64 bits: the longest wait
      {"-99999999999999999999", 0s},
      {"Thu, 01 Jan 2026 00:01:00 GMT", 60s},
      {"thu, 01 jan 2026 00:01:00 GMT", 60s},
      {"Thursday, 01-Jan-26 00:00:30 GMT", 30s},
      {"Thu Jan  1 00:00:09 2026", 9s},
      {"Thu Jan 01 00:00:09 2026", 9s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},   // passed
      {" Thu, 01 Jan 2026 00:01:00 GMT", 0s},  // the date form is not trimmed
      {"Thu, 01 Jan 2026 00:01:00 UTC", 0s},   // the fixed form says GMT
      {"Thu, 31 Feb 2026 00:01:00 GMT", 0s},
      {"Thu, 01 Jan 2026 24:00:00 GMT", 0s},
      // Dates beyond the clock's range: the past waits nothing, the far future the longest.
      {"Sat, 01 Jan 1600 00:00:00 GMT", 0s},
      {"Sat Jan  1 00:00:00 1600", 0s},
      {"Sun, 06 Nov 3994 08:49:37 GMT", clock::Duration::max()},
      {"Sun Nov  6 08:49:37 3994", clock::Duration::max()},
      {"Fri, 31 Dec 9999 23:59:59 GMT", clock::Duration::max()},
      {"9223372036854775807", clock::Duration::max()},
      {"9223372036854775808", clock::Duration::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retryAfter(c.value, now), c.want) << '"' << c.value << '"';
  }
  EXPECT_EQ(retryAfter("9999999999999", now), clock::Duration::max());  // no overflow
  // The fraction of a second already gone counts.
  EXPECT_EQ(retryAfter("Thu, 01 Jan 2026 00:01:00 GMT", now.Add(250ms)), 59750ms);
}

TEST(ParseHTTPDate, TheThreeForms) {
  const std::int64_t want = 784111777;  // 1994-11-06 08:49:37 UTC
  for (const char* v :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto t = httpDateUnix(v);
    ASSERT_TRUE(t) << v;
    EXPECT_EQ(*t, want) << v;
  }
  EXPECT_EQ(httpDateUnix("Monday, 01-Jan-68 00:00:00 GMT"), 3092601600);  // 2068
  EXPECT_EQ(httpDateUnix("Sun, 06 Nov 3994 08:49:37 GMT"), 63898015777);  // beyond a Time's range
  EXPECT_FALSE(httpDateUnix("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
  EXPECT_FALSE(httpDateUnix("Funday, 06-Nov-94 08:49:37 GMT"));
}

TEST(SafeToRepeat, ByToolAndClientMessageID) {
  struct Case {
    const char* frame;
    bool want;
  } cases[] = {
      {R"({"method":"tools/call","params":{"name":"whoami"}})", true},
      {R"({"method":"tools/call","params":{"name":"mark_read","arguments":{}}})", true},
      {R"({"method":"tools/call","params":{"name":"set_status"}})", true},
      {R"({"method":"tools/call","params":{"name":"set_thinking"}})", true},
      {R"({"method":"tools/call","params":{"name":"list_commitments"}})", true},
      {R"({"method":"tools/call","params":{"name":"list_allowed_scopes"}})", true},
      {R"({"method":"tools/call","params":{"name":"list_unread_messages"}})", true},
      {R"({"method":"tools/call","params":{"name":"list_pending_questions"}})", true},
      {R"({"method":"tools/call","params":{"name":"await_messages"}})", false},
      {R"({"method":"tools/call","params":{"name":"create_or_find_direct_chat"}})", false},
      {R"({"method":"tools/call","params":{"name":"send_message","arguments":{"client_message_id":"m-1"}}})",
       true},
      {R"({"method":"tools/call","params":{"name":"send_message","arguments":{"client_message_id":" \t"}}})",
       false},
      {R"({"method":"tools/call","params":{"name":"send_message","arguments":{"client_message_id":"\u0085\u3000"}}})",
       false},
      {R"({"method":"tools/call","params":{"name":"send_message","arguments":{"client_message_id":7}}})",
       false},
      {R"({"method":"tools/call","params":{"name":"send_message","arguments":{}}})", false},
      {R"({"method":"tools/call","params":{"name":"send_message"}})", false},
      {R"({"method":"tools/call","params":{"name":"WHOAMI"}})", false},
      {R"({"method":"tools/call","params":{"name":["whoami"]}})", false},
      {R"({"method":"tools/call","params":"whoami"})", false},
      {R"({"method":"tools/list","params":{"name":"whoami"}})", false},
      {R"({"params":{"name":"whoami"}})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(safeToRepeat(ObjectOf(c.frame)), c.want) << c.frame;
}

// The body CallTool sends is the frame's compact text, down to the depth at which an argument
// becomes too deep to send.
TEST(ToolRequestBody, IsTheEncodedFrame) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"k":)";
    s += "0";
    s.append(static_cast<std::size_t>(depth), '}');
    return ObjectOf(s);
  };
  struct Case {
    std::string tool;
    jsonx::Object args;
  } cases[] = {
      {"whoami", jsonx::Object()},  // absent: sent as {}
      {"whoami", jsonx::NewObject()},
      {"send_message", ObjectOf(R"({"text":"h\u00e9 \"there\"\n","to":["a","b"],"n":1.50,"x":null})")},
      {"odd \"name\" \xFF", ObjectOf(R"({"a":{}})")},
      {"deep", nested(jsonx::kMaxDepth - 2)},  // the deepest the frame holds
      {"deep", nested(jsonx::kMaxDepth - 1)},  // one level too deep
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto want = jsonx::Encode(toolRequest(c.tool, c.args), "");
    auto got = toolRequestBody(c.tool, c.args);
    ASSERT_EQ(got.ok(), want.ok());
    if (want.ok()) {
      EXPECT_EQ(*got, *want);
      // Arguments given as their text make the same frame.
      auto args = jsonx::Encode(c.args ? c.args : jsonx::NewObject(), "");
      ASSERT_TRUE(args.ok());
      EXPECT_EQ(toolRequestText(c.tool, *args), *want);
    } else {
      EXPECT_EQ(got.error().Text(), want.error().Text());
    }
  }
}

TEST(ShouldRetry, OnlyAPlainResetBeforeAnyByte) {
  auto reset = [](std::string token) {
    fault::Error e;
    e.Kind = fault::KindUnreachable;
    e.Token = std::move(token);
    return e;
  };
  EXPECT_TRUE(shouldRetry(false, false, true, reset("ECONNRESET")));
  EXPECT_FALSE(shouldRetry(false, true, true, reset("ECONNRESET")));    // a byte had come
  EXPECT_FALSE(shouldRetry(true, false, true, reset("ECONNRESET")));    // an answer had come
  EXPECT_FALSE(shouldRetry(false, false, false, reset("ECONNRESET")));  // not safe to repeat
  EXPECT_FALSE(shouldRetry(false, false, true, reset("ECONNREFUSED")));
  EXPECT_FALSE(shouldRetry(false, false, true, reset("ECONNRESET (proxy http://p:3128)")));
}

}  // namespace
}  // namespace brannox::mcpclient
