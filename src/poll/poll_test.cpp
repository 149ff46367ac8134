#include "poll/poll.h"

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "poll/internal.h"
#include "testing/fakeplatform.h"
#include "testing/json.h"
#include "version/version.h"

namespace brannox::poll {
namespace {

using namespace std::chrono_literals;
using brannox::testkit::FakePlatform;
using brannox::testkit::ToolReply;
using testkit::Compact;
using testkit::ObjectOf;

jsonx::Value value(std::string_view json) {
  auto v = jsonx::Decode(json);
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() ? *v : jsonx::Value();
}

// {"messages":[{"id":1},...]} with n messages, then the extra members.
std::string with_messages(int n, std::string_view extra = "") {
  std::string out = R"({"messages":[)";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + fmt::format(R"({{"id":{}}})", i + 1);
  out += "]";
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

TEST(AwaitArguments, KeysInThePlatformsOrder) {
  const session::Session s("s-1", "courier");
  struct Case {
    const session::Session* session;
    AwaitRequest req;
    const char* want;
  } cases[] = {
      {&s,
       {25, true, "h-1", "idle", "old-1"},
       R"({"wait_seconds":25,"limit":25,"oldest_first":true,"addressed_only":true,"host_id":"h-1","transport":"idle","session_id":"s-1","client_kind":"courier","client_version":"0.4.9","supersedes":"old-1"})"},
      {&s,
       {10, true, "", "socket", ""},
       R"({"wait_seconds":10,"limit":25,"oldest_first":true,"addressed_only":true,"transport":"socket","session_id":"s-1","client_kind":"courier","client_version":"0.4.9"})"},
      {nullptr,
       {0, false, "h-1", "", "old-1"},
       R"({"wait_seconds":0,"limit":25,"oldest_first":false,"addressed_only":true,"host_id":"h-1","transport":"","supersedes":"old-1"})"},
      {nullptr,
       {0, false, "", "", ""},
       R"({"wait_seconds":0,"limit":25,"oldest_first":false,"addressed_only":true,"transport":""})"},
      // Written as JSON strings are: escaped, an invalid byte as U+FFFD.
      {nullptr,
       {-1, false, "h\"1\n", "a\xff", ""},
       "{\"wait_seconds\":-1,\"limit\":25,\"oldest_first\":false,\"addressed_only\":true,\"host_id\":"
       "\"h\\\"1\\n\","
       "\"transport\":\"a\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(awaitArguments(c.session, c.req), c.want);
}

TEST(DecodeAnswer, Table) {
  struct Case {
    std::string answer;
    std::size_t messages;
    double scanned;
    bool window_full;
    bool shed;
    clock::Duration retry;
    int max_wait;
    clock::Duration pace;
  } cases[] = {
      {"{}", 0, 0, false, false, clock::Duration(-1), 0, 0ms},
      {with_messages(25), 25, 25, true, false, clock::Duration(-1), 0, 0ms},
      {with_messages(24), 24, 24, false, false, clock::Duration(-1), 0, 0ms},
      {with_messages(25, R"("window_full":false)"), 25, 25, false, false, clock::Duration(-1), 0, 0ms},
      {with_messages(0, R"("window_full":"true","scanned":30)"), 0, 30, false, false, clock::Duration(-1), 0,
       0ms},
      {with_messages(0, R"("window_full":true)"), 0, 0, true, false, clock::Duration(-1), 0, 0ms},
      {with_messages(2, R"("scanned":40)"), 2, 40, true, false, clock::Duration(-1), 0, 0ms},
      {with_messages(2, R"("scanned":"40")"), 2, 2, false, false, clock::Duration(-1), 0, 0ms},
      {with_messages(2, R"("scanned":1e999)"), 2, 2, false, false, clock::Duration(-1), 0, 0ms},
      {R"({"messages":{"id":1}})", 0, 0, false, false, clock::Duration(-1), 0, 0ms},
      {R"({"shed":true,"shed_reason":"busy","retry_after_ms":1500})", 0, 0, false, true, 1500ms, 0, 0ms},
      {R"({"shed":"true","retry_after_ms":0})", 0, 0, false, false, 0ms, 0, 0ms},
      {R"({"retry_after_ms":7200000})", 0, 0, false, false, 1h, 0, 0ms},
      {R"({"retry_after_ms":"500"})", 0, 0, false, false, clock::Duration(-1), 0, 0ms},
      {R"({"retry_after_ms":-5})", 0, 0, false, false, 0ms, 0, 0ms},
      {R"({"retry_after_ms":0.0000015})", 0, 0, false, false, clock::Duration(1), 0, 0ms},
      {R"({"retry_after_ms":1e999})", 0, 0, false, false, clock::Duration(-1), 0, 0ms},
      {R"({"retry_after_ms":true})", 0, 0, false, false, clock::Duration(-1), 0, 0ms},
      {R"({"max_wait_seconds":60})", 0, 0, false, false, clock::Duration(-1), 45, 0ms},
      {R"({"max_wait_seconds":30.9})", 0, 0, false, false, clock::Duration(-1), 30, 0ms},
      {R"({"max_wait_seconds":0.5})", 0, 0, false, false, clock::Duration(-1), 0, 0ms},
      {R"({"max_wait_seconds":-3})", 0, 0, false, false, clock::Duration(-1), 0, 0ms},
      {R"({"max_wait_seconds":"30"})", 0, 0, false, false, clock::Duration(-1), 0, 0ms},
      {R"({"poll_after_ms":250})", 0, 0, false, false, clock::Duration(-1), 0, 250ms},
      {R"({"poll_after_ms":9e9})", 0, 0, false, false, clock::Duration(-1), 0, 1h},
      {R"({"poll_after_ms":-1})", 0, 0, false, false, clock::Duration(-1), 0, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = decodeAnswer(ObjectOf(c.answer));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Messages.size(), c.messages);
    EXPECT_EQ(got->Scanned, c.scanned);
    EXPECT_EQ(got->WindowFull, c.window_full);
    EXPECT_EQ(got->Shed, c.shed);
    EXPECT_EQ(got->RetryDelay, c.retry);
    EXPECT_EQ(got->MaxWaitSeconds, c.max_wait);
    EXPECT_EQ(got->PollAfter, c.pace);
  }
}

TEST(DecodeAnswer, MessagesAndThinkingAsTheyCame) {
  auto got =
      decodeAnswer(ObjectOf(R"({"messages":[{"id":7,"body":"hi"}],"thinking":{"12":[{"username":"a"}]}})"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Compact(got->Messages), R"([{"id":7,"body":"hi"}])");
  EXPECT_EQ(Compact(got->Thinking), R"({"12":[{"username":"a"}]})");
  EXPECT_TRUE(decodeAnswer(ObjectOf("{}"))->Thinking.IsNone());
}

TEST(Outdated, TheLineForAPerson) {
  const std::string head =
      "this brannox (" + std::string(version::ClientVersion) + ") is older than the platform accepts";
  struct Case {
    const char* answer;
    std::string want;  // "" when the answer is no OutdatedError
  } cases[] = {
      {R"({"shed":true,"shed_reason":"client_outdated","min_client_version":"0.5.0","download_url":""})",
       head + " (minimum 0.5.0) — download the current one"},
      {R"({"shed":true,"shed_reason":"client_outdated","min_client_version":"0.5.0","download_url":"https://x/dl"})",
       head + " (minimum 0.5.0) — download the current one: https://x/dl"},
      {R"({"shed":true,"shed_reason":"client_outdated"})", head + " — download the current one"},
      {R"({"shed":true,"shed_reason":"client_outdated","min_client_version":0})",
       head + " — download the current one"},
      {R"({"shed":true,"shed_reason":"client_outdated","min_client_version":1.50})",
       head + " (minimum 1.5) — download the current one"},
      {R"({"shed":false,"shed_reason":"client_outdated"})", ""},
      {R"({"shed":"true","shed_reason":"client_outdated"})", ""},
      {R"({"shed":true,"shed_reason":"CLIENT_OUTDATED"})", ""},
      {R"({"shed":true,"shed_reason":"busy"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = decodeAnswer(ObjectOf(c.answer));
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok());
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(IsOutdated(got.error()));
    EXPECT_TRUE(IsOutdated(fault::Wrap(got.error(), "courier alice")));
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(fault::As<OutdatedError>(got.error())->Line, c.want);
  }
  EXPECT_FALSE(IsOutdated(fault::Plain("this brannox is older")));
  EXPECT_FALSE(IsOutdated(Err()));
}

TEST(ThinkingIn, ByConversationAndUsername) {
  const jsonx::Value thinking =
      value(R"({"12":[{"username":"bob"},"x",{"username":"alice"}],"7":{"username":"alice"}})");
  struct Case {
    jsonx::Value thinking;
    const char* conversation;  // JSON
    const char* username;
    bool want;
  } cases[] = {
      {thinking, "12", "alice", true},
      {thinking, R"("12")", "alice", true},
      {thinking, "12.0", "alice", true},  // the String form of the number is "12"
      {thinking, "12", "Alice", false},
      {thinking, "13", "alice", false},
      {thinking, "7", "alice", false},  // not a list
      {value(R"([{"username":"alice"}])"), "0", "alice", false},
      {jsonx::Value(), "12", "alice", false},
      {value(R"({"12":[{"username":["alice"]}]})"), "12", "alice", false},
      {value(R"({"null":[{"username":"alice"}]})"), "null", "alice", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThinkingIn(c.thinking, value(c.conversation), c.username), c.want)
        << c.conversation << " " << c.username;
  }
}

class AwaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = platform.AddAgent("alice");
    id = mcpclient::Identity{platform.MCPURL(), a.Token, "", "host-1", ""};
    auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
    ASSERT_TRUE(net.ok());
    client = mcpclient::New(*net, session);
  }

  FakePlatform platform;
  session::Session session{"s-1", "courier"};
  mcpclient::Identity id;
  std::shared_ptr<mcpclient::Client> client;
};

TEST_F(AwaitTest, ReturnsUnreadMessagesAtOnce) {
  platform.Deliver("alice", FakePlatform::NewMessage("m-1", "c-1", "bob", "hello"));
  auto got = Await(ctx::Background(), *client, id, &session, {20, true, "host-1", "idle", "old-1"});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->Messages.size(), 1u);
  EXPECT_EQ(got->Messages[0].AsObject().String("body"), "hello");
  EXPECT_EQ(got->Scanned, 1);

  auto calls = platform.Calls("await_messages");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(
      Compact(calls[0].arguments),
      R"({"wait_seconds":20,"limit":25,"oldest_first":true,"addressed_only":true,"host_id":"host-1","transport":"idle","session_id":"s-1","client_kind":"courier","client_version":"0.4.9","supersedes":"old-1"})");
}

TEST_F(AwaitTest, HoldsUntilAMessageComes) {
  auto poll = std::async(std::launch::async, [&] {
    return Await(ctx::Background(), *client, id, &session, {20, true, "", "idle", ""});
  });
  ASSERT_TRUE(platform.WaitForHeldPolls(1, 10s, "alice"));
  platform.Deliver("alice", FakePlatform::NewMessage("m-2", "c-1", "bob", "later"));
  auto got = poll.get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->Messages.size(), 1u);
  EXPECT_EQ(got->Messages[0].AsObject().String("id"), "m-2");
}

TEST_F(AwaitTest, AnEmptyHoldEndsWithItsWait) {
  auto started = std::chrono::steady_clock::now();
  auto got = Await(ctx::Background(), *client, id, nullptr, {1, true, "", "idle", ""});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->Messages.empty());
  EXPECT_FALSE(got->WindowFull);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
}

TEST_F(AwaitTest, MessagesStayUnreadUntilMarked) {
  platform.Deliver("alice", FakePlatform::NewMessage("m-1", "c-1", "bob", "one"));
  platform.Deliver("alice", FakePlatform::NewMessage("m-2", "c-1", "bob", "two"));
  auto got = Await(ctx::Background(), *client, id, &session, {0, false, "", "idle", ""});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Messages.size(), 2u);
  EXPECT_EQ(got->Messages[0].AsObject().String("id"), "m-2");  // newest first

