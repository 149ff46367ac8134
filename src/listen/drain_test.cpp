// One drain against the fake platform: the full window, the saturation check, the platform's
// pacing.

#include "listen/test_fixture.h"

namespace brannox::listen {
namespace {

using testkit::ToolReply;

// The tests queue the platform's answers in the order the polls should take them, run one drain,
// and compare both the lines that came out and the arguments of the polls that went in.
class DrainTest : public ListenTest {
 protected:
  // Marks the messages as written before.
  void written(listener& l, const std::string& list) {
    // The decoded value is a temporary that lives until the end of this statement, long enough for
    // the call. The lines land in `out` as well, so a test that counts output must note its size
    // after seeding.
    auto [n, err] = l.emitFresh(ctx::Background(), *jsonx::Decode(list)->AsList());
    ASSERT_FALSE(err);
  }
  std::vector<std::string> ids_written() {
    std::vector<std::string> ids;
    for (const auto& line : out.all()) {
      auto o = testkit::ObjectOf(line);
      std::string id = jsonx::ToString(o.Get("message_id").first);
      // The star lets one string carry both facts: 26 written by the saturation check reads "26*",
      // while 26 from an ordinary window reads "26".
      if (o.Truthy("backlog_saturated")) id += "*";
      ids.push_back(id);
    }
    return ids;
  }
};

// 25 ids counting down from top.
std::string newest(int top) {
  // newest(27) gives 27 down to 3, so after 1 to 25 have been written only 27 and 26 are new.
  // newest(25) gives 25 down to 1, all of them known.
  std::string out = "[";
  for (int i = 0; i < 25; ++i) out += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(top - i) + "}";
  return out + "]";
}

// The check's answer arrives newest first, but its lines are expected oldest first: 27, 26 in the
// answer becomes "26*", "27*" on output.
TEST_F(DrainTest, SaturatedWindowChecksTheNewest) {
  struct Case {
    const char* name;
    std::string newest_answer;
    std::vector<std::string> want;  // ids written by the check, "*" for backlog_saturated
    bool still_nothing;
  } cases[] = {
      {"newer messages behind the window", newest(27), {"26*", "27*"}, false},
      {"nothing newer", newest(25), {}, true},
  };
  for (const auto& c : cases) {
    Logged log;
    Options o = options();
    o.Log = [&log](const std::string& line) { log.add(line); };
    listener l(o);
    written(l, messages(1, 25));
    // `out` and the platform's poll record outlive each case, so both sizes are taken here and
    // only what follows them is compared. The second case starts after 52 lines: 25 seeded and 2
    // checked by the first, then its own 25.
    const std::size_t before = out.size();
    const std::size_t polls_before = polls().size();
    // Every id in this full window is already remembered, so the drain gets nothing from it and
    // has to look at the other end of the backlog. The 40 and the 25 messages both reappear in the
    // log line below.
    platform.QueueTool("await_messages", answer(messages(1, 25), R"("window_full":true,"scanned":40)"));
    platform.QueueTool("await_messages", answer(c.newest_answer));
    auto d = l.drainOnce(ctx::Background(), 20);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().Text();
    EXPECT_EQ(d->written, static_cast<int>(c.want.size())) << c.name;

    auto all = ids_written();
    std::vector<std::string> got(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(
        log.count("window saturated: scanned 40 unread, 25 addressed already emitted \u2014 checking newest"),
        1)
        << c.name;
    EXPECT_EQ(log.count("still nothing new \u2014 the agent has unread messages it has not marked read"),
              c.still_nothing ? 1 : 0)
        << c.name;

    // Just two polls: a full window that brought nothing new is not asked for again. Only the
    // first may hold for the given 20 seconds; the check uses a wait of 0, so it adds no second
    // hold.
    auto p = polls();
    ASSERT_EQ(p.size(), polls_before + 2) << c.name;
    EXPECT_EQ(testkit::Compact(p[polls_before].Get("wait_seconds").first), "20");
    EXPECT_EQ(testkit::Compact(p[polls_before].Get("oldest_first").first), "true");
    EXPECT_EQ(testkit::Compact(p[polls_before + 1].Get("wait_seconds").first), "0");
    EXPECT_EQ(testkit::Compact(p[polls_before + 1].Get("oldest_first").first), "false");
  }
}

TEST_F(DrainTest, FullWindowsAreFollowed) {
  // Each case gives the answer for oldest-first polls and the expected number of polls in each
  // direction. Following stops at 20 windows, at a window with nothing new, at one not marked
  // full, or at a shed answer; a shed answer also rules out the newest-first check.
  struct Case {
    const char* name;
    std::function<ToolReply(int oldest_call, int& next_id)> oldest;
    int oldest_polls, newest_polls, written;
  } cases[] = {
      {"every window brings new ones: 20 polls, then the check",
       [](int, int& next) {
         // `next` starts at 1, so the first call moves it to 26 and returns ids from 1, the second
         // returns ids from 26, and 20 calls make 20 × 25 = 500 new messages.
         next += 25;
         return answer(messages(next - 25, 25), R"("window_full":true)");
       },
       20, 1, 500},
      {"the second window repeats the first",
       [](int, int&) { return answer(messages(1, 25), R"("window_full":true)"); }, 2, 1, 25},
      {"a window that is not full", [](int, int&) { return answer(messages(1, 3)); }, 1, 0, 3},
      {"25 without window_full still gets the check",
       [](int, int&) { return answer(messages(1, 25), R"("window_full":false)"); }, 1, 1, 25},
      {"a shed answer",
       [](int, int&) { return answer(messages(1, 25), R"("window_full":true,"shed":true)"); }, 1, 0, 25},
  };
  for (const auto& c : cases) {
    testkit::FakePlatform p;
    p.AddAgent("alice");
    int next = 1, oldest_calls = 0, newest_calls = 0;
    syncx::Mutex mu;
    // Answers are chosen by direction instead of queued, because the number of polls is the thing
    // under test. Newest-first polls get an empty list, so the check adds nothing to the written
    // count.
    p.OnTool("await_messages", [&](const testkit::ToolCall& call) {
      syncx::Lock k(mu);
      if (call.arguments.Truthy("oldest_first")) return c.oldest(oldest_calls++, next);
      ++newest_calls;
      return answer("[]");
    });
    Options o = options();
    // The listener copies the URL into its identity when it is constructed, so the address of this
    // case's platform has to be set before that.
    o.Config.File.Set("mcp_url", p.MCPURL());
    Captured fresh;
    o.Stdout = fresh.writer();
    listener l(o);
    auto d = l.drainOnce(ctx::Background(), 0);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().Text();
    // Taken only after the drain: the handler needs the same lock, and holding it earlier would
    // leave the drain waiting for an answer that could not come.
    syncx::Lock k(mu);
    EXPECT_EQ(oldest_calls, c.oldest_polls) << c.name;
    EXPECT_EQ(newest_calls, c.newest_polls) << c.name;
    EXPECT_EQ(d->written, c.written) << c.name;
    EXPECT_EQ(static_cast<int>(fresh.size()), c.written) << c.name;
  }
}

// A missing delay and a delay of 0 differ: a shed answer without retry_after_ms gives a 2500 ms
// pause, one with 0 gives none. A delay without a shed is ignored.
TEST_F(DrainTest, ThePlatformsPacing) {
  struct Case {
    const char* name;
    std::string more;
    clock::Duration retry, pace;
    int hold_after;
  } cases[] = {
      {"nothing said", "", 0ms, 0ms, 20},
      {"shed without a delay", R"("shed":true)", 2500ms, 0ms, 20},
      {"shed with a delay of 0", R"("shed":true,"retry_after_ms":0)", 0ms, 0ms, 20},
      {"shed with a delay", R"("shed":true,"retry_after_ms":700)", 700ms, 0ms, 20},
      {"a delay without a shed", R"("retry_after_ms":700)", 0ms, 0ms, 20},
      {"a pace and a longer hold", R"("poll_after_ms":5000,"max_wait_seconds":30)", 0ms, 5000ms, 30},
  };
  for (const auto& c : cases) {
    // A new listener per case starts with no hold of its own, so holdSeconds falls back to 20
    // unless this answer named a max_wait_seconds, as the last case does with 30.
    listener l(options());
    platform.QueueTool("await_messages", answer("[]", c.more));
    auto d = l.drainOnce(ctx::Background(), 0);
    ASSERT_TRUE(d.ok()) << c.name;
    EXPECT_EQ(d->retry, c.retry) << c.name;
    EXPECT_EQ(d->pace, c.pace) << c.name;
    EXPECT_EQ(l.holdSeconds(), c.hold_after) << c.name;
  }
}

TEST_F(DrainTest, AFailedSaturationCheckIsLoggedAndSkipped) {
  listener l(options());
  written(l, messages(1, 25));
  platform.QueueTool("await_messages", answer(messages(1, 25), R"("window_full":true)"));
  platform.QueueTool("await_messages", ToolReply::Http(500, "down"));
  auto d = l.drainOnce(ctx::Background(), 0);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->written, 0);
  EXPECT_TRUE(logs.has_prefix("saturation check failed: "));
  // That line reports a check that found nothing, which a failed check cannot tell.
  EXPECT_EQ(logs.count("still nothing new \u2014 the agent has unread messages it has not marked read"), 0);

  // The version refusal is not skipped.
  platform.QueueTool("await_messages", answer(messages(1, 25), R"("window_full":true)"));
  platform.QueueTool("await_messages", answer("[]", R"("shed":true,"shed_reason":"client_outdated")"));
  auto outdated = l.drainOnce(ctx::Background(), 0);
  ASSERT_FALSE(outdated.ok());
  // The refusal arrives on the second poll of the drain, yet must surface as the errOutdated
  // object itself, since fatal matches by identity.
  EXPECT_EQ(listener::fatal(outdated.error()), OutcomeOutdated);
  EXPECT_EQ(outdated.error().Text(), "the platform no longer accepts this CLI version");
}

TEST_F(DrainTest, SupersedesGoesUntilAPollSucceeds) {
  Options o = options();
  o.Supersedes = "prev-session";
  listener l(o);
  platform.QueueTool("await_messages", ToolReply::Http(500, "down"));
  platform.QueueTool("await_messages", answer("[]"));
  platform.QueueTool("await_messages", answer("[]"));
  EXPECT_FALSE(l.drainOnce(ctx::Background(), 0).ok());
  EXPECT_TRUE(l.drainOnce(ctx::Background(), 0).ok());
  EXPECT_TRUE(l.drainOnce(ctx::Background(), 0).ok());
  auto p = polls();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].String("supersedes"), "prev-session");
  // The first poll failed, so the flag that drops the field was not yet set. The second succeeds
  // and sets it, which is why the third goes without.
  EXPECT_EQ(p[1].String("supersedes"), "prev-session");
  EXPECT_FALSE(p[2].Has("supersedes"));
  EXPECT_EQ(p[2].String("transport"), "idle");
  EXPECT_EQ(p[2].String("host_id"), "host-1");
  EXPECT_EQ(p[2].String("session_id"), "sess-1");
}

}  // namespace
}  // namespace brannox::listen
