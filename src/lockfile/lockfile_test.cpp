#include "lockfile/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lockfile/alive.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace brannox::lockfile {
namespace {

namespace stdfs = std::filesystem;

using testkit::ReadFile;
using testkit::WriteFile;

// Above any pid_max, so never a running process.
constexpr int kNeverPid = 4194305;

class Lockfile : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return tmp_.Join(rel); }
  static void set_mtime(const std::string& p, clock::Time t) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = t.UnixNanos() / 1000000000;
    ts[0].tv_nsec = ts[1].tv_nsec = t.UnixNanos() % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  // Seconds, for dates beyond what a Time holds.
  static void set_mtime_unix(const std::string& p, std::int64_t secs) {
    timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
  }
  std::vector<std::string> names() const { return testkit::ListDir(root_); }

  testkit::TempDir tmp_{"lockfile_test"};
  const std::string root_ = tmp_.path();
};

// A fixed "now" in whole seconds, well away from the real clock's edges.
const clock::Time kNow = clock::Time::FromUnix(1780000000);
// A liveness test under which every named pid holds its lock.
const AliveFunc anyone = [](int, std::string_view) { return true; };

TEST_F(Lockfile, AcquireDecidesByHolderAgeAndGuard) {
  constexpr int kSelf = 500, kLive = 100;  // 200 is dead
  constexpr double kNoGuard = 1e9;
  const std::string mine = "{\"pid\":500}";
  enum Exist { None, File, Folder, Fifo, ZeroLink, Dangling, Sparse, FullFolder };
  struct Case {
    const char* name;
    Exist exist;
    const char* existing;  // record on disk
    double age_s;          // its age against kNow (negative: in the future)
    double guard_age_s;    // kNoGuard: no guard file
    bool reclaim_own;
    Outcome want;
    int want_pid;
    bool lock_is_mine;        // the lock file holds our record afterwards
    const char* why = "";     // what the cleared message or the error says
    bool guard_busy = false;  // turned away with ErrGuardBusy
  } cases[] = {
      {"absent", None, "", 0, kNoGuard, false, LockAcquired, 0, true},
      {"live holder", File, "{\"pid\":100,\"x\":1}", 30, kNoGuard, false, LockHeld, kLive, false},
      {"dead holder", File, "{\"pid\":200}", 30, kNoGuard, false, LockAcquired, 0, true},
      {"dead holder, young", File, "{\"pid\":200}", 0.2, kNoGuard, false, LockAcquired, 0, true},
      {"pid 0, young", File, "{\"pid\":0}", 0.5, kNoGuard, false, LockHeld, 0, false},
      {"pid 0, old", File, "{\"pid\":0}", 2, kNoGuard, false, LockAcquired, 0, true},
      {"no pid key, young", File, "{\"name\":\"x\"}", 0.5, kNoGuard, false, LockHeld, 0, false},
      {"empty file, young", File, "", 0.5, kNoGuard, false, LockHeld, 0, false},
      {"not JSON, old", File, "garbage", 2, kNoGuard, false, LockAcquired, 0, true},
      {"no pid, dated ahead", File, "{}", -10, kNoGuard, false, LockAcquired, 0, true},
      {"own pid, kept", File, "{\"pid\":500}", 30, kNoGuard, false, LockHeld, kSelf, true},
      {"own pid, reclaimed", File, "{\"pid\":500,\"old\":true}", 30, kNoGuard, true, LockAcquired, 0, true},
      {"dead holder, cleared", File, "{\"pid\":200}", 30, kNoGuard, false, LockAcquired, 0, true,
       "its holder (pid 200) is gone"},
      {"not JSON, cleared", File, "garbage", 2, kNoGuard, false, LockAcquired, 0, true,
       "its record names no holder"},
      // A path that cannot hold a record is never read through, and goes once it is not young.
      {"folder, young", Folder, "", 0.5, kNoGuard, false, LockHeld, 0, false},
      {"folder, old", Folder, "", 30, kNoGuard, false, LockAcquired, 0, true, "it is a folder"},
      {"folder with files, old", FullFolder, "", 30, kNoGuard, false, LockFailed, 0, false, "it is a folder"},
      // A FIFO has no writer: reading it must neither block nor count as a record.
      {"FIFO, young", Fifo, "", 0.5, kNoGuard, false, LockHeld, 0, false},
      {"FIFO, old", Fifo, "", 30, kNoGuard, false, LockAcquired, 0, true, "it is not a regular file"},
      {"link to /dev/zero, young", ZeroLink, "", 0.5, kNoGuard, false, LockHeld, 0, false},
      {"link to /dev/zero, old", ZeroLink, "", 30, kNoGuard, false, LockAcquired, 0, true,
       "it is a symbolic link"},
      {"dangling link, old", Dangling, "", 30, kNoGuard, false, LockAcquired, 0, true,
       "it is a symbolic link"},
      {"sparse terabyte, old", Sparse, "", 30, kNoGuard, false, LockAcquired, 0, true, "it is over 64 KiB"},
      {"sparse terabyte, young", Sparse, "", 0.5, kNoGuard, false, LockHeld, 0, false},
      // Here the clock stands still, so a young guard stays young through the whole wait for it.
      {"stale, busy guard", File, "{\"pid\":200}", 30, 0.2, false, LockFailed, 0, false, "", true},
      {"stale, crashed guard", File, "{\"pid\":200}", 30, 5, false, LockAcquired, 0, true},
      // A guard dated ahead (the clock stepped back) would otherwise block every reclaim for that long.
      {"stale, guard dated ahead", File, "{\"pid\":200}", 30, -60, false, LockAcquired, 0, true},
      {"stale, guard just ahead", File, "{\"pid\":200}", 30, -0.5, false, LockFailed, 0, false, "", true},
  };
  auto alive = [](int pid, std::string_view) { return pid == kLive || pid == kSelf; };
  auto now = [] { return kNow; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lock = path("lock.json");
    std::error_code ec;
    stdfs::remove_all(lock, ec);
    stdfs::remove(lock + ".reclaim", ec);
    clock::Time mtime = kNow.Add(-std::chrono::milliseconds(static_cast<long>(c.age_s * 1000)));
    if (c.exist == File) WriteFile(lock, c.existing);
    if (c.exist == Folder) {
      ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
    }
    if (c.exist == Fifo) {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    }
    if (c.exist == FullFolder) {
      ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
      WriteFile(lock + "/data", "keep");
    }
    if (c.exist == ZeroLink) {
      ASSERT_EQ(::symlink("/dev/zero", lock.c_str()), 0);
    }
    if (c.exist == Dangling) {
      ASSERT_EQ(::symlink(path("nowhere").c_str(), lock.c_str()), 0);
    }
    if (c.exist == Sparse) {
      WriteFile(lock, "");
      ASSERT_EQ(::truncate(lock.c_str(), off_t{1} << 40), 0);
    }
    if (c.exist != None) set_mtime(lock, mtime);
    if (c.guard_age_s != kNoGuard) {
      WriteFile(lock + ".reclaim", "1");
      set_mtime(lock + ".reclaim",
                kNow.Add(-std::chrono::milliseconds(static_cast<long>(c.guard_age_s * 1000))));
    }

    AcquireResult r = Acquire(lock, mine,
                              {.Mode = 0600,
                               .Self = kSelf,
                               .ReclaimOwn = c.reclaim_own,
                               .Attempts = 2,
                               .Alive = alive,
                               .Now = now});

    EXPECT_EQ(r.Outcome, c.want);
    if (c.want == LockFailed && *c.why) {
      EXPECT_EQ(r.Err.Text(), "the stale lock " + lock + " (" + c.why +
                                  ") cannot be removed (directory not empty) — remove it by hand");
    } else if (c.guard_busy) {
      EXPECT_EQ(r.Err, ErrGuardBusy()) << r.Err.Text();
    } else {
      EXPECT_FALSE(r.Err) << r.Err.Text();
    }
    if (c.want == LockAcquired && *c.why) {
      EXPECT_EQ(r.Cleared, "cleared the stale lock " + lock + ": " + c.why);
    }
    if (c.want == LockHeld) {
      EXPECT_EQ(r.PID, c.want_pid);
      EXPECT_EQ(r.Record, c.existing);
      EXPECT_EQ(r.ModTime, mtime);
    } else {
      EXPECT_EQ(r.PID, 0);
      EXPECT_EQ(r.Record, "");
    }
    if ((c.exist == None || c.exist == File) || c.want == LockAcquired) {
      EXPECT_EQ(ReadFile(lock) == mine, c.lock_is_mine) << ReadFile(lock);
    }
    if (c.exist == File && !c.lock_is_mine) {
      EXPECT_EQ(ReadFile(lock), c.existing);
    }
    // Only the lock and a guard that was not ours remain: no temporaries, no guard of ours.
    std::vector<std::string> want{"lock.json"};
    if (c.guard_age_s != kNoGuard && c.guard_age_s >= -1 && c.guard_age_s <= 1)
      want.push_back("lock.json.reclaim");
    EXPECT_EQ(names(), want);
  }
}

