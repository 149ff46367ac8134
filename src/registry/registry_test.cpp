/*
 * Checks the registry against real files in a temporary home folder, with the processes mostly
 * faked. The fixture's Run adds a process to the fake list and Register writes a record for a pid;
 * a test makes a record live, stale or orphaned by pairing the two calls or leaving one out.
 * PutRaw places contents that Write would not produce. The last test swaps the fake for
 * SystemProcesses and a real child, so that tokens and parents come from the system.
 */
#include "registry/registry.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "fsx/fsx.h"
#include "testing/tempdir.h"

extern char** environ;

namespace brannox::registry {
namespace {

namespace fs = std::filesystem;

// A process list held in a map: an absent pid counts as not running, so tests start or end a
// process by editing procs.
class FakeProcesses : public Processes {
 public:
  std::map<int, ProcInfo> procs;
  Result<ProcInfo> Info(int pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return fault::Plain("registry: no such process");
    return it->second;
  }
  bool ThisProgram(int) override { return false; }  // session records are told by their tokens
};

// Gives each pid a token of its own, 40 becoming "linux:boot:400", so a default record matches its
// process and "linux:boot:old" matches none.
std::string TokenOf(int pid) {
  return "linux:boot:" + std::to_string(pid * 10);
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loc_.GOOS = "linux";
    loc_.Home = home_;
  }

  // A running process pid whose parent is parent.
  void Run(int pid, int parent) { procs_.procs[pid] = ProcInfo{parent, TokenOf(pid)}; }

  // Writes a complete record. An empty start means the token that Run gives this pid, so the
  // record is live as long as the pid runs; another start makes it stale. CreatedAt is filled in,
  // so Write leaves the time alone.
  void Register(int pid, std::string start = "") {
    Entry e{pid,
            start.empty() ? TokenOf(pid) : start,
            "agent" + std::to_string(pid),
            "/p/.brannox/agents/a.json",
            "s",
            "tmux",
            "2024-01-02T03:04:05.006Z"};
    ASSERT_TRUE(Write(loc_, clock::Time(), e).ok());
  }

  // Goes around Write, so the file name and the body may disagree or be malformed.
  void PutRaw(const std::string& name, const std::string& body) {
    testkit::WriteFile(Dir(loc_) + "/" + name, body);
  }

  bool Exists(const std::string& name) { return fs::exists(Dir(loc_) + "/" + name); }

