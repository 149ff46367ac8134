// An answer's text that memory cannot hold while it is read: it waits in a private unnamed file,
// comes back whole and in order, and gives its disk back; a disk that fails is the call's error,
// naming the folder.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mcpclient/internal.h"
#include "testing/tempdir.h"

namespace brannox::mcpclient {
namespace {

// Memory for `memory` bytes at once, disk for `disk` in folder; a wait for memory is given at once
// (as for the oldest answer).
class TableRoom : public AnswerRoom {
 public:
  TableRoom(std::size_t memory, std::size_t disk, std::string folder)
      : memory_(memory), disk_(disk), folder_(std::move(folder)) {}
  bool Text(const ctx::Ctx&, std::size_t n) override {
    held += n;
    return true;
  }
  void TextFreed(std::size_t n) override { held -= n; }
  bool Decode(const ctx::Ctx&, std::string_view) override { return true; }
  void DecodedFreed(std::string_view) override {}
  bool TextNow(std::size_t n) override {
    if (held + n > memory_) return false;
    held += n;
    return true;
  }
  bool Spill(std::size_t n) override {
    if (on_disk + n > disk_) return false;
    on_disk += n;
    return true;
  }
  void SpillFreed(std::size_t n) override { on_disk -= n; }
  std::string SpillFolder() const override { return folder_; }

  std::size_t held = 0, on_disk = 0;

 private:
  std::size_t memory_, disk_;
  std::string folder_;
};

int entries(const std::string& folder) {
  int n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder, ec)) ++n;
  return n;
}

TEST(SpooledText, WhatMemoryCannotHoldWaitsOnDiskAndComesBackInOrder) {
  struct Case {
    const char* name;
    std::size_t memory, disk;
    std::size_t most_on_disk;  // what waited there at once
  } cases[] = {
      {"all in memory", 1 << 20, 1 << 20, 0},
      {"memory first, then disk", 3000, 1 << 20, 7000},
      {"memory, disk until full, then memory again", 3000, 4000, 4000},
      {"no memory at once: all on disk", 0, 1 << 20, 10000},
  };
  testkit::TempDir home{"brannox-spill"};
  const std::string folder = home.Join(".cache/brannox");
  std::string text;
  for (int i = 0; i < 10000; ++i) text += static_cast<char>('a' + i % 26);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TableRoom room(tc.memory, tc.disk, folder);
    std::string out;
    {
      spooledText spool(room);
      for (std::size_t at = 0; at < text.size(); at += 1000)
        ASSERT_TRUE(spool.add(ctx::Background(), text.substr(at, 1000)));
      EXPECT_EQ(room.on_disk, tc.most_on_disk);
      EXPECT_EQ(entries(folder), 0) << "the file has no name anyone could open";
      ASSERT_TRUE(spool.whole(ctx::Background(), out));
      EXPECT_EQ(room.on_disk, 0u) << "the disk is given back once the text is in memory";
    }
    EXPECT_EQ(out, text);
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is the user's alone";
}

TEST(SpooledText, ADiskThatFailsIsTheCallsErrorNamingTheFolder) {
  testkit::TempDir home{"brannox-spill"};
  // A plain file where the folder should be: nothing can be made in it.
  testkit::WriteFile(home.Join(".cache"), "");
  const std::string folder = home.Join(".cache/brannox");
  TableRoom room(0, 1 << 20, folder);
  spooledText spool(room);
  EXPECT_FALSE(spool.add(ctx::Background(), "some text"));
  ASSERT_TRUE(spool.diskFailure());
  EXPECT_NE(spool.diskFailure().Text().find(home.Join(".cache")), std::string::npos)
      << spool.diskFailure().Text();
  EXPECT_EQ(room.on_disk, 0u) << "the disk room asked for goes back";
}

TEST(SpillFile, IsPrivateAndUnnamed) {
  testkit::TempDir home{"brannox-spill"};
  const std::string folder = home.Join("cache/brannox");
  auto f = spillFile(folder);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  struct stat st {};
  ASSERT_EQ(::fstat(f->Fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u) << "no name leads to it";
  EXPECT_EQ(entries(folder), 0);
}

}  // namespace
}  // namespace brannox::mcpclient