// Files dated in 2300, past the last instant a Time holds: a lock or guard dated ahead is never
// young, and the time read back holds at the clock's end.
TEST_F(Lockfile, FilesDatedPastTheClocksRange) {
  constexpr std::int64_t k2300 = 10413792000;  // 2300-01-01T00:00:00Z
  const clock::Time last = clock::Time::FromUnixNanos(INT64_MAX);
  const std::string mine = "{\"pid\":500}";
  struct Case {
    const char* name;
    const char* existing;
    bool guard;  // a guard file dated 2300 beside it
    Outcome want;
  } cases[] = {
      {"live holder", "{\"pid\":100}", false, LockHeld},
      {"no holder named", "{}", false, LockAcquired},
      {"dead holder, guard dated ahead", "{\"pid\":200}", true, LockAcquired},
  };
  auto alive = [](int pid, std::string_view) { return pid == 100; };
  auto now = [] { return kNow; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lock = path("lock.json");
    WriteFile(lock, c.existing);
    set_mtime_unix(lock, k2300);
    if (c.guard) {
      WriteFile(lock + ".reclaim", "1");
      set_mtime_unix(lock + ".reclaim", k2300);
    }
    EXPECT_EQ(Read(lock).ModTime, last);
    AcquireResult r =
        Acquire(lock, mine, {.Mode = 0600, .Self = 500, .Attempts = 2, .Alive = alive, .Now = now});
    EXPECT_EQ(r.Outcome, c.want);
    if (c.want == LockHeld) {
      EXPECT_EQ(r.ModTime, last);
    } else {
      EXPECT_EQ(ReadFile(lock), mine);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"lock.json"});
    std::error_code ec;
    stdfs::remove(lock, ec);
  }
}