  // Members are initialised in this order and home_ takes its value from tmp_, so tmp_ must stay
  // ahead of it.
  testkit::TempDir tmp_{"registry"};
  const std::string home_ = tmp_.path();
  machine::Locator loc_;
  FakeProcesses procs_;
};

TEST_F(RegistryTest, WriteFillsCreatedAtAndReadsBack) {
  EXPECT_EQ(Dir(loc_), home_ + "/.config/brannox/sessions");
  Entry e{4242, "linux:b:7", "alice", "/p/.brannox/agents/alice.json", "brannox-alice", "tmux", ""};
  ASSERT_TRUE(Write(loc_, clock::Time::FromUnixMilli(1700000000123), e).ok());
  EXPECT_EQ(e.CreatedAt, "2023-11-14T22:13:20.123Z");

  std::string path = Dir(loc_) + "/4242.json";
  // Compares the whole text, so a change of key order, indentation or the final newline fails
  // here.
  EXPECT_EQ(fsx::ReadFile(path, fsx::kRecord).value(),
            "{\n  \"pid\": 4242,\n  \"start\": \"linux:b:7\",\n  \"agent\": \"alice\",\n"
            "  \"config_path\": \"/p/.brannox/agents/alice.json\",\n  \"session\": \"brannox-alice\",\n"
            "  \"backend\": \"tmux\",\n  \"created_at\": \"2023-11-14T22:13:20.123Z\"\n}\n");
  // The write has to keep other accounts out, with 0600 on the file and 0700 on the folder.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Dir(loc_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto got = Read(loc_, 4242);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, e);

  // A given time stays.
  Entry kept{7, "t", "a", "c", "s", "direct", "2020-01-01T00:00:00.000Z"};
  ASSERT_TRUE(Write(loc_, clock::Time::FromUnixMilli(1700000000123), kept).ok());
  EXPECT_EQ(kept.CreatedAt, "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(Read(loc_, 7)->value().CreatedAt, "2020-01-01T00:00:00.000Z");
}

TEST_F(RegistryTest, ReadSeesOnlyAWellFormedRecordOfThatPid) {
  struct Case {
    const char* body;
    bool found;
  };
  // Unknown keys and a null start are accepted. A quoted 5, 5.0, a numeric start, an array and
  // broken JSON all count as no record, and so does a body without a pid, since the default 0 is
  // not 5.
  const Case cases[] = {
      {R"({"pid":5,"start":"s","extra":[1,{}]})", true},
      {R"({"pid":5,"start":null})", true},
      {R"({"pid":6,"start":"s"})", false},
      {R"({"start":"s"})", false},
      {R"({"pid":"5","start":"s"})", false},
      {R"({"pid":5.0,"start":"s"})", false},
      {R"({"pid":5,"start":7})", false},
      {R"([5])", false},
      {R"({"pid":5,)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    PutRaw("5.json", c.body);
    auto got = Read(loc_, 5);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->has_value(), c.found);
  }
  auto absent = Read(loc_, 6);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  // A folder under a record's name exists but cannot be read as a file, which sets a real read
  // error apart from a missing record.
  fs::create_directory(Dir(loc_) + "/9.json");
  EXPECT_FALSE(Read(loc_, 9).ok());
}

TEST_F(RegistryTest, ResolveWalksUpToEightAncestors) {
  // A chain 100 <- 101 <- ... <- 112 (each the parent of the next), below init.
  Run(100, 1);
  for (int pid = 101; pid <= 112; ++pid) Run(pid, pid - 1);
  Run(1, 0);

  struct Case {
    const char* name;
    int from;
    std::vector<int> registered;
    std::map<int, std::string> stale;  // registered with another process's start token
    std::vector<int> gone;             // ancestors whose Info fails
    int want;                          // 0: none
  };
  // From 112 the parent 111 is tried first and 104 is the eighth, so 103 is out of reach. With 110
  // gone the walk stops there and does not get to 108. From 101, pid 100 is tried and the loop
  // ends at 1 before that record is read.
  const Case cases[] = {
      {"grandparent", 112, {110}, {}, {}, 110},
      {"nearest wins", 112, {108, 110}, {}, {}, 110},
      {"the process itself never counts", 112, {112}, {}, {}, 0},
      {"eighth ancestor", 112, {104}, {}, {}, 104},
      {"ninth ancestor is too far", 112, {103}, {}, {}, 0},
      {"stale parent, keep walking", 112, {110}, {{111, "linux:boot:old"}}, {}, 110},
      {"stale only", 112, {}, {{111, "linux:boot:old"}}, {}, 0},
      {"a missing ancestor ends the walk", 112, {108}, {}, {110}, 0},
      {"unknown process", 999, {110}, {}, {}, 0},
      {"init is never matched", 101, {1}, {}, {}, 0},
      {"just below init", 101, {100}, {}, {}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir(loc_));
    // Cases erase processes from the fake, so the full chain is put back at the end of each pass;
    // the records are cleared at its start.
    FakeProcesses saved = procs_;
    for (int pid : c.registered) Register(pid);
    for (auto& [pid, start] : c.stale) Register(pid, start);
    for (int pid : c.gone) procs_.procs.erase(pid);
    auto got = Resolve(loc_, procs_, c.from);
    if (c.want == 0) {
      EXPECT_FALSE(got.has_value()) << got->PID;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->PID, c.want);
      EXPECT_EQ(got->Agent, "agent" + std::to_string(c.want));
    }
    procs_ = saved;
  }
}

TEST_F(RegistryTest, RemoveLeavesANewerProcessRecord) {
  Register(40);
  ASSERT_TRUE(Remove(loc_, 40, "linux:boot:old").ok());
  EXPECT_TRUE(Exists("40.json"));
  ASSERT_TRUE(Remove(loc_, 40, TokenOf(40)).ok());
  EXPECT_FALSE(Exists("40.json"));
  EXPECT_TRUE(Remove(loc_, 40, TokenOf(40)).ok());  // already gone

  // The token matches but the body names 42, so Read finds no record for 41 and Remove leaves the
  // file.
  PutRaw("41.json", R"({"pid":42,"start":")" + TokenOf(41) + "\"}");
  ASSERT_TRUE(Remove(loc_, 41, TokenOf(41)).ok());
  EXPECT_TRUE(Exists("41.json"));

  fs::create_directory(Dir(loc_) + "/43.json");
  EXPECT_FALSE(Remove(loc_, 43, TokenOf(43)).ok());
}

