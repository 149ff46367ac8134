/*
 * Tests claims on real files in a temporary home folder. Most tests use ClaimsTest, whose fake
 * clock and fake liveness test make the written records predictable to the byte; two Claims
 * objects over the same folder play two sessions. ClaimsAcrossProcesses drives helper programs
 * over their input and output to race real processes. The last test and the failing-folder test go
 * through New, and so use the default liveness rule. Typical steps are to plant a file, call a
 * method, then compare both the answer and what is left on disk.
 */
#include "claims/claims.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/processes.h"
#include "testing/child.h"
#include "testing/fakeclock.h"
#include "testing/tempdir.h"
#include "testing/twin.h"

namespace brannox::claims {
namespace {

namespace stdfs = std::filesystem;

using testkit::ReadFile;
using testkit::WriteFile;

// Made-up pids. The fixture's liveness test decides which of them live, so no such processes need
// to exist.
constexpr int kSelf = 1000, kOther = 2000, kDead = 3000;

// The dot rows check names that would otherwise mean the folder itself or its parent; the byte
// rows check that a whole character, not each of its bytes, becomes one "_".
TEST(SafeComponent, KeepsEveryNameOneEntryOfTheFolder) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"alice_bot-2.v1", "alice_bot-2.v1"},
      {"", "_"},
      {".", "_."},
      {"..", "_.."},
      {"...", "_..."},
      {"a/b", "a_b"},
      {"../x", ".._x"},
      {"/etc/passwd", "_etc_passwd"},
      {"a\\b", "a_b"},
      {"sp ace", "sp_ace"},
      {"caf\xc3\xa9", "caf_"},             // one character of two bytes
      {"\xe6\x97\xa5\xe6\x9c\xac", "__"},  // two characters of three bytes
      {"\xf0\x9f\x98\x80", "_"},
      {"\xff", "_"},       // a byte that starts no character
      {"\xe6\x97", "__"},  // a cut sequence is one "_" per byte
  };
  for (const Case& c : cases) EXPECT_EQ(SafeComponent(c.in), c.want) << c.in;
  // The length is given because a plain C string would end at the zero byte and the test would see
  // just "a".
  EXPECT_EQ(SafeComponent(std::string("a\0b", 3)), "a_b");
}

class ClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loc_ = machine::Locator{"linux", home_, ""};
    // Built the same way as in New, so files planted here are also found by the tests that call
    // New.
    root_ = loc_.Dir() + "/claims";
  }
  // Claims of this session with a fake liveness test: kSelf and kOther live, the rest not.
  std::unique_ptr<Claims> make(const std::string& session, int pid = kSelf) {
    // Start is left out, so these records carry no "start" key and can be compared as fixed text.
    return std::make_unique<Claims>(Options{
        .Root = root_,
        .SessionID = session,
        .PID = pid,
        .Alive = [this](int p, std::string_view) { return p == kSelf || p == kOther || live_.count(p); },
        .Now = [this] { return clock_.Now(); }});
  }
  // Puts the keys in the order the claims code writes them. Values go in unescaped, so callers
  // pass plain text without quotes or backslashes.
  static std::string record(int pid, const std::string& session, const std::string& conv = "") {
    std::string out = "{\"pid\":" + std::to_string(pid) + ",\"session_id\":\"" + session + "\"";
    if (!conv.empty()) out += ",\"conversation_id\":\"" + conv + "\"";
    // The fixed date has no effect on a test: the code under test reads pid, session and start
    // token from a claim, and takes its age from the file's modification time.
    return out + ",\"at\":\"2026-01-01T00:00:00.000Z\"}";
  }
  // Every file under the home folder, relative to it.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(home_)) {
      if (!e.is_directory()) out.push_back(stdfs::relative(e.path(), home_).string());
    }
    // Directory iteration has no defined order, so the list is sorted to compare with a fixed one.
    std::sort(out.begin(), out.end());
    return out;
  }
  void set_mtime(const std::string& p, clock::Time t) { set_mtime(p, t.Unix()); }
  // Seconds, for dates beyond what a Time holds.
  void set_mtime(const std::string& p, std::int64_t unix) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = unix;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    // A fatal assertion needs a function that returns void, and ends this helper alone, not the
    // test that called it.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
  }

  // Must stay above home_: members are initialised in the order of declaration, and home_ takes
  // its path from this one.
  testkit::TempDir tmp_{"claims_test"};
  const std::string home_ = tmp_.path();
  machine::Locator loc_;
  std::string root_;
  std::set<int> live_;
  // This second is 2026-05-28T20:26:40Z, the "at" value in the expected records below.
  testkit::FakeClock clock_{clock::Time::FromUnix(1780000000)};
};