// Another user's private lock (left by a killed "sudo brannox start") cannot be opened, so nobody
// can tell its holder: once old it is stale like any unfit entry, and when it cannot go either,
// the error names it and says to remove it by hand. As root the reader is a child that leaves root
// (root opens every file); otherwise the lock is made unreadable to its own owner.
TEST_F(Lockfile, AnOldLockTheReaderMayNotOpen) {
  const bool root = ::geteuid() == 0;
  const std::string no_holder = "{\"pid\":1}";  // never read: only its being unopenable counts
  struct Case {
    const char* name;
    double age_s;
    bool folder_writable;  // by the reader
    std::string want;      // its answer; <lock> stands for the lock's path
  } cases[] = {
      {"old, in the reader's folder", 30, true,
       "acquired cleared the stale lock <lock>: it cannot be opened "
       "(permission denied)"},
      {"young", 0, true, "held 0"},
      {"old, in a folder the reader may not change", 30, false,
       "failed the stale lock <lock> (it cannot be opened (permission denied)) cannot be removed (permission "
       "denied) — remove it by hand"},
  };
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = path(std::string("f") + std::to_string(&c - cases));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string lock = folder + "/lock.json";
    WriteFile(lock, no_holder);
    ASSERT_EQ(::chmod(lock.c_str(), root ? 0600 : 0000), 0);
    set_mtime(lock, clock::System().Now().Add(-std::chrono::milliseconds(static_cast<long>(c.age_s * 1000))));
    if (c.folder_writable) {
      if (root) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
      }
    } else {
      ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }

    testkit::Child reader(testkit::HelperPath("lockfile_acquire"), {lock, "2", "user"});
    ASSERT_TRUE(reader.Started());
    reader.Send("go");
    std::string want = c.want;
    if (std::size_t at = want.find("<lock>"); at != std::string::npos) want.replace(at, 6, lock);
    EXPECT_EQ(reader.ReadLine(), want);
    reader.CloseStdin();
    ::chmod(folder.c_str(), 0755);
  }
}

