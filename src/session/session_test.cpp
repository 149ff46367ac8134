/*
 * Checks version order, the shape of fresh ids, the fields a session lists, and the record passed
 * from one run to the next. The version and record tests loop over tables of cases and name the
 * failing one in their output. The record tests share a fixture that gives each test its own
 * temporary folder, and they compare the file's exact text and mode as well as the returned id.
 */
#include "session/session.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/tempdir.h"
#include "version/version.h"

namespace brannox::session {
namespace {

namespace stdfs = std::filesystem;

TEST(Session, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.4.9", "0.4.9", 0},
      {"0.4.9", "0.4.9.0", 0},
      {"1.0", "1", 0},
      {"1.2", "1.10", -1},
      {"0.4.10", "0.4.9", 1},
      {"10rc1", "9", 1},
      {"1.rc", "1.0", 0},       // a part that begins with a letter is 0
      {"1. 7", "1.7", 0},       // leading blanks before the digits
      {"1.\u00a07", "1.7", 0},  // ECMAScript whitespace, not only ASCII
      {"1.-3", "1.0", -1},
      {"1.+3", "1.3", 0},
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"99999999999999999999", "9223372036854775807", 0},  // saturates at 2^63-1
      {"2", "1.99", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the negated result, so each row also checks the opposite order.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Session, NewUUIDIsARandomVersion4UUID) {
  // A set drops duplicates, so 64 entries at the end mean that no id came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Two digits per byte and the dashes before them put byte 6 at index 12 + 2 = 14, and byte 8
    // at 16 + 3 = 19.
    EXPECT_EQ(id[14], '4') << id;                                          // version
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Session, NewAndOrderedFields) {
  Session s = New("courier");
  EXPECT_EQ(s.Kind(), "courier");
  EXPECT_EQ(s.ID().size(), 36u);
  EXPECT_NE(New("courier").ID(), s.ID());
  EXPECT_EQ(New("").Kind(), "client");
  auto fields = s.OrderedFields();
  ASSERT_EQ(fields.size(), 3u);
  // Comparing by index pins the order of the fields as well as their contents.
  EXPECT_EQ(fields[0], std::make_pair(std::string("session_id"), s.ID()));
  EXPECT_EQ(fields[1], std::make_pair(std::string("client_kind"), std::string("courier")));
  EXPECT_EQ(fields[2], std::make_pair(std::string("client_version"), std::string(version::ClientVersion)));
}

class Remembering : public ::testing::Test {
 protected:
  std::string file() const { return root_ + "/agents/.last-session.json"; }
  void put(const std::string& bytes) { testkit::WriteFile(file(), bytes); }
  std::string get() const { return testkit::ReadFile(file()); }

  // Must stay declared before root_, which is initialized from its path; members are built in
  // declaration order.
  testkit::TempDir tmp_{"session_test"};
  const std::string root_ = tmp_.path();
};

TEST_F(Remembering, ReturnsThePreviousIdAndRewritesTheFile) {
  const Session me("11111111-1111-4111-8111-111111111111", "listener");
  // 2026-03-04T05:06:07.0089Z: milliseconds are truncated, not rounded.
  const clock::Time t = clock::Time::FromUnixNanos(1772600767008900000);
  // The whole text is compared, so the key order, the two-space indent, the cut to .008 and the
  // final newline are all part of what Remember must produce.
  const std::string written =
      "{\n  \"session_id\": \"11111111-1111-4111-8111-111111111111\",\n  \"kind\": \"listener\",\n"
      "  \"started_at\": \"2026-03-04T05:06:07.008Z\"\n}\n";
  struct Case {
    const char* name;
    const char* existing;  // nullptr: no file
    const char* want;
  } cases[] = {
      {"no file", nullptr, ""},
      {"another run", "{\"session_id\":\"prev-id\",\"kind\":\"courier\"}", "prev-id"},
      {"this very run", "{\"session_id\":\"11111111-1111-4111-8111-111111111111\"}", ""},
      {"id not a text", "{\"session_id\":42}", ""},
      {"not an object", "[\"prev-id\"]", ""},
      {"broken", "{\"session_id\":\"prev", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts without the folder, so no record leaks from the case before, and the "no
    // file" case also needs the write to create the folder.
    stdfs::remove_all(root_ + "/agents", ec);
    if (c.existing) put(c.existing);
    // A record that cannot be used gives an empty id, yet it is still replaced by a complete one.
    EXPECT_EQ(Remember(root_ + "/agents", me, t), c.want);
    EXPECT_EQ(get(), written);
    struct stat st;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(Remembering, AFailedWriteIsIgnored) {
  // The agents "folder" is a plain file: nothing can be read or written, and nothing fails.
  std::string plain = root_ + "/plain";
  testkit::WriteFile(plain, "");
  // The record's path would lie beneath a plain file, so the read finds no previous id and the
  // write error must not surface.
  EXPECT_EQ(Remember(plain, Session("id", "courier"), clock::Time::FromUnix(0)), "");
}

}  // namespace
}  // namespace brannox::session