TEST_F(ClaimsTest, RecordsAndNamesStayInsideTheAgentsFolder) {
  auto c = make("S1");
  // "a/b" gives the folder a_b. The id ".." becomes "_..", and with "message-" before it and
  // ".json" after it the file is message-_...json.
  EXPECT_TRUE(c->ClaimMessage("a/b", "..", "../conv"));
  EXPECT_TRUE(c->ClaimMessage("../x", "../../etc/passwd", 7));
  // The agent ".." gets its own folder "_.." inside the claims folder, and the empty message id
  // becomes "_".
  EXPECT_TRUE(c->ClaimMessage("..", "", "c"));
  EXPECT_EQ(files(), (std::vector<std::string>{
                         ".config/brannox/claims/.._x/conversation-7.json",
                         ".config/brannox/claims/.._x/message-.._.._etc_passwd.json",
                         ".config/brannox/claims/_../conversation-c.json",
                         ".config/brannox/claims/_../message-_.json",
                         ".config/brannox/claims/a_b/conversation-.._conv.json",
                         ".config/brannox/claims/a_b/message-_...json",
                     }));
  // The file name is altered but the record is not: "../conv" is stored as it was given.
  EXPECT_EQ(ReadFile(root_ + "/a_b/message-_...json"),
            "{\"pid\":1000,\"session_id\":\"S1\",\"conversation_id\":\"../"
            "conv\",\"at\":\"2026-05-28T20:26:40.000Z\"}");
  // The conversation id is kept as it came: a number stays a number.
  EXPECT_EQ(ReadFile(root_ + "/.._x/message-.._.._etc_passwd.json"),
            "{\"pid\":1000,\"session_id\":\"S1\",\"conversation_id\":7,\"at\":\"2026-05-28T20:26:40.000Z\"}");
  // A conversation's record has no conversation_id key, unlike a message's.
  EXPECT_EQ(ReadFile(root_ + "/a_b/conversation-.._conv.json"),
            "{\"pid\":1000,\"session_id\":\"S1\",\"at\":\"2026-05-28T20:26:40.000Z\"}");
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/a_b").c_str(), &st), 0);
  // Both the folder and the files made by claiming are closed to other users: 0700 and 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ + "/a_b/message-_...json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClaimsTest, ANumberIdAndItsTextShareOneClaim) {
  auto mine = make("S1");
  auto other = make("S2", kOther);
  auto number = jsonx::Number("12345");
  ASSERT_TRUE(number.ok());
  EXPECT_TRUE(mine->ClaimMessage("bot", *number, "c1"));
  // ReadFile answers "<absent>" for a file that does not exist, so this checks that the claim is
  // there.
  EXPECT_NE(ReadFile(root_ + "/bot/message-12345.json"), "<absent>");
  // The conversation differs, c2 against c1, so the refusal can come from nothing but the shared
  // message file.
  EXPECT_FALSE(other->ClaimMessage("bot", "12345", "c2"));
  other->ReleaseMessage("bot", "12345");  // whoever wrote it
  EXPECT_EQ(ReadFile(root_ + "/bot/message-12345.json"), "<absent>");
}