// Makes a regular file at path holding bytes whose inode number is ino, when the file system gives
// that number out again within a few hundred new files (ext4 gives a freed one back at once). Each
// miss is kept open meanwhile, so no number comes twice. False: the file is made with another.
bool make_with_inode(const std::string& path, const std::string& bytes, ino_t ino) {
  std::vector<std::string> misses;
  bool hit = false;
  for (int i = 0; i < 300 && !hit; ++i) {
    const std::string name = path + ".new" + std::to_string(i);
    WriteFile(name, bytes);
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat " << name;
      break;
    }
    hit = st.st_ino == ino;
    if (hit) {
      EXPECT_EQ(::rename(name.c_str(), path.c_str()), 0);
    } else {
      misses.push_back(name);
    }
  }
  if (!hit && !misses.empty()) {
    EXPECT_EQ(::rename(misses.front().c_str(), path.c_str()), 0);
    misses.erase(misses.begin());
  }
  for (const std::string& m : misses) ::unlink(m.c_str());
  return hit;
}

// A stale lock that changed between its look and the read of its record is judged by what the
// look saw, and the lock that another start takes meanwhile is a new file, which may be given the
// stale one's inode number. That start's lock stays, and this start sees it held.
TEST_F(Lockfile, ALockThatChangesWhileItIsJudgedIsNotTakenFromItsNewHolder) {
  struct Case {
    const char* name;
    bool to_link;  // the stale lock turns into a link before its record is read; else it goes
  } cases[] = {
      {"the stale lock goes before its record is read", false},
      {"the stale lock turns into a link before its record is read", true},
  };
  const std::string mine = "{\"pid\":500}", theirs = "{\"pid\":4242}";
  bool every_number_came_back = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lock = path("lock.json");
    WriteFile(lock, "{\"pid\":" + std::to_string(kNeverPid) + "}");
    set_mtime(lock, clock::System().Now().Add(-std::chrono::seconds(30)));
    struct stat stale;
    ASSERT_EQ(::lstat(lock.c_str(), &stale), 0);
    bool entry_seen = false, looked = false;
    detail::OnStep([&](std::string_view step) {
      if (step == "entry" && !entry_seen) {
        entry_seen = true;
        if (c.to_link) {
          ASSERT_EQ(::symlink("nowhere", (lock + ".link").c_str()), 0);
          ASSERT_EQ(::rename((lock + ".link").c_str(), lock.c_str()), 0);
        } else {
          ASSERT_EQ(::unlink(lock.c_str()), 0);
        }
      } else if (step == "looked" && !looked) {
        looked = true;
        ::unlink(lock.c_str());
        if (!make_with_inode(lock, theirs, stale.st_ino)) every_number_came_back = false;
      }
    });
    AcquireResult r = Acquire(lock, mine, {.Self = 500, .Attempts = 2, .Alive = anyone});
    detail::OnStep(nullptr);
    EXPECT_TRUE(looked);
    EXPECT_EQ(r.Outcome, LockHeld) << r.Cleared << r.Err.Text();
    EXPECT_EQ(r.PID, 4242);
    EXPECT_EQ(ReadFile(lock), theirs);
    EXPECT_EQ(names(), std::vector<std::string>{"lock.json"});
    ::unlink(lock.c_str());
  }
  if (!every_number_came_back) GTEST_SKIP() << "this file system gave no freed inode number back";
}

TEST_F(Lockfile, AcquireInAMissingFolderFailsWithTheError) {
  AcquireResult r =
      Acquire(path("missing/lock.json"), "{\"pid\":1}", {.Self = 1, .Attempts = 3, .Alive = anyone});
  EXPECT_EQ(r.Outcome, LockFailed);
  EXPECT_TRUE(fault::Is(r.Err, fault::FromErrno(ENOENT))) << r.Err.Text();
}

