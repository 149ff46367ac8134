/*
 * Exercises the courier lock's record, the decision to stop its holder, and the taking over of a
 * stale lock, first against fakes and then against real helper processes. The table tests build a
 * lock file with a chosen record and age beside a fake process table, run the call once, then
 * compare the report, the file left on disk and whether a stop was asked for. The fixtures start
 * helper programs that hold or take a real lock and answer over pipes, and their one-line replies
 * order the steps: a helper must have said it is ready before the test acts on it. Each case works
 * in its own temporary directory, so a lock left by one cannot sway another.
 */
#include "pool/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lockfile/alive.h"
#include "pool/internal.h"
#include "registry/processes.h"
#include "registry/registry.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace brannox::pool {
namespace {

using testkit::ReadFile;
using testkit::WriteFile;

// Fixed so that records and ages come out exact: LockRecord must print this instant, with its 123
// ms, as 2026-05-28T20:26:40.123Z, and setAge counts back from the same instant that StopCourier
// is given as now.
const clock::Time kNow = clock::Time::FromUnixMilli(1780000000123);

// Dates the file age_s seconds before kNow, not before the real time. A negative age dates it
// ahead: -30 gives a time 30 s after kNow, which StopCourier sees as an age of -30 s.
void setAge(const std::string& path, double age_s) {
  clock::Time t =
      kNow.Add(std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(-age_s)));
  // utimensat takes the access time first and the modification time second. Both get the same
  // value, though StopCourier judges youth by the modification time alone.
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = t.UnixNanos() / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = t.UnixNanos() % 1000000000;
  // A fatal assertion in a helper leaves only the helper, so after a failure here the calling test
  // still runs on with the wrong file time.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Separates the two ways a token can be unknown: a pid missing from starts makes Info fail, while
// a pid mapped to an empty string makes it succeed with an empty token. LockRecord must omit
// "start" for both.
class FakeRegistry : public registry::Processes {
 public:
  std::map<int, std::string> starts;  // absent: Info fails
  Result<registry::ProcInfo> Info(int pid) override {
    auto it = starts.find(pid);
    if (it == starts.end()) return fault::Plain("registry: no such process");
    return registry::ProcInfo{1, it->second};
  }
  bool ThisProgram(int) override { return true; }
};

// Compares whole encoded strings, so the order of the keys and the compact form are checked along
// with the values. The last case uses pid 42 again, whose token the registry knows, to show that a
// null registry alone is enough to drop "start".
TEST(LockRecord, CarriesTheStartTokenOnlyWhenKnown) {
  FakeRegistry reg;
  reg.starts = {{42, "linux:boot:123"}, {43, ""}};
  const std::string at = R"("started_at":"2026-05-28T20:26:40.123Z")";
  struct Case {
    const char* name;
    int pid;
    const char* kind;
    registry::Processes* procs;
    std::string want;
  } cases[] = {
      {"token known", 42, "pool", &reg, R"({"pid":42,"kind":"pool",)" + at + R"(,"start":"linux:boot:123"})"},
      {"empty token", 43, "courier", &reg, R"({"pid":43,"kind":"courier",)" + at + "}"},
      {"no such process", 44, "pool", &reg, R"({"pid":44,"kind":"pool",)" + at + "}"},
      {"no registry", 42, "pool", nullptr, R"({"pid":42,"kind":"pool",)" + at + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = LockRecord(c.pid, c.kind, kNow, c.procs);
    ASSERT_TRUE(rec.ok()) << rec.error().Text();
    EXPECT_EQ(*rec, c.want);
  }
}

// One process as the fake sees it.
struct FakeProc {
  bool alive = true;
  // Equals the token in the tokened and pooled records below, so a default FakeProc is their
  // rightful holder and a case changes only the one fact it is about.
  std::optional<std::string> start = "linux:b:7";  // none: Info fails
  std::optional<std::string> program = "brannox";  // none: Program fails
  bool thisProgram = true;                         // runs this program's executable
  bool ours = true;                                // runs under this account
  bool handStarted = false;                        // a live session record names it
  std::string terminateError = {};                 // non-empty: Terminate fails with it
  bool endsOnTerminate = false;                    // it is gone once Terminate was called
};

// A process table the test fills by hand. A pid with no entry is not alive, not this program, not
// ours and not started by hand, and Info and Program fail for it.
class FakeProcesses : public Processes {
 public:
  std::map<int, FakeProc> procs;
  // Records each request even when Terminate goes on to fail, so a test can tell a signal that was
  // attempted from one that was withheld.
  std::vector<int> terminated;
  // Gives a test a moment inside StopCourier: the lock has been read by then, since the pid to
  // look at comes from its record, but it has not yet been removed.
  std::function<void()> beforeLook;  // runs once, at the first look at a process

  bool Alive(int pid) override {
    // The hook is emptied before it is called, so later looks, or a look made by the hook itself,
    // do not run it again.
    if (beforeLook) std::exchange(beforeLook, nullptr)();
    auto it = procs.find(pid);
    return it != procs.end() && it->second.alive;
  }
  Result<registry::ProcInfo> Info(int pid) override {
    // Goes through Alive, so a look that starts with Info also fires the hook. The indexing that
    // follows cannot add an entry, because Alive has already found the pid.
    if (!Alive(pid) || !procs[pid].start) return fault::Plain("registry: no such process");
    return registry::ProcInfo{1, *procs[pid].start};
  }
  Result<std::string> Program(int pid) override {
    auto it = procs.find(pid);
    if (it == procs.end() || !it->second.program) return fault::FromErrno(EACCES);
    return *it->second.program;
  }
  bool ThisProgram(int pid) override {
    auto it = procs.find(pid);
    return it != procs.end() && it->second.thisProgram;
  }
  bool Ours(int pid) override {
    auto it = procs.find(pid);
    return it != procs.end() && it->second.ours;
  }
  bool HandStarted(int pid) override {
    auto it = procs.find(pid);
    return it != procs.end() && it->second.handStarted;
  }
  Status Terminate(int pid) override {
    terminated.push_back(pid);
    // Indexing would add a default, living process for an unknown pid. StopCourier gets this far
    // only with a pid that passed HoldsLock, which needs an entry here.
    FakeProc& p = procs[pid];
    // Ending and failing are independent. With both set, the call reports an error for a process
    // that is already gone, and StopCourier must then look at Alive again and clear the lock
    // instead of reporting StopFailed.
    if (p.endsOnTerminate) p.alive = false;
    if (!p.terminateError.empty()) return fault::Plain(p.terminateError);
    return {};
  }
};

// Walks the branches of StopCourier in their order: no lock or an unreadable one, a record without
// a pid judged by its age, a missing or foreign token, the pool's courier, another account's
// process, and the outcome of Terminate. For a record without a pid, 0.5 s is under the one-second
// limit and the file stays, while 2 s is over it and the file goes.
TEST(StopCourier, DecidesByRecordHolderAndKind) {
  constexpr int kPid = 100;
  const std::string tokened = R"({"pid":100,"kind":"courier","started_at":"x","start":"linux:b:7"})";
  const std::string pooled = R"({"pid":100,"kind":"pool","started_at":"x","start":"linux:b:7"})";
  const std::string untokened = R"({"pid":100,"kind":"courier","started_at":"x"})";
  // What a second courier would have written in the meantime. It must differ from the record that
  // was read, since the removal goes ahead only while the file still holds that record.
  const std::string rewritten = R"({"pid":200,"kind":"courier"})";
  FakeProc holder{.start = "linux:b:7"};
  // Unreadable still writes the record and then takes away all permissions, so the file exists but
  // reading it fails. That must report NoCourier and leave the file, even at an age of 5 s, when
  // garbage would be cleared.
  enum Lock { Absent, Present, Unreadable };
  struct Case {
    const char* name;
    Lock lock;
    std::string record;
    double age_s;
    bool all;
    std::optional<FakeProc> proc;  // the process with pid 100
    bool rewrite;                  // another courier writes its lock between the read and the removal
    StopResult want;
    // Stays 0 when the record yields no pid, and is 100 for each outcome reached through a named
    // pid, LockCleared included.
    int want_pid;
    bool file_stays;
    // Kept apart from the result because the two can differ: when Terminate fails but the process
    // has ended, the result is LockCleared although a stop was requested.
    bool terminated;
    std::string error;
  } cases[] = {
      {"no lock", Absent, "", 0, false, holder, false, NoCourier, 0, false, false, ""},
      {"a lock that cannot be read", Unreadable, tokened, 5, false, holder, false, NoCourier, 0, true, false,
       ""},
      {"not JSON, young", Present, "garbage", 0.5, false, {}, false, NoCourier, 0, true, false, ""},
      {"not JSON, old", Present, "garbage", 2, false, {}, false, LockCleared, 0, false, false, ""},
      {"empty, old", Present, "", 2, false, {}, false, LockCleared, 0, false, false, ""},
      {"pid 0, young", Present, R"({"pid":0})", 0.2, false, {}, false, NoCourier, 0, true, false, ""},
      {"no pid, dated ahead",
       Present,
       R"({"kind":"pool"})",
       -30,
       false,
       {},
       false,
       LockCleared,
       0,
       false,
       false,
       ""},
      {"dead holder", Present, tokened, 30, false, FakeProc{.alive = false, .start = "linux:b:7"}, false,
       LockCleared, kPid, false, false, ""},
      {"no such process", Present, tokened, 30, false, {}, false, LockCleared, kPid, false, false, ""},
      {"pid reused by another process", Present, tokened, 30, false, FakeProc{.start = "linux:b:8"}, false,
       LockCleared, kPid, false, false, ""},
      {"holder of kind courier", Present, tokened, 30, false, holder, false, CourierStopped, kPid, true, true,
       ""},
      {"holder of kind courier, all", Present, tokened, 30, true, holder, false, CourierStopped, kPid, true,
       true, ""},
      {"holder inside a pool", Present, pooled, 30, false, holder, false, InsidePool, kPid, true, false, ""},
      {"holder inside a pool, all", Present, pooled, 30, true, holder, false, CourierStopped, kPid, true,
       true, ""},
      // A record without a token is never enough to send a signal, whoever its pid names.
      {"no token, this program: cleared, never signalled", Present, untokened, 30, false, FakeProc{}, false,
       LockCleared, kPid, false, false, ""},
      {"no token, this program, all", Present, untokened, 30, true, FakeProc{}, false, LockCleared, kPid,
       false, false, ""},
      {"no token, a program named brannox that is not this one", Present, untokened, 30, false,
       FakeProc{.program = "brannox", .thisProgram = false}, false, LockCleared, kPid, false, false, ""},
      {"no token, program of another name", Present, untokened, 30, false,
       FakeProc{.program = "sleep", .thisProgram = false}, false, LockCleared, kPid, false, false, ""},
      {"no token, a process that cannot be looked at", Present, untokened, 30, false,
       FakeProc{.program = std::nullopt, .thisProgram = false}, false, LockCleared, kPid, false, false, ""},
      {"empty token: no token", Present, R"({"pid":100,"kind":"courier","start":""})", 30, false, FakeProc{},
       false, LockCleared, kPid, false, false, ""},
      {"a token that is no text: no token", Present, R"({"pid":100,"kind":"courier","start":7})", 30, false,
       FakeProc{}, false, LockCleared, kPid, false, false, ""},
      {"token but Info fails: not the holder", Present, tokened, 30, false, FakeProc{.start = std::nullopt},
       false, LockCleared, kPid, false, false, ""},
      {"token differs, same program", Present, tokened, 30, false, FakeProc{.start = "linux:other-boot:7"},
       false, LockCleared, kPid, false, false, ""},
      {"another program's real token", Present, tokened, 30, true, FakeProc{.thisProgram = false}, false,
       LockCleared, kPid, false, false, ""},
      {"this program, but another account's", Present, tokened, 30, true, FakeProc{.ours = false}, false,
       StopFailed, kPid, true, false, "it runs under another account"},
      {"a session started by hand, no token", Present, untokened, 30, true, FakeProc{.handStarted = true},
       false, LockCleared, kPid, false, false, ""},
      {"a session started by hand, its own token", Present, tokened, 30, true, FakeProc{.handStarted = true},
       false, LockCleared, kPid, false, false, ""},
      {"terminate fails, still alive", Present, tokened, 30, false,
       FakeProc{.start = "linux:b:7", .terminateError = "could not end process 100: operation not permitted"},
       false, StopFailed, kPid, true, true, "could not end process 100: operation not permitted"},
      {"terminate fails, but it ended", Present, tokened, 30, false,
       FakeProc{.start = "linux:b:7", .terminateError = "gone", .endsOnTerminate = true}, false, LockCleared,
       kPid, false, true, ""},
      {"rewritten before the removal", Present, tokened, 30, false, FakeProc{.alive = false}, true,
       LockCleared, kPid, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("pool_lock_test");
    const std::string path = dir.Join(".alice.courier.lock");
    if (c.lock != Absent) {
      WriteFile(path, c.record, 0666);
      // Must follow the write, which sets the modification time to the real present.
      setAge(path, c.age_s);
    }
    if (c.lock == Unreadable) {
      if (::geteuid() == 0) continue;  // root reads every file
      ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    }
    FakeProcesses procs;
    // Without a process the table stays empty, and pid 100 counts as gone.
    if (c.proc) procs.procs[kPid] = *c.proc;
    // The captured path and record outlive the hook's only run, which happens inside the
    // StopCourier call below.
    if (c.rewrite) procs.beforeLook = [&] { WriteFile(path, rewritten); };

    StopReport got = StopCourier(path, c.all, procs, kNow);
    EXPECT_EQ(got.Result, c.want);
    EXPECT_EQ(got.PID, c.want_pid);
    EXPECT_EQ(got.Err.Text(), c.error);
    // ReadFile gives "<absent>" for a file it cannot open as well as for a missing one, so the
    // unreadable case asks with access whether the name still exists.
    EXPECT_EQ(ReadFile(path) != "<absent>" || (c.lock == Unreadable && ::access(path.c_str(), F_OK) == 0),
              c.file_stays);
    if (c.rewrite) {
      // That the file stays is not enough: it must hold the newcomer's record, not the one
      // StopCourier read. The result is LockCleared all the same, because the report speaks of the
      // stale record it judged.
      EXPECT_EQ(ReadFile(path), rewritten);
    }
    EXPECT_EQ(!procs.terminated.empty(), c.terminated);
    ::chmod(path.c_str(), 0600);
  }
}

// ---- couriers in real processes

class StopRealCourier : public ::testing::Test {
 protected:
  std::string lock() const { return dir_.Join(".alice.courier.lock"); }
  // A stand-in courier of that kind holding the lock ("listens" or "deaf" to stop requests).
  std::unique_ptr<testkit::Child> courier(const std::string& kind, const std::string& mode) {
    auto child = std::make_unique<testkit::Child>(testkit::HelperPath("pool_courier"),
                                                  std::vector<std::string>{lock(), kind, mode});
    std::string line = child->ReadLine();
    // The helper says it is ready with its own pid. Waiting for that line keeps a test from
    // calling stop before the lock is there to be found.
    EXPECT_EQ(line, "ready " + std::to_string(child->Pid()));
    return child;
  }
  // Uses the system clock, since the lock files here carry real modification times.
  StopReport stop(bool all) { return StopCourier(lock(), all, procs_, clock::System().Now()); }

  testkit::TempDir dir_{"pool_stop_test"};
  // The stand-in courier's executable stands for this program.
  registry::SystemProcesses facts_{"pool_courier"};
  // Keeps a pointer to facts_, so facts_ has to be declared first. It is given no locator, and the
  // last test of this fixture relies on it not seeing the session record written there.
  SystemProcesses procs_{&facts_};
};

// StopCourier leaves the lock file to a courier it has stopped. The file is therefore checked only
// after the child has exited, and its absence shows that the courier removed it itself.
TEST_F(StopRealCourier, ListeningCourierIsAskedAndReleasesItsLock) {
  auto child = courier("courier", "listens");
  StopReport got = stop(false);
  EXPECT_EQ(got.Result, CourierStopped);
  EXPECT_EQ(got.PID, child->Pid());
  EXPECT_EQ(child->ReadLine(), "stopped");
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(ReadFile(lock()), "<absent>");
  EXPECT_EQ(stop(false).Result, NoCourier);
}

// A courier that has to be killed cannot release its lock, so the file outlives it. The first stop
// still reports CourierStopped; the second finds the same pid in the record, no longer alive, and
// clears the file.
TEST_F(StopRealCourier, DeafCourierIsEndedAndItsLockClearedAfterwards) {
  auto child = courier("courier", "deaf");
  const int pid = child->Pid();
  StopReport got = stop(false);
  EXPECT_EQ(got.Result, CourierStopped);
  EXPECT_EQ(got.PID, pid);
  // Waiting first also makes sure the process is gone before the second stop judges its pid.
  EXPECT_EQ(child->Wait(), -1);  // killed by a signal
  EXPECT_NE(ReadFile(lock()), "<absent>");
  got = stop(false);
  EXPECT_EQ(got.Result, LockCleared);
  EXPECT_EQ(got.PID, pid);
  EXPECT_EQ(ReadFile(lock()), "<absent>");
}

// The same lock gives both answers: with all false the pool's courier is only reported and keeps
// running, with all true it is asked to stop like any other.
TEST_F(StopRealCourier, PoolCourierIsLeftToItsPoolUnlessAllStop) {
  auto child = courier("pool", "listens");
  StopReport got = stop(false);
  EXPECT_EQ(got.Result, InsidePool);
  EXPECT_EQ(got.PID, child->Pid());
  EXPECT_TRUE(lockfile::ProcessAlive(child->Pid()));
  EXPECT_EQ(stop(true).Result, CourierStopped);
  EXPECT_EQ(child->ReadLine(), "stopped");
  EXPECT_EQ(child->Wait(), 0);
}

// Passes all as true, the widest stop there is, and the sleeper must survive it twice: first with
// a token that does not match its own, then with a record that holds a pid and nothing else.
TEST_F(StopRealCourier, ReusedPidOfAnotherProgramIsNotTouched) {
  testkit::Child sleeper("/bin/sleep", {"60"});
  ASSERT_TRUE(sleeper.Started());
  const int pid = sleeper.Pid();
  // The record of a courier that had this pid before: its start token is not the sleeper's.
  WriteFile(lock(), R"({"pid":)" + std::to_string(pid) + R"(,"kind":"courier","start":"linux:x:1"})");
  StopReport got = stop(true);
  EXPECT_EQ(got.Result, LockCleared);
  EXPECT_EQ(got.PID, pid);
  EXPECT_EQ(ReadFile(lock()), "<absent>");
  EXPECT_TRUE(lockfile::ProcessAlive(pid));
  // Without a token nothing is signalled.
  WriteFile(lock(), R"({"pid":)" + std::to_string(pid) + "}");
  EXPECT_EQ(stop(true).Result, LockCleared);
  EXPECT_TRUE(lockfile::ProcessAlive(pid));
}

// A matching file name earns no signal. The record carries no token, so StopCourier clears it
// before it asks anything about the process.
TEST_F(StopRealCourier, CopyOfAnotherProgramNamedBrannoxIsNotTouched) {
  const std::string copy = dir_.Join("brannox");
  ASSERT_EQ(std::system(("cp /bin/sleep '" + copy + "'").c_str()), 0);
  testkit::Child impostor(copy, {"60"});
  ASSERT_TRUE(impostor.Started());
  WriteFile(lock(), R"({"pid":)" + std::to_string(impostor.Pid()) + R"(,"kind":"courier"})");
  StopReport got = stop(true);
  EXPECT_EQ(got.Result, LockCleared);
  EXPECT_EQ(ReadFile(lock()), "<absent>");
  EXPECT_TRUE(lockfile::ProcessAlive(impostor.Pid()));
}

// Covers what a token mismatch cannot: two of the records carry the true token of a living
// process. The sleeper is refused because it does not run this program's executable, the other
// because a session record names it.
TEST_F(StopRealCourier, ProcessesThatAreNoCourierAreNeverSignalled) {
  testkit::Child sleeper("/bin/sleep", {"60"});
  ASSERT_TRUE(sleeper.Started());
  // A process of this program that a session record says was started by hand; it holds a lock of
  // its own elsewhere, none of alice's.
  testkit::Child hand(testkit::HelperPath("pool_courier"), {dir_.Join("elsewhere.lock"), "courier", "deaf"});
  ASSERT_EQ(hand.ReadLine(), "ready " + std::to_string(hand.Pid()));
  const machine::Locator loc{"linux", dir_.Join("home"), ""};
  // The session record carries the process's real start token, so that it describes this very
  // process and not an earlier one with the same pid.
  registry::Entry rec{.PID = hand.Pid(),
                      .Start = facts_.Info(hand.Pid())->Start,
                      .Agent = "alice",
                      .ConfigPath = dir_.Join("alice.json"),
                      .Session = "brannox as sh",
                      .Backend = "direct",
                      .CreatedAt = {}};
  ASSERT_TRUE(registry::Write(loc, clock::System().Now(), rec).ok());
  // Unlike the fixture's procs_, this one gets the locator under which the session record was just
  // written, and so can tell that the process was started by hand.
  SystemProcesses procs(&facts_, loc);
  const std::string sleep_start = facts_.Info(sleeper.Pid())->Start;
  struct Case {
    const char* name;
    int pid;
    std::string start;  // empty: the record has none
  } cases[] = {
      {"another program with its real token", sleeper.Pid(), sleep_start},
      {"a session started by hand, no token", hand.Pid(), ""},
      {"a session started by hand, its real token", hand.Pid(), rec.Start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string record = R"({"pid":)" + std::to_string(c.pid) + R"(,"kind":"courier")";
    // Added only when the case has a token, so that the record lacks the key altogether instead of
    // carrying an empty one.
    if (!c.start.empty()) record += R"(,"start":")" + c.start + "\"";
    WriteFile(lock(), record + "}");
    StopReport got = StopCourier(lock(), true, procs, clock::System().Now());
    EXPECT_EQ(got.Result, LockCleared);
    EXPECT_EQ(ReadFile(lock()), "<absent>");
    EXPECT_TRUE(lockfile::ProcessAlive(c.pid));
  }
  // Without the session record the same process would be this program's courier.
  WriteFile(lock(), R"({"pid":)" + std::to_string(hand.Pid()) + R"(,"kind":"courier"})");
  // The control for the cases above: same process, same record, and only the knowledge of the
  // session differs. HoldsLock accepts a record without a token here; it is StopCourier that
  // refuses to act on one.
  EXPECT_TRUE(HoldsLock(procs_, hand.Pid(), ReadFile(lock())));
  EXPECT_FALSE(HoldsLock(procs, hand.Pid(), ReadFile(lock())));
}

// ---- starts that find one stale lock, in real processes

// A pool that ended without its clean-up left its lock, and with it, when it ended inside its
// release, the reclaim guard of that moment.
class TakeStaleLock : public ::testing::Test {
 protected:
  std::string lock() const { return dir_.Join(".alice.courier.lock"); }
  // Counts back from the system clock, unlike setAge, because the helper processes compare file
  // times with the real time.
  static void backdate(const std::string& path, std::chrono::milliseconds age) {
    clock::Time t = clock::System().Now().Add(-age);
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = t.UnixNanos() / 1000000000;
    ts[0].tv_nsec = ts[1].tv_nsec = t.UnixNanos() % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
  }
  // The pid must name no running process, or the lock would count as held. The 30 s of age keep
  // the file from looking freshly written.
  void plantDeadPool() {
    WriteFile(lock(),
              R"({"pid":4194305,"kind":"pool","started_at":"2026-01-01T00:00:00.000Z","start":"linux:b:1"})",
              0666);
    backdate(lock(), std::chrono::seconds(30));
  }
  // The guard sits beside the lock under the same name plus ".reclaim". Its age decides how long a
  // start has to wait for it, so callers plant it as late as they can.
  void plantGuard(std::chrono::milliseconds age) {
    WriteFile(lock() + ".reclaim", "4194305");
    backdate(lock() + ".reclaim", age);
  }
  // A start at the lock, ready to take it on "go".
  std::unique_ptr<testkit::Child> start() {
    // The helper reports ready and then waits for "go", which takes the time of starting a process
    // out of the race.
    auto child = std::make_unique<testkit::Child>(testkit::HelperPath("pool_takelock"),
                                                  std::vector<std::string>{lock()});
    EXPECT_EQ(child->ReadLine(), "ready");
    return child;
  }
  // Lists the whole directory, so a guard or other file left behind by a takeover shows up as an
  // extra name.
  std::vector<std::string> names() const { return testkit::ListDir(dir_.path()); }

  testkit::TempDir dir_{"pool_takelock_test"};
};

// Two starts at once on the dead pool's lock, with its young guard in every other round: one
// holds the lock and the other sees it held, never both and never neither. Each guard is planted
// most of a second old, so its round waits a fraction of a second. A round counts toward the 30
// only when both starts found the lock stale (a late start may see the winner's record instead).
TEST_F(TakeStaleLock, TwoStartsLeaveExactlyOneHolder) {
  // The upper bound ends the loop when the starts keep missing each other. With 90 rounds for 30
  // races, up to two rounds in three may fail to count.
  constexpr int kRaces = 30, kMostRounds = 90;
  int raced = 0, rounds = 0, guarded_raced = 0;
  for (; raced < kRaces && rounds < kMostRounds; ++rounds) {
    SCOPED_TRACE(rounds);
    // Even rounds get the guard, beginning with round 0.
    const bool guarded = rounds % 2 == 0;
    plantDeadPool();
    auto a = start(), b = start();
    // Planted only after both helpers are ready; otherwise their start-up would use up the little
    // time the guard has left.
    if (guarded) plantGuard(std::chrono::milliseconds(800));
    ASSERT_TRUE(a->Send("go") && b->Send("go"));
    // Each helper answers with one line whether it wins or loses, so reading them in a fixed order
    // does not depend on who was first.
    const std::string answers[] = {a->ReadLine(), b->ReadLine()};
    const int pids[] = {a->Pid(), b->Pid()};
    int winners = 0, winner = 0;
    for (int i = 0; i < 2; ++i) {
      // Matches the beginning only, because an answer may end in " stale" when that start found
      // the old lock.
      if (answers[i].starts_with("acquired")) {
        ++winners;
        winner = pids[i];
      }
    }
    // Fatal, because the checks below use winner, which names a process only when there is exactly
    // one.
    ASSERT_EQ(winners, 1) << answers[0] << " | " << answers[1];
    for (int i = 0; i < 2; ++i) {
      if (pids[i] != winner) {
        EXPECT_TRUE(answers[i].starts_with("held " + std::to_string(winner))) << answers[i];
      }
    }
    // The winner is still running here, as its input has not been closed, so the lock must name it
    // and the guard must be gone.
    EXPECT_EQ(lockfile::Read(lock()).PID, winner);
    EXPECT_EQ(names(), std::vector<std::string>{".alice.courier.lock"});
    if (answers[0].ends_with(" stale") && answers[1].ends_with(" stale")) {
      ++raced;
      // Adds 1 for a guarded round and 0 for an unguarded one.
      guarded_raced += guarded;
    }
    // Closing the input lets the helpers finish, so it comes after the lock and the directory have
    // been checked.
    a->CloseStdin();
    b->CloseStdin();
    EXPECT_EQ(a->Wait(), 0);
    EXPECT_EQ(b->Wait(), 0);
  }
  EXPECT_EQ(raced, kRaces) << "in " << rounds << " rounds";
  // Without this the test could pass on unguarded races alone and say nothing about two starts
  // meeting a guard.
  EXPECT_GT(guarded_raced, 0);
}

// Alone beside the guard its dead pool left just now, a start waits it out and takes the lock.
TEST_F(TakeStaleLock, ASingleStartWaitsOutAYoungGuard) {
  plantDeadPool();
  auto one = start();
  // Age zero, and planted after the helper is ready, so the guard is as young as it can be when
  // "go" arrives.
  plantGuard(std::chrono::milliseconds(0));
  ASSERT_TRUE(one->Send("go"));
  // One answer shows both halves: the start did not give up at the guard, and it saw the dead
  // pool's lock as stale.
  EXPECT_EQ(one->ReadLine(), "acquired stale");
  EXPECT_EQ(lockfile::Read(lock()).PID, one->Pid());
  EXPECT_EQ(names(), std::vector<std::string>{".alice.courier.lock"});
}

}  // namespace
}  // namespace brannox::pool