// Each row plants up to two files and then claims m1 of c1 as S1. A claim blocks when its pid is
// usable and live and its session is not S1; a session of 5 is not text, so it cannot match S1 and
// counts as another's. Text that is no JSON object, or a pid given as text, leaves the claim
// stale.
TEST_F(ClaimsTest, ClaimMessageAgainstWhatIsOnDisk) {
  struct Case {
    const char* name;
    std::string message;       // the message claim on disk, "" for none; "<fifo>", "<zero>": see below
    std::string conversation;  // the conversation claim on disk, "" for none
    bool want;
    bool taken_over;  // the message claim is ours afterwards
  } cases[] = {
      {"nothing", "", "", true, true},
      {"this session, any pid", record(kDead, "S1", "c1"), "", true, false},
      {"other live session", record(kOther, "S2", "c1"), "", false, false},
      {"other session, dead", record(kDead, "S2", "c1"), "", true, true},
      {"no pid", "{\"session_id\":\"S2\"}", "", true, true},
      {"pid as text", "{\"pid\":\"2000\",\"session_id\":\"S2\"}", "", true, true},
      {"session not a text", "{\"pid\":2000,\"session_id\":5}", "", false, false},
      {"not JSON", "garbage", "", true, true},
      {"empty", "", "", true, true},
      {"conversation with other live session", "", record(kOther, "S2"), false, false},
      {"conversation with a dead session", "", record(kDead, "S2"), true, true},
      {"conversation of this session", "", record(kDead, "S1"), true, true},
      {"conversation not JSON", "", "{", true, true},
      // Unreadable claims are stale, and reading them neither blocks nor fills memory.
      {"FIFO", "<fifo>", "", true, true},
      {"link to /dev/zero", "<zero>", "", true, true},
      {"conversation a FIFO", "", "<fifo>", true, true},
  };
  const std::string msg = root_ + "/bot/message-m1.json", conv = root_ + "/bot/conversation-c1.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each row starts from an empty claims folder, so a claim won in one row cannot answer for the
    // next.
    stdfs::remove_all(root_, ec);
    auto plant = [](const std::string& path, const std::string& what) {
      if (what == "<fifo>" || what == "<zero>") {
        // mkfifo and symlink do not make missing parent folders, so they are made first.
        stdfs::create_directories(stdfs::path(path).parent_path());
        int made = what == "<fifo>" ? ::mkfifo(path.c_str(), 0600) : ::symlink("/dev/zero", path.c_str());
        ASSERT_EQ(made, 0);
      } else {
        WriteFile(path, what);
      }
    };
    // An empty message text normally means "plant nothing". The row named "empty" wants a file of
    // zero bytes, so it is picked out by name.
    if (!c.message.empty() || std::string(c.name) == "empty") plant(msg, c.message);
    if (!c.conversation.empty()) plant(conv, c.conversation);
    // S1 with pid 1000. The row with S1's own claim under pid 3000 shows that the session decides,
    // not the pid.
    auto claims = make("S1");
    EXPECT_EQ(claims->ClaimMessage("bot", "m1", "c1"), c.want);
    std::string now = ReadFile(msg);
    if (c.taken_over) {
      EXPECT_EQ(now,
                "{\"pid\":1000,\"session_id\":\"S1\",\"conversation_id\":\"c1\",\"at\":\"2026-05-28T20:26:40."
                "000Z\"}");
      // Claiming the message also claims its conversation for this session.
      EXPECT_EQ(ReadFile(conv), "{\"pid\":1000,\"session_id\":\"S1\",\"at\":\"2026-05-28T20:26:40.000Z\"}");
    } else if (!c.message.empty()) {
      // Both a refused claim and one that was already ours must stay byte for byte: a repeated
      // claim is granted without rewriting the file, so pid 3000 remains in it.
      EXPECT_EQ(now, c.message);
    }
    // A conversation that caused the refusal must still carry its holder's record.
    if (!c.want && !c.conversation.empty()) {
      EXPECT_EQ(ReadFile(conv), c.conversation);
    }
    // Checks that neither a won nor a lost claim leaves a temporary file behind.
    for (const std::string& f : files()) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
  }
}