// Without a liveness rule nothing decides who holds a lock: neither a free lock nor a stale one
// is taken, and no holder is named, however alive its bare pid is.
TEST_F(Lockfile, NoLivenessTestNeverDecides) {
  const std::string lock = path("lock.json");
  AcquireResult r = Acquire(lock, "{\"pid\":1}", {.Self = 1, .Alive = nullptr});
  EXPECT_EQ(r.Outcome, LockFailed);
  EXPECT_EQ(r.Err.Text(), "lockfile: no liveness test to take " + lock + " with");
  EXPECT_EQ(ReadFile(lock), "<absent>");
  const std::string mine = "{\"pid\":" + std::to_string(::getpid()) + "}";
  WriteFile(lock, "{\"pid\":" + std::to_string(kNeverPid) + "}");
  EXPECT_EQ(Acquire(lock, mine, {.Self = ::getpid(), .Alive = {}}).Outcome, LockFailed);
  EXPECT_EQ(ReadFile(lock), "{\"pid\":" + std::to_string(kNeverPid) + "}");
  WriteFile(lock, mine);
  EXPECT_EQ(LiveHolder(lock, nullptr), std::make_pair(0, false));
  EXPECT_EQ(LiveHolder(lock, anyone), std::make_pair(static_cast<int>(::getpid()), true));
}

