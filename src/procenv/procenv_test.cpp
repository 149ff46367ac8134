/*
 * Tests environment merging, clearing at start, home lookup, descriptor marking and program
 * lookup. What depends on a process's own environment or descriptors runs in a helper program
 * started by probe, and the lines it prints are compared, so the test runner's variables play no
 * part. MergeEnv and LookPathIn are called directly with tables of cases. The LookPathTest fixture
 * changes the working folder of the whole test process and must put it back.
 */
#include "procenv/procenv.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace brannox::procenv {
namespace {

namespace stdfs = std::filesystem;

// The result holds a slash, so starting it needs no PATH search and works even with an empty
// environment.
std::string helper(const char* name) {
  return std::string(BRANNOX_TEST_BINDIR) + "/helpers/" + name;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts, while a final newline adds no empty line:
    // "a\nb\n" gives "a" and "b".
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Runs the probe helper with exactly env as its environment.
std::vector<std::string> probe(std::vector<std::string> env, std::vector<std::string> args) {
  Snapshot snap(std::move(env));
  Cmd cmd = snap.Command(nullptr, {}, helper("procenv_probe"), std::move(args));
  cmd.Stdout = Stdio::Capture(1 << 20);
  cmd.Stderr = Stdio::Inherit();
  Outcome o = cmd.Run();
  // A nonzero exit of the helper also sets Error. EXPECT is used because ASSERT cannot return from
  // a function that has a result.
  EXPECT_FALSE(o.Error) << o.Error.Text();
  return lines(o.Stdout);
}

TEST(MergeEnv, ExtrasWinAndNoNameRepeats) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V entries, extra, want;
  } cases[] = {
      {"nothing extra", {"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {"extra replaces and moves to the end", {"A=1", "B=2"}, {"A=3"}, {"B=2", "A=3"}},
      {"last extra of a name wins", {"A=1"}, {"A=2", "B=1", "A=3"}, {"B=1", "A=3"}},
      {"repeated snapshot names fold too", {"A=1", "B=1", "A=2"}, {}, {"B=1", "A=2"}},
      {"names are case-sensitive", {"path=1"}, {"PATH=2"}, {"path=1", "PATH=2"}},
      {"only the first = splits", {"A=x=y", "AB=1"}, {"A=z"}, {"AB=1", "A=z"}},
      {"empty value still names", {"A=1"}, {"A="}, {"A="}},
  };
  // Order is compared too. For "last extra of a name wins", the backward walk keeps A=3 and B=1,
  // skips A=2 and A=1, and reversing gives B=1, A=3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeEnv(c.entries, c.extra), c.want);
  }
}

TEST(Take, ClearsOwnEnvironmentButChildrenKeepEverything) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "KEEP=kept"};
  std::vector<std::string> cleared;
  for (auto n : ClearedNames) cleared.emplace_back(n);
  for (auto n : AlsoClearedNames) cleared.emplace_back(n);
  // Each value repeats its variable's name, so a value handed to the wrong variable would show.
  for (const auto& n : cleared) env.push_back(n + "=v-" + n);

  std::set<std::string> own, child;
  for (const auto& l : probe(env, {"take", helper("procenv_child")})) {
    ASSERT_NE(l.rfind("error ", 0), 0u) << l;
    if (l.rfind("own ", 0) == 0) own.insert(l.substr(4));
    if (l.rfind("child ", 0) == 0) child.insert(l.substr(6));
  }
  EXPECT_TRUE(own.count("KEEP=kept"));
  EXPECT_TRUE(child.count("KEEP=kept"));
  for (const auto& n : cleared) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(own.count(n + "=v-" + n));
    EXPECT_TRUE(child.count(n + "=v-" + n));
  }
  // The two left are PATH and KEEP; the child should have all 19, those two and the 17 cleared
  // names. The sizes catch entries the checks by name would miss.
  EXPECT_EQ(own.size(), 2u);
  EXPECT_EQ(child.size(), env.size());
}

