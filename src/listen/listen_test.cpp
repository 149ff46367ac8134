// Finding the config, the lock path, and which messages become lines and how they read.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "listen/test_fixture.h"

namespace brannox::listen {
namespace {

// Three roots cover the folder lookup: one visible config, two visible configs, and no folder. An
// explicit config wins over the agent name and is not looked up on disk, as the "/x/y/bob.json"
// case shows.
TEST(Locate, Table) {
  testkit::TempDir one, two, none;
  testkit::WriteFile(one.Join(".brannox/agents/alice.json"), "{}");
  // Hidden files lie beside configs in real folders. If they counted, this folder would hold more
  // than one entry and the lookup without a name would find nothing.
  testkit::WriteFile(one.Join(".brannox/agents/.last-session.json"), "{}");
  testkit::WriteFile(one.Join(".brannox/agents/.alice.listen.lock"), "{}");
  testkit::WriteFile(two.Join(".brannox/agents/alice.json"), "{}");
  testkit::WriteFile(two.Join(".brannox/agents/bob.json"), "{}");
  struct Case {
    const char* name;
    std::string root, agent, config, want;
  } cases[] = {
      {"a relative config is joined to the root", one.path(), "", "other/bob.json",
       one.Join("other/bob.json")},
      {"an absolute config is cleaned and need not exist", one.path(), "alice", "/x/./y//bob.json",
       "/x/y/bob.json"},
      {"a named agent with a config", two.path(), "bob", "", two.Join(".brannox/agents/bob.json")},
      {"a named agent without one", two.path(), "carol", "", ""},
      {"the only config, hidden files aside", one.path(), "", "", one.Join(".brannox/agents/alice.json")},
      {"two configs and no name", two.path(), "", "", ""},
      {"no agents folder", none.path(), "", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Locate(c.root, c.agent, c.config), c.want) << c.name;
}

// A lock name has to be unique per config, so only the final ".json" goes. "bob.cfg" keeps its
// extension and therefore does not share a lock with "bob.json".
TEST(LockPath, Table) {
  struct Case {
    std::string config, want;
  } cases[] = {
      {".brannox/agents/alice.json", ".brannox/agents/.alice.listen.lock"},
      {"/p/.brannox/agents/bob.json", "/p/.brannox/agents/.bob.listen.lock"},
      {"/p/other/bob.cfg", "/p/other/.bob.cfg.listen.lock"},
      {"/p/a.json.json", "/p/.a.json.listen.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(LockPath(c.config), c.want) << c.config;
}

class EmitTest : public ListenTest {
 protected:
  // Writes each batch in turn and returns every line written.
  std::vector<std::string> emit(listener& l, const std::vector<std::string>& batches) {
    for (const auto& b : batches) {
      auto v = jsonx::Decode(b);
      EXPECT_TRUE(v.ok() && v->AsList()) << b;
      auto [n, err] = l.emitFresh(ctx::Background(), *v->AsList());
      EXPECT_FALSE(err) << err.Text();
    }
    // `out` is not cleared between calls, so a second emit in one test returns the first call's
    // lines too.
    return out.all();
  }
};

// The cases pin two things: how a value of each JSON type appears in the line, and which ids count
// as the same message. 7, 7.0 and 70e-1 all turn into the key "n:7", while the text "7" becomes
// "s:7" and is written separately. A missing id and a null id print alike but have different keys,
// so both are written once.
TEST_F(EmitTest, LinesAndDedup) {
  const std::string long_body(250, 'a');
  // 199 ASCII units, then U+1F600 (two units) across the 200-unit limit.
  const std::string pair_body = std::string(199, 'b') + "\xF0\x9F\x98\x80" + "tail";
  struct Case {
    const char* name;
    std::vector<std::string> batches;
    std::vector<std::string> want;
  } cases[] = {
      {"a full message keeps its value types",
       {R"([{"id":7,"conversation_id":"c1","sender":{"username":"bob"},"body":"hi","extra":1}])"},
       {R"({"conversation_id":"c1","message_id":7,"sender":"bob","excerpt":"hi"})"}},
      {"no sender object, no body",
       {R"([{"id":"x","conversation_id":3,"sender":"bob"},{"id":"y","sender":{},"body":null}])"},
       {R"({"conversation_id":3,"message_id":"x","sender":null,"excerpt":""})",
        R"({"conversation_id":null,"message_id":"y","sender":null,"excerpt":""})"}},
      {"a body that is not text is converted",
       {R"([{"id":1,"body":12.50},{"id":2,"body":[1,2]},{"id":3,"body":false}])"},
       {R"({"conversation_id":null,"message_id":1,"sender":null,"excerpt":"12.5"})",
        R"({"conversation_id":null,"message_id":2,"sender":null,"excerpt":"1,2"})",
        R"({"conversation_id":null,"message_id":3,"sender":null,"excerpt":"false"})"}},
      {"250 characters give the first 200",
       {R"([{"id":1,"body":")" + long_body + R"("}])"},
       {R"({"conversation_id":null,"message_id":1,"sender":null,"excerpt":")" + std::string(200, 'a') +
        R"("})"}},
      {"a surrogate pair across the limit becomes U+FFFD",
       {R"([{"id":1,"body":")" + pair_body + R"("}])"},
       {R"({"conversation_id":null,"message_id":1,"sender":null,"excerpt":")" + std::string(199, 'b') +
        "\xEF\xBF\xBD" + R"("})"}},
      {"one id in two polls is written once",
       {R"([{"id":7}])", R"([{"id":7},{"id":8}])"},
       {R"({"conversation_id":null,"message_id":7,"sender":null,"excerpt":""})",
        R"({"conversation_id":null,"message_id":8,"sender":null,"excerpt":""})"}},
      {"7 and 7.0 are one message; \"7\" is another",
       {R"([{"id":7},{"id":7.0},{"id":"7"},{"id":70e-1}])"},
       {R"({"conversation_id":null,"message_id":7,"sender":null,"excerpt":""})",
        R"({"conversation_id":null,"message_id":"7","sender":null,"excerpt":""})"}},
      {"object and list ids never match",
       {R"([{"id":{"a":1}},{"id":{"a":1}},{"id":[1]}])", R"([{"id":[1]}])"},
       {R"({"conversation_id":null,"message_id":{"a":1},"sender":null,"excerpt":""})",
        R"({"conversation_id":null,"message_id":{"a":1},"sender":null,"excerpt":""})",
        R"({"conversation_id":null,"message_id":[1],"sender":null,"excerpt":""})",
        R"({"conversation_id":null,"message_id":[1],"sender":null,"excerpt":""})"}},
      {"missing, null and boolean ids each have one key",
       {R"([{},{"id":null},{"id":true},{"id":false},{},{"id":null},{"id":true},{"id":"true"}])"},
       {R"({"conversation_id":null,"message_id":null,"sender":null,"excerpt":""})",
        R"({"conversation_id":null,"message_id":null,"sender":null,"excerpt":""})",
        R"({"conversation_id":null,"message_id":true,"sender":null,"excerpt":""})",
        R"({"conversation_id":null,"message_id":false,"sender":null,"excerpt":""})",
        R"({"conversation_id":null,"message_id":"true","sender":null,"excerpt":""})"}},
      {"elements that are not objects are skipped",
       {R"([1,"a",null,[],{"id":1}])"},
       {R"({"conversation_id":null,"message_id":1,"sender":null,"excerpt":""})"}},
  };
  for (const auto& c : cases) {
    // A listener and a capture per case: ids such as 1 and 7 recur across the table, and a shared
    // listener would drop them as already written.
    Captured fresh;
    Options o = options();
    o.Stdout = fresh.writer();
    listener l(o);
    // The batches of a case pass through one listener, as successive polls would, so its memory of
    // ids carries from one to the next.
    for (const auto& b : c.batches) {
      auto v = jsonx::Decode(b);
      ASSERT_TRUE(v.ok() && v->AsList()) << c.name;
      auto [n, err] = l.emitFresh(ctx::Background(), *v->AsList());
      EXPECT_FALSE(err) << c.name;
    }
    std::vector<std::string> want;
    // emitFresh hands over the line and its newline in a single write, so each captured entry ends
    // with one.
    for (const auto& w : c.want) want.push_back(w + "\n");
    EXPECT_EQ(fresh.all(), want) << c.name;
  }
}

TEST_F(EmitTest, ExtraKeysGoLast) {
  listener l(options());
  jsonx::Object extra = jsonx::NewObject();
  extra.Set("backlog_saturated", true);
  // messageLine sets its four keys first and the extra ones are set after them, which puts
  // backlog_saturated at the end.
  auto [n, err] = l.emitFresh(ctx::Background(), *jsonx::Decode(R"([{"id":1,"body":"x"}])")->AsList(), extra);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(
      out.all(),
      std::vector<std::string>{
          R"({"conversation_id":null,"message_id":1,"sender":null,"excerpt":"x","backlog_saturated":true})"
          "\n"});
}

// The other session's pid 4242 counts as a live process, like this one.
bool alive(int pid, std::string_view) {
  return pid == 4242 || pid == ::getpid();
}

// Another live session's claims, as a courier or a second listener on this machine would hold them.
struct OtherSession {
  // Both sessions use the same root, which is how they come to see each other's claims.
  explicit OtherSession(const std::string& root)
      : claims({.Root = root, .SessionID = "other-session", .PID = 4242, .Alive = alive}) {}
  claims::Claims claims;
};

std::shared_ptr<claims::Claims> mine(const std::string& root) {
  return std::make_shared<claims::Claims>(
      claims::Options{.Root = root, .SessionID = "sess-1", .PID = ::getpid(), .Alive = alive});
}

TEST_F(EmitTest, ARefusedClaimIsNeitherWrittenNorRemembered) {
  const std::string root = dir.Join("claims");
  OtherSession other(root);
  ASSERT_TRUE(other.claims.ClaimMessage("alice", jsonx::Value(1), jsonx::Value("c1")));
  // Giving up conversation c1 leaves only message 1 held by the other session. Message 2 belongs
  // to the same conversation and can then be claimed and written.
  other.claims.ReleaseConversation("alice", jsonx::Value("c1"));

  Options o = options();
  o.Claims = mine(root);
  listener l(o);
  const std::string batch = R"([{"id":1,"conversation_id":"c1"},{"id":2,"conversation_id":"c1"}])";
  auto lines = emit(l, {batch});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("message_id":2)"), std::string::npos);
  // Only message 2 is remembered. Had the refused id been stored as well, the next poll would skip
  // it as a duplicate and it would not be written at all.
  EXPECT_EQ(l.tracked(), 1u);

  // Once the other session lets go, the next poll writes it, and only once.
  other.claims.ReleaseMessage("alice", jsonx::Value(1));
  // Two lines in total: message 2 from the first emit and message 1 from the first of these
  // batches. The second batch finds both ids remembered.
  lines = emit(l, {batch, batch});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("message_id":1)"), std::string::npos);
  // This session holds it now.
  EXPECT_FALSE(other.claims.ClaimMessage("alice", jsonx::Value(1), jsonx::Value("c9")));
}

TEST_F(EmitTest, AFailedWriteStopsTheBatchAndKeepsNoClaim) {
  const std::string root = dir.Join("claims");
  Options o = options();
  o.Claims = mine(root);
  {
    syncx::Lock k(out.mu);
    // One write succeeds and the next one fails.
    out.fail_after = 1;
  }
  listener l(o);
  // Message 1 is written, message 2 is claimed and then fails, and message 3 is not reached. The
  // count had already gone up for message 2, so emitFresh returns one less, 1.
  auto [n, err] = l.emitFresh(ctx::Background(), *jsonx::Decode(messages(1, 3))->AsList());
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(fault::Is(err, errStdoutClosed()));
  EXPECT_EQ(err.Text(), "stdout closed");
  EXPECT_EQ(out.size(), 1u);
  // Message 2 was remembered before its write and removed again when that failed, which leaves
  // message 1 alone.
  EXPECT_EQ(l.tracked(), 1u);

  // The unwritten message stays free for another session; the written one is held.
  OtherSession other(root);
  EXPECT_TRUE(other.claims.ClaimMessage("alice", jsonx::Value(2), jsonx::Value("c2")));
  EXPECT_FALSE(other.claims.ClaimMessage("alice", jsonx::Value(1), jsonx::Value("c2")));
}

// With no room in the pipe the writer waits in WaitWritable until the 50 ms run out.
TEST_F(EmitTest, AWriteThatWaitsForRoomEndsWithItsContext) {
  FullPipe full;
  ASSERT_GE(full.write_end, 0);
  Options o = options();
  o.Stdout = DescriptorWriter(full.write_end, "stdout");
  o.Claims = mine(dir.Join("claims"));
  listener l(o);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 50ms);
  auto [n, err] = l.emitFresh(c, *jsonx::Decode(messages(1, 1))->AsList());
  EXPECT_EQ(n, 0);
  // The context's own error comes back, not errStdoutClosed. The difference matters because fatal
  // would turn the latter into OutcomeStdoutClosed, although the reader has not gone away.
  EXPECT_TRUE(fault::Is(err, ctx::DeadlineExceeded())) << err.Text();
  EXPECT_EQ(l.tracked(), 0u);
  OtherSession other(dir.Join("claims"));
  EXPECT_TRUE(other.claims.ClaimMessage("alice", jsonx::Value(1), jsonx::Value("c2")));
  cancel();
}

// A line longer than the room in the pipe: written in pieces as the reader reads, and given up
// with its claim once the context ends while the reader stalls.
TEST_F(EmitTest, ALongLineGoesInPiecesAndEndsWithItsContext) {
  // The length has to come from the sender: an excerpt is cut to 200 units, a username is not.
  const std::string sender(10000, 's');
  const std::string batch = R"([{"id":1,"conversation_id":"c1","sender":{"username":")" + sender + R"("}}])";
  const std::string want =
      R"({"conversation_id":"c1","message_id":1,"sender":")" + sender + R"(","excerpt":""})";
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "a reader that reads" : "a reader that stalls");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The line with its newline is 10065 bytes. With a PIPE_BUF of 4096 it goes out as 4096, 4096
    // and 1873, and a pipe this small has no room for the second piece until the first has been
    // read.
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    testkit::TempDir claims;
    Options o = options();
    o.Stdout = DescriptorWriter(fds[1], "stdout");
    o.Claims = mine(claims.path());
    listener l(o);
    // The reading case gets longer than the 10 second limit below, so its context does not cut the
    // line short. The stalled case must end by its context well inside that limit.
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), reading ? 20s : 200ms);
    std::atomic<bool> done{false};
    std::pair<int, Err> got;
    // emitFresh blocks until the pipe is read, so it needs a thread of its own. `done` is set
    // after `got`, and `got` is read only after the join.
    std::thread writer([&, c = c] {
      got = l.emitFresh(c, *jsonx::Decode(batch)->AsList());
      done = true;
    });
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string read;
    auto drain = [&] {
      char buf[1024];
      // The read end is non-blocking, so an empty pipe ends this loop with -1 and the outer loop
      // can look at `done` again.
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        read.append(buf, static_cast<std::size_t>(n));
    };
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < limit) {
      if (reading) drain();
      std::this_thread::sleep_for(5ms);
    }
    // Noted before the read end is closed. Closing it also frees a stuck writer, which would then
    // set `done` and hide that the context had not ended the write.
    const bool ended = done;
    // Collects what the writer put in the pipe between the last drain and setting `done`.
    if (reading) drain();
    ::close(fds[0]);  // frees a write that still blocks
    // The writer still uses the write end, so that is closed only after the join. The join also
    // comes before the assertions: a fatal one returns from the test, and destroying a thread that
    // is still joinable terminates the process.
    writer.join();
    ::close(fds[1]);
    cancel();
    ASSERT_TRUE(ended) << "the write outlived its context";
    if (reading) {
      EXPECT_EQ(got.first, 1);
      EXPECT_FALSE(got.second) << got.second.Text();
      EXPECT_EQ(read, want + "\n");
      continue;
    }
    // A first piece may already be in the pipe, but only whole lines count as written, so the
    // message is neither counted nor remembered.
    EXPECT_EQ(got.first, 0);
    EXPECT_TRUE(fault::Is(got.second, ctx::DeadlineExceeded())) << got.second.Text();
    EXPECT_EQ(l.tracked(), 0u);
    // The message is free again; its conversation stays this session's.
    OtherSession other(claims.path());
    // Asked under c2 because c1 still belongs to the first session: a failed write releases the
    // message, not the conversation, and a claim under c1 would test the wrong thing.
    EXPECT_TRUE(other.claims.ClaimMessage("alice", jsonx::Value(1), jsonx::Value("c2")));
  }
}

// Trimming has two thresholds, so it runs once in a while and not on each new message: nothing
// happens up to 1000 keys, and beyond that the oldest go until 500 are left.
TEST_F(EmitTest, TrimKeepsTheNewest500) {
  listener l(options());
  emit(l, {messages(1, 1000)});
  l.trimEmitted();
  EXPECT_EQ(l.tracked(), 1000u);  // not more than 1000 yet
  // Id 1001 brings the total to 1001, one over the limit. The trim then forgets the 501 oldest,
  // ids 1 to 501, and keeps 502 to 1001.
  emit(l, {messages(1001, 1)});
  l.trimEmitted();
  EXPECT_EQ(l.tracked(), 500u);
  // A forgotten id is written again; a kept one is not.
  std::size_t before = out.size();
  // These two ids sit on either side of the cut: 501 was the last one forgotten and 502 is the
  // oldest one kept, so exactly one new line appears.
  emit(l, {messages(501, 1), messages(502, 1)});
  auto lines = out.all();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_NE(lines.back().find(R"("message_id":501)"), std::string::npos);
}

}  // namespace
}  // namespace brannox::listen
