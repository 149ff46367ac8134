/*
 * Pins down the courier's state file byte by byte and checks how forgiving its readers are. The
 * encoder's output is compared literally, while the loader gets broken, stale and oversized input
 * and must answer with an empty or partial state, not an error. One fixed present time is passed
 * in throughout, so the one-hour window is tested to the millisecond. A hold is written to the
 * file but dropped by the courier's own loader, and ReadHeld is the reader that sees it. The
 * RecordSession tests pair a fake terminal with a temporary home and take process facts from a
 * table or from the running test itself.
 */
#include "courier/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "courier/internal.h"
#include "fault/fault.h"
#include "fsx/fsx.h"
#include "registry/registry.h"
#include "testing/faketerm.h"
#include "testing/peakmemory.h"
#include "testing/tempdir.h"

namespace brannox::courier {
namespace {

// 2023-11-14T22:13:20Z. It is handed to the loader as the present, so the age limits do not depend
// on when the tests run.
constexpr std::int64_t kNow = 1700000000000;  // Unix milliseconds

// Only an exact lower-case ".json" ending is cut off: "bob.JSON" keeps its whole name, giving
// ".bob.JSON.courier.lock". A config without a folder yields paths without one.
TEST(StatePaths, BesideTheConfig) {
  struct Case {
    std::string config, state, lock;
  };
  const Case cases[] = {
      {"/p/.brannox/agents/bob.json", "/p/.brannox/agents/.bob.courier.state.json",
       "/p/.brannox/agents/.bob.courier.lock"},
      {"bob.json", ".bob.courier.state.json", ".bob.courier.lock"},
      {"/x/bob.JSON", "/x/.bob.JSON.courier.state.json", "/x/.bob.JSON.courier.lock"},
      {"/x/bob", "/x/.bob.courier.state.json", "/x/.bob.courier.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(StatePath(c.config), c.state);
    EXPECT_EQ(LockPath(c.config), c.lock);
  }
}

// Whole numbers in plain form, from 0 to 4294967294, come first in numeric order; every other key
// follows in byte order. So "9" precedes "10", while "007", "-1" and "4294967295" count as text,
// and "-1" precedes "007" because '-' is the smaller byte.
TEST(StateKeys, OwnKeyOrder) {
  struct Case {
    std::vector<std::string> keys, want;
  };
  const Case cases[] = {
      {{"10", "9", "b", "a"}, {"9", "10", "a", "b"}},
      {{"007", "7", "10", "0", "-1"}, {"0", "7", "10", "-1", "007"}},
      {{"4294967295", "4294967294", "99999999999"}, {"4294967294", "4294967295", "99999999999"}},
      {{"B", "a", "é", "1.5"}, {"1.5", "B", "a", "é"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = c.keys;
    std::sort(got.begin(), got.end(),
              [](const std::string& a, const std::string& b) { return keyBefore(a, b); });
    EXPECT_EQ(got, c.want);
  }
}

// A zero for reminded or paged means that it has not happened; the encoder then leaves the key out
// instead of writing 0.
delivery at(std::int64_t delivered, jsonx::Value conv, std::int64_t reminded = 0, std::int64_t paged = 0) {
  delivery d;
  d.DeliveredAt = delivered;
  d.ConversationID = std::move(conv);
  d.RemindedAt = reminded;
  d.PagedAt = paged;
  return d;
}

// The literals fix which fields are optional: a launch of 0 and an absent conversation id are
// still written, as null, and "deliveries" is written even when empty, but "reminded_at",
// "paged_at" and "held" appear only when set.
TEST(StateFile, Encode) {
  deliveryState st;
  st.LaunchedAt = 0;
  // Inserted as 10, 9, b, a and expected back as 9, 10, a, b, so the output must follow the key
  // order and not the order of insertion.
  st.Deliveries["10"] = at(kNow, jsonx::Value(7));
  st.Deliveries["9"] = at(kNow, jsonx::Value("c-9"), 1700000100, 1700000200);
  st.Deliveries["b"] = at(kNow, jsonx::Value());
  st.Deliveries["a"] = at(kNow, jsonx::Value(7), 0, 1700000300);
  EXPECT_EQ(
      *st.encode(),
      R"({"launched_at":null,"deliveries":{"9":{"delivered_at":1700000000000,"conversation_id":"c-9",)"
      R"("reminded_at":1700000100,"paged_at":1700000200},"10":{"delivered_at":1700000000000,)"
      R"("conversation_id":7},"a":{"delivered_at":1700000000000,"conversation_id":7,"paged_at":1700000300},)"
      R"("b":{"delivered_at":1700000000000,"conversation_id":null}}})");

  deliveryState held;
  held.LaunchedAt = kNow;
  held.Held = heldRecord{jsonx::Value(42), kNow + 5, true};
  EXPECT_EQ(*held.encode(),
            R"({"launched_at":1700000000000,"deliveries":{},"held":{"message_id":42,"since":1700000000005,)"
            R"("question":true}})");
  // The same hold with one flag changed: "person" is absent from the text above while false and
  // comes after "question" once true.
  held.Held->Person = true;
  EXPECT_EQ(*held.encode(),
            R"({"launched_at":1700000000000,"deliveries":{},"held":{"message_id":42,"since":1700000000005,)"
            R"("question":true,"person":true}})");
}

// A file that cannot be used gives a launch of 0 and no deliveries, and one bad delivery record is
// dropped without costing its neighbours.
TEST(StateFile, Load) {
  struct Case {
    const char* name;
    std::string file;
    std::int64_t launched;
    std::vector<std::string> keys;
  };
  // The two sides of the window: a delivery exactly 3600000 ms old is kept, and one a millisecond
  // older is dropped.
  const std::string hour_old = std::to_string(kNow - 3600000);
  const std::string older = std::to_string(kNow - 3600001);
  // Numbers written as text are accepted: " 12.9 " is trimmed and truncated to 12, and the "now"
  // record's quoted time counts as a time. 1e300 does not fit 64 bits and reads as 0. A record
  // without a time, or one that is no object, is left out.
  const Case cases[] = {
      {"missing", "<none>", 0, {}},
      {"not JSON", "{", 0, {}},
      {"not an object", "[1]", 0, {}},
      {"null launch", R"({"launched_at":null})", 0, {}},
      {"a launch as text", R"({"launched_at":" 12.9 "})", 12, {}},
      {"a launch too large", R"({"launched_at":1e300})", 0, {}},
      {"the hour's window",
       R"({"deliveries":{"kept":{"delivered_at":)" + hour_old + R"(},"old":{"delivered_at":)" + older +
           R"(},"none":{},"text":"x","now":{"delivered_at":")" + std::to_string(kNow) + R"("}}})",
       0,
       {"kept", "now"}},
      {"deliveries not an object", R"({"deliveries":[1,2]})", 0, {}},
      {"the largest index",
       R"({"deliveries":{"4294967295":{"delivered_at":)" + std::to_string(kNow) + "}}}",
       0,
       {"4294967295"}},
  };
  testkit::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one folder, so each file is named after its case; "missing" then finds
    // nothing at its own path.
    const std::string path = dir.Join(std::string(".") + c.name + ".json");
    if (c.file != "<none>") testkit::WriteFile(path, c.file);
    deliveryState st = loadState(path, kNow);
    EXPECT_EQ(st.LaunchedAt, c.launched);
    std::vector<std::string> keys;
    for (const auto& [k, d] : st.Deliveries) keys.push_back(k);
    std::vector<std::string> want = c.keys;
    // Sorted so that the table may list its expected keys in any order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
    EXPECT_FALSE(st.Held);
  }
}

// A file within the byte cap that decoding would blow up (millions of empty objects) is read as
// an unreadable one, at little more than its own size; a file of real records at that size is
// read whole.
TEST(StateFile, ReadWithinWhatDecodingWouldHold) {
  // Both files begin with this text, so a launch of 5 and a visible hold prove that the file was
  // decoded. It stays open after a comma, and each case closes it with two characters.
  const std::string head = R"({"launched_at":5,"held":{"message_id":7,"since":1},)";
  // Each round adds three bytes. The loop's bound keeps room for one last round and for the
  // closing "]}", so the file ends just under the cap.
  std::string empties = R"("x":[{})";
  while (empties.size() + head.size() + 2 < fsx::kState.Max - 3) empties += ",{}";
  std::string records;
  std::size_t n = 0;
  // The 200 spare bytes cover one more record, roughly 120 bytes, plus the "deliveries" opening
  // and the two closing braces. The final n is the number of records and thus the expected count.
  for (; records.size() + head.size() + 200 < fsx::kState.Max; ++n) {
    records +=
        fmt::format(R"({}"{}":{{"delivered_at":{},"conversation_id":{},"reminded_at":{},"paged_at":{}}})",
                    n ? "," : "", 100000 + n, kNow, 1000 + n, kNow, kNow);
  }
  struct Case {
    const char* name;
    std::string file;
    std::int64_t launched;  // 0: read as unreadable
    std::size_t deliveries;
  } cases[] = {
      {"empty objects", head + empties + "]}", 0, 0},
      {"delivery records", head + R"("deliveries":{)" + records + "}}", 5, n},
  };
  testkit::TempDir dir;
  const std::string config = dir.Join("bob.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files must be within the byte cap, or the first could be refused for its size alone and
    // the test would prove nothing about decoding.
    ASSERT_LE(c.file.size(), fsx::kState.Max);
    testkit::WriteFile(StatePath(config), c.file);
    deliveryState st;
    // Only the load is measured. The result may be absent, in which case the memory check below is
    // skipped and the outcome is still compared.
    auto peak = testkit::PeakBytesDuring([&] { st = loadState(StatePath(config), kNow); });
    EXPECT_EQ(st.LaunchedAt, c.launched);
    EXPECT_EQ(st.Deliveries.size(), c.deliveries);
    // The two readers must agree: a file that loadState treats as unreadable must not show a hold
    // to other processes either.
    EXPECT_EQ(ReadHeld(config).has_value(), c.launched != 0);
    if (peak && c.launched == 0) {
      // The read's growing buffer alone is a few times the file under the sanitizer; decoding the
      // file would hold some 240 MB.
      EXPECT_LE(*peak, 6 * fsx::kState.Max) << (*peak >> 20) << " MiB";
    }
  }
}

// Field by field: null reads as 0, the text "17" as 17, and a conversation id may be any JSON
// value, kept as it is, or be missing altogether.
TEST(StateFile, LoadFields) {
  deliveryState st = stateFrom(
      R"({"launched_at":5,"deliveries":{"42":{"delivered_at":1700000000000,"conversation_id":{"a":[1]},)"
      R"("reminded_at":null,"paged_at":"17"},"43":{"delivered_at":1700000000000}},)"
      R"("held":{"message_id":42,"since":1,"question":true}})",
      kNow);
  ASSERT_EQ(st.Deliveries.size(), 2u);
  const delivery& d = st.Deliveries.at("42");
  EXPECT_EQ(*jsonx::Encode(d.ConversationID, ""), R"({"a":[1]})");
  EXPECT_EQ(d.RemindedAt, 0);
  EXPECT_EQ(d.PagedAt, 17);
  EXPECT_TRUE(st.Deliveries.at("43").ConversationID.IsNone());
  // A held pointer does not survive a restart: the next save leaves it out.
  EXPECT_FALSE(st.Held);
  EXPECT_EQ(st.encode()->find("held"), std::string::npos);
}

// The mark of a pointer being typed survives a restart (unlike a hold), within the hour.
TEST(StateFile, TypingMark) {
  deliveryState st;
  st.Typing =
      typingRecord{.Line = "Brannox message #7 from @bob",
                   .ConversationID = jsonx::Value("c1"),
                   .Messages = {{jsonx::Value(7), jsonx::Value("bob")}, {jsonx::Value("8"), jsonx::Value()}},
                   .At = kNow};
  const std::string encoded = *st.encode();
  EXPECT_EQ(encoded,
            R"({"launched_at":null,"deliveries":{},"typing":{"line":"Brannox message #7 from @bob",)"
            R"("conversation_id":"c1","messages":[{"id":7,"sender":"bob"},{"id":"8","sender":null}],)"
            R"("at":1700000000000}})");
  // Read back exactly one hour later, the last moment at which the mark still counts; the first
  // dropped case below lies one millisecond beyond it.
  deliveryState back = stateFrom(encoded, kNow + 3600000);
  ASSERT_TRUE(back.Typing);
  EXPECT_EQ(back.Typing->Line, st.Typing->Line);
  ASSERT_EQ(back.Typing->Messages.size(), 2u);
  EXPECT_EQ(*jsonx::Encode(back.Typing->Messages[0].ID, ""), "7");
  EXPECT_EQ(*jsonx::Encode(back.Typing->Messages[1].Sender, ""), "null");
  // Encoding the loaded state must give the same bytes, so number and text ids stay distinct (7
  // against "8") and an absent sender stays null.
  EXPECT_EQ(*back.encode(), encoded);

  struct Case {
    const char* name;
    std::string typing;
  };
  // Each case spoils one thing in a mark that would otherwise load. In "no messages" the list is
  // not empty, but its only entry is no object, so nothing usable remains and the whole mark goes.
  const Case dropped[] = {
      {"older than an hour",
       R"({"line":"x","messages":[{"id":1}],"at":)" + std::to_string(kNow - 3600001) + "}"},
      {"no line", R"({"messages":[{"id":1}],"at":)" + std::to_string(kNow) + "}"},
      {"a line that is no text", R"({"line":5,"messages":[{"id":1}],"at":)" + std::to_string(kNow) + "}"},
      {"no messages", R"({"line":"x","messages":["junk"],"at":)" + std::to_string(kNow) + "}"},
      {"not an object", R"("x")"},
  };
  for (const Case& c : dropped) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(stateFrom(R"({"typing":)" + c.typing + "}", kNow).Typing);
  }
}

// The folder listing matters as much as the content: after two writes only the state file may be
// there, with no temporary beside it.
TEST(StateFile, WriteReplaces) {
  testkit::TempDir dir;
  const std::string path = dir.Join(".bob.courier.state.json");
  ASSERT_TRUE(writeState(path, "one").ok());
  ASSERT_TRUE(writeState(path, "two").ok());
  EXPECT_EQ(testkit::ReadFile(path), "two");
  EXPECT_EQ(testkit::ListDir(dir.path()), std::vector<std::string>{".bob.courier.state.json"});
}

// A temporary's name is a dot, the state file's name, the process id and a number from 0 to 8.
// With all nine present the write must fail with EEXIST and leave the old content alone.
TEST(StateFile, AllTemporaryNamesTaken) {
  testkit::TempDir dir;
  const std::string path = dir.Join(".bob.courier.state.json");
  testkit::WriteFile(path, "old");
  const std::string pid = std::to_string(::getpid());
  for (int n = 0; n < 9; ++n)
    testkit::WriteFile(dir.Join("..bob.courier.state.json." + pid + "." + std::to_string(n) + ".tmp"), "");
  Status st = writeState(path, "new");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(fault::Is(st.error(), fault::Err(fault::Errno(EEXIST)))) << st.error().Text();
  EXPECT_EQ(testkit::ReadFile(path), "old");
  // The nine planted temporaries and the state file: the failed write neither added a file nor
  // removed one that it had not created.
  EXPECT_EQ(testkit::ListDir(dir.path()).size(), 10u);

  // A free last name is taken.
  ASSERT_EQ(::unlink(dir.Join("..bob.courier.state.json." + pid + ".8.tmp").c_str()), 0);
  // Names 0 to 7 are still taken, so success shows that the writer moves past them up to number 8.
  ASSERT_TRUE(writeState(path, "new").ok());
  EXPECT_EQ(testkit::ReadFile(path), "new");
}

TEST(StateFile, FailedReplaceKeepsTheOldFile) {
  testkit::TempDir dir;
  // A folder where the state file should be: the rename fails and the temporary goes.
  const std::string path = dir.Join(".bob.courier.state.json");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  testkit::WriteFile(path + "/keep", "x");
  EXPECT_FALSE(writeState(path, "new").ok());
  // A leftover temporary would show up as a second name in this listing.
  EXPECT_EQ(testkit::ListDir(dir.path()), std::vector<std::string>{".bob.courier.state.json"});
}

// One file feeds two readers: loadState restores the launch and the delivery, and ReadHeld the
// hold. The delivery is a second old, well inside the window, and its 1 and 2 differ so that
// swapped fields would be noticed.
TEST(StateFile, RoundTrip) {
  testkit::TempDir dir;
  const std::string config = dir.Join("bob.json");
  deliveryState st;
  st.LaunchedAt = kNow - 10;
  st.Deliveries["42"] = at(kNow - 1000, jsonx::Value(7), 1, 2);
  st.Held = heldRecord{jsonx::Value("m-1"), kNow, false};
  ASSERT_TRUE(writeState(StatePath(config), *st.encode()).ok());
  deliveryState back = loadState(StatePath(config), kNow);
  EXPECT_EQ(back.LaunchedAt, kNow - 10);
  ASSERT_EQ(back.Deliveries.count("42"), 1u);
  EXPECT_EQ(back.Deliveries.at("42").RemindedAt, 1);
  EXPECT_EQ(back.Deliveries.at("42").PagedAt, 2);
  auto held = ReadHeld(config);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held->ID.AsString(), "m-1");
  EXPECT_EQ(held->Since, kNow);
  EXPECT_FALSE(held->Question);
}

// Any object under "held" counts as a hold, even one without an id, which then reads as none. The
// flags need a real JSON true, so "yes" is false, whereas "since" accepts the text "99". An id
// keeps its spelling: 12.0 stays "12.0".
TEST(ReadHeld, Cases) {
  struct Case {
    const char* name;
    std::string file;
    bool found;
    std::string id_json;
    std::int64_t since;
    bool question;
    bool person = false;
  };
  const Case cases[] = {
      {"no file", "<none>", false, "", 0, false},
      {"not JSON", "{{", false, "", 0, false},
      {"nothing held", R"({"launched_at":null,"deliveries":{}})", false, "", 0, false},
      {"held not an object", R"({"held":true})", false, "", 0, false},
      {"a question as text", R"({"held":{"question":"yes"}})", true, "null", 0, false},
      {"a whole record", R"({"held":{"message_id":12.0,"since":"99","question":true}})", true, "12.0", 99,
       true},
      {"a person typing", R"({"held":{"message_id":3,"question":true,"person":true}})", true, "3", 0, true,
       true},
      {"a person as text", R"({"held":{"message_id":3,"person":"yes"}})", true, "3", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, because they all use the same config name and a file left by
    // one would be found by the next.
    testkit::TempDir dir;
    const std::string config = dir.Join("bob.json");
    if (c.file != "<none>") testkit::WriteFile(StatePath(config), c.file);
    auto held = ReadHeld(config);
    ASSERT_EQ(held.has_value(), c.found);
    if (!held) continue;
    EXPECT_EQ(*jsonx::Encode(held->ID, ""), c.id_json);
    EXPECT_EQ(held->Since, c.since);
    EXPECT_EQ(held->Question, c.question);
    EXPECT_EQ(held->Person, c.person);
  }
}

// Process facts from a table.
class TableProcesses : public registry::Processes {
 public:
  std::map<int, registry::ProcInfo> facts;
  // When set, it is returned for every pid, whatever the table holds.
  Err fail;
  // An unknown pid is an error and not an empty answer, so a caller asking about the wrong process
  // fails the test.
  Result<registry::ProcInfo> Info(int pid) override {
    if (fail) return fail;
    auto it = facts.find(pid);
    if (it == facts.end()) return fault::Plain("registry: no such process");
    return it->second;
  }
  bool ThisProgram(int) override { return false; }  // session records are told by their tokens
};

// Each part of the entry has its own source: the pid from the terminal, the start token from the
// process table, the backend from the terminal's name and the time from the given clock value,
// written in UTC with milliseconds. The returned entry and the stored one must both match.
TEST(RecordSession, WritesTheEntry) {
  testkit::TempDir home;
  machine::Locator loc{"linux", home.path(), ""};
  testkit::FakeTerm term("native");
  ASSERT_TRUE(term.Launch(ctx::Background(), "brannox-bob-1", "/p", "claude").ok());
  // The fake picks the pid, so it is asked for first and the process table is filled to match.
  const int pid = *term.RootPID(ctx::Background(), "brannox-bob-1");
  TableProcesses procs;
  procs.facts[pid] = {1, "linux:boot:77"};
  const clock::Time now = clock::Time::FromUnixMilli(1700000000123);
  auto entry = RecordSession(ctx::Background(), term, loc, procs, "bob", "/p/.brannox/agents/bob.json",
                             "brannox-bob-1", now);
  ASSERT_TRUE(entry.ok()) << entry.error().Text();
  registry::Entry want{
      pid,      "linux:boot:77",           "bob", "/p/.brannox/agents/bob.json", "brannox-bob-1",
      "native", "2023-11-14T22:13:20.123Z"};
  EXPECT_EQ(*entry, want);
  auto stored = registry::Read(loc, pid);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(*stored);
  EXPECT_EQ(**stored, want);
}

// Here the facts come from the running system, so the recorded root process has to exist.
TEST(RecordSession, RealProcessFacts) {
  testkit::TempDir home;
  machine::Locator loc{"linux", home.path(), ""};
  testkit::FakeTerm term;
  ASSERT_TRUE(term.Launch(ctx::Background(), "s", "/p", "claude").ok());
  // The test's own process is certain to be alive for the whole test, which lets the registry
  // count the entry as live below.
  term.SetRootPID("s", static_cast<int>(::getpid()));
  registry::SystemProcesses procs;
  auto entry =
      RecordSession(ctx::Background(), term, loc, procs, "bob", "/c.json", "s", clock::Time::FromUnix(1));
  ASSERT_TRUE(entry.ok()) << entry.error().Text();
  EXPECT_EQ(entry->PID, ::getpid());
  EXPECT_EQ(entry->Start, procs.Info(::getpid())->Start);
  EXPECT_EQ(entry->Backend, "tmux");
  EXPECT_EQ(registry::Live(loc, procs).size(), 1u);
}

// Each step fails in turn: asking for the root pid, looking up the process, writing the registry.
// The error keeps the cause's kind where it has one, such as not found for ENOENT, and is
// otherwise permission denied. Its text quotes the bare reason, without the cause's path.
TEST(RecordSession, Failures) {
  struct Case {
    const char* name;
    Err root_pid_err;
    Err info_err;
    bool home_is_file;
    fault::Kind kind;
    std::string message;
  };
  // Starts with the bracket that closes the "(reason" part of each message below.
  const std::string tail = ") — a tool started in it will ask which agent it is";
  const Case cases[] = {
      {"no root pid", fault::New(fault::KindNotFound, "tmux", "s", "no session s"), nullptr, false,
       fault::KindNotFound, "could not record session s (no session s" + tail},
      {"a plain failure", fault::Plain("broken"), nullptr, false, fault::KindPermissionDenied,
       "could not record session s (broken" + tail},
      {"no such process", nullptr, fault::Plain("registry: no such process"), false,
       fault::KindPermissionDenied, "could not record session s (registry: no such process" + tail},
      {"a missing file", nullptr, fault::PathErr("open", "/proc/1/stat", ENOENT), false, fault::KindNotFound,
       "could not record session s (no such file or directory" + tail},
      {"the registry cannot be written", nullptr, nullptr, true, fault::KindPermissionDenied,
       "could not record session s (not a directory" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home;
    std::string home_dir = home.path();
    // Nothing can be created beneath a plain file, so the registry write ends in "not a
    // directory", the reason this case expects.
    if (c.home_is_file) {
      // The machine folder's parent is a plain file.
      testkit::WriteFile(home.Join(".config"), "x");
    }
    machine::Locator loc{"linux", home_dir, ""};
    testkit::FakeTerm term;
    ASSERT_TRUE(term.Launch(ctx::Background(), "s", "/p", "x").ok());
    const int pid = *term.RootPID(ctx::Background(), "s");
    // Armed only after the pid was fetched above; otherwise that call would use up the failure and
    // RecordSession would succeed.
    if (c.root_pid_err) term.FailNext("RootPID", c.root_pid_err);
    TableProcesses procs;
    procs.facts[pid] = {1, "linux:b:1"};
    procs.fail = c.info_err;
    auto entry =
        RecordSession(ctx::Background(), term, loc, procs, "bob", "/c.json", "s", clock::Time::FromUnix(1));
    ASSERT_FALSE(entry.ok());
    auto e = fault::As<fault::Error>(entry.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Kind, c.kind);
    EXPECT_EQ(e->Op, "record session");
    EXPECT_EQ(e->Target, "s");
    EXPECT_EQ(e->Text(), c.message);
    // The cause stays attached, so callers can still examine it behind the rewritten message.
    EXPECT_TRUE(e->Err);
  }
}

}  // namespace
}  // namespace brannox::courier