TEST(Home, HomeVariableThenAccountDatabase) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(1 << 16);
  ASSERT_EQ(::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found), 0);
  ASSERT_NE(found, nullptr);
  std::string account = found->pw_dir;

  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"HOME set", {"HOME=/some/where"}, "home /some/where"},
      {"HOME empty", {"HOME="}, "home " + account},
      {"HOME unset", {}, "home " + account},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe(c.env, {"home"}), std::vector<std::string>{c.want});
  }
  EXPECT_EQ(*RoamingAppData(), "");
}

TEST(Spawn, DescriptorListingFallbackMarksEverythingAboveTheStandardThree) {
  // A close-on-exec mark takes effect only at exec. A descriptor from 3 up in the printed list, or
  // a missing standard one, fails the comparison.
  EXPECT_EQ(probe({}, {"cloexec", helper("procenv_child")}), std::vector<std::string>{"0 1 2"});
}

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ + "/tool") << "#!/bin/sh\necho ran\n";
    ::chmod((dir_ + "/tool").c_str(), 0755);
    std::ofstream(dir_ + "/plain") << "not a program\n";
    ::chmod((dir_ + "/plain").c_str(), 0644);
    // The folder gets execute bits like a program's, so a lookup that checked permission alone
    // would accept "sub".
    stdfs::create_directory(dir_ + "/sub");
    ::chmod((dir_ + "/sub").c_str(), 0755);
    // Sitting in the folder makes every way of reaching "." through PATH a real danger.
    old_cwd_ = stdfs::current_path();
    stdfs::current_path(dir_);
  }
  // This runs before tmp_ is destroyed, so the process has left the temporary folder by then.
  void TearDown() override { stdfs::current_path(old_cwd_); }
  testkit::TempDir tmp_{"lookpath_test"};
  const std::string dir_ = tmp_.path();
  stdfs::path old_cwd_;
};

TEST_F(LookPathTest, NeverSearchesTheCurrentFolder) {
  // The working folder holds tool, so a lookup that honoured ".", "sub/.." or an empty list
  // element, which by Unix convention means the current folder, would find it and fail the case.
  struct Case {
    std::string name, path_list, want;  // want empty: not found
  } cases[] = {
      {"tool", dir_, dir_ + "/tool"},
      {"tool", "/nonexistent:" + dir_, dir_ + "/tool"},
      {"tool", dir_ + "/", dir_ + "/tool"},
      {dir_ + "/tool", "", dir_ + "/tool"},
      {"./tool", "", "./tool"},  // a path with a folder part is the caller's explicit choice
      {"tool", "", ""},
      {"tool", ".", ""},
      {"tool", ":", ""},
      {"tool", "./", ""},
      {"tool", "sub/..", ""},
      {"tool", "/nonexistent::.", ""},
      {"plain", dir_, ""},
      {"sub", dir_, ""},
      {"", dir_, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path_list);
    auto r = LookPathIn(c.name, c.path_list);
    if (!c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(fault::Is(r.error(), ErrNotFound()));
    EXPECT_TRUE(fault::Is(r.error(), fault::KindMissing));
  }
  EXPECT_EQ(LookPathIn("tool", ".").error().Text(), "exec: \"tool\": executable file not found in $PATH");
  // A name with a folder part is checked directly, so its error gives the reason for that one file
  // instead of a failed search.
  EXPECT_EQ(LookPathIn(dir_ + "/plain", "").error().Text(),
            "exec: \"" + dir_ + "/plain\": permission denied");
  EXPECT_EQ(LookPathIn(dir_ + "/gone", "").error().Text(),
            "exec: \"" + dir_ + "/gone\": no such file or directory");
  // The cause of a path that cannot run is the system's reason, which callers show alone.
  Err cause = LookPathIn(dir_ + "/plain", "").error().Unwrap();
  EXPECT_EQ(cause.Text(), "permission denied");
  EXPECT_TRUE(fault::Is(cause, ErrNotFound()));
  EXPECT_TRUE(fault::Is(cause, fault::FromErrno(EACCES)));
  // After a failed search the cause is ErrNotFound itself, compared by equality; for a path it
  // also matches the system error, as checked above.
  EXPECT_EQ(LookPathIn("tool", ".").error().Unwrap(), ErrNotFound());
}

}  // namespace
}  // namespace brannox::procenv