  ASSERT_TRUE(
      client->CallTool(ctx::Background(), id, "mark_read", ObjectOf(R"({"message_ids":["m-2"]})"), 0s).ok());
  got = Await(ctx::Background(), *client, id, &session, {0, true, "", "idle", ""});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Messages.size(), 1u);
  EXPECT_EQ(got->Messages[0].AsObject().String("id"), "m-1");
}

TEST_F(AwaitTest, AHeldPollEndsOnReleaseAndOnStop) {
  auto poll = std::async(std::launch::async, [&] {
    return Await(ctx::Background(), *client, id, &session, {20, true, "", "idle", ""});
  });
  ASSERT_TRUE(platform.WaitForHeldPolls(1, 10s));
  platform.Release("alice");
  auto got = poll.get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->Messages.empty());
  EXPECT_EQ(platform.HeldPolls(), 0);

  poll = std::async(std::launch::async, [&] {
    return Await(ctx::Background(), *client, id, &session, {20, true, "", "idle", ""});
  });
  ASSERT_TRUE(platform.WaitForHeldPolls(1, 10s));
  platform.Stop();
  got = poll.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(fault::KindOf(got.error()), fault::KindUnreachable);
}

TEST_F(AwaitTest, AnOutdatedClientAndOtherFailures) {
  platform.QueueTool("await_messages",
                     ToolReply::Ok(ObjectOf(
                         R"({"shed":true,"shed_reason":"client_outdated","min_client_version":"0.5.0"})")));
  auto got = Await(ctx::Background(), *client, id, &session, {0, true, "", "idle", ""});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsOutdated(got.error()));

  id.Token = "revoked";
  got = Await(ctx::Background(), *client, id, &session, {0, true, "", "idle", ""});
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(IsOutdated(got.error()));
  EXPECT_EQ(fault::KindOf(got.error()), fault::KindRefused);
  EXPECT_EQ(fault::TokenOf(got.error()), "HTTP 401");
}

}  // namespace
}  // namespace brannox::poll