TEST_F(Lockfile, PidOfAcceptsOnlyAnIntegerLiteralInRange) {
  struct Case {
    const char* record;
    int want;
  } cases[] = {
      {"{\"pid\":123}", 123},
      {"{\"pid\":2147483647}", 2147483647},
      {" {\"pid\":7} trailing bytes are not read", 7},
      {"{\"pid\":1,\"pid\":9}", 9},
      {"{\"pid\":\"123\"}", 0},
      {"{\"pid\":12.5}", 0},
      {"{\"pid\":12.0}", 0},
      {"{\"pid\":1e3}", 0},
      {"{\"pid\":0}", 0},
      {"{\"pid\":-4}", 0},
      {"{\"pid\":2147483648}", 0},
      {"{\"pid\":99999999999999999999}", 0},
      {"[1]", 0},
      {"{\"pid\":", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PidOf(c.record), c.want) << c.record;
}

TEST_F(Lockfile, ReadAndLiveHolder) {
  std::string lock = path("lock.json");
  Holder none = Read(lock);
  EXPECT_FALSE(none.Exists);
  EXPECT_EQ(LiveHolder(lock, anyone), std::make_pair(0, false));

  WriteFile(lock, "{\"pid\":42}");
  set_mtime(lock, kNow);
  Holder h = Read(lock);
  EXPECT_TRUE(h.Exists);
  EXPECT_EQ(h.PID, 42);
  EXPECT_EQ(h.Record, "{\"pid\":42}");
  EXPECT_EQ(h.ModTime, kNow);
  EXPECT_EQ(LiveHolder(lock, [](int pid, std::string_view) { return pid == 42; }), std::make_pair(42, true));
  EXPECT_EQ(LiveHolder(lock, [](int, std::string_view) { return false; }), std::make_pair(0, false));

  WriteFile(lock, "{\"pid\":0}");
  EXPECT_EQ(LiveHolder(lock, [](int, std::string_view) { return true; }), std::make_pair(0, false));
}

TEST_F(Lockfile, ReleaseAfterATakeoverLeavesTheNewHoldersFile) {
  std::string lock = path("lock.json");
  const std::string first = "{\"pid\":100}", second = "{\"pid\":200}";
  ASSERT_EQ(Acquire(lock, first, {.Self = 100, .Alive = anyone}).Outcome, LockAcquired);
  // 100 is declared dead: 200 takes the lock over.
  ASSERT_EQ(
      Acquire(lock, second, {.Self = 200, .Alive = [](int pid, std::string_view) { return pid == 200; }})
          .Outcome,
      LockAcquired);
  EXPECT_FALSE(Release(lock, first));
  EXPECT_EQ(ReadFile(lock), second);
  EXPECT_TRUE(Release(lock, second));
  EXPECT_EQ(ReadFile(lock), "<absent>");
  EXPECT_FALSE(Release(lock, second));
  EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(Lockfile, RemoveIfUnchangedDoesNothingWhileTheGuardIsBusy) {
  std::string lock = path("lock.json");
  WriteFile(lock, "{\"pid\":1}");
  WriteFile(lock + ".reclaim", "7");  // fresh: another process is inside its guarded step
  EXPECT_FALSE(RemoveIfUnchanged(lock, "{\"pid\":1}"));
  EXPECT_EQ(ReadFile(lock), "{\"pid\":1}");
  ::unlink((lock + ".reclaim").c_str());
  EXPECT_TRUE(RemoveIfUnchanged(lock, "{\"pid\":1}"));
}

TEST_F(Lockfile, ReleaseTakesTheGuardAfterClearingAStaleOne) {
  std::string lock = path("lock.json");
  WriteFile(lock, "{\"pid\":1}");
  // Left by a process killed inside its guarded step.
  WriteFile(lock + ".reclaim", "7");
  set_mtime(lock + ".reclaim", clock::System().Now().Add(-std::chrono::seconds(5)));
  EXPECT_TRUE(Release(lock, "{\"pid\":1}"));
  EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(Lockfile, ReadNeverFollowsALink) {
  std::string target = path("elsewhere.json");
  WriteFile(target, "{\"pid\":42}");
  std::string lock = path("lock.json");
  ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
  Holder h = Read(lock);
  EXPECT_TRUE(h.Exists);
  EXPECT_EQ(h.PID, 0);
  EXPECT_EQ(h.Record, "");
  EXPECT_EQ(h.Unfit, "it is a symbolic link");
  EXPECT_EQ(LiveHolder(lock, [](int, std::string_view) { return true; }), std::make_pair(0, false));
  // Nothing is written through it either.
  EXPECT_FALSE(Release(lock, "{\"pid\":42}"));
  EXPECT_EQ(ReadFile(target), "{\"pid\":42}");
}

TEST_F(Lockfile, PublishCreatesTheFolderAndNeverOverwrites) {
  std::string claim = path("a/b/claim.json");
  auto first = Publish(claim, "one", 0600);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(*first);
  auto second = Publish(claim, "two", 0600);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_FALSE(*second);
  EXPECT_EQ(ReadFile(claim), "one");
  struct stat st;
  ASSERT_EQ(::stat(claim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(path("a/b")), stdfs::directory_iterator()), 1);

  // A plain file where the folder should be is the folder error.
  WriteFile(path("plain"), "x");
  EXPECT_FALSE(Publish(path("plain/claim.json"), "one", 0600).ok());
}

TEST_F(Lockfile, PublishFallsBackToADirectCreateWhenNoTemporaryFits) {
  // The temporary's name adds 19 bytes to the lock's; at 240 it no longer fits in a name.
  std::string lock = path(std::string(240, 'l'));
  auto first = Publish(lock, "{\"pid\":1}", 0600);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(*first);
  auto second = Publish(lock, "{\"pid\":2}", 0600);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_FALSE(*second);
  EXPECT_EQ(ReadFile(lock), "{\"pid\":1}");
  EXPECT_EQ(names().size(), 1u);
}

TEST_F(Lockfile, WithGuardRunsTheStepUnderTheGuardAndRemovesIt) {
  std::string file = path("sub/config.json");
  bool seen = false;
  Status st = WithGuard(file, nullptr, 0600, [&]() -> Status {
    seen = ReadFile(file + ".reclaim") == std::to_string(::getpid());
    return fault::Plain("step failed");
  });
  EXPECT_TRUE(seen);
  EXPECT_EQ(st.error().Text(), "step failed");
  EXPECT_EQ(ReadFile(file + ".reclaim"), "<absent>");

  // A guard over a second old was left by a crashed process and is cleared.
  WriteFile(file + ".reclaim", "1");
  set_mtime(file + ".reclaim", kNow.Add(-std::chrono::seconds(5)));
  EXPECT_TRUE(WithGuard(
                  file, [] { return kNow; }, 0600, [] { return Status(); })
                  .ok());
  EXPECT_EQ(ReadFile(file + ".reclaim"), "<absent>");

  // A fresh guard held through every try.
  WriteFile(file + ".reclaim", "1");
  set_mtime(file + ".reclaim", kNow);
  bool ran = false;
  st = WithGuard(
      file, [] { return kNow; }, 0600,
      [&] {
        ran = true;
        return Status();
      });
  EXPECT_FALSE(ran);
  EXPECT_EQ(st.error(), ErrGuardBusy());
  EXPECT_EQ(st.error().Text(), "another process is changing this file");
  // A guard that can never be removed is that error at once, not a busy guard waited out.
  ::unlink((file + ".reclaim").c_str());
  WriteFile(file + ".reclaim/inside", "x");
  set_mtime(file + ".reclaim", kNow.Add(-std::chrono::seconds(5)));
  const auto t0 = std::chrono::steady_clock::now();
  st = WithGuard(
      file, [] { return kNow; }, 0600, [] { return Status(); });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("cannot be removed"), std::string::npos) << st.error().Text();
}

struct Race {
  std::vector<std::string> answers;
  std::vector<int> pids;
  std::string record;  // the lock file once every racer answered
};

// Eight racers that wait for one "go" line each, so they start as close together as the kernel
// allows. They hold what they took until the answers and the lock file have been read.
Race race(const std::string& lock) {
  Race r;
  std::vector<std::unique_ptr<testkit::Child>> kids;
  for (int i = 0; i < 8; ++i) {
    kids.push_back(std::make_unique<testkit::Child>(testkit::HelperPath("lockfile_acquire"),
                                                    std::vector<std::string>{lock, "2"}));
    EXPECT_TRUE(kids.back()->Started());
    r.pids.push_back(kids.back()->Pid());
  }
  for (auto& k : kids) k->Send("go");
  for (auto& k : kids) r.answers.push_back(k->ReadLine());
  r.record = ReadFile(lock);
  return r;
}

void expect_one_winner(const Race& r) {
  int winners = 0, winner = -1;
  for (std::size_t i = 0; i < r.answers.size(); ++i) {
    if (r.answers[i] == "acquired") {
      ++winners;
      winner = r.pids[i];
    }
  }
  ASSERT_EQ(winners, 1) << ::testing::PrintToString(r.answers);
  EXPECT_EQ(r.record, "{\"pid\":" + std::to_string(winner) + "}");
  // Every loser sees the winner: none runs out of attempts on a guard that the winner held.
  for (const std::string& a : r.answers) {
    if (a != "acquired") {
      EXPECT_EQ(a, "held " + std::to_string(winner));
    }
  }
}

TEST_F(Lockfile, EightProcessesOneFreshLockOneWinner) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::string lock = path("fresh.json");
    expect_one_winner(race(lock));
    EXPECT_EQ(names(), std::vector<std::string>{"fresh.json"});
    ::unlink(lock.c_str());
  }
}