TEST_F(ClaimsTest, ConversationOwnerAndReleases) {
  auto mine = make("S1");
  auto other = make("S2", kOther);
  const std::string conv = root_ + "/bot/conversation-c1.json";

  // With no file on disk the answer is a default Owner: not found, pid 0 and no session.
  Owner none = mine->ConversationOwner("bot", "c1");
  EXPECT_FALSE(none.Found);
  EXPECT_EQ(none.PID, 0);
  EXPECT_TRUE(none.Session.IsNone());

  // Claiming a message is enough to make S2 the conversation's owner; no separate call is made.
  ASSERT_TRUE(other->ClaimMessage("bot", "m1", "c1"));
  Owner o = mine->ConversationOwner("bot", "c1");
  EXPECT_TRUE(o.Found);
  EXPECT_EQ(o.PID, kOther);
  ASSERT_TRUE(o.Session.AsString());
  EXPECT_EQ(*o.Session.AsString(), "S2");
  EXPECT_FALSE(o.Mine);
  EXPECT_TRUE(other->ConversationOwner("bot", "c1").Mine);
  // Held by a live other session: every message of it is refused, claimed or not.
  EXPECT_FALSE(mine->ClaimMessage("bot", "m2", "c1"));
  // Returns nothing and changes nothing here, because live pid 2000 holds the conversation. The
  // next line confirms that the owner stayed.
  mine->ClaimConversation("bot", "c1");
  EXPECT_EQ(mine->ConversationOwner("bot", "c1").PID, kOther);

  mine->ReleaseConversation("bot", "c1");  // not ours: stays
  EXPECT_NE(ReadFile(conv), "<absent>");
  other->ReleaseConversation("bot", "c1");
  EXPECT_EQ(ReadFile(conv), "<absent>");
  // m2 was refused above and now passes: the refusal came from the conversation's claim and left
  // nothing behind for m2 itself.
  EXPECT_TRUE(mine->ClaimMessage("bot", "m2", "c1"));
  EXPECT_TRUE(mine->ConversationOwner("bot", "c1").Mine);

  // A claim naming a dead pid, or none, is no owner.
  WriteFile(conv, record(kDead, "S2"));
  // The planted record has replaced S1's own claim. Its pid 3000 is not live, so nobody owns the
  // conversation.
  EXPECT_FALSE(mine->ConversationOwner("bot", "c1").Found);
  WriteFile(conv, "{\"session_id\":\"S2\"}");
  EXPECT_FALSE(mine->ConversationOwner("bot", "c1").Found);
}

