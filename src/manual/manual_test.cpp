/*
 * Checks the manual's functions on real temporary project folders and, for Refresh, against a
 * local HTTP server. The cases run from the pure steps (which paths, cleaned bytes, date values)
 * through placing and removing files to the whole download, where one call must combine them all.
 * Results are read back from disk as well as from the returned lists, so a reported path that was
 * not really written or removed would show. A test that expects a particular request or reply
 * builds its own Platform and sets the reply with Serve before calling Refresh.
 */
#include "manual/manual.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mcpclient/mcpclient.h"
#include "netx/client.h"
#include "testing/httpserver.h"
#include "testing/tempdir.h"

namespace brannox::manual {
namespace {

namespace fs = std::filesystem;
using testkit::HttpReply;
using testkit::HttpRequest;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Whole seconds only, and -1 when the path cannot be read. A link would give its own time, not its
// target's.
std::int64_t mtime_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

TEST(Paths, ClaudeCopyFirstWhenClaudeOrPresent) {
  struct {
    const char* name;
    bool claude;
    bool present;  // something at the Claude copy's path
    std::vector<std::string> want;
  } cases[] = {
      {"claude", true, false, {std::string(kClaudeCopy), std::string(kMainCopy)}},
      {"another tool, Claude copy present", false, true, {std::string(kClaudeCopy), std::string(kMainCopy)}},
      {"another tool", false, false, {std::string(kMainCopy)}},
  };
  // A fresh folder for each case, so a Claude copy written for one cannot change the paths of the
  // next.
  for (const auto& c : cases) {
    TempDir p;
    if (c.present) WriteFile(p.Join(std::string(kClaudeCopy)), "old");
    EXPECT_EQ(Paths(p.path(), c.claude), c.want) << c.name;
  }
}

TEST(Clean, ByteOrderMarkAndInvalidUTF8) {
  // Some literals are split in two because a hex escape takes every hex digit after it: the letter
  // b straight after \xFD would be read as part of the escape.
  struct {
    std::string in, want;
  } cases[] = {
      {"\xEF\xBB\xBF# Manual\n", "# Manual\n"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", "x"},
      {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},  // one inside the text stays
      {"a\xFF\xFE\xFD"
       "b\xC3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},  // one U+FFFD per run
      {"caf\xC3\xA9 \xE2\x80\x94 ok", "caf\xC3\xA9 \xE2\x80\x94 ok"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PlaceAndRemoveRetired, CopiesPlacedRetiredLayoutGone) {
  TempDir p;
  for (auto rel : kRetiredFiles) WriteFile(p.Join(std::string(rel)), "old");
  // Something of the user's keeps the Claude layout's old folder.
  WriteFile(p.Join(".claude/skills/brannox-messaging/worker/notes.md"), "mine");

  // With claude true both copies are asked for, and placed must list them in that same order,
  // Claude copy first.
  auto [placed, err] = Place(p.path(), Paths(p.path(), true), "manual", std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(placed, Paths(p.path(), true));
  EXPECT_EQ(ReadFile(p.Join(".brannox/SKILL.md")), "manual");
  EXPECT_EQ(ReadFile(p.Join(".claude/skills/brannox-messaging/SKILL.md")), "manual");
  struct stat st;
  ASSERT_EQ(::stat(p.Join(".brannox/SKILL.md").c_str(), &st), 0);
  // The mode given at creation is cut down by the process's umask, so the expected value is too: a
  // umask of 022 turns 0664 into 0644.
  EXPECT_EQ(
      st.st_mode & 0777, 0664 & ~[] {
        // umask can only be read by setting it, so it is set to 0 and put back at once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  // All five files go, in array order, then the folders. The worker folder under .claude is
  // missing from the list because notes.md keeps it from being empty.
  std::vector<std::string> want(kRetiredFiles.begin(), kRetiredFiles.end());
  want.push_back(".brannox/brannox-messaging/worker/");
  want.push_back(".brannox/brannox-messaging/");
  EXPECT_EQ(RemoveRetired(p.path()), want);
  EXPECT_TRUE(exists(p.Join(".claude/skills/brannox-messaging/worker/notes.md")));
  // A second run finds no retired file and no empty retired folder, so it reports nothing.
  EXPECT_TRUE(RemoveRetired(p.path()).empty());
}

// A link where the program would write or remove its own files is never followed.
TEST(PlaceAndRemoveRetired, NothingThroughASymbolicLink) {
  TempDir p, outside;
  WriteFile(outside.Join("target.md"), "theirs");
  // Each round makes one of the two copies a link. In the first, the Claude copy comes earlier in
  // the order and is an ordinary path, so the error arises at the main copy; in the second, the
  // very first path fails.
  for (std::string rel : {std::string(kMainCopy), std::string(kClaudeCopy)}) {
    // Clears what the round before left, including its link; remove_all deletes a link itself and
    // leaves the target alone.
    fs::remove_all(p.Join(".brannox"));
    fs::remove_all(p.Join(".claude"));
    fs::create_directories(fs::path(p.Join(rel)).parent_path());
    fs::create_symlink(outside.Join("target.md"), p.Join(rel));
    auto [placed, err] = Place(p.path(), Paths(p.path(), true), "manual", std::nullopt);
    ASSERT_TRUE(err) << rel;
    EXPECT_NE(err.Text().find("symbolic link"), std::string::npos) << err.Text();
    EXPECT_EQ(ReadFile(outside.Join("target.md")), "theirs") << rel;
    EXPECT_TRUE(fs::is_symlink(p.Join(rel))) << rel;
  }

  // A linked folder above a copy.
  fs::remove_all(p.Join(".brannox"));
  fs::create_directory_symlink(outside.path(), p.Join(".brannox"));
  auto [placed, err] = Place(p.path(), {std::string(kMainCopy)}, "manual", std::nullopt);
  EXPECT_TRUE(err);
  // If the linked folder were followed, .brannox/SKILL.md would land here under this name.
  EXPECT_FALSE(exists(outside.Join("SKILL.md")));
  fs::remove(p.Join(".brannox"));

  // The retired folder as a link to someone's folder of the same layout.
  TempDir elsewhere;
  // These three files sit where the retired .brannox paths would lead through the link, so
  // following it would delete them.
  WriteFile(elsewhere.Join("SKILL.md"), "keep");
  WriteFile(elsewhere.Join("worker/SKILL.md"), "keep");
  WriteFile(elsewhere.Join("config.example.json"), "keep");
  fs::create_directories(p.Join(".brannox"));
  fs::create_directory_symlink(elsewhere.path(), p.Join(".brannox/brannox-messaging"));
  // And a retired file that is itself a link.
  fs::create_directories(p.Join(".claude/skills/brannox-messaging"));
  fs::create_symlink(outside.Join("target.md"),
                     p.Join(".claude/skills/brannox-messaging/config.example.json"));
  // Nothing qualifies: each retired path here is absent, is a link itself, or lies behind the
  // linked folder.
  EXPECT_TRUE(RemoveRetired(p.path()).empty());
  for (auto f : {"SKILL.md", "worker/SKILL.md", "config.example.json"})
    EXPECT_EQ(ReadFile(elsewhere.Join(f)), "keep");
  EXPECT_TRUE(fs::is_symlink(p.Join(".brannox/brannox-messaging")));
  EXPECT_EQ(ReadFile(outside.Join("target.md")), "theirs");
}

// Each case is checked both ways, formatting and parsing. The negative times need rounding down to
// the day: -1 becomes day -1 with 86399 seconds left, which is 23:59:59 on 31 December 1969.
TEST(HTTPDate, IMFFixdateWhateverTheYear) {
  struct {
    std::int64_t secs;
    std::string want;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},    {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},           {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-11676096000, "Sat, 01 Jan 1600 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcpclient::FormatHTTPDate(c.secs), c.want);
    EXPECT_EQ(mcpclient::ParseHTTPDate(c.want), c.secs) << c.want;
  }
}

TEST(LastModified, ThreeFormsAndFarYears) {
  // The same instant in all three forms. The two-digit year 94 must read as 1994, and the last
  // form pads a one-digit day with a space.
  const std::int64_t at = 784111777;
  struct {
    std::string value;
    std::optional<std::int64_t> want_ns;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", at * 1000000000},
      {"Sunday, 06-Nov-94 08:49:37 GMT", at * 1000000000},
      {"Sun Nov  6 08:49:37 1994", at * 1000000000},
      {"Sat, 01 Jan 1600 00:00:00 GMT", INT64_MIN},  // before a Time's range: held at its start
      {"Sun, 06 Nov 3994 08:49:37 GMT", INT64_MAX},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = LastModified(c.value);
    // Stops here on a mismatch, so want_ns is known to hold a value when it is dereferenced below.
    ASSERT_EQ(t.has_value(), c.want_ns.has_value()) << c.value;
    if (t) {
      EXPECT_EQ(t->UnixNanos(), *c.want_ns) << c.value;
    }
  }
}

// A running local server with a client to reach it. The server starts in the constructor, so its
// origin is ready as soon as the object exists.
struct Platform {
  testkit::HttpServer server;
  netx::Client net;
  Platform() {
    // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(server.Start().ok());
    net = *netx::NewClient("", netx::UserAgent("0.0.0"), {});
  }
  void Serve(HttpReply r) {
    // The reply is captured by value because the handler runs after Serve has returned.
    server.Handle(std::string(kPlatformPath), [r](const HttpRequest&) { return r; });
  }
};

TEST(Refresh, NotModifiedWritesNothing) {
  Platform pf;
  pf.Serve(HttpReply::Text(304, ""));
  TempDir p;
  WriteFile(p.Join(".brannox/SKILL.md"), "old");
  // Access time and modification time. The second is what Refresh must send back as
  // If-Modified-Since, checked at the end as the same instant in HTTP form.
  struct timespec old[2] = {{784111777, 0}, {784111777, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.Join(".brannox/SKILL.md").c_str(), old, 0), 0);
  WriteFile(p.Join(std::string(kRetiredFiles[0])), "retired");

  auto [r, err] = Refresh(ctx::Background(), pf.net, pf.server.origin(), p.path());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(ReadFile(p.Join(".brannox/SKILL.md")), "old");
  // An unchanged manual ends the refresh before any clean-up, so the retired file is still there.
  EXPECT_TRUE(exists(p.Join(std::string(kRetiredFiles[0]))));
  EXPECT_EQ(pf.server.requests().at(0).header("If-Modified-Since"), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(Refresh, LastModifiedSetsTheCopiesTimes) {
  // A fixed clock, so the cases with an unreadable or absent header have an exact time to expect.
  const clock::Time now = clock::Time::FromUnix(1767225600);
  struct {
    std::string header;  // "" for none
    std::int64_t want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"the sixth of November", 1767225600},
      {"", 1767225600},
  };
  // The server is new for each case, so request 0 below is the one this case made.
  for (const auto& c : cases) {
    Platform pf;
    HttpReply reply = HttpReply::Text(200, "\xEF\xBB\xBF# new manual\n");
    if (!c.header.empty()) reply.headers.push_back({"Last-Modified", c.header});
    pf.Serve(reply);
    TempDir p;
    // Refresh asks for paths with claude false; the Claude copy is placed only because something
    // already stands there.
    WriteFile(p.Join(std::string(kClaudeCopy)), "old claude copy");
    WriteFile(p.Join(std::string(kRetiredFiles[2])), "retired");

    auto [r, err] = Refresh(ctx::Background(), pf.net, pf.server.origin(), p.path(), [&] { return now; });
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(r.Changed);
    EXPECT_EQ(r.Placed, (std::vector<std::string>{std::string(kClaudeCopy), std::string(kMainCopy)}));
    // The one retired file was all its folder held, so the folder goes with it. The deeper worker
    // folder never existed and is not reported.
    EXPECT_EQ(r.Removed,
              (std::vector<std::string>{std::string(kRetiredFiles[2]), ".brannox/brannox-messaging/"}));
    for (auto rel : {kClaudeCopy, kMainCopy}) {
      EXPECT_EQ(ReadFile(p.Join(std::string(rel))), "# new manual\n") << c.header;
      EXPECT_EQ(mtime_of(p.Join(std::string(rel))), c.want) << c.header << " " << rel;
    }
    // No main copy before: nothing to compare with.
    EXPECT_FALSE(pf.server.requests().at(0).has_header("If-Modified-Since"));
  }
}

TEST(Refresh, StatusesOtherThan2xxAnd304AreErrors) {
  struct {
    HttpReply reply;
    std::string want;
  } cases[] = {
      {HttpReply::Text(404, "no"), "HTTP 404"},
      {HttpReply::Text(500, "down"), "HTTP 500"},
      {HttpReply::Text(410, ""), "HTTP 410"},
  };
  for (const auto& c : cases) {
    Platform pf;
    pf.Serve(c.reply);
    TempDir p;
    auto [r, err] = Refresh(ctx::Background(), pf.net, pf.server.origin(), p.path());
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_FALSE(r.Changed);
    // A failed download must not leave even an empty folder in the project.
    EXPECT_FALSE(exists(p.Join(".brannox")));
  }
  // Only the client is used here: the origin below points at a free port instead of this server,
  // so the connection is refused and no HTTP status exists to report.
  Platform pf;
  TempDir p;
  auto [r, err] =
      Refresh(ctx::Background(), pf.net, "http://127.0.0.1:" + std::to_string(testkit::FreePort()), p.path());
  EXPECT_TRUE(err);
  EXPECT_EQ(fault::TokenOf(err), "ECONNREFUSED") << err.Text();
}

}  // namespace
}  // namespace brannox::manual
