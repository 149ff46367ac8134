// Calls on one client one after another: whatever the call before left on its kept connection
// (a transfer cut short, a connection the platform closed or reset), the next call gets its own
// answer, and a deadline holds on a kept connection as on a new one.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "mcpclient/test_platform.h"

namespace brannox::mcpclient {
namespace {

using namespace std::chrono_literals;
using brannox::testkit::HttpFault;
using brannox::testkit::HttpReply;
using brannox::testkit::ToolReply;

using ReuseTest = PlatformTest;

constexpr const char* kAnswer = R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"n":7}}})";

HttpReply answerThen(HttpFault f) {
  HttpReply r = HttpReply::Text(200, kAnswer);
  r.headers.push_back({"Content-Type", "application/json"});
  r.fault = f;
  return r;
}

std::string whoami(const Result<jsonx::Object>& r) {
  if (!r.ok()) return "failed: " + r.error().Text();
  return r->ObjectAt("user").String("username");
}

TEST_F(ReuseTest, EachCallGetsItsOwnAnswerWhateverTheCallBeforeLeft) {
  enum End { None, Deadline, Cancel };
  struct Case {
    const char* name;
    ToolReply first;
    End end;
    const char* token;  // of the first call's error; "" when it succeeds
  } cases[] = {
      {"held past its deadline", ToolReply::Ok(jsonx::NewObject()).Held(3s), Deadline, "ETIMEDOUT"},
      {"cancelled while held", ToolReply::Ok(jsonx::NewObject()).Held(3s), Cancel, "ECANCELED"},
      {"closed by the platform after its answer", ToolReply::Http(answerThen(HttpFault::CloseAfterBody)),
       None, ""},
      {"reset by the platform after its answer", ToolReply::Http(answerThen(HttpFault::ResetAfterBody)), None,
       ""},
  };
  // A reset may still be on its way when the next call goes out: that call is then repeated
  // once, after a real pause.
  client = NewClient(Seams{&clock::System(), nullptr});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(whoami(client->CallTool(ctx::Background(), id, "whoami", jsonx::Object(), 5s)), "alice");
    const std::size_t kept = platform.Server().connections();

    platform.QueueTool("set_status", c.first);
    auto [cc, cancel] = ctx::WithCancel(ctx::Background());
    auto stop = clock::System().AfterFunc(100ms, [cancel = cancel, end = c.end] {
      if (end == Cancel) cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto got = client->CallTool(cc, id, "set_status", jsonx::Object(), c.end == Deadline ? 100ms : 5s);
    auto took = std::chrono::steady_clock::now() - started;
    stop();
    cancel();
    if (*c.token) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(fault::TokenOf(got.error()), c.token);
      EXPECT_LT(took, 1500ms);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->Find("n") ? jsonx::ToString(*got->Find("n")) : "", "7");
    }
    // The call went out on the connection the whoami before it kept.
    EXPECT_EQ(platform.Server().connections(), kept);

    // The next call is answered for itself, not with anything left of the one before.
    EXPECT_EQ(whoami(client->CallTool(ctx::Background(), id, "whoami", jsonx::Object(), 5s)), "alice");
  }
}

// Threads sharing one client each get their own answers, over connections kept between calls.
TEST_F(ReuseTest, ThreadsSharingOneClientGetTheirOwnAnswers) {
  auto bob = platform.AddAgent("bob");
  Identity bob_id{platform.MCPURL(), bob.Token, "", "", ""};
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const Identity& who = t % 2 ? bob_id : id;
      const char* want = t % 2 ? "bob" : "alice";
      for (int i = 0; i < 15; ++i) {
        if (whoami(client->CallTool(ctx::Background(), who, "whoami", jsonx::Object(), 5s)) == want) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 90);
  EXPECT_LE(platform.Server().connections(), 16);
}

}  // namespace
}  // namespace brannox::mcpclient