// Plants files on both sides of each age limit and lets the first claim sweep them. At exactly 24
// h a dead claim stays, at 25 h it goes. At 167 h a live claim stays, at exactly 168 h it goes
// too. The name plays no part: "other-file" is deleted by age like the rest.
TEST_F(ClaimsTest, TheSweepRunsOncePerTenMinutesAndByAge) {
  const clock::Time t0 = clock_.Now();
  // Gives the time h hours before the start, so -1 stands for one hour ahead.
  auto hours = [&](double h) { return t0.Add(-std::chrono::seconds(static_cast<long>(h * 3600))); };
  struct File {
    const char* name;
    std::string content;
    double age_h;
    bool kept;
    std::int64_t at = 0;  // when set, the file's time in Unix seconds instead of the age
  } planted[] = {
      {"message-young-dead.json", record(kDead, "S2"), 1, true},
      {"message-day-dead.json", record(kDead, "S2"), 24, true},
      {"message-old-live.json", record(kOther, "S2"), 25, true},
      {"message-old-dead.json", record(kDead, "S2"), 25, false},
      {"message-old-nopid.json", "{\"session_id\":\"S2\"}", 25, false},
      {"message-old-garbage.json", "garbage", 25, false},
      {"conversation-old-live.json", record(kOther, "S2"), 6 * 24 + 23, true},
      {"conversation-week-live.json", record(kOther, "S2"), 7 * 24, false},
      {"other-file", "x", 24 * 30, false},
      // Dated ahead, even past the clock's range: young.
      {"message-ahead-dead.json", record(kDead, "S2"), -1, true},
      {"message-2300-dead.json", record(kDead, "S2"), 0, true, 10413792000},  // 2300-01-01
  };
  for (const File& f : planted) {
    WriteFile(root_ + "/bot/" + f.name, f.content);
    // A row with its own time ignores age_h. The 2300 row needs this because its date does not fit
    // in a Time.
    if (f.at) {
      set_mtime(root_ + "/bot/" + f.name, f.at);
    } else {
      set_mtime(root_ + "/bot/" + f.name, hours(f.age_h));
    }
  }
  WriteFile(root_ + "/elsewhere/message-old-dead.json", record(kDead, "S2"));
  // 200 h is past the week, so this file would be deleted if its folder were swept. Its survival
  // shows that a sweep covers one agent's folder.
  set_mtime(root_ + "/elsewhere/message-old-dead.json", hours(200));

  // A new Claims has no earlier sweep on record, so its first ClaimMessage sweeps at once.
  auto c = make("S1");
  ASSERT_TRUE(c->ClaimMessage("bot", "m1", "c1"));
  for (const File& f : planted) EXPECT_EQ(stdfs::exists(root_ + "/bot/" + f.name), f.kept) << f.name;
  EXPECT_TRUE(stdfs::exists(root_ + "/elsewhere/message-old-dead.json"));  // another agent's folder

  // Within 600 s of the last sweep, whichever agent claims, nothing is swept.
  WriteFile(root_ + "/bot/message-late.json", record(kDead, "S2"));
  // 30 h old with a dead process: due for deletion at the next sweep of this folder, but not
  // before it.
  set_mtime(root_ + "/bot/message-late.json", hours(30));
  // One second short of the interval. Both agents are tried, since they share one last-sweep time.
  clock_.Advance(std::chrono::seconds(599));
  ASSERT_TRUE(c->ClaimMessage("elsewhere", "m2", "c2"));
  ASSERT_TRUE(c->ClaimMessage("bot", "m3", "c3"));
  EXPECT_TRUE(stdfs::exists(root_ + "/bot/message-late.json"));
  EXPECT_TRUE(stdfs::exists(root_ + "/elsewhere/message-old-dead.json"));
  // Now exactly 600 s have passed, which is enough: a sweep is skipped just while less than that
  // has gone by.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->ClaimMessage("bot", "m4", "c4"));
  EXPECT_FALSE(stdfs::exists(root_ + "/bot/message-late.json"));
  EXPECT_TRUE(stdfs::exists(root_ + "/bot/message-m1.json"));  // this run's own, young
}

TEST_F(ClaimsTest, FailsOpenWhenTheClaimsFolderCannotBeMade) {
  // A plain file sits where a folder is needed, so no claim file can be created below it and
  // publishing fails.
  WriteFile(loc_.Dir(), "a plain file where the machine folder should be");
  auto c = claims::New(loc_, "S1", static_cast<int>(::getpid()));
  EXPECT_TRUE(c->ClaimMessage("bot", "m1", "c1"));
  // Granted again, though nothing was recorded the first time: here the failure grants the
  // message, not an existing claim of ours.
  EXPECT_TRUE(c->ClaimMessage("bot", "m1", "c1"));
  EXPECT_FALSE(c->ConversationOwner("bot", "c1").Found);
  c->ReleaseMessage("bot", "m1");
  c->ReleaseConversation("bot", "c1");
  // The blocking file is still the sole file, so the releases and the sweep did not touch it.
  EXPECT_EQ(files(), std::vector<std::string>{".config/brannox"});

  // No machine folder at all: claims are granted and no file is made anywhere.
  auto homeless = claims::New(machine::Locator{"linux", "", ""}, "S1", static_cast<int>(::getpid()));
  // Without a home folder the Locator fails its check, which New turns into an empty root.
  EXPECT_EQ(homeless->Root(), "");
  EXPECT_TRUE(homeless->ClaimMessage("bot", "m1", "c1"));
  // Joined to an empty root, the agent's folder could end up relative to the working directory, so
  // that place is checked.
  EXPECT_FALSE(stdfs::exists("bot"));
}

