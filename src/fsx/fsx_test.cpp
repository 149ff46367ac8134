/*
 * Runs the whole-file writes, folder creation, renames, link following and capped reads against a
 * real temporary folder, checking bytes, modes and exact error texts. The tests share the Fsx
 * fixture, which clears the umask and builds paths below a folder of its own. Many are tables
 * whose cases run in order on that one folder, so a case can see what an earlier one left behind.
 * Written files are read back through ReadFile, so a fault in reading also shows up in the write
 * tests.
 */
#include "fsx/fsx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace brannox::fsx {
namespace {

namespace stdfs = std::filesystem;

using testkit::ListDir;

class Fsx : public ::testing::Test {
 protected:
  // The umask belongs to the whole process and is subtracted from every mode a create asks for. At
  // 0 the mode on disk is the one the code chose, so a folder asked for with 0777 would show as
  // 0777 and fail a 0700 check. TearDown puts the old value back for whatever runs next in the
  // process.
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }
  std::string path(const std::string& rel) const { return tmp_.Join(rel); }
  static void put(const std::string& p, const std::string& bytes, mode_t mode = 0644) {
    testkit::WriteFile(p, bytes, mode);
  }
  static mode_t mode_of(const std::string& p) {
    // lstat describes a link itself, not its target, so S_ISREG on the result is false while a
    // link still stands at p.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }

  testkit::TempDir tmp_{"fsx_test"};
  // Initialised from tmp_, so it has to stay declared after it: members are built in declaration
  // order.
  const std::string root_ = tmp_.path();
  mode_t old_umask_ = 0;
};

TEST_F(Fsx, WritePrivateLeavesOnlyAPrivateFile) {
  put(path("other"), "other");
  ASSERT_EQ(::symlink(path("other").c_str(), path("link").c_str()), 0);
  put(path("open"), "old", 0644);
  // The order of the cases matters: the first creates "a", which the later listings of root_ then
  // expect. A temporary left by a write would appear as one more name in the listing.
  struct Case {
    const char* name;
    std::string target;
    std::string dir;  // the folder whose listing must hold only the expected names afterwards
    std::vector<std::string> listing;
  } cases[] = {
      {"new file in missing folders", path("a/b/new.json"), path("a/b"), {"new.json"}},
      {"existing public file", path("open"), root_, {"a", "link", "open", "other"}},
      // The link itself is replaced; the file it pointed at keeps its bytes.
      {"symbolic link at the target", path("link"), root_, {"a", "link", "open", "other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WritePrivate(c.target, "{\"x\":1}\n").ok());
    // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so a
    // stray special bit fails the check too.
    EXPECT_EQ(mode_of(c.target) & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(mode_of(c.target)));
    EXPECT_EQ(*ReadFile(c.target, kRecord), "{\"x\":1}\n");
    EXPECT_EQ(ListDir(c.dir), c.listing);
  }
  // Had the third case written through the link, "other" would now hold the JSON text.
  EXPECT_EQ(*ReadFile(path("other"), kRecord), "other");
  // Missing folders are made private whatever the umask.
  EXPECT_EQ(mode_of(path("a")) & 07777, 0700u);
  EXPECT_EQ(mode_of(path("a/b")) & 07777, 0700u);
}

TEST_F(Fsx, WritePrivateFailuresLeaveNoTemporary) {
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  put(path("dir/inside"), "x");
  put(path("plain"), "x");
  // The text shows which step failed last. For "dir" the folder to write in exists, the rename
  // fails, and the error is that of the in-place fallback, not a RenameError. For "plain/sub/f"
  // creating the parent folder fails first, so the error names "plain/sub" and not the file.
  struct Case {
    const char* name;
    std::string target;
    std::string text;
  } cases[] = {
      // The rename over a folder fails and so does the direct write.
      {"folder at the target", path("dir"), "open " + path("dir") + ": is a directory"},
      {"plain file in the way", path("plain/sub/f"), "mkdir " + path("plain/sub") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = WritePrivate(c.target, "bytes");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.text);
    // The temporary is a sibling of its target, so for the first case it would sit in root_ and
    // show up here.
    EXPECT_EQ(ListDir(root_), (std::vector<std::string>{"dir", "plain"}));
  }
}

TEST_F(Fsx, WriteInPlaceNeverWritesThroughALink) {
  put(path("other"), "keep");
  ASSERT_EQ(::symlink(path("other").c_str(), path("link").c_str()), 0);
  Status st = WriteInPlace(path("link"), "new");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write " + path("link") + ": is a symbolic link");
  EXPECT_EQ(*ReadFile(path("other"), kRecord), "keep");

  // The old text is longer than the new on purpose: without truncation the file would read "newuch
  // longer old content". The mode is wider on purpose as well, since the mode given to open counts
  // only when a file is created; an existing 0666 file needs its mode changed separately.
  put(path("public"), "a much longer old content", 0666);
  ASSERT_TRUE(WriteInPlace(path("public"), "new").ok());
  EXPECT_EQ(*ReadFile(path("public"), kRecord), "new");
  EXPECT_EQ(mode_of(path("public")) & 07777, 0600u);
  ASSERT_TRUE(WriteInPlace(path("fresh"), "made").ok());
  EXPECT_EQ(*ReadFile(path("fresh"), kRecord), "made");
}

TEST_F(Fsx, FollowLinksFindsTheFileAtTheEndOfTheChain) {
  put(path("real"), "x");
  stdfs::create_directory(path("sub"));
  // A link's text counts from the folder holding the link. "chain" leads to "sub/up" below the
  // root, and "../real" taken from "sub" gives "sub/../real". The expected path keeps the ".."
  // because folding it away as text would go wrong if "sub" were itself a link.
  ASSERT_EQ(::symlink("../real", path("sub/up").c_str()), 0);
  ASSERT_EQ(::symlink("sub/up", path("chain").c_str()), 0);
  ASSERT_EQ(::symlink(path("real").c_str(), path("abs").c_str()), 0);
  ASSERT_EQ(::symlink("gone", path("dangling").c_str()), 0);
  // A link to itself has no end, so only the limit on the number of links stops the walk.
  ASSERT_EQ(::symlink("loop", path("loop").c_str()), 0);
  struct Case {
    const char* name;
    std::string from;
    std::string want;
  } cases[] = {
      {"a plain file", path("real"), path("real")},
      {"nothing there", path("none"), path("none")},
      {"an absolute link", path("abs"), path("real")},
      // Each relative link counts from its own folder.
      {"a chain of relative links", path("chain"), path("sub/../real")},
      {"a dangling link names what a write would create", path("dangling"), path("gone")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FollowLinks(c.from);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // An endless chain has to come back as an error; returning some link of the loop would let a
  // caller replace that link.
  auto loop = FollowLinks(path("loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().Text(), "open " + path("loop") + ": too many levels of symbolic links");
}

TEST_F(Fsx, MkdirAllNamesAPlainFileInTheWay) {
  ASSERT_EQ(::mkdir(path("a").c_str(), 0700), 0);
  put(path("a/b"), "file");
  // A link to a folder counts as a folder here, so "to-a/x/y" succeeds and creates "a/x/y".
  // Root::MkdirAll differs: it refuses links among its steps.
  ASSERT_EQ(::symlink(path("a").c_str(), path("to-a").c_str()), 0);
  // When a plain file is in the way the error names the whole path asked for, not the obstacle:
  // "a/b" blocks "a/b/c/d/e", yet the text shows the latter. An existing folder is a success, and
  // a trailing slash is accepted.
  struct Case {
    std::string target;
    std::string text;  // empty: success
  } cases[] = {
      {path("a/b/c"), "mkdir " + path("a/b/c") + ": not a directory"},
      {path("a/b/c/d/e"), "mkdir " + path("a/b/c/d/e") + ": not a directory"},
      {path("a/b"), "mkdir " + path("a/b") + ": not a directory"},
      {path("a"), ""},
      {path("to-a/x/y"), ""},
      {path("n1/n2/n3/"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Status st = MkdirAll(c.target, 0750);
    if (c.text.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
      EXPECT_TRUE(stdfs::is_directory(c.target));
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.text);
    // Callers can test for the cause without parsing the text, so the errno has to survive inside
    // the error.
    EXPECT_TRUE(fault::Is(st.error(), fault::FromErrno(ENOTDIR)));
  }
  // The mode applies to the ancestors created on the way, not just to the last folder.
  EXPECT_EQ(mode_of(path("n1/n2")) & 07777, 0750u);
}

TEST_F(Fsx, MkdirAllPassesOtherFailuresThrough) {
  // Common Linux file systems allow 255 bytes in a name, so 300 fails with ENAMETOOLONG. The error
  // stops at the folder that could not be made: it leaves out "/y", unlike the plain-file case,
  // which shows the full path.
  std::string long_name(300, 'n');
  Status st = MkdirAll(path("x/" + long_name + "/y"), 0700);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "mkdir " + path("x/" + long_name) + ": file name too long");
}

TEST_F(Fsx, ReplaceMovesOverAndNamesBothPaths) {
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("full").c_str(), 0700), 0);
  put(path("full/x"), "x");
  put(path("a"), "A");
  put(path("b"), "B");
  put(path("sub/c"), "C");

  ASSERT_TRUE(Replace(path("a"), path("b")).ok());
  EXPECT_EQ(*ReadFile(path("b"), kRecord), "A");
  EXPECT_FALSE(stdfs::exists(path("a")));
  // The two paths lie in different folders this time, so the route for moves within one folder
  // does not apply.
  ASSERT_TRUE(Replace(path("sub/c"), path("b")).ok());
  EXPECT_EQ(*ReadFile(path("b"), kRecord), "C");

  // Both routes are covered: "gone" to "b" stays in one folder, "gone" to "sub/b" crosses folders,
  // and the two must fail alike. With "nodir" the shared folder cannot be opened, so no rename is
  // tried and the error is a plain open failure. "b" still exists from the moves above, so the
  // third case fails because of its target.
  struct Case {
    std::string old_path, new_path, text;
    int cause;
    bool rename_error;
  } cases[] = {
      {path("gone"), path("b"), "rename " + path("gone") + " " + path("b") + ": no such file or directory",
       ENOENT, true},
      {path("gone"), path("sub/b"),
       "rename " + path("gone") + " " + path("sub/b") + ": no such file or directory", ENOENT, true},
      {path("b"), path("full"), "rename " + path("b") + " " + path("full") + ": is a directory", EISDIR,
       true},
      {path("nodir/a"), path("nodir/b"), "open " + path("nodir") + ": no such file or directory", ENOENT,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Status st = Replace(c.old_path, c.new_path);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_TRUE(fault::Is(st.error(), fault::FromErrno(c.cause)));
    // As yields null when the error holds no RenameError, which is what the "nodir" case expects.
    auto re = fault::As<RenameError>(st.error());
    EXPECT_EQ(re != nullptr, c.rename_error);
    if (re) {
      EXPECT_EQ(re->Old, c.old_path);
    }
  }
}

TEST_F(Fsx, ReadErrorsSayWhatWasFound) {
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  // None of these may block or grow memory: a FIFO without a writer, endless devices.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // OpenRead follows links, so what counts is the type of the file at the end: a link to a device
  // or FIFO is refused like the thing itself.
  ASSERT_EQ(::symlink("/dev/zero", path("zero").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", path("null").c_str()), 0);
  ASSERT_EQ(::symlink(path("fifo").c_str(), path("to-fifo").c_str()), 0);
  struct Case {
    std::string target, text;
  } cases[] = {
      {path("missing"), "open " + path("missing") + ": no such file or directory"},
      {path("dir"), "read " + path("dir") + ": is a directory"},
      {path("fifo"), "read " + path("fifo") + ": not a regular file"},
      {path("to-fifo"), "read " + path("to-fifo") + ": not a regular file"},
      {path("zero"), "read " + path("zero") + ": not a regular file"},
      {path("null"), "read " + path("null") + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto f = OpenRead(c.target);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Text(), c.text);
    // ReadFile opens through OpenRead and must pass its error on unchanged.
    auto r = ReadFile(c.target, kRecord);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST_F(Fsx, ReadsStopAtTheCapWhateverSizeTheFileClaims) {
  // ftruncate lengthens a file without writing data, so any size is quick to make and reads as
  // zeros. The checks are EXPECT because ASSERT needs a function returning void, and this lambda
  // returns the path.
  auto sized = [&](const std::string& name, off_t size) {
    int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path(name);
  };
  // The record cap is 65536 bytes: that size reads whole and 65537 fails, so the cap is inclusive.
  // The error shows the cap in a fitting unit: 65536 as 64 KiB, 1048576 as 1 MiB, 999 as bytes.
  // off_t{100} << 30 is 107374182400, which a 32-bit int could not hold.
  struct Case {
    const char* name;
    std::string target;
    Limit limit;
    std::string error;  // empty: reads whole
  } cases[] = {
      {"empty", sized("empty", 0), kRecord, ""},
      {"exactly the cap", sized("cap", 64 * 1024), kRecord, ""},
      {"a byte over", sized("over", 64 * 1024 + 1), kRecord,
       "read " + path("over") + ": over 64 KiB, too large for a record"},
      // Sparse: claims 100 GB and costs nothing on disk; reserving it would abort.
      {"sparse 100 GB config", sized("sparse", off_t{100} << 30), kConfig,
       "read " + path("sparse") + ": over 1 MiB, too large for a config"},
      {"odd cap", sized("odd", 1000), Limit{.Max = 999, .What = "a pid file"},
       "read " + path("odd") + ": over 999 bytes, too large for a pid file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFile(c.target, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      struct stat st {};
      ASSERT_EQ(::stat(c.target.c_str(), &st), 0);
      EXPECT_EQ(r->size(), static_cast<std::size_t>(st.st_size));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // Files the kernel reports as empty still read whole.
  auto stat = ReadFile("/proc/self/stat", kRecord);
  ASSERT_TRUE(stat.ok());
  // The kernel puts the process name in parentheses in this file, so a ")" proves that content
  // arrived despite the reported size of 0.
  EXPECT_NE(stat->find(')'), std::string::npos);
}

TEST_F(Fsx, AnOpenFileSurvivesAReplace) {
  // 1 << 20 bytes is exactly the cap of kConfig, so the ReadAll below may take all of it.
  std::string big(1 << 20, 'o');
  ASSERT_TRUE(WritePrivate(path("state"), big).ok());
  auto f = OpenRead(path("state"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(::fcntl(f->Fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The write renames a new file over the name, while the open descriptor stays on the old one.
  // Nothing has been read from f yet, so the later ReadAll proves that a reader gets the old
  // content whole, never a mix. An in-place write would have truncated the file under it.
  ASSERT_TRUE(WritePrivate(path("state"), "new").ok());
  EXPECT_EQ(*ReadFile(path("state"), kRecord), "new");
  auto old = f->ReadAll(kConfig);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(*old, big);
  EXPECT_TRUE(f->Close().ok());
}

}  // namespace
}  // namespace brannox::fsx