TEST_F(Lockfile, EightProcessesOneStaleLockOneWinner) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::string lock = path("stale.json");
    WriteFile(lock, "{\"pid\":" + std::to_string(kNeverPid) + "}");
    set_mtime(lock, clock::System().Now().Add(-std::chrono::seconds(30)));
    expect_one_winner(race(lock));
    EXPECT_EQ(names(), std::vector<std::string>{"stale.json"});
    ::unlink(lock.c_str());
  }
}

// The guard of a process that crashed inside its step, written just before: every racer waits
// it out, and of all that find the stale lock behind it one takes the lock. The guard is planted
// most of a second old, so each round waits a fraction of a second.
TEST_F(Lockfile, EightProcessesOneStaleLockBesideACrashedGuardOneWinner) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::string lock = path("stale.json");
    WriteFile(lock, "{\"pid\":" + std::to_string(kNeverPid) + "}");
    set_mtime(lock, clock::System().Now().Add(-std::chrono::seconds(30)));
    WriteFile(lock + ".reclaim", std::to_string(kNeverPid));
    set_mtime(lock + ".reclaim", clock::System().Now().Add(-std::chrono::milliseconds(800)));
    expect_one_winner(race(lock));
    EXPECT_EQ(names(), std::vector<std::string>{"stale.json"});
    ::unlink(lock.c_str());
  }
}

