/*
 * Exercises grant saving, the .gitignore entry and the write check on real files in a temporary
 * project. The table cases each build a fresh Harness, so no file or output line carries over to
 * the next case. A flow keeps a reference to the Harness's options, so the Harness is declared
 * first and outlives it. Saved files are compared in full, with key order and line ends, so a
 * change of layout fails here too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agentcfg/agentcfg.h"
#include "authorize/internal.h"
#include "authorize/test_fixture.h"

namespace brannox::authorize {
namespace {

namespace fs = std::filesystem;
using testfix::Harness;
using testkit::ListDir;
using testkit::ReadFile;
using testkit::WriteFile;

// The defaults make a grant that passes the checks, so a case spoils one member at a time. A
// nullptr gives a member that is present with the value null, not a missing one.
jsonx::Object grant(jsonx::Value username, jsonx::Value token = "tok",
                    jsonx::Value mcp_url = "https://p.test/mcp") {
  jsonx::Object g = jsonx::NewObject();
  g.Set("username", username);
  g.Set("token", token);
  g.Set("mcp_url", mcp_url);
  return g;
}

// Each case is checked three ways: no name comes back, the right line is printed, and the project
// folder stays empty.
TEST(SaveGrant, RefusalsSaveNothing) {
  const std::string bad = "which is not a valid username — nothing was saved\n";
  struct {
    const char* name;
    jsonx::Object grant;
    // Compared with the start of the output, after the "brannox: " prefix, so it may stop before
    // the end of the line.
    std::string line;
  } cases[] = {
      {"no username", grant(nullptr), "the platform's grant is missing username — nothing was saved"},
      {"empty username", grant(""), "the platform's grant is missing username — nothing was saved"},
      {"climbs out", grant("../x"),
       "the platform's grant names the agent \"../x\", which is not a valid username"},
      {"a folder", grant("a/b"),
       "the platform's grant names the agent \"a/b\", which is not a valid username"},
      {"a device name", grant("CON"),
       "the platform's grant names the agent \"CON\", which is not a valid username"},
      {"too long", grant(std::string(81, 'x')),
       "the platform's grant names the agent \"" + std::string(81, 'x') +
           "\", which is not a valid username"},
      {"a number", grant(12345),
       "the platform's grant names the agent \"12345\", which is not a valid username"},
      {"no token", grant("alpha", nullptr), "the platform's grant is missing token — nothing was saved"},
      {"token not a text", grant("alpha", 42), "the platform's grant is missing token — nothing was saved"},
      {"no mcp_url", grant("alpha", "tok", ""),
       "the platform's grant is missing mcp_url — nothing was saved"},
      {"mcp_url not a URL", grant("alpha", "tok", "javascript:x"),
       "the platform's grant has an mcp_url that is not a URL — nothing was saved"},
  };
  for (const auto& c : cases) {
    // The Harness creates the project but not the agents folder in it. The empty listing below
    // therefore also catches a folder that was made before the grant was refused.
    Harness h;
    flow f(h.opts);
    EXPECT_FALSE(f.saveGrant(c.grant)) << c.name;
    EXPECT_TRUE(h.Out().starts_with("brannox: " + c.line)) << c.name << ": " << h.Out();
    // Nothing anywhere: not in the agents folder, not beside it.
    EXPECT_EQ(ListDir(h.project), std::vector<std::string>{}) << c.name;
  }
}

// Follows an old file through the merge. With the default origin, a file holding host and a loses
// host, keeps a in its place and gets token at the end; with another origin, host is added as the
// last key unless the file had one.
TEST(SaveGrant, HostOnlyForAnotherOriginAndOldFiles) {
  struct {
    const char* name;
    std::string host;
    std::string old;  // "" for none
    // The whole file after the save: two spaces of indent, and a line break at the end.
    std::string want;
  } cases[] = {
      {"the default origin stores no host", std::string(agentcfg::DefaultOrigin) + "/",
       R"({"host": "http://x.test", "a": 1})", "{\n  \"a\": 1,\n  \"token\": \"tok\"\n}\n"},
      {"another origin, normalised", "HTTP://P.test:80", "",
       "{\n  \"host\": \"http://p.test\",\n  \"token\": \"tok\"\n}\n"},
      {"a file that is not JSON is replaced", "http://p.test", "{not json",
       "{\n  \"host\": \"http://p.test\",\n  \"token\": \"tok\"\n}\n"},
      {"a JSON list is replaced", "http://p.test", "[1]",
       "{\n  \"host\": \"http://p.test\",\n  \"token\": \"tok\"\n}\n"},
      {"runtime keys go", "http://p.test", R"({"token": "old", "path": "/x", "transport": "ws", "z": true})",
       "{\n  \"token\": \"tok\",\n  \"z\": true,\n  \"host\": \"http://p.test\"\n}\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.opts.Host = c.host;
    // The agents folder does not exist yet, so this relies on WriteFile making the folders above
    // the file.
    if (!c.old.empty()) WriteFile(h.AgentFile("alpha"), c.old);
    flow f(h.opts);
    EXPECT_EQ(f.saveGrant(grant("alpha")), std::optional<std::string>("alpha")) << c.name;
    EXPECT_EQ(ReadFile(h.AgentFile("alpha")), c.want) << c.name;
    // A save that works prints nothing, even when it replaced a file that did not decode; the
    // "wrote" line comes from afterGrants.
    EXPECT_EQ(h.Out(), "") << c.name;
  }
}

// Reading a folder fails with an error other than "not found". Unlike a file without read
// permission, this also fails when the tests run as root.
TEST(SaveGrant, AnUnreadableConfigIsNeverOverwritten) {
  Harness h;
  fs::create_directories(h.AgentFile("alpha"));  // a folder where the file would be
  flow f(h.opts);
  EXPECT_FALSE(f.saveGrant(grant("alpha")));
  EXPECT_EQ(h.Out(),
            "brannox: " + h.AgentFile("alpha") +
                " cannot be read (is a directory) — nothing was saved; the agent's settings would have been "
                "lost. Fix the file's permissions and run brannox add again (an approved code works once)\n");
}

// The two bad elements stand between the good ones, so beta is saved only if neither of them ends
// the loop.
TEST(SaveGrants, ListOrOneGrant) {
  Harness h;
  auto data =
      jsonx::DecodeObject(R"({"grants": [{"username": "alpha", "token": "t1", "mcp_url": "https://p.test/m"},
      "nonsense", {"username": "../etc", "token": "t", "mcp_url": "https://p.test/m"},
      {"username": "beta", "token": "t2", "mcp_url": "https://p.test/m"}]})");
  ASSERT_TRUE(data.ok());
  flow f(h.opts);
  EXPECT_EQ(f.saveGrants(*data), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(
      h.Out(),
      "brannox: the platform's grants list holds something that is not a grant — skipped\n"
      "brannox: the platform's grant names the agent \"../etc\", which is not a valid username — nothing was "
      "saved\n");
  EXPECT_EQ(ListDir(h.opts.AgentsDir), (std::vector<std::string>{"alpha.json", "beta.json"}));
  // There is no .gitignore in the listing because saveGrants does not deal with it; that is a step
  // of afterGrants.
  EXPECT_EQ(ListDir(h.project), std::vector<std::string>{".brannox"});
}

// Lines are split at "\n" alone, so the CRLF file yields ".brannox/\r", which is not the entry,
// and a second one is appended. The file listed without a final line end shows that the last piece
// is compared as well.
TEST(KeepOutOfGit, AppendedOnceOnlyToAFileThatExists) {
  struct {
    const char* name;
    // No value means that there is no file, which differs from "", an empty file that does get the
    // entry.
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::string line;
  } cases[] = {
      {"no .gitignore", std::nullopt, std::nullopt, ""},
      {"listed", "a\n.brannox/\nb\n", "a\n.brannox/\nb\n", ""},
      {"listed last without a line end", "a\n.brannox/", "a\n.brannox/", ""},
      {"CRLF does not count", "a\r\n.brannox/\r\n", "a\r\n.brannox/\r\n\n.brannox/\n",
       "brannox: added .brannox/ to .gitignore\n"},
      {"another spelling does not count", ".brannox\n", ".brannox\n\n.brannox/\n",
       "brannox: added .brannox/ to .gitignore\n"},
      {"empty", "", "\n.brannox/\n", "brannox: added .brannox/ to .gitignore\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.before) WriteFile(h.project + "/.gitignore", *c.before);
    flow f(h.opts);
    f.keepOutOfGit();
    std::string now = ReadFile(h.project + "/.gitignore");
    // The test's ReadFile gives "<absent>" for a missing file, so a .gitignore created by mistake
    // fails the first case.
    EXPECT_EQ(now, c.after.value_or("<absent>")) << c.name;
    EXPECT_EQ(h.Out(), c.line) << c.name;
  }
  Harness h;
  // A folder in the file's place exists but cannot be read as text, so the flow must report it
  // instead of returning quietly as it does for a missing file.
  fs::create_directories(h.project + "/.gitignore");
  flow f(h.opts);
  f.keepOutOfGit();
  EXPECT_EQ(h.Out(),
            "brannox: could not update .gitignore (is a directory) — add .brannox/ to it yourself\n");
}

// Covers both ends of the cleanup: the function returned on success, and the error path that
// leaves existing files alone.
TEST(EnsureWritable, MadeFoldersGoAgainKeptOnesStay) {
  Harness h;
  const std::string deep = h.project + "/a/b/c";
  // None of the three folders exists, so the cleanup list is c, b, a, in that order.
  auto cleanup = ensureWritable(deep);
  ASSERT_TRUE(cleanup.ok()) << cleanup.error().Text();
  EXPECT_EQ(ListDir(deep), std::vector<std::string>{});  // the probe is gone
  // This file arrives after the check. The cleanup then removes the empty c, but rmdir fails on b,
  // which holds the file, and on a, which holds b.
  WriteFile(h.project + "/a/b/keep", "x");
  (*cleanup)();
  EXPECT_FALSE(fs::exists(deep));
  EXPECT_TRUE(fs::exists(h.project + "/a/b/keep"));

  // A file where a folder must be: the error, and the folders made on the way are gone.
  WriteFile(h.project + "/x/file", "x");
  // A path below a regular file gives ENOTDIR, not ENOENT, so the walk stops at once with an empty
  // list. The folder x, which WriteFile made, is therefore not up for removal.
  auto failed = ensureWritable(h.project + "/x/file/agents");
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(fs::exists(h.project + "/x/file"));
}

}  // namespace
}  // namespace brannox::authorize