// Claims made by real helper processes, one per session, against this process's own.
class ClaimsAcrossProcesses : public ClaimsTest {
 protected:
  // The helper gets the same home folder, so it works on the same claims folder as this process,
  // under the session named here.
  std::unique_ptr<testkit::Child> start(const std::string& session) {
    auto k = std::make_unique<testkit::Child>(testkit::HelperPath("claims_claim"),
                                              std::vector<std::string>{home_, session});
    EXPECT_TRUE(k->Started());
    return k;
  }
  // One line out, one line back. The words are agent, message and conversation, separated by
  // spaces. Each request must have its answer read before the next claim() on the same child, or
  // the answers shift by one.
  static bool claim(testkit::Child& k, const std::string& words) {
    EXPECT_TRUE(k.Send(words));
    std::string answer = k.ReadLine();
    EXPECT_TRUE(answer == "true" || answer == "false") << answer;
    return answer == "true";
  }
};

TEST_F(ClaimsAcrossProcesses, ExactlyOneOfTwoSessionsGetsAMessage) {
  auto a = start("SA");
  auto b = start("SB");
  // New ids in each round, so all 20 are fresh races and not repeats of a settled claim.
  for (int i = 0; i < 20; ++i) {
    std::string words = "bot m" + std::to_string(i) + " c" + std::to_string(i);
    // Both requests go out before either answer is read, so the two processes can work at the same
    // time.
    ASSERT_TRUE(a->Send(words));
    ASSERT_TRUE(b->Send(words));
    std::string ra = a->ReadLine(), rb = b->ReadLine();
    // Comparing the two results with != is true when exactly one of them won. Two winners fail it,
    // and so do two losers.
    EXPECT_TRUE((ra == "true") != (rb == "true")) << i << ": " << ra << " " << rb;
    // The loser keeps losing while the winner lives; the winner keeps its claim.
    bool a_won = ra == "true";
    EXPECT_EQ(claim(a_won ? *b : *a, words), false);
    EXPECT_EQ(claim(a_won ? *a : *b, words), true);
  }
}

TEST_F(ClaimsAcrossProcesses, SameSessionDeadHolderAndABlockedConversation) {
  auto a = start("SA");
  // The helper's program stands for this one here, beside this test's own.
  auto helpers = [](int pid, std::string_view record) {
    // Each SystemProcesses stands for one program. Accepting either lets claims by the helper and
    // claims by this test binary both count as live.
    registry::SystemProcesses helper("claims_claim"), own;
    const std::string start = lockfile::StartOf(record);
    return registry::Lives(helper, pid, start) || registry::Lives(own, pid, start);
  };
  const int self = static_cast<int>(::getpid());
  // No Start is given, so claims written by these two objects carry no token, while a fixed clock
  // is not needed and the system's is used.
  auto mine =
      std::make_unique<Claims>(Options{.Root = root_, .SessionID = "SB", .PID = self, .Alive = helpers});
  auto same =
      std::make_unique<Claims>(Options{.Root = root_, .SessionID = "SA", .PID = self, .Alive = helpers});

  ASSERT_TRUE(claim(*a, "bot m1 c1"));
  EXPECT_FALSE(mine->ClaimMessage("bot", "m1", "c1"));
  // Granted although the file names the helper's pid, because the session SA matches. The file
  // stays the helper's, which the later steps rely on.
  EXPECT_TRUE(same->ClaimMessage("bot", "m1", "c1"));  // the same session, another process

  // A conversation that a live other session holds blocks its other messages too.
  EXPECT_FALSE(mine->ClaimMessage("bot", "m2", "c1"));
  // The owner is still the helper: the claim made through the same session did not rewrite the
  // conversation's record.
  Owner o = mine->ConversationOwner("bot", "c1");
  EXPECT_TRUE(o.Found);
  EXPECT_EQ(o.PID, a->Pid());
  EXPECT_FALSE(o.Mine);

  // The holder ends: its claims are stale and taken over.
  a->CloseStdin();
  // Waits for the helper to end before asking again; until then its pid could still count as live.
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_FALSE(mine->ConversationOwner("bot", "c1").Found);
  EXPECT_TRUE(mine->ClaimMessage("bot", "m1", "c1"));
  // The match is expected at position 1, right after the opening brace, so pid and session must be
  // the first two keys.
  EXPECT_EQ(ReadFile(root_ + "/bot/message-m1.json")
                .find("\"pid\":" + std::to_string(::getpid()) + ",\"session_id\":\"SB\""),
            1u);
  EXPECT_TRUE(mine->ConversationOwner("bot", "c1").Mine);
}

