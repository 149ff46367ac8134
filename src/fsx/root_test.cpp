/*
 * Runs the folder handle against real temporary folders, links and renames, checking both what it
 * refuses and where its writes land. RootTest is parameterized: its tests run once on the openat2
 * road and once on the stepwise one, switched by a process-wide flag that is set before the test
 * and cleared after it. RootHeld runs outside that suite, with the flag at rest. The tests look at
 * the result through plain path calls and ListDir, so a handle's own answer is not taken as proof
 * of what happened on disk.
 */
#include "fsx/root.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace brannox::fsx {
namespace {

using testkit::ListDir;
using testkit::TempDir;
using testkit::WriteFile;

// Both roads: openat2, and the step-by-step opens of kernels without it.
class RootTest : public ::testing::TestWithParam<bool> {
 protected:
  // Set before the test body, so that Root::Open and what follows take the same road.
  void SetUp() override { detail::ForceStepwiseOpens(GetParam()); }
  // The switch outlives the test object; left on, it would carry over into RootHeld and other
  // tests of this process.
  void TearDown() override { detail::ForceStepwiseOpens(false); }
};

TEST_P(RootTest, NamesThatLeaveAreRefused) {
  TempDir t;
  const std::string in = t.Join("in"), out = t.Join("out");
  WriteFile(in + "/sub/ok.txt", "ok");
  WriteFile(out + "/secret.txt", "secret");
  // Four kinds of link: an absolute one to a folder outside, a relative one to a file outside, one
  // through /proc that leads to the root folder, and one that stays inside.
  ASSERT_EQ(::symlink(out.c_str(), (in + "/away").c_str()), 0);
  ASSERT_EQ(::symlink("../out/secret.txt", (in + "/file-away").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/root", (in + "/magic").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (in + "/inner").c_str()), 0);
  auto root = Root::Open(in);
  ASSERT_TRUE(root.ok()) << root.error().Text();

  struct Case {
    const char* rel;
    bool opens;
  } cases[] = {
      {"sub/ok.txt", true},
      {"./sub//ok.txt", true},
      {"/etc/passwd", false},
      {"../out/secret.txt", false},
      {"sub/../../out/secret.txt", false},
      {"away/secret.txt", false},
      {"file-away", false},
      {"magic/etc/passwd", false},
      {"inner", false},  // a link as the last step is never followed
  };
  for (const Case& c : cases) {
    auto f = root->OpenFile(c.rel, O_RDONLY);
    // The path "sub/../../out/secret.txt" goes down one step and up two, so it must fail although
    // it starts inside the folder.
    EXPECT_EQ(f.ok(), c.opens) << c.rel << (f.ok() ? "" : ": " + f.error().Text());
  }
  EXPECT_FALSE(root->OpenDir("away").ok());
  EXPECT_FALSE(root->OpenDir("..").ok());
  EXPECT_TRUE(root->OpenDir("sub").ok());
  EXPECT_FALSE(root->MkdirAll("away/new", 0755).ok());
  EXPECT_FALSE(root->MkdirAll("../new", 0755).ok());
  // A refused MkdirAll must also leave nothing behind: the target of the link still holds its one
  // file.
  EXPECT_EQ(ListDir(out), std::vector<std::string>{"secret.txt"});
  for (const char* name : {"../x", "a/b", "", ".."}) {
    EXPECT_FALSE(root->Remove(name).ok()) << name;
    // The source "sub" exists, so what is refused here is the new name.
    EXPECT_FALSE(root->Rename("sub", name).ok()) << name;
  }
}

TEST_P(RootTest, MakesFoldersAndWorksInsideThem) {
  TempDir t;
  auto root = Root::Open(t.path());
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(root->MkdirAll("a/b/c", 0755).ok());
  ASSERT_TRUE(root->MkdirAll("a/b/c", 0755).ok());  // already there
  auto dir = root->OpenDir("a/b/c");
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  EXPECT_EQ(dir->Path(), t.Join("a/b/c"));
  auto f = dir->OpenFile("x", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  // O_EXCL refuses a name that exists, which shows that the flags passed in reach the open call.
  EXPECT_FALSE(dir->OpenFile("x", O_WRONLY | O_CREAT | O_EXCL, 0600).ok());
  ASSERT_TRUE(dir->Rename("x", "y").ok());
  auto st = dir->Stat("y");
  ASSERT_TRUE(st.ok());
  // The mask drops the file type bits of st_mode and keeps the permission bits.
  EXPECT_EQ(st->st_mode & 07777, 0600u);
  ASSERT_TRUE(dir->Remove("y").ok());
  EXPECT_TRUE(ListDir(t.Join("a/b/c")).empty());

  // A file where a folder should be is not gone through.
  WriteFile(t.Join("plain"), "x");
  EXPECT_FALSE(root->MkdirAll("plain/sub", 0755).ok());
}

// The handle keeps the folder it opened: after the path is swapped for a link, writes still land
// in the moved folder, never in the link's target.
TEST_P(RootTest, SwappedFolderKeepsWritesInside) {
  TempDir t;
  const std::string dir = t.Join("dir"), outside = t.Join("outside");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  auto root = Root::Open(dir);
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(::rename(dir.c_str(), t.Join("moved").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), dir.c_str()), 0);
  ASSERT_TRUE(root->OpenFile("f", O_WRONLY | O_CREAT | O_EXCL, 0600).ok());
  EXPECT_TRUE(ListDir(outside).empty());
  EXPECT_EQ(ListDir(t.Join("moved")), std::vector<std::string>{"f"});
  struct stat at_path;
  // stat follows the link, so at_path holds the facts of "outside", while the handle still answers
  // for the moved folder.
  ASSERT_EQ(::stat(dir.c_str(), &at_path), 0);
  auto held = root->Stat(".");
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(SameFile(at_path, *held));
}

INSTANTIATE_TEST_SUITE_P(Roads, RootTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Stepwise" : "Openat2"; });

}  // namespace
}  // namespace brannox::fsx

namespace brannox::fsx {
namespace {

// What the handle holds, not what its path now names: the folder moved away and a link put in
// its place.
TEST(RootHeld, NamesAndWhereTheFolderIs) {
  testkit::TempDir t;
  testkit::WriteFile(t.Join("a/one"), "1");
  testkit::WriteFile(t.Join("a/.two"), "2");
  testkit::WriteFile(t.Join("other/x"), "x");
  auto root = Root::Open(t.Join("a"));
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(::rename(t.Join("a").c_str(), t.Join("b").c_str()), 0);
  ASSERT_EQ(::symlink(t.Join("other").c_str(), t.Join("a").c_str()), 0);

  auto names = root->Names();
  ASSERT_TRUE(names.ok());
  // Names promises no order, so the test sorts; "." sorts before letters, which puts ".two" first.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".two", "one"}));
  // The temporary folder may itself be reached through a link, so the expected path is resolved
  // before it is compared with the kernel's. realpath allocates the text, hence the free.
  char* real = ::realpath(t.Join("b").c_str(), nullptr);
  const std::string moved = real;
  ::free(real);
  auto where = root->OpenedPath();
  ASSERT_TRUE(where.ok()) << where.error().Text();
  EXPECT_EQ(*where, moved);
}

}  // namespace
}  // namespace brannox::fsx