TEST_F(RegistryTest, LiveListsRunningRecordsByPid) {
  for (int pid : {300, 7, 45, 46, 47, 1234}) Run(pid, 1);
  Register(300);
  Register(7);
  Register(45);
  Register(46, "linux:boot:old");  // pid reused by a newer process
  Register(48);                    // process ended
  // Pid 47 runs with this very token, so it is the mismatched pid inside that keeps the record
  // out.
  PutRaw("47.json", R"({"pid":300,"start":")" + TokenOf(47) + "\"}");
  // The body is valid for a running pid; the file name alone disqualifies it.
  PutRaw(".1234.json", R"({"pid":1234,"start":")" + TokenOf(1234) + "\"}");
  PutRaw("0.json", R"({"pid":0,"start":""})");
  // Were this name accepted, pid 45 would be read from 45.json a second time and listed twice.
  PutRaw("045.json", R"({"pid":45,"start":")" + TokenOf(45) + "\"}");
  PutRaw("notes.txt", "");
  // Pid 0 gets a process in the fake as well, so 0.json has to be refused for its number and not
  // for a missing process.
  procs_.procs[0] = ProcInfo{0, ""};

  std::vector<int> pids;
  for (const Entry& e : Live(loc_, procs_)) pids.push_back(e.PID);
  EXPECT_EQ(pids, (std::vector<int>{7, 45, 300}));

  fs::remove_all(Dir(loc_));
  EXPECT_TRUE(Live(loc_, procs_).empty());
}

TEST_F(RegistryTest, RecordedOnlyWhileTheRecordsProcessRuns) {
  for (int pid : {50, 51, 53}) Run(pid, 1);
  Register(50);
  Register(51, "linux:boot:old");  // pid reused by a newer process
  Register(52);                    // process ended
  // Pid 53 runs, but a record without a token cannot show that it is still the same process.
  PutRaw("53.json", R"({"pid":53,"start":""})");
  struct Case {
    int pid;
    bool want;
  } cases[] = {{50, true}, {51, false}, {52, false}, {53, false}, {54, false}, {0, false}};
  for (const Case& c : cases) EXPECT_EQ(Recorded(loc_, procs_, c.pid), c.want) << c.pid;
}

TEST_F(RegistryTest, SweepRemovesTemporariesAndStaleRecords) {
  for (int pid : {10, 11, 12}) Run(pid, 1);
  Register(10);                                    // live: stays
  Register(11, "linux:boot:old");                  // pid now belongs to a newer process: goes
  Register(20);                                    // process ended: goes
  PutRaw("12.json", R"({"pid":99,"start":"x"})");  // names another pid: stays
  PutRaw("13.json", "{");                          // undecodable: stays
  PutRaw(".4242.json.123.tmp", "{\"pid\":");       // a write that never finished: goes
  PutRaw(".1234.json", "{}");
  PutRaw("notes.txt", "");
  fs::create_directory(Dir(loc_) + "/14.json");  // unreadable: stays

  // The three are 11.json, 20.json and the temporary file; the second call then finds nothing more
  // to delete.
  EXPECT_EQ(Sweep(loc_, procs_), 3);
  for (const char* name : {"10.json", "12.json", "13.json", "14.json", ".1234.json", "notes.txt"}) {
    EXPECT_TRUE(Exists(name)) << name;
  }
  for (const char* name : {"11.json", "20.json", ".4242.json.123.tmp"}) EXPECT_FALSE(Exists(name)) << name;
  EXPECT_EQ(Sweep(loc_, procs_), 0);

  // A folder that does not exist counts as empty, not as a failure.
  fs::remove_all(Dir(loc_));
  EXPECT_EQ(Sweep(loc_, procs_), 0);
}

TEST_F(RegistryTest, ResolveFindsThisProcessFromARealChild) {
  SystemProcesses sys;
  auto self = sys.Info(::getpid());
  ASSERT_TRUE(self.ok());
  Entry e{::getpid(), self->Start, "alice", "/c", "direct-alice", "direct", ""};
  ASSERT_TRUE(Write(loc_, clock::Time::FromUnix(0), e).ok());

  pid_t child;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  // The child has no record, so the match is its parent, this test process, found at the first
  // step. Both lookups run before the child is killed, because Resolve needs its Info. The
  // assertions on them wait until after the cleanup, so a failing one cannot leave the child
  // running.
  auto got = Resolve(loc_, sys, child);
  auto live = Live(loc_, sys);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Agent, "alice");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].PID, ::getpid());
}

}  // namespace
}  // namespace brannox::registry