// A claim holds by the records' rule: its process runs this program and, when the claim carries
// a start token, is the process that wrote it. Every claim New makes carries its writer's token.
TEST_F(ClaimsTest, AClaimHoldsByItsWritersStartToken) {
  registry::SystemProcesses facts;
  testkit::Twin twin;  // this program, another process
  // A live process that runs another program, for the rows where being alive is not enough.
  testkit::Child sleeper("/bin/sleep", {"60"});
  ASSERT_TRUE(sleeper.Started());
  // Tokens are read from the running processes, so the rows hold the real ones instead of made-up
  // text.
  const std::string twin_start = facts.Info(twin.pid())->Start;
  const std::string sleep_start = facts.Info(sleeper.Pid())->Start;
  struct Case {
    const char* name;
    int pid;
    std::string start;  // empty: the claim has none
    bool held;
  } cases[] = {
      {"this program, its token", twin.pid(), twin_start, true},
      {"this program, no token", twin.pid(), "", true},
      {"its pid reused: another token", twin.pid(), "linux:x:1", false},
      {"another program with its real token", sleeper.Pid(), sleep_start, false},
      {"another program, no token", sleeper.Pid(), "", false},
  };
  // New leaves the liveness test empty, so this uses the default rule that the fixture's other
  // objects replace.
  auto c = claims::New(loc_, "S1", static_cast<int>(::getpid()));
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row gets its own message and conversation, so an earlier row's claim cannot decide a
    // later one.
    const std::string id = "m" + std::to_string(++n), conv = "c" + std::to_string(n);
    // "at" holds no date at all, which shows that judging a claim does not depend on it.
    std::string rec = "{\"pid\":" + std::to_string(tc.pid) + ",\"session_id\":\"S2\",\"at\":\"x\"";
    if (!tc.start.empty()) rec += ",\"start\":\"" + tc.start + "\"";
    WriteFile(root_ + "/bot/conversation-" + conv + ".json", rec + "}");
    EXPECT_EQ(c->ConversationOwner("bot", conv).Found, tc.held);
    // No message file exists for this id, so the answer depends on the planted conversation alone
    // and is the opposite of held.
    EXPECT_EQ(c->ClaimMessage("bot", id, conv), !tc.held);
  }
  const std::string own = facts.Info(::getpid())->Start;
  // m3 belongs to the third row, the first one whose conversation is not held, so this file was
  // written by c. The token is the last key set, so the record ends with it.
  EXPECT_TRUE(ReadFile(root_ + "/bot/message-m3.json").ends_with(",\"start\":\"" + own + "\"}"))
      << ReadFile(root_ + "/bot/message-m3.json");
  // The planted claim with the foreign token has been replaced by this process's own record.
  EXPECT_TRUE(ReadFile(root_ + "/bot/conversation-c3.json").ends_with(",\"start\":\"" + own + "\"}"))
      << ReadFile(root_ + "/bot/conversation-c3.json");
}

}  // namespace
}  // namespace brannox::claims
