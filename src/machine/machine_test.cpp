/*
 * Runs the machine folder's code against real files in a temporary home and compares results, file
 * bytes, modes and leftover names. The Locator tests need no files; the rest go through the
 * Machine fixture, whose loc_ points into that home, and MachineFiles adds ownership cases that
 * need root. The tables kUnreadable and kStands are shared by the host id and config tests,
 * because the two files answer the same obstacle differently: an untrusted host.json is replaced,
 * an untrusted config.json is left alone. Cases within one test share a folder, so each loop
 * resets or overwrites what it depends on before acting. Time and new ids are mostly passed in as
 * functions, which makes the stored record predictable to the byte.
 */
#include "machine/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsx/fsx.h"
#include "jsonx/jsonx.h"
#include "lockfile/lockfile.h"
#include "pathx/pathx.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace brannox::machine {
namespace {

namespace stdfs = std::filesystem;

using testkit::ReadFile;

// Dir still builds a path when Check fails: an empty Home on linux gives the relative
// ".config/brannox". Callers therefore have to consult Check before touching the disk, or they
// would work under the current folder.
TEST(Locator, FolderPerSystem) {
  struct Case {
    Locator loc;
    const char* dir;
    bool ok;
  } cases[] = {
      {{"linux", "/home/u", ""}, "/home/u/.config/brannox", true},
      {{"linux", "/home/u/", ""}, "/home/u/.config/brannox", true},
      {{"freebsd", "/h", ""}, "/h/.config/brannox", true},
      {{"darwin", "/Users/u", ""}, "/Users/u/Library/Application Support/brannox", true},
      {{"windows", "C:/Users/u", "C:/Roaming"}, "C:/Roaming/brannox", true},
      {{"windows", "C:/Users/u", ""}, "C:/Users/u/AppData/Roaming/brannox", true},
      {{"windows", "", "C:/Roaming"}, "C:/Roaming/brannox", true},
      {{"linux", "", "C:/Roaming"}, ".config/brannox", false},  // AppData counts only on windows
      {{"linux", "", ""}, ".config/brannox", false},
  };
  // The two file names are checked by appending to the expected folder, so a trailing slash in
  // Home ("/home/u/") must not leave a doubled slash in any of the three paths.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loc.GOOS + " " + c.loc.Home + " " + c.loc.AppData);
    EXPECT_EQ(c.loc.Dir(), c.dir);
    EXPECT_EQ(c.loc.HostFile(), std::string(c.dir) + "/host.json");
    EXPECT_EQ(c.loc.ConfigFile(), std::string(c.dir) + "/config.json");
    Status st = c.loc.Check();
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Text(), "cannot find your home directory — set HOME");
    }
  }
}

TEST(Locator, DefaultLocatorTakesHOME) {
  const char* old = std::getenv("HOME");
  // The value is copied before setenv, since the pointer getenv gave may no longer hold the old
  // text afterwards. Whether HOME was set at all is remembered by old, so an unset variable is
  // unset again and does not become empty.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/tmp/some home", 1);
  auto [loc, err] = DefaultLocator("linux");
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(loc.GOOS, "linux");
  EXPECT_EQ(loc.Home, "/tmp/some home");
  EXPECT_EQ(loc.AppData, "");
  EXPECT_EQ(loc.Dir(), "/tmp/some home/.config/brannox");
}

class Machine : public ::testing::Test {
 protected:
  // User stays absent here, so ownership is judged against the process's effective user.
  // MachineFiles calls this first and then sets another account.
  void SetUp() override { loc_ = Locator{"linux", root_, ""}; }
  // Readable by others, so a rewrite that tightens the mode shows.
  static void put(const std::string& p, const std::string& bytes) { testkit::WriteFile(p, bytes, 0644); }
  // Comparing the whole listing shows more than the expected file: a leftover ".reclaim" guard or
  // a temporary file makes the comparison fail.
  std::vector<std::string> names() const { return testkit::ListDir(loc_.Dir()); }