// A crashed guard that is no file holds no lock to ask: once old it goes by its age, and when it
// cannot go, the start says which file stands in the way instead of counting a race as lost.
TEST_F(Lockfile, AnOldGuardThatIsNoFile) {
  const std::string lock = path("lock.json"), guard = lock + ".reclaim";
  const std::string mine = "{\"pid\":500}", stale = "{\"pid\":200}";
  struct Case {
    const char* name;
    bool full;  // the folder holds a file
    Outcome want;
  } cases[] = {
      {"an empty folder", false, LockAcquired},
      {"a folder with a file in it", true, LockFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(lock, stale);
    set_mtime(lock, kNow.Add(-std::chrono::seconds(30)));
    ASSERT_EQ(::mkdir(guard.c_str(), 0700), 0);
    if (c.full) WriteFile(guard + "/data", "keep");
    set_mtime(guard, kNow.Add(-std::chrono::seconds(5)));
    AcquireResult r = Acquire(lock, mine,
                              {.Self = 500,
                               .Attempts = 2,
                               .Alive = [](int pid, std::string_view) { return pid == 500; },
                               .Now = [] { return kNow; }});
    EXPECT_EQ(r.Outcome, c.want);
    if (c.full) {
      EXPECT_EQ(r.Err.Text(),
                "the guard " + guard + " cannot be removed (directory not empty) — remove it by hand");
      EXPECT_EQ(ReadFile(lock), stale);
    } else {
      EXPECT_FALSE(r.Err) << r.Err.Text();
      EXPECT_EQ(ReadFile(lock), mine);
    }
    std::error_code ec;
    stdfs::remove_all(guard, ec);
    stdfs::remove(lock, ec);
  }
}

// A guard is told by its holder, not by its age alone: one whose holder ended goes after its
// second and the start that waited takes the lock; one whose holder still runs stays however old
// it looks, and the start gives up with ErrGuardBusy, the lock untouched. (The holder here is this
// process, through another open of the guard: the same as another process's.)
TEST_F(Lockfile, AGuardIsWaitedOutUntilItsHolderEnds) {
  const std::string lock = path("lock.json"), stale = "{\"pid\":" + std::to_string(kNeverPid) + "}";
  const std::string mine = "{\"pid\":" + std::to_string(::getpid()) + "}";
  auto acquire = [&] {
    return Acquire(lock, mine, {.Self = ::getpid(), .Attempts = 1, .Alive = [](int pid, std::string_view) {
                                  return ProcessAlive(pid);
                                }});
  };
  struct Case {
    const char* name;
    double guard_age_s;
    bool holder_runs;
    Outcome want;
    std::chrono::milliseconds waits_at_least;
  } cases[] = {
      {"its holder ended just now", 0, false, LockAcquired, std::chrono::milliseconds(900)},
      {"its holder ended long ago", 5, false, LockAcquired, std::chrono::milliseconds(0)},
      {"its holder runs, dated long ago", 5, true, LockFailed, std::chrono::milliseconds(1900)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(lock, stale);
    set_mtime(lock, clock::System().Now().Add(-std::chrono::seconds(30)));
    auto age_guard = [&] {
      set_mtime(lock + ".reclaim", clock::System().Now().Add(
                                       -std::chrono::milliseconds(static_cast<long>(c.guard_age_s * 1000))));
    };
    AcquireResult r;
    auto began = std::chrono::steady_clock::now();
    if (c.holder_runs) {
      Status held = WithGuard(lock, nullptr, 0600, [&] {
        age_guard();
        began = std::chrono::steady_clock::now();
        r = acquire();
        EXPECT_EQ(ReadFile(lock + ".reclaim"), std::to_string(::getpid()));
        return Status();
      });
      ASSERT_TRUE(held.ok()) << held.error().Text();
    } else {
      WriteFile(lock + ".reclaim", std::to_string(kNeverPid));
      age_guard();
      began = std::chrono::steady_clock::now();
      r = acquire();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, c.waits_at_least);
    EXPECT_EQ(r.Outcome, c.want);
    if (c.want == LockAcquired) {
      EXPECT_FALSE(r.Err) << r.Err.Text();
      EXPECT_EQ(ReadFile(lock), mine);
    } else {
      EXPECT_EQ(r.Err, ErrGuardBusy()) << r.Err.Text();
      EXPECT_EQ(ReadFile(lock), stale);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"lock.json"});
    ::unlink(lock.c_str());
  }
}

}  // namespace
}  // namespace brannox::lockfile