  // Must be declared before root_, which is initialised from it; members are built in declaration
  // order. Being destroyed after root_ and loc_, it also outlives both users of the path.
  testkit::TempDir tmp_{"machine_test"};
  const std::string root_ = tmp_.path();
  Locator loc_;
};

// The milliseconds matter: 1780000000 seconds is 2026-05-28T20:26:40Z and the remaining 123 become
// ".123" in kNewRecord. Changing this number means changing that text too.
const clock::Time kNow = clock::Time::FromUnixMilli(1780000000123);
const std::string kNewRecord =
    "{\n  \"host_id\": \"new-id\",\n  \"created_at\": \"2026-05-28T20:26:40.123Z\"\n}\n";

// A usable id is a non-empty string or a non-zero number that a double can hold, and a number is
// turned into plain decimal digits: 1.5e3 becomes "1500" and 1e-7 becomes "0.0000001". Anything
// else in a readable file leads to a new id that replaces the whole content.
TEST_F(Machine, EnsureHostIDKeepsAUsableIdAndReplacesTheRest) {
  enum Exist { None, File, Folder };
  struct Case {
    const char* name;
    Exist exist;
    const char* content;
    const char* want_id;  // "new-id" when a new one is made
  } cases[] = {
      {"absent", None, "", "new-id"},
      {"valid", File, "{\"host_id\":\"abc-123\",\"created_at\":\"x\"}", "abc-123"},
      {"other keys kept as they are", File, "{\"extra\":1,\"host_id\":\"abc\"}", "abc"},
      {"numeric id", File, "{\"host_id\": 42}", "42"},
      {"numeric id with exponent", File, "{\"host_id\": 1.5e3}", "1500"},
      {"fractional id", File, "{\"host_id\": 2.5}", "2.5"},
      {"large numeric id", File, "{\"host_id\": 1e21}", "1000000000000000000000"},
      // Shortest digits padded with zeros, not the double's exact value.
      {"numeric id beyond 2^53", File, "{\"host_id\": 12345678901234567890}", "12345678901234567000"},
      {"numeric id 1e23", File, "{\"host_id\": 1e23}", "100000000000000000000000"},
      {"small numeric id", File, "{\"host_id\": 1e-7}", "0.0000001"},
      {"negative numeric id", File, "{\"host_id\": -42}", "-42"},
      {"numeric id no double holds", File, "{\"host_id\": 1e400}", "new-id"},
      {"last of repeated keys", File, "{\"host_id\":\"a\",\"host_id\":\"b\"}", "b"},
      {"empty id", File, "{\"host_id\":\"\"}", "new-id"},
      {"zero id", File, "{\"host_id\":0}", "new-id"},
      {"null id", File, "{\"host_id\":null}", "new-id"},
      {"id of another type", File, "{\"host_id\":true}", "new-id"},
      {"no id", File, "{}", "new-id"},
      {"not JSON", File, "not json", "new-id"},
      {"an array", File, "[\"abc\"]", "new-id"},
      {"data after the document", File, "{\"host_id\":\"abc\"} x", "new-id"},
      {"empty file", File, "", "new-id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the folder as well as the file, so the "absent" case meets no machine folder and
    // EnsureHostID has to create it.
    stdfs::remove_all(root_ + "/.config", ec);
    if (c.exist == File) put(loc_.HostFile(), c.content);
    // Counts calls of the id maker: it must run once when an id is needed and not at all when the
    // stored one is kept.
    int made = 0;
    HostID h = EnsureHostID(
        loc_, [] { return kNow; },
        [&] {
          ++made;
          return std::string("new-id");
        });
    // The table has no separate flag; the text "new-id" in want_id marks the cases where a new
    // record is expected.
    bool fresh = std::string(c.want_id) == "new-id";
    EXPECT_EQ(h.ID, c.want_id);
    EXPECT_EQ(h.Path, root_ + "/.config/brannox/host.json");
    EXPECT_EQ(h.Created, fresh);
    EXPECT_TRUE(h.Persisted);
    EXPECT_FALSE(h.Unreadable);
    EXPECT_EQ(made, fresh ? 1 : 0);
    // A kept file stays byte for byte as it was: {"host_id": 1.5e3} is used as "1500" but is not
    // rewritten in that form, and an extra key survives.
    EXPECT_EQ(ReadFile(loc_.HostFile()), fresh ? kNewRecord : c.content);
    EXPECT_EQ(names(), std::vector<std::string>{"host.json"});  // no guard or temporary left
    struct stat st;
    ASSERT_EQ(::stat(loc_.Dir().c_str(), &st), 0);
    // The folder's mode is checked in this case alone, because in the others put made the folder
    // and its mode says nothing about EnsureHostID.
    if (c.exist == None) {
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // put writes 0644, so finding 0600 proves the file was replaced with a tighter mode and did
    // not inherit the old one.
    if (fresh) {
      ASSERT_EQ(::stat(loc_.HostFile().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

// What may stand where a machine file should be; none of it can be read, none may block a read
// or fill memory.
struct Unreadable {
  // Each entry pairs a way to plant an obstacle at a path with the reason expected in the error.
  // plant needs the parent folder to exist and the path to be free, which the loops arrange first.
  const char* name;
  std::function<void(const std::string&)> plant;
  // Two reasons are kept because the size caps differ: 64 KiB for the host record and 1 MiB for
  // the config. For the other obstacles both texts are equal.
  std::string host_reason, config_reason;  // host.json is a record, config.json a config
};
const Unreadable kUnreadable[] = {
    {"folder", [](const std::string& p) { ASSERT_TRUE(stdfs::create_directories(p)); }, "is a directory",
     "is a directory"},
    {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file",
     "not a regular file"},
    {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
     "not a regular file", "not a regular file"},
    {"sparse 100 GB file",
     [](const std::string& p) {
       // The file is made empty and then extended to 100 x 2^30 bytes, which takes almost no disk
       // space where sparse files are supported. A reader without a size cap would try to load all
       // of it.
       testkit::WriteFile(p, "");
       stdfs::resize_file(p, std::uintmax_t{100} << 30);
     },
     "over 64 KiB, too large for a record", "over 1 MiB, too large for a config"},
};

TEST_F(Machine, EnsureHostIDNeverWritesOverWhatItCannotRead) {
  for (const Unreadable& u : kUnreadable) {
    SCOPED_TRACE(u.name);
    std::error_code ec;
    // For the /dev/zero entry this removes the link itself and not what it leads to. It also
    // clears the previous obstacle, without which the next plant would fail on an occupied name.
    stdfs::remove_all(loc_.HostFile(), ec);
    stdfs::create_directories(loc_.Dir(), ec);
    u.plant(loc_.HostFile());
    // This run gets its own id; what stands there stays.
    HostID h = EnsureHostID(
        loc_, [] { return kNow; }, [] { return std::string("new-id"); });
    EXPECT_EQ(h.ID, "new-id");
    // Created and Persisted part ways here: the id was made by this run but could not be stored,
    // so a later run cannot find it again.
    EXPECT_TRUE(h.Created);
    EXPECT_FALSE(h.Persisted);
    EXPECT_EQ(h.Unreadable.Text(), "read " + loc_.HostFile() + ": " + u.host_reason);
    // symlink_status looks at the entry itself, so the check is about what stands at the path and
    // not about a link's destination.
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(loc_.HostFile())));
    EXPECT_EQ(names(), std::vector<std::string>{"host.json"});
  }
}

TEST_F(Machine, EnsureHostIDWithAMachineFolderThatCannotBeMade) {
  // Home is a plain file: every run gets a new id that is never stored.
  put(root_ + "/home", "x");
  // The machine folder would have to lie beneath a regular file, so creating it fails whatever the
  // permissions are, even for root.
  Locator loc{"linux", root_ + "/home", ""};
  int n = 0;
  auto new_id = [&] { return "id-" + std::to_string(++n); };
  // A nullptr clock gives an empty function, for which EnsureHostID falls back to the system
  // clock. The counter in new_id advances once per call, so "id-1" and "id-2" show that nothing
  // was remembered between the two runs.
  HostID a = EnsureHostID(loc, nullptr, new_id);
  HostID b = EnsureHostID(loc, nullptr, new_id);
  EXPECT_EQ(a.ID, "id-1");
  EXPECT_EQ(b.ID, "id-2");
  EXPECT_TRUE(a.Created);
  EXPECT_FALSE(a.Persisted);
  EXPECT_EQ(ReadFile(root_ + "/home"), "x");

  // No home at all: an id for this run, and nothing created under the working folder.
  HostID c = EnsureHostID(Locator{"linux", "", ""}, nullptr, new_id);
  EXPECT_EQ(c.ID, "id-3");
  EXPECT_FALSE(c.Persisted);
  // With an empty Home the folder is relative, so taking the guard before checking the Locator
  // would leave this file in the current folder.
  EXPECT_FALSE(stdfs::exists(".config/brannox/host.json.reclaim"));
}

TEST_F(Machine, EnsureHostIDGoesAheadWhenTheGuardStaysBusy) {
  // Another process holds the guard (fresh by the clock we pass) through every try.
  put(loc_.HostFile() + ".reclaim", "1");
  // The guard's age is measured with the clock passed in, which stands still at kNow. Stamped with
  // the same second, the guard is 0.123 s old at every try and does not grow stale, however long
  // the waiting takes.
  timespec ts[2] = {{kNow.Unix(), 0}, {kNow.Unix(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (loc_.HostFile() + ".reclaim").c_str(), ts, 0), 0);
  HostID h = EnsureHostID(
      loc_, [] { return kNow; }, [] { return std::string("new-id"); });
  EXPECT_EQ(h.ID, "new-id");
  EXPECT_TRUE(h.Persisted);
  EXPECT_EQ(ReadFile(loc_.HostFile()), kNewRecord);
  // The guard belongs to the other holder, so going ahead without it must not remove or rewrite it
  // on the way out.
  EXPECT_EQ(ReadFile(loc_.HostFile() + ".reclaim"), "1");
}

TEST_F(Machine, EightProcessesEnsuringTheHostIdAgree) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::error_code ec;
    stdfs::remove_all(root_ + "/.config", ec);
    std::vector<std::unique_ptr<testkit::Child>> kids;
    for (int i = 0; i < 8; ++i) {
      // The helper is started with the shared home as its argument and then waits for a line on
      // its input, so starting processes and racing them are separate steps.
      kids.push_back(std::make_unique<testkit::Child>(testkit::HelperPath("machine_hostid"),
                                                      std::vector<std::string>{root_}));
      ASSERT_TRUE(kids.back()->Started());
    }
    // Released only after all eight have started, so that their attempts overlap; sending "go"
    // inside the start loop would let early ones finish before the last began.
    for (auto& k : kids) k->Send("go");
    std::set<std::string> ids;
    int created = 0;
    for (auto& k : kids) {
      std::istringstream line(k->ReadLine());
      std::string id;
      // The helper answers with one line holding the id, the created flag and the persisted flag.
      // Starting from -1 means that a missing field is not taken for a success.
      int made = -1, persisted = -1;
      line >> id >> made >> persisted;
      EXPECT_EQ(persisted, 1);
      created += made;
      ids.insert(id);
      EXPECT_EQ(k->Wait(), 0);
    }
    // A set collapses equal ids, so size 1 means agreement. It is an ASSERT because the lines
    // below dereference the first element.
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(created, 1);
    EXPECT_NE(ReadFile(loc_.HostFile()).find("\"host_id\": \"" + *ids.begin() + "\""), std::string::npos);
  }
}

TEST_F(Machine, WriteConfigMergesInPlaceAndKeepsUnknownKeys) {
  // The nested value and the number written as 2.50 are there to show that an unknown key comes
  // back with its original digits, though the layout is re-indented.
  put(loc_.ConfigFile(), "{\"tmux\":\"wsl tmux\",\"x\":{\"deep\":[1,2.50]},\"update_latest\":\"0.1\"}");
  ASSERT_TRUE(
      WriteConfig(loc_, {{"update_checked_at", "2026-01-01T00:00:00Z"}, {"update_latest", "0.5.0"}}).ok());
  // update_latest is changed where it stood, while update_checked_at is new and goes to the end,
  // even though it came first in the list of pairs.
  EXPECT_EQ(ReadFile(loc_.ConfigFile()),
            "{\n  \"tmux\": \"wsl tmux\",\n  \"x\": {\n    \"deep\": [\n      1,\n      2.50\n    ]\n  },\n"
            "  \"update_latest\": \"0.5.0\",\n  \"update_checked_at\": \"2026-01-01T00:00:00Z\"\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(loc_.ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

TEST_F(Machine, WriteConfigCreatesTheFile) {
  // Two trailing slashes are given to show that all of them are dropped, not just one. No config
  // exists yet, which counts as an empty object to merge into.
  ASSERT_TRUE(RememberHost(loc_, "https://example.test//").ok());
  EXPECT_EQ(ReadFile(loc_.ConfigFile()), "{\n  \"default_host\": \"https://example.test\"\n}\n");
  EXPECT_EQ(RememberedHost(loc_), "https://example.test");
}

TEST_F(Machine, AnInvalidConfigIsNeverRewritten) {
  // An existing but empty file is in this list: unlike an absent one it is invalid and blocks the
  // write. "{} {}" is a complete object followed by more data, and is refused as well.
  const char* contents[] = {"[1,2]", "{\"tmux\": \"x\"", "", "\"text\"", "{} {}"};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    put(loc_.ConfigFile(), content);
    Status st = WriteConfig(loc_, {{"tmux", "tmux"}});
    EXPECT_EQ(st.error().Text(), loc_.ConfigFile() + " is not valid JSON — not changed");
    EXPECT_EQ(ReadFile(loc_.ConfigFile()), content);
    EXPECT_EQ(ReadConfig(loc_).Len(), 0u);
    EXPECT_FALSE(ColorDisabled(loc_));
    EXPECT_EQ(ConfiguredTmux(loc_), "");
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
  }
}

// A setting that would take the file past what ReadConfig reads is not written: the file, and every
// setting in it, stays as it was.
TEST_F(Machine, WriteConfigWritesNothingReadConfigWouldRefuse) {
  // Under 20 KB as compact text, but the writer puts each level on its own line with two more
  // spaces. Summed over 9,990 levels, opening and closing, that is about 200 million bytes, far
  // past the cap.
  const std::string nested = std::string(9990, '[') + "1" + std::string(9990, ']');
  const std::string before = "{\"tmux\":\"wsl tmux\"}";
  // {"tmux":..,"x":"<n bytes>"} as WriteConfig writes it, without the n bytes.
  const std::size_t frame = std::string("{\n  \"tmux\": \"wsl tmux\",\n  \"x\": \"\"\n}\n").size();
  struct Case {
    const char* name;
    jsonx::Value value;  // of the setting "x"
    bool written;
  } cases[] = {
      {"exactly the cap", jsonx::Value(std::string(fsx::kConfig.Max - frame, 'x')), true},
      {"a byte over", jsonx::Value(std::string(fsx::kConfig.Max - frame + 1, 'x')), false},
      {"nested 9,990 deep", jsonx::Decode(nested).value(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case, since the first one succeeds and leaves a file at the cap.
    put(loc_.ConfigFile(), before);
    Status st = WriteConfig(loc_, {{"x", c.value}});
    if (c.written) {
      ASSERT_TRUE(st.ok()) << st.error().Text();
      EXPECT_EQ(ConfiguredTmux(loc_), "wsl tmux");
      EXPECT_EQ(ReadConfig(loc_).Len(), 2u);
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "write " + loc_.ConfigFile() + ": over 1 MiB, too large for a config");
    EXPECT_EQ(ReadFile(loc_.ConfigFile()), before);
    // A refused write must also clean up after itself: neither the guard nor a partly written file
    // stays beside the config.
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
  }
}

TEST_F(Machine, WriteConfigWithoutAHomeCreatesNothing) {
  Locator none{"linux", "", ""};
  Status st = WriteConfig(none, {{"tmux", "tmux"}});
  EXPECT_EQ(st.error().Text(), "cannot find your home directory — set HOME");
  EXPECT_FALSE(stdfs::exists(".config/brannox/config.json.reclaim"));
  EXPECT_EQ(ReadConfig(none).Len(), 0u);
  EXPECT_TRUE(ReadConfig(none));  // empty, never absent
}

// The text getters treat a value of another type like a missing key. Colour is switched off by the
// boolean false alone, so "false", 0 and null leave it on.
TEST_F(Machine, Getters) {
  struct Case {
    const char* config;  // nullptr: no file
    const char* host;
    const char* tmux;
    const char* proxy;
    bool color_off;
  } cases[] = {
      {nullptr, "", "", "", false},
      {"{\"default_host\":\"https://h\",\"tmux\":\"wsl tmux\",\"proxy\":\"http://p:3128\",\"color\":false}",
       "https://h", "wsl tmux", "http://p:3128", true},
      {"{\"color\":true}", "", "", "", false},
      {"{\"color\":\"false\"}", "", "", "", false},
      {"{\"color\":0}", "", "", "", false},
      {"{\"color\":null}", "", "", "", false},
      {"{\"default_host\":1,\"tmux\":[\"tmux\"],\"proxy\":{}}", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "no file");
    ::unlink(loc_.ConfigFile().c_str());
    if (c.config) put(loc_.ConfigFile(), c.config);
    EXPECT_EQ(RememberedHost(loc_), c.host);
    EXPECT_EQ(ConfiguredTmux(loc_), c.tmux);
    EXPECT_EQ(ConfiguredProxy(loc_), c.proxy);
    EXPECT_EQ(ColorDisabled(loc_), c.color_off);
  }
}

TEST_F(Machine, AnUnreadableConfigReadsAsEmptyAndIsNotWritten) {
  for (const Unreadable& u : kUnreadable) {
    SCOPED_TRACE(u.name);
    std::error_code ec;
    stdfs::remove_all(loc_.ConfigFile(), ec);
    stdfs::create_directories(loc_.Dir(), ec);
    u.plant(loc_.ConfigFile());
    EXPECT_EQ(ReadConfig(loc_).Len(), 0u);
    // Unlike the host id, which carries on with an id for the run, a setting that cannot be merged
    // is reported as a failure, with the read error as its text.
    Status st = WriteConfig(loc_, {{"tmux", "tmux"}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "read " + loc_.ConfigFile() + ": " + u.config_reason);
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(loc_.ConfigFile())));
  }
}

// Who stands where a machine file should be. Files are given to their owner with chown, so the
// cases run as root, reading as the account kUser through the Locator.
constexpr uid_t kUser = 4242;
// Neither kUser nor root, so ownership by this account is enough to refuse a file or a link. The
// expected texts in kStands spell out both numbers and have to follow any change here.
constexpr uid_t kOther = 65533;
struct Stand {
  const char* name;
  mode_t dir_mode;
  // Owner of the file that holds the bytes. When link is set, that is the file the link leads to,
  // and the link's own owner is in link.
  uid_t owner;
  mode_t mode;
  // Absent means no link, while 0 means a link owned by root; the two must not be confused when
  // adding a case.
  std::optional<uid_t> link;  // a link there, of this owner, to the file kept beside the folder
  bool read;
  const char* why;  // {path} and {dir} stand for the file and the folder
  const char* fix;
};
// Both the link and its target must belong to the user or root, and the file must lack the write
// bit for others: 0664 passes, 0646 does not. An open folder alone does not cause a refusal; it
// only adds its own remedy to the fix.
const Stand kStands[] = {
    {"own, 0600, folder 0700", 0700, kUser, 0600, {}, true, "", ""},
    {"own, 0644, folder 0777", 0777, kUser, 0644, {}, true, "", ""},
    {"own, group-writable, folder 0777", 0777, kUser, 0664, {}, true, "", ""},
    {"root's", 0755, 0, 0644, {}, true, "", ""},
    {"root's link to an own file", 0777, kUser, 0600, 0, true, "", ""},
    {"own link to an own file", 0777, kUser, 0600, kUser, true, "", ""},
    {"another account's, folder 0777",
     0777,
     kOther,
     0644,
     {},
     false,
     "{path} belongs to uid 65533, not to this user or root",
     "remove it, and run: chmod o-w {dir}, which others can write"},
    {"another account's, 0600, folder 0700",
     0700,
     kOther,
     0600,
     {},
     false,
     "{path} belongs to uid 65533, not to this user or root",
     "remove it, or if it is yours run: sudo chown 4242 {path}"},
    {"own, writable by others",
     0700,
     kUser,
     0646,
     {},
     false,
     "other users can write {path}",
     "run: chmod o-w {path}"},
    {"root's, writable by others, folder 0777",
     0777,
     0,
     0666,
     {},
     false,
     "other users can write {path}",
     "run: sudo chmod o-w {path} {dir}"},
    {"another account's link to an own file", 0777, kUser, 0600, kOther, false,
     "{path} is a symbolic link that belongs to uid 65533, not to this user or root",
     "remove it, and run: chmod o-w {dir}, which others can write"},
    {"another account's link, folder 0700", 0700, kUser, 0600, kOther, false,
     "{path} is a symbolic link that belongs to uid 65533, not to this user or root", "remove it"},
    // The user's own link: the link goes, the file of the other account it leads to is not theirs
    // to change.
    {"own link to another account's file, folder 0700", 0700, kOther, 0600, kUser, false,
     "{path} is a symbolic link to a file of uid 65533, not of this user or root", "remove it"},
    {"own link to another account's file, folder 0777", 0777, kOther, 0600, kUser, false,
     "{path} is a symbolic link to a file of uid 65533, not of this user or root",
     "remove it, and run: chmod o-w {dir}, which others can write"},
};

class MachineFiles : public Machine {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account";
    // Has to run before User is set, because it assigns a whole new Locator and would clear the
    // account again.
    Machine::SetUp();
    loc_.User = kUser;
  }
  // Puts bytes at path (the file itself beside the folder when a link stands there) as s says.
  void plant(const Stand& s, const std::string& path, const std::string& bytes) {
    std::error_code ec;
    stdfs::remove_all(loc_.Dir(), ec);
    ASSERT_TRUE(stdfs::create_directories(loc_.Dir()));
    // Set explicitly, because the mode given by create_directories depends on the process's umask
    // and could not yield 0777 reliably.
    ASSERT_EQ(::chmod(loc_.Dir().c_str(), s.dir_mode), 0);
    ASSERT_EQ(::chown(loc_.Dir().c_str(), kUser, kUser), 0);
    // The linked file lies outside the machine folder, so removing that folder does not remove it;
    // hence the separate unlink before it is written anew.
    std::string file = s.link ? root_ + "/kept-" + pathx::Base(path) : path;
    ::unlink(file.c_str());
    testkit::WriteFile(file, bytes);
    ASSERT_EQ(::chown(file.c_str(), s.owner, s.owner), 0);
    ASSERT_EQ(::chmod(file.c_str(), s.mode), 0);
    if (s.link) {
      ASSERT_EQ(::symlink(file.c_str(), path.c_str()), 0);
      // lchown changes the link's own owner. chown would follow it and hand over the file instead,
      // undoing the owner set above.
      ASSERT_EQ(::lchown(path.c_str(), *s.link, *s.link), 0);
    }
  }
  std::string words(std::string text, const std::string& path) const {
    for (auto [word, value] : {std::pair<std::string, std::string>{"{path}", path}, {"{dir}", loc_.Dir()}}) {
      // Repeats until the word is gone, since a text may name the same path twice. It ends because
      // the paths put in contain neither placeholder.
      for (std::size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, word.size(), value);
    }
    return text;
  }
  static std::pair<uid_t, std::string> owner_and_bytes(const std::string& path) {
    // stat follows a link, so the owner and bytes are those of the file reached. A path that
    // cannot be looked up gives uid -1 and no bytes, which differs from any planted file.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), ""};
    return {st.st_uid, ReadFile(path)};
  }
};

TEST_F(MachineFiles, SettingsComeOnlyFromAFileNobodyElseCanWrite) {
  const std::string planted = "{\"tmux\":\"/tmp/their-tmux\",\"proxy\":\"http://127.0.0.1:9\"}";
  const std::string path = loc_.ConfigFile();
  for (const Stand& s : kStands) {
    SCOPED_TRACE(s.name);
    plant(s, path, planted);
    EXPECT_EQ(ConfiguredTmux(loc_), s.read ? "/tmp/their-tmux" : "");
    EXPECT_EQ(ConfiguredProxy(loc_), s.read ? "http://127.0.0.1:9" : "");
    Err untrusted = UntrustedConfig(loc_);
    if (s.read) {
      EXPECT_FALSE(untrusted) << untrusted.Text();
      // Accepted files must be writable too, including those reached through a link of the user's
      // own or of root.
      EXPECT_TRUE(WriteConfig(loc_, {{"update_latest", "1.0"}}).ok());
      EXPECT_EQ(ReadConfig(loc_).String("update_latest"), "1.0");
      continue;
    }
    // The typed error is needed, not just its text, because Fix is asked for separately and the
    // warning is then checked as the two joined together.
    auto e = fault::As<UntrustedError>(untrusted);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Text(), words(s.why, path));
    EXPECT_EQ(e->Fix(), words(s.fix, path));
    EXPECT_EQ(ConfigWarning(untrusted),
              words(std::string(s.why) + " — not read, the built-in settings apply; " + s.fix, path));
    // Never rewritten, so nothing of theirs becomes this user's.
    auto before = owner_and_bytes(path);
    Status st = WriteConfig(loc_, {{"update_latest", "1.0"}});
    EXPECT_TRUE(fault::As<UntrustedError>(st.error())) << st.error().Text();
    EXPECT_EQ(owner_and_bytes(path), before);
  }
}

TEST_F(MachineFiles, AHostFileNobodyElseCanWriteIsKeptAndAnyOtherReplaced) {
  const std::string path = loc_.HostFile();
  for (const Stand& s : kStands) {
    SCOPED_TRACE(s.name);
    plant(s, path, "{\"host_id\":\"planted\"}");
    // Where the planted bytes really are: beside the folder for a link, otherwise the host file
    // itself.
    const std::string kept = s.link ? root_ + "/kept-host.json" : path;
    auto before = owner_and_bytes(kept);
    HostID h = EnsureHostID(
        loc_, [] { return kNow; }, [] { return std::string("new-id"); });
    EXPECT_FALSE(h.Unreadable) << h.Unreadable.Text();
    EXPECT_TRUE(h.Persisted);
    if (s.read) {
      EXPECT_EQ(h.ID, "planted");
      EXPECT_FALSE(h.Untrusted) << h.Untrusted.Text();
      EXPECT_EQ(HostWarning(h), "");
      continue;
    }
    EXPECT_EQ(h.ID, "new-id");
    EXPECT_TRUE(h.Created);
    ASSERT_TRUE(fault::As<UntrustedError>(h.Untrusted));
    // Replacing the file has already dealt with its owner or mode, so the warning keeps only the
    // folder's remedy. With 0777 the others' write bit is set and the sentence is added; with 0700
    // nothing is.
    std::string folder = s.dir_mode & S_IWOTH ? "; run: chmod o-w {dir}, which others can write" : "";
    EXPECT_EQ(
        HostWarning(h),
        words(std::string(s.why) + " — not read, replaced with a host id of this user's own" + folder, path));
    // Replaced by a file of this process's own, not written through: a link's file stays as it was.
    struct stat st {};
    // lstat, so that a link still standing at the path would be seen as a link and fail the
    // regular-file check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The owner is the process's account, root in this test, and not kUser: the Locator's User
    // decides whom to trust when reading, not who owns a new file.
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(path), kNewRecord);
    // Without a link, kept is the path that was just replaced, so only a linked file can be
    // expected to stay unchanged.
    if (s.link) {
      EXPECT_EQ(owner_and_bytes(kept), before);
    }
  }
}

}  // namespace
}  // namespace brannox::machine
