/*
 * Runs the wiring functions against real files in temporary folders, and calls some of the
 * text-editing helpers directly. Most tests are tables: a case gives the starting bytes, the call
 * runs, and the returned message and the bytes on disk are compared with what the case wants.
 * Where a test must show that a file was not rewritten it compares inodes, since a write replaces
 * the file whole and gives it a new one. The later tests drive the entries of the writers table
 * through injected write faults, symbolic links and files that may not be written.
 */
#include "wiring/wiring.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "fsx/fsx.h"
#include "jsonx/jsonx.h"
#include "testing/tempdir.h"
#include "wiring/internal.h"

namespace brannox::wiring {
namespace {

using testkit::ReadFile;
using testkit::WriteFile;

// The word after "--agent" is what DefaultAgent should find again, and the three arguments are
// what the parsed args arrays are counted against.
const Command kCmd{"/opt/brannox/bin/brannox", {"mcp", "--agent", "ada"}};

// A failed stat gives 0, so a file that has vanished compares unequal to the inode taken while it
// was there.
ino_t inode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits: 0100640 for
// a regular file becomes 0640.
mode_t mode_of(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Turns a parse exception into a recorded failure that shows the text. The test then goes on with
// an empty table, where lookups yield no value instead of throwing.
toml::table parse_toml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << "not valid TOML: " << e.description() << "\n" << text;
    return {};
  }
}

TEST(Wire, MergesJsonConfigsKeepingEveryOtherMember) {
  // The file as written from nothing: two spaces per level, one list item per line and a final
  // newline. A missing, an empty and a blank file all have to end up as these bytes.
  const std::string server =
      "{\n  \"mcpServers\": {\n    \"brannox\": {\n      \"command\": \"/opt/brannox/bin/brannox\",\n      "
      "\"args\": [\n"
      "        \"mcp\",\n        \"--agent\",\n        \"ada\"\n      ]\n    }\n  }\n}\n";
  struct Case {
    const char* name;
    const char* tool;
    const char* file;
    const char* existing;  // nullptr: no file
    const char* want;      // the file afterwards; nullptr: unchanged
    const char* message;   // after the path
  };
  // The wanted texts are compared byte for byte, so they also fix the order of members and the
  // spelling of numbers. The 1.50 in the entry with env must come back as 1.50, not 1.5, and cwd
  // must stay behind command where the user had it.
  const Case cases[] = {
      {"absent", "claude", ".mcp.json", nullptr, server.c_str(), ""},
      {"empty", "claude", ".mcp.json", "", server.c_str(), ""},
      {"white space only", "claude", ".mcp.json", " \n\t\r\n", server.c_str(), ""},
      {"cursor in a new folder", "cursor", ".cursor/mcp.json", nullptr, server.c_str(), ""},
      {"null container replaced in place", "claude", ".mcp.json", R"({"a":1,"mcpServers":null,"z":[]})",
       "{\n  \"a\": 1,\n  \"mcpServers\": {\n    \"brannox\": {\n      \"command\": "
       "\"/opt/brannox/bin/brannox\",\n"
       "      \"args\": [\n        \"mcp\",\n        \"--agent\",\n        \"ada\"\n      ]\n    }\n  },\n"
       "  \"z\": []\n}\n",
       ""},
      {"list container", "claude", ".mcp.json", R"({"mcpServers":[]})", nullptr,
       ": \"mcpServers\" is not a JSON object — left untouched"},
      {"existing entry keeps env and the order of its members", "cursor", ".cursor/mcp.json",
       R"({"mcpServers":{"other":{"command":"x"},"brannox":{"env":{"BRANNOX_AGENT":"bo"},"args":["old"],"command":"old","cwd":"/w"}},"tail":1.50})",
       "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    },\n    \"brannox\": {\n"
       "      \"env\": {\n        \"BRANNOX_AGENT\": \"bo\"\n      },\n      \"args\": [\n        \"mcp\",\n"
       "        \"--agent\",\n        \"ada\"\n      ],\n      \"command\": \"/opt/brannox/bin/brannox\",\n"
       "      \"cwd\": \"/w\"\n    }\n  },\n  \"tail\": 1.50\n}\n",
       ""},
      {"comments are not JSON", "claude", ".mcp.json", "{\n  // mine\n  \"mcpServers\": {}\n}\n", nullptr,
       " is not valid JSON — left untouched"},
      {"a list is not an object", "claude", ".mcp.json", "[1, 2]", nullptr,
       " is not a JSON object — left untouched"},
      {"opencode shape", "opencode", "opencode.json",
       R"({"$schema":"https://x/config.json","mcp":{"web":{"type":"remote"}}})",
       "{\n  \"$schema\": \"https://x/config.json\",\n  \"mcp\": {\n    \"web\": {\n      \"type\": "
       "\"remote\"\n    },\n"
       "    \"brannox\": {\n      \"type\": \"local\",\n      \"command\": [\n        "
       "\"/opt/brannox/bin/brannox\",\n"
       "        \"mcp\",\n        \"--agent\",\n        \"ada\"\n      ],\n      \"enabled\": true\n    }\n  "
       "}\n}\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("wiring_test");
    std::string path = dir.Join(c.file);
    if (c.existing) WriteFile(path, c.existing);
    auto msg = Wire(c.tool, kCmd, dir.path());
    ASSERT_TRUE(msg.ok()) << msg.error().Text();
    EXPECT_EQ(*msg, path + c.message);
    // The cases without a wanted text all have existing text, so the comparison never gets a null
    // pointer.
    EXPECT_EQ(ReadFile(path), c.want ? c.want : c.existing);
    if (c.want) {
      EXPECT_TRUE(jsonx::DecodeObject(ReadFile(path)).ok());
    }
    std::filesystem::path p(path);
    // The file has to stand alone in its folder, so a temporary left behind by the write would
    // show up here.
    EXPECT_EQ(testkit::ListDir(p.parent_path()), std::vector<std::string>{p.filename().string()});
  }
}

TEST(Wire, UnreadableFileIsLeftUntouched) {
  testkit::TempDir dir("wiring_test");
  // A directory in the file's place makes the read fail with something other than "not found".
  // Unlike permission bits, this also works when the tests run as root.
  std::filesystem::create_directory(dir.Join(".mcp.json"));
  auto msg = Wire("claude", kCmd, dir.path());
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(*msg, dir.Join(".mcp.json") + " could not be read (is a directory) — left untouched");
}

// A tool's file is never written past what its reader takes (the tools' own readers refuse it no
// sooner than ours): a merge whose text would be longer leaves the file as it was, with the
// "left untouched" message and no error.
TEST(Wire, ToolFilesKeepToTheirReadersCap) {
  const std::size_t cap = fsx::kToolFile.Max;
  // The input is only about 20 kB, but the encoder puts each bracket on its own line. With two
  // spaces per level, opening and closing 9,990 levels takes about 200 million bytes of
  // indentation, far past the cap. Size therefore has to be judged on the new text, not on the
  // old.
  const std::string nested = std::string(9990, '[') + "1" + std::string(9990, ']');
  // A JSON file holding only "pad", as long as the merge makes it exactly cap + over bytes.
  auto json_at_cap = [&](std::string_view key, std::string_view tool, long over) {
    auto fill = entryFill(tool, kCmd);
    // frame is the size of the merged text with an empty pad, and each x adds one byte to it. With
    // a cap of 1000 and a frame of 230, over = 1 gives 771 x's and a merged text of 1001 bytes.
    // jsonEdit does not read the file, so the path "p" need not exist.
    std::size_t frame = jsonEdit("p", "{\"pad\":\"\"}", key, fill).value().Content->size();
    return "{\"pad\":\"" + std::string(cap - frame + over, 'x') + "\"}";
  };
  // A comment that leaves the merged text over bytes past the cap.
  auto text_at_cap = [&](std::string_view start, std::string_view end, std::string_view body, long over) {
    // Measured on a comment that also ends in a newline, because the text put between the old
    // content and an appended block depends on that newline. The frame then differs from the real
    // merge by the x's alone.
    std::size_t frame = mergeMarkersInto("#\n", body, start, end).Content.size();
    return "#" + std::string(cap - frame + over, 'x') + "\n";
  };
  const std::string codex_body = codexBody("", kCmd);
  const std::string instructions = "the block";
  // A block without its approval tables: EnsureCodexToolApprovals would add them.
  const std::string bare_block =
      std::string(kCodexStart) + "\n[mcp_servers.brannox]\n" + std::string(kCodexEnd) + "\n";
  struct Case {
    const char* name;
    const char* file;
    // Wire, MergeMarkerBlock and EnsureCodexToolApprovals take different arguments, so each case
    // wraps its call in a function of the project folder.
    std::function<Result<std::string>(const std::string& project)> run;
    std::string existing;
    bool written;
  } cases[] = {
      {"claude at the cap", ".mcp.json", [](auto& p) { return Wire("claude", kCmd, p); },
       json_at_cap("mcpServers", "claude", 0), true},
      {"claude a byte over", ".mcp.json", [](auto& p) { return Wire("claude", kCmd, p); },
       json_at_cap("mcpServers", "claude", 1), false},
      {"claude nested 9,990 deep", ".mcp.json", [](auto& p) { return Wire("claude", kCmd, p); },
       "{\"deep\":" + nested + "}", false},
      {"cursor nested 9,990 deep", ".cursor/mcp.json", [](auto& p) { return Wire("cursor", kCmd, p); },
       "{\"deep\":" + nested + "}", false},
      {"opencode at the cap", "opencode.json", [](auto& p) { return Wire("opencode", kCmd, p); },
       json_at_cap("mcp", "opencode", 0), true},
      {"opencode a byte over", "opencode.json", [](auto& p) { return Wire("opencode", kCmd, p); },
       json_at_cap("mcp", "opencode", 1), false},
      {"codex at the cap", ".codex/config.toml", [](auto& p) { return Wire("codex", kCmd, p); },
       text_at_cap(kCodexStart, kCodexEnd, codex_body, 0), true},
      {"codex a byte over", ".codex/config.toml", [](auto& p) { return Wire("codex", kCmd, p); },
       text_at_cap(kCodexStart, kCodexEnd, codex_body, 1), false},
      {"instructions at the cap", "AGENTS.md",
       [&](auto& p) { return MergeMarkerBlock(p + "/AGENTS.md", instructions); },
       text_at_cap(kInstructionsStart, kInstructionsEnd, instructions, 0), true},
      {"instructions a byte over", "AGENTS.md",
       [&](auto& p) { return MergeMarkerBlock(p + "/AGENTS.md", instructions); },
       text_at_cap(kInstructionsStart, kInstructionsEnd, instructions, 1), false},
      {"codex approvals past the cap", ".codex/config.toml",
       [](auto& p) { return EnsureCodexToolApprovals(p); },
       "#" + std::string(cap - 400, 'x') + "\n" + bare_block, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("wiring_test");
    const std::string path = dir.Join(c.file);
    WriteFile(path, c.existing);
    auto msg = c.run(dir.path());
    ASSERT_TRUE(msg.ok()) << msg.error().Text();
    const std::string now = ReadFile(path);
    if (c.written) {
      // The exact size shows that the padding was worked out right and that a text of cap bytes is
      // still allowed. The same limit must then let the file be read again.
      EXPECT_EQ(now.size(), cap);
      EXPECT_TRUE(fsx::ReadFile(path, fsx::kToolFile).ok());
      continue;
    }
    EXPECT_NE(msg->find(path + " would be over 1 MiB, too large for a tool's settings or instructions — left "
                               "untouched"),
              std::string::npos)
        << *msg;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a failure, and they
    // can be a megabyte each.
    EXPECT_TRUE(now == c.existing) << "the file changed";
  }
}

TEST(Wire, UnknownToolWritesNothing) {
  testkit::TempDir dir("wiring_test");
  auto msg = Wire("aider", kCmd, dir.path());
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(*msg, "no tool config for aider");
  // The folder must stay empty, so neither a config file nor a folder for one may be made before
  // the tool name is known.
  EXPECT_TRUE(testkit::ListDir(dir.path()).empty());
}

TEST(Wire, CodexSequenceKeepsCommentsAndApprovalTables) {
  testkit::TempDir dir("wiring_test");
  const std::string path = dir.Join(".codex/config.toml");

  auto created = Wire("codex", kCmd, dir.path());
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(*created, path + " (created)");
  std::string first = ReadFile(path);
  EXPECT_TRUE(first.starts_with(
      "# brannox-messaging:start\n[mcp_servers.brannox]\ncommand = \"/opt/brannox/bin/brannox\"\n"
      "args = [\"mcp\", \"--agent\", \"ada\"]\n[mcp_servers.brannox.tools.whoami]\napproval_mode = "
      "\"approve\"\n"))
      << first;
  EXPECT_TRUE(
      first.ends_with("[mcp_servers.brannox.tools.save_attachment]\napproval_mode = \"approve\"\n"
                      "# brannox-messaging:end\n"));
  auto t = parse_toml(first);
  // One approval table for each routine tool. Counting them in the parsed result also shows that
  // the tables landed under mcp_servers.brannox.
  EXPECT_EQ(t["mcp_servers"]["brannox"]["tools"].as_table()->size(), routineCodexTools.size());

  ino_t before = inode(path);
  auto again = Wire("codex", kCmd, dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, path + " (unchanged)");
  EXPECT_EQ(inode(path), before) << "an unchanged block is not rewritten";

  // The user's own lines inside and around the block, and a table dropped by hand.
  std::string edited = "model = \"o3\"\n[mcp_servers.other]\ncommand = \"x\"\n\n" + first;
  // Taking out the mark_read table lets the update show that it adds a missing table again.
  auto at = edited.find("[mcp_servers.brannox.tools.mark_read]\napproval_mode = \"approve\"\n");
  edited.erase(at,
               std::string("[mcp_servers.brannox.tools.mark_read]\napproval_mode = \"approve\"\n").size());
  // The added lines stand before the first tools header, so TOML counts them as keys of
  // mcp_servers.brannox. Wiring has to drop env_vars, keep the note and startup_timeout_sec, and
  // leave the user's "prompt" as it is instead of going back to "approve".
  edited.replace(
      edited.find("[mcp_servers.brannox.tools.whoami]\napproval_mode = \"approve\""),
      std::string("[mcp_servers.brannox.tools.whoami]\napproval_mode = \"approve\"").size(),
      "# my note\nenv_vars = [\"OLD\"]\nstartup_timeout_sec = 30\n[mcp_servers.brannox.tools.whoami]\n"
      "approval_mode = \"prompt\"");
  edited += "\n[projects.\"/w\"]\ntrust_level = \"trusted\"\n";
  WriteFile(path, edited);

  // Only the program path differs from kCmd, so the command line is the one wired value that
  // changes.
  Command moved{"/usr/local/bin/brannox", {"mcp", "--agent", "ada"}};
  auto updated = Wire("codex", moved, dir.path());
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(*updated, path + " (updated)");
  std::string now = ReadFile(path);
  EXPECT_NE(now.find("command = \"/usr/local/bin/brannox\"\n"), std::string::npos) << now;
  EXPECT_EQ(now.find("/opt/brannox"), std::string::npos);
  EXPECT_EQ(now.find("env_vars"), std::string::npos) << "old env_vars lines are dropped";
  // Searching for one unbroken run of text shows that env_vars went without leaving a blank line
  // and that the kept lines are still in their old order, ahead of the whoami table.
  EXPECT_NE(now.find("# my note\nstartup_timeout_sec = 30\n[mcp_servers.brannox.tools.whoami]\napproval_mode "
                     "= \"prompt\""),
            std::string::npos)
      << now;
  EXPECT_TRUE(
      now.starts_with("model = \"o3\"\n[mcp_servers.other]\ncommand = \"x\"\n\n# brannox-messaging:start\n"));
  // The mark_read table returns at the end of the block, not in its old place: kept lines stay
  // where they are and missing tables follow them. After the end marker the user's text goes on as
  // before.
  EXPECT_TRUE(
      now.ends_with("[mcp_servers.brannox.tools.mark_read]\napproval_mode = \"approve\"\n"
                    "# brannox-messaging:end\n\n[projects.\"/w\"]\ntrust_level = \"trusted\"\n"))
      << now;
  // The text checks above cannot tell which table a key belongs to. Parsing shows that the timeout
  // is still a key of the server and that the user's own tables kept their values.
  auto parsed = parse_toml(now);
  EXPECT_EQ(parsed["model"].value<std::string>(), "o3");
  EXPECT_EQ(parsed["mcp_servers"]["other"]["command"].value<std::string>(), "x");
  EXPECT_EQ(parsed["projects"]["/w"]["trust_level"].value<std::string>(), "trusted");
  EXPECT_EQ(parsed["mcp_servers"]["brannox"]["tools"]["whoami"]["approval_mode"].value<std::string>(),
            "prompt");
  EXPECT_EQ(parsed["mcp_servers"]["brannox"]["startup_timeout_sec"].value<int>(), 30);
  EXPECT_EQ(parsed["mcp_servers"]["brannox"]["tools"].as_table()->size(), routineCodexTools.size());
}

// An existing empty file counts as "appended", while "created" is for a file that was not there.
// One blank line parts the block from text before it: text without a final newline gets two
// newlines, text with one gets a single newline more.
TEST(Wire, CodexFileEdges) {
  struct Case {
    const char* name;
    std::string existing;
    std::string word;
    std::string before_block;  // what stands before the start marker afterwards
  };
  const Case cases[] = {
      {"empty file gets the block alone", "", "appended", ""},
      {"no final newline gets a blank line", "model = \"o3\"", "appended", "model = \"o3\"\n\n"},
      {"final newline gets one more", "model = \"o3\"\n", "appended", "model = \"o3\"\n\n"},
      {"end before start is no block", "# brannox-messaging:end\n# brannox-messaging:start\n", "appended",
       "# brannox-messaging:end\n# brannox-messaging:start\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("wiring_test");
    std::string path = dir.Join(".codex/config.toml");
    WriteFile(path, c.existing);
    auto msg = Wire("codex", kCmd, dir.path());
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ(*msg, path + " (" + c.word + ")");
    std::string now = ReadFile(path);
    EXPECT_EQ(now.substr(0, c.before_block.size()), c.before_block);
    // The block has to begin right after the expected text, so a further blank line would fail
    // here.
    EXPECT_TRUE(
        std::string_view(now).substr(c.before_block.size()).starts_with("# brannox-messaging:start\n"));
    parse_toml(now);
  }
}

// A TOML array of the routine tools' approval tables as the first wiring writes them.
std::string all_tables() {
  return codexApprovalTables(std::vector<std::string>(routineCodexTools.begin(), routineCodexTools.end()));
}

// The old texts hold things that a plain line search would misread. The string "B]" in env_vars
// contains a bracket that does not close the array, and the multi-line note contains lines that
// look like command and args but are part of a string. After the merge the first two keys must be
// gone whole and the note must be there whole.
TEST(Wire, CodexConfigStaysValidToml) {
  const std::string S = "# brannox-messaging:start", E = "# brannox-messaging:end";
  // Has the shape that wiring itself writes for kCmd, so in the stray marker case the block may be
  // replaced by the same text without the bytes around it moving.
  const std::string block = S + "\n[mcp_servers.brannox]\ncommand = \"/opt/brannox/bin/brannox\"\n" +
                            "args = [\"mcp\", \"--agent\", \"ada\"]\n" + all_tables() + "\n" + E;
  const std::string user_tables =
      "# my settings\nmodel = \"o3\" # the default\n\n[mcp_servers.other]\ncommand = \"x\"\n"
      "args = [\n  \"a\", # first\n  \"b\",\n]\n\n[projects.\"/w\"]\ntrust_level = \"trusted\"\n";
  // before and after are compared exactly, so they hold the user's whole text outside the markers.
  // An empty kept means the case has no line to look for in the block.
  struct Case {
    const char* name;
    std::string old;
    std::string before, after;  // the user's bytes around our block afterwards
    std::string kept;           // a line of the old block that stays in it
  } cases[] = {
      {"comments and other tables", user_tables, user_tables + "\n", "\n", ""},
      {"a multi-line args array in the block",
       "top = 1\n" + S +
           "\n[mcp_servers.brannox]\ncommand = \"/old\"\nargs = [\n  \"mcp\",\n  \"--agent\", \"ada\" # "
           "me\n]\n" +
           "env_vars = [\"A\",\n\n  \"B]\"]\nstartup_timeout_sec = 30\n" + E + "\ntail = 2\n",
       "top = 1\n", "\ntail = 2\n", "startup_timeout_sec = 30"},
      {"a multi-line string kept whole, blank line and all",
       S + "\n[mcp_servers.brannox]\nnote = \"\"\"\ncommand = \"no\"\n\nargs = [\n\"\"\"\n" + E + "\n", "",
       "\n", "note = \"\"\"\ncommand = \"no\"\n\nargs = [\n\"\"\""},
      {"a stray end marker before the block", E + "\nmodel = \"o3\"\n\n" + block + "\n",
       E + "\nmodel = \"o3\"\n\n", "\n", ""},
      {"a stray end marker and an old block", "x = 1\n" + E + "\n" + S + "\ncommand = \"/old\"\n" + E + "\n",
       "x = 1\n" + E + "\n", "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("wiring_test");
    std::string path = dir.Join(".codex/config.toml");
    WriteFile(path, c.old);
    auto msg = Wire("codex", kCmd, dir.path());
    ASSERT_TRUE(msg.ok()) << msg.error().Text();
    std::string now = ReadFile(path);
    // The end marker is searched from the back because some cases have a stray one ahead of the
    // block. A forward search would find that one, and e would lie before s.
    std::size_t s = now.find(S), e = now.rfind(E);
    ASSERT_NE(s, std::string::npos);
    // A second start marker would mean that a block was appended where the old one should have
    // been replaced.
    EXPECT_EQ(now.find(S, s + 1), std::string::npos) << "one block: " << now;
    EXPECT_EQ(now.substr(0, s), c.before);
    EXPECT_EQ(now.substr(e + E.size()), c.after);
    if (!c.kept.empty()) {
      EXPECT_NE(now.find(c.kept), std::string::npos) << now;
    }
    auto t = parse_toml(now);
    EXPECT_EQ(t["mcp_servers"]["brannox"]["command"].value<std::string>(), kCmd.Command);
    auto args = t["mcp_servers"]["brannox"]["args"].as_array();
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(args->size(), 3u);
    auto approvals = EnsureCodexToolApprovals(dir.path());
    ASSERT_TRUE(approvals.ok());
    // Ties two functions together: what Wire writes must count as complete for
    // EnsureCodexToolApprovals, or it would add tables right after a fresh wiring.
    EXPECT_EQ(*approvals, "") << "the block is found and complete";
    auto again = Wire("codex", kCmd, dir.path());
    ASSERT_TRUE(again.ok());
    // A second run with the same command must find nothing to change. This fails if a merge adds a
    // line or a blank line each time.
    EXPECT_EQ(*again, path + " (unchanged)");
  }
}

TEST(Wire, CodexConfigThatWouldBreakIsLeftForTheUser) {
  const std::string S = "# brannox-messaging:start", E = "# brannox-messaging:end";
  struct Case {
    const char* name;
    std::string old;
    std::string words;  // after the path
  } cases[] = {
      {"the user's own server table", "model = \"o3\"\n[mcp_servers.brannox]\ncommand = \"/usr/bin/other\"\n",
       ": line 2: cannot redefine existing table 'mcp_servers.brannox'"},
      {"the user's own server after an empty block",
       S + "\n" + E + "\n[mcp_servers.brannox]\ncommand = \"x\"\n",
       ": line 3: cannot redefine existing table 'mcp_servers.brannox'"},
      {"a dotted key for the server", "mcp_servers.brannox.command = \"x\"\n",
       ": line 1: cannot redefine existing table 'mcp_servers.brannox'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("wiring_test");
    std::string path = dir.Join(".codex/config.toml");
    WriteFile(path, c.old);
    ino_t before = inode(path);
    auto msg = Wire("codex", kCmd, dir.path());
    ASSERT_FALSE(msg.ok());
    EXPECT_EQ(msg.error().Text(),
              path + c.words + " — the Brannox entry cannot be written beside it; edit it by hand");
    EXPECT_EQ(ReadFile(path), c.old);
    // The same inode shows that the refusal came before the file was replaced, not that the old
    // bytes were put back.
    EXPECT_EQ(inode(path), before);
  }

  // Text that was no TOML before is not ours to guard: the block goes in as it always did.
  testkit::TempDir dir("wiring_test");
  // The first line has no value, so this text fails to parse before the merge as well. The server
  // table on the second line then does not stop the block, unlike in the cases above.
  WriteFile(dir.Join(".codex/config.toml"), "model = \n[mcp_servers.brannox]\n");
  auto msg = Wire("codex", kCmd, dir.path());
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  EXPECT_EQ(*msg, dir.Join(".codex/config.toml") + " (appended)");
}

// The refusal depends on both texts: the new one must fail to parse where the old one did parse.
// Empty old text counts as parsing, so a new file is held to the rule. The bytes "[x" are refused
// as TOML for a new file but pass as Syntax::Text.
TEST(SyntaxRefusal, OnlyTextThatStopsParsing) {
  struct Case {
    const char* name;
    Syntax syntax;
    std::string old, bytes;
    std::string want;  // "": may be written
  } cases[] = {
      {"toml that still parses", Syntax::TOML, "a = 1\n", "a = 1\nb = 2\n", ""},
      {"toml broken by the edit", Syntax::TOML, "a = 1\n", "a = 1\na = 2\n",
       "f: line 2: cannot redefine existing integer 'a' — the Brannox entry cannot be written beside it; "
       "edit it by hand"},
      {"toml that never parsed", Syntax::TOML, "a = \n", "a = \nb = 1\n", ""},
      {"a new toml file", Syntax::TOML, "", "[x\n",
       "f: line 1: expected ']', saw '\\n' — the Brannox entry cannot be written beside it; edit it by hand"},
      {"json that no longer decodes", Syntax::JSON, "{}", "{",
       "f: the new text would not be valid JSON (jsonx: unexpected end of JSON input) — edit it by hand"},
      {"json that never decoded", Syntax::JSON, "{", "{,", ""},
      {"plain text", Syntax::Text, "", "[x\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Err got = syntaxRefusal("f", c.old, c.bytes, c.syntax);
    // An empty Err tests false and stands for "may be written", which the table spells as an empty
    // string.
    EXPECT_EQ(got ? got.Text() : "", c.want);
  }
}

TEST(Wire, CodexReadsBackTheExactProgramPath) {
  testkit::TempDir dir("wiring_test");
  // Quotes, backslashes, a tab and DEL, which TOML takes only escaped.
  Command odd{"/opt/we\"ird\\dir\t\x7f/brannox", {"mcp", "--agent", "ünï"}};
  ASSERT_TRUE(Wire("codex", odd, dir.path()).ok());
  auto t = parse_toml(ReadFile(dir.Join(".codex/config.toml")));
  EXPECT_EQ(t["mcp_servers"]["brannox"]["command"].value<std::string>(), odd.Command);
  auto args = t["mcp_servers"]["brannox"]["args"].as_array();
  ASSERT_NE(args, nullptr);
  ASSERT_EQ(args->size(), 3u);
  EXPECT_EQ((*args)[2].value<std::string>(), "ünï");
  // DefaultAgent decodes the args line as JSON, while the checks above read it as TOML. The
  // written strings therefore have to mean the same in both.
  EXPECT_EQ(DefaultAgent("codex", dir.path()).first, "ünï");
}

TEST(MergeMarkers, Table) {
  const std::string S = "<!-- brannox-messaging:start -->", E = "<!-- brannox-messaging:end -->";
  // Has no final newline, because a replacement ends at the end marker and keeps what follows,
  // while an append adds a newline of its own. The "same block" case puts a y straight after the
  // marker to check this.
  const std::string block = S + "\nnew\n" + E;
  struct Case {
    const char* name;
    std::string old;
    std::string want;
    const char* word;
  };
  const Case cases[] = {
      {"empty", "", block + "\n", "appended"},
      {"no final newline", "# Notes", "# Notes\n\n" + block + "\n", "appended"},
      {"final newline", "# Notes\n", "# Notes\n\n" + block + "\n", "appended"},
      {"end before start", E + "\n" + S + "\n", E + "\n" + S + "\n\n" + block + "\n", "appended"},
      {"start only", S + "\nold", S + "\nold\n\n" + block + "\n", "appended"},
      {"replaced in the middle", "top\n" + S + "\nold\nlines\n" + E + "\nbottom\n",
       "top\n" + block + "\nbottom\n", "updated"},
      {"first block only", S + "\na\n" + E + "\n" + S + "\nb\n" + E, block + "\n" + S + "\nb\n" + E,
       "updated"},
      {"same block", "x\n" + block + "y", "x\n" + block + "y", "unchanged"},
      // A start marker left without an end got a block appended after it; the next merge must
      // replace only that block, not the user's text after the stray marker.
      {"stray start before the block", S + "\nnotes\n\n" + S + "\nold\n" + E + "\n",
       S + "\nnotes\n\n" + block + "\n", "updated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Merged m = mergeMarkersInto(c.old, "new", S, E);
    EXPECT_EQ(m.Content, c.want);
    EXPECT_EQ(m.Word, c.word);
  }
}

// The first three calls go through the three outcomes in order: no file, the same body again,
// another body. Each starts from the file left by the one before, so they cannot be reordered.
TEST(MergeMarkerBlock, CreatesAppendsAndLeavesUnchangedFilesAlone) {
  testkit::TempDir dir("wiring_test");
  std::string path = dir.Join("CLAUDE.md");
  auto created = MergeMarkerBlock(path, "body");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(*created, path + " (created)");
  EXPECT_EQ(ReadFile(path), "<!-- brannox-messaging:start -->\nbody\n<!-- brannox-messaging:end -->\n");
  ino_t before = inode(path);
  auto same = MergeMarkerBlock(path, "body");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, path + " (unchanged)");
  // Shows that an unchanged block is not written again, which the message alone would not prove.
  EXPECT_EQ(inode(path), before);
  auto updated = MergeMarkerBlock(path, "other");
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(*updated, path + " (updated)");

  std::filesystem::create_directory(dir.Join("AGENTS.md"));
  auto unreadable = MergeMarkerBlock(dir.Join("AGENTS.md"), "body");
  ASSERT_TRUE(unreadable.ok());
  EXPECT_EQ(*unreadable, dir.Join("AGENTS.md") + " could not be read (is a directory) — left untouched");
}

// want lists the tools that still need a table. It is also empty where adding one would not do:
// TOML closes an inline table such as tools = {}, so a later header cannot add to it, and text
// like "[[a]" or a bad escape cannot be read for sure.
TEST(MissingCodexToolApprovals, Table) {
  std::vector<std::string> all(routineCodexTools.begin(), routineCodexTools.end());
  // Keeps the order of routineCodexTools, which matters because comparing two vectors compares
  // their order too.
  auto without = [&](std::vector<std::string> gone) {
    std::vector<std::string> out;
    for (const auto& t : all) {
      if (std::find(gone.begin(), gone.end(), t) == gone.end()) out.push_back(t);
    }
    return out;
  };
  struct Case {
    const char* name;
    const char* toml;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", "", all},
      {"a header inside the block", "# brannox-messaging:start\n[mcp_servers.brannox.tools.whoami]\n",
       without({"whoami"})},
      {"a header anywhere", "[mcp_servers.brannox.tools.whoami.extra]\n# brannox-messaging:start\n",
       without({"whoami"})},
      {"a dotted key under the server", "[mcp_servers.brannox]\ntools.whoami.approval_mode = \"approve\"\n",
       without({"whoami"})},
      {"a dotted key at the top", "mcp_servers.brannox.tools.mark_read.approval_mode = \"approve\"\n",
       without({"mark_read"})},
      {"quoted keys", "[ mcp_servers . \"brannox\" . tools . 'send_message' ] # note\n",
       without({"send_message"})},
      {"escaped quoted key", "[mcp_servers.brannox.tools.\"who\\u0061mi\"]\n", without({"whoami"})},
      {"an array of tables", "[[mcp_servers.brannox.tools.answer_question]]\n", without({"answer_question"})},
      {"a key under the tools table",
       "[mcp_servers.brannox.tools]\nget_attachment = { approval_mode = \"approve\" }\n",
       without({"get_attachment"})},
      {"commented out", "# [mcp_servers.brannox.tools.whoami]\n  #whoami = 1\n", all},
      {"multi-line list lines are skipped", "x = [\n  \"a\",\n  2,\n]\ny = 1\n", all},
      {"another server's tools", "[mcp_servers.other.tools.whoami]\n", all},
      {"inline tools under the server", "[mcp_servers.brannox]\ntools = { whoami = {} }\n", {}},
      {"inline tools at the top", "mcp_servers.brannox.tools = {}\n", {}},
      {"inline server", "[mcp_servers]\nbrannox = { command = \"x\" }\n", {}},
      {"inline servers", "mcp_servers = {}\n", {}},
      {"a lone brace", "x = {\n}\n", {}},
      {"text after a header", "[mcp_servers.brannox.tools.whoami] x\n", {}},
      {"an array header closed once", "[[a]\n", {}},
      {"a bad escape", "[\"a\\q\"]\n", {}},
      {"an unterminated key", "'abc = 1\n", {}},
      {"a hash inside a quoted key cuts the line", "[projects.\"/a#b\"]\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missingCodexToolApprovals(c.toml), c.want);
  }
}

TEST(EnsureCodexToolApprovals, Outcomes) {
  testkit::TempDir dir("wiring_test");
  const std::string path = dir.Join(".codex/config.toml");
  auto missing = EnsureCodexToolApprovals(dir.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing,
            "codex: .codex/config.toml is missing — run brannox add to save routine tool approvals");

  // The markers are there but in the wrong order, which counts as having no block. The file is
  // present this time, so the message differs from the one above.
  WriteFile(path, "# brannox-messaging:end\n# brannox-messaging:start\n");
  auto no_block = EnsureCodexToolApprovals(dir.path());
  ASSERT_TRUE(no_block.ok());
  EXPECT_EQ(*no_block,
            "codex: .codex/config.toml has no Brannox marker block — run brannox add to save routine tool "
            "approvals");

  // Wiring a second folder supplies a complete block, which is then damaged by hand and written to
  // the first folder.
  ASSERT_TRUE(Wire("codex", kCmd, dir.path() + "/other").ok());
  std::string full = ReadFile(dir.Join("other/.codex/config.toml"));
  // Drop two tables and the newline before the end marker.
  std::string edited = full;
  // These two tables stand first and last in the block, so the gaps are at both ends. The saved
  // message should name both, in the order of the routine tools.
  for (std::string tool : {"whoami", "save_attachment"}) {
    std::string table = "[mcp_servers.brannox.tools." + tool + "]\napproval_mode = \"approve\"\n";
    edited.erase(edited.find(table), table.size());
  }
  // Puts the end marker on the same line as the last approval, after three spaces. It is still a
  // valid TOML comment there, but new tables added straight before it would run on from that line,
  // so a newline has to go in first.
  edited.replace(edited.find("\n# brannox-messaging:end"), 1, "   ");
  edited = "[projects.\"/w\"]\ntrust_level = \"trusted\"\n" + edited + "[tail]\nx = 1\n";
  WriteFile(path, edited);
  auto saved = EnsureCodexToolApprovals(dir.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved,
            "codex: saved approval for 2 Brannox tools in .codex/config.toml (whoami, save_attachment)");
  std::string now = ReadFile(path);
  // The three spaces stay, a newline follows them, and the two tables come before the end marker,
  // which now has a line to itself. The text after the marker is as it was.
  EXPECT_NE(now.find("approve\"   \n[mcp_servers.brannox.tools.whoami]\napproval_mode = \"approve\"\n"
                     "[mcp_servers.brannox.tools.save_attachment]\napproval_mode = \"approve\"\n# "
                     "brannox-messaging:end\n"
                     "[tail]\nx = 1\n"),
            std::string::npos)
      << now;
  auto parsed = parse_toml(now);
  EXPECT_EQ(parsed["tail"]["x"].value<int>(), 1);
  EXPECT_EQ(parsed["projects"]["/w"]["trust_level"].value<std::string>(), "trusted");

  ino_t before = inode(path);
  auto nothing = EnsureCodexToolApprovals(dir.path());
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, "");
  // With no table missing, the message is empty and the file is not replaced.
  EXPECT_EQ(inode(path), before);

  // The markers are present but tools is an inline table, which a later header cannot extend. The
  // result is empty, with no message for the caller to log.
  WriteFile(path, "[mcp_servers.brannox]\ntools = {}\n# brannox-messaging:start\n# brannox-messaging:end\n");
  auto unsafe = EnsureCodexToolApprovals(dir.path());
  ASSERT_TRUE(unsafe.ok());
  EXPECT_EQ(*unsafe, "");
}

// Covers the path from a tool's file to the agent name: which list is read, what is dropped from
// it and which "--agent" counts. found tells a missing name apart, since agent is empty then too.
TEST(DefaultAgent, FindsTheWordAfterAgent) {
  struct Case {
    const char* name;
    const char* tool;
    const char* file;
    std::string content;
    std::string want;
    bool found;
  };
  // args goes in as raw JSON, so a case can hold a list with numbers in it. The three braces close
  // the entry, the container and the root object.
  auto claude = [](const char* args) {
    return std::string(R"({"mcpServers":{"brannox":{"command":"b","args":)") + args + "}}}";
  };
  // In "the next one counts" the 7 is dropped, leaving "--agent", "", "--agent", "bo". The first
  // option has an empty word after it and is passed over, and the second gives bo. The codex case
  // has an args line that is no array, followed by an indented one that is read.
  const Case cases[] = {
      {"claude", "claude", ".mcp.json", claude(R"(["mcp","--agent","ada"])"), "ada", true},
      {"empty word", "claude", ".mcp.json", claude(R"(["mcp","--agent",""])"), "", false},
      {"standing last", "claude", ".mcp.json", claude(R"(["mcp","--agent"])"), "", false},
      {"the next one counts", "cursor", ".cursor/mcp.json", claude(R"(["--agent","",7,"--agent","bo"])"),
       "bo", true},
      {"texts only", "cursor", ".cursor/mcp.json", claude(R"(["--agent",7,"bo"])"), "bo", true},
      {"joined option", "claude", ".mcp.json", claude(R"(["mcp","--agent=ada"])"), "", false},
      {"opencode", "opencode", "opencode.json",
       R"({"mcp":{"brannox":{"command":["/b","mcp","--agent","cy"]}}})", "cy", true},
      {"codex", "codex", ".codex/config.toml",
       "# brannox-messaging:start\nargs = 1\n  args = [\"mcp\", \"--agent\", \"di\"]\n# "
       "brannox-messaging:end\n",
       "di", true},
      {"codex outside the block", "codex", ".codex/config.toml",
       "args = [\"--agent\", \"di\"]\n# brannox-messaging:start\n# brannox-messaging:end\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("wiring_test");
    WriteFile(dir.Join(c.file), c.content);
    auto [agent, found] = DefaultAgent(c.tool, dir.path());
    EXPECT_EQ(agent, c.want);
    EXPECT_EQ(found, c.found);
  }
}

// The cursor file has the container but no brannox object, so that tool is left out and three
// remain. The codex entry has no "--agent" and is still listed, with an empty agent. The opencode
// pin is a number, not a string, and reads as empty.
TEST(WiredTools, ListsEachWiredToolWithItsPin) {
  testkit::TempDir dir("wiring_test");
  WriteFile(dir.Join(".mcp.json"),
            R"({"mcpServers":{"brannox":{"args":["mcp","--agent","ada"],"env":{"BRANNOX_AGENT":"old"}}}})");
  WriteFile(dir.Join(".codex/config.toml"),
            "# brannox-messaging:start\nargs = [\"mcp\"]\nenv = { BRANNOX_AGENT = \"pin\" }\n# "
            "brannox-messaging:end\n");
  WriteFile(dir.Join(".cursor/mcp.json"), R"({"mcpServers":{"other":{}}})");
  WriteFile(dir.Join("opencode.json"),
            R"({"mcp":{"brannox":{"command":["b","--agent","cy"],"environment":{"BRANNOX_AGENT":3}}}})");
  auto wired = WiredTools(dir.path());
  // Has to be an ASSERT, because the lines below index the first three elements and would read
  // past the end of a shorter list.
  ASSERT_EQ(wired.size(), 3u);
  auto row = [](const Wired& w) { return w.Tool + "|" + w.File + "|" + w.Agent + "|" + w.EnvPin; };
  EXPECT_EQ(row(wired[0]), "claude|.mcp.json|ada|old");
  EXPECT_EQ(row(wired[1]), "codex|.codex/config.toml||pin");
  EXPECT_EQ(row(wired[2]), "opencode|opencode.json|cy|");
}

// The tool found for a provider is passed on to InstructionFile. For "claude" and for an empty
// provider that tool is empty, and an empty tool gets AGENTS.md.
TEST(ToolFor, MapsProvidersAndInstructionFiles) {
  struct Case {
    const char* provider;
    const char* tool;
    const char* instructions;
  };
  const Case cases[] = {
      {"claude_code", "claude", "CLAUDE.md"}, {"claude", "", "AGENTS.md"},
      {"codex", "codex", "AGENTS.md"},        {"cursor", "cursor", "AGENTS.md"},
      {"opencode", "opencode", "AGENTS.md"},  {"", "", "AGENTS.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(ToolFor(c.provider), c.tool);
    EXPECT_EQ(InstructionFile(ToolFor(c.provider)), c.instructions);
  }
  // The project path ends in a slash, and joining must not double it.
  EXPECT_EQ(CursorServerPath("/w/p/"), "/w/p/.cursor/mcp.json");
}

TEST(BridgeCommand, NamesThisProgram) {
  auto cmd = BridgeCommand();
  ASSERT_TRUE(cmd.ok()) << cmd.error().Text();
  // On Linux this link names the running program, so resolving it gives an answer that does not
  // come from the code under test.
  char* real = ::realpath("/proc/self/exe", nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(cmd->Command, real);
  ::free(real);
  EXPECT_EQ(cmd->Args, std::vector<std::string>{"mcp"});
}

// Each way of writing a tool's file, with a file it changes.
struct Writer {
  const char* name;
  const char* file;
  const char* content;
  std::function<Result<std::string>(const std::string& dir)> run;
};
// Each content is one that its run must change. With an entry already in place, codex, approvals
// and instructions would stop at "unchanged" or at nothing to do, and the injected faults would
// not be reached. The approvals entry has an empty block, so its tables are missing.
const Writer writers[] = {
    {"json", ".mcp.json", "{\"mine\": true}\n", [](const std::string& d) { return Wire("claude", kCmd, d); }},
    {"codex", ".codex/config.toml", "model = \"o3\"\n",
     [](const std::string& d) { return Wire("codex", kCmd, d); }},
    {"approvals", ".codex/config.toml", "# brannox-messaging:start\n# brannox-messaging:end\n",
     [](const std::string& d) { return EnsureCodexToolApprovals(d); }},
    {"instructions", "AGENTS.md", "# Mine\n",
     [](const std::string& d) { return MergeMarkerBlock(d + "/AGENTS.md", "x"); }},
};

// Fails a write at each of its steps in turn. Whatever the step, the result must be an error, with
// the old bytes and mode still in place and no temporary in the folder.
TEST(WriteText, InterruptedWriteLeavesTheFileAsItWas) {
  for (const Writer& w : writers) {
    for (std::string step : {"mkdir", "open", "write", "sync", "close", "rename"}) {
      SCOPED_TRACE(std::string(w.name) + " " + step);
      testkit::TempDir dir("wiring_test");
      std::string path = dir.Join(w.file);
      WriteFile(path, w.content, 0640);
      ::chmod(path.c_str(), 0640);
      std::string folder = std::filesystem::path(path).parent_path().string();
      // The hook is called with the name of the step about to run. An error returned from it fails
      // that step, and an empty Err lets the write go on.
      setWriteFault([&](std::string_view at) { return at == step ? fault::Plain("injected") : Err(); });
      auto msg = w.run(dir.path());
      // Cleared before the checks, because a failing ASSERT leaves the test at once. The hook
      // refers to the loop's step by reference, so it must not be called after this round.
      setWriteFault(nullptr);
      ASSERT_FALSE(msg.ok());
      // The mkdir step is reached although the folder is there already, and its message names the
      // folder instead of the file.
      EXPECT_EQ(msg.error().Text(), step == "mkdir" ? "could not create " + folder + " (injected)"
                                                    : "could not write " + path + " (injected)");
      EXPECT_EQ(ReadFile(path), w.content);
      EXPECT_EQ(mode_of(path), 0640u);
      EXPECT_EQ(testkit::ListDir(folder),
                std::vector<std::string>{std::filesystem::path(path).filename().string()})
          << "no temporary is left";
    }
  }
}

// For a tool's file the link is followed: the new file takes the place of the one it names, in
// that file's folder. Mode and group have to be carried over, or a private file could become
// readable by others.
TEST(Wire, ALinkedToolFileIsReplacedWhereItLivesWithItsMode) {
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    testkit::TempDir dir("wiring_test");
    // The link names a private file in another folder, through a relative path.
    std::string real = dir.Join("keep/real"), path = dir.Join(w.file);
    WriteFile(real, w.content, 0600);
    // An owner of -1 leaves the owner as it is. Changing the group to one we are not in needs
    // privileges, so the result is kept and the group is checked further down only if this worked.
    bool regrouped = ::chown(real.c_str(), static_cast<uid_t>(-1), 65534) == 0;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // A relative link is resolved from the folder it stands in, not from the working directory, so
    // the path is worked out from there.
    std::filesystem::create_symlink(
        std::filesystem::relative(real, std::filesystem::path(path).parent_path()), path);
    mode_t temp_mode = 0;
    setWriteFault([&](std::string_view at) {
      // When the write step is reported the temporary is already there but not yet renamed, so its
      // mode can be taken. If no temporary is seen in keep, temp_mode stays 0 and the check for
      // 0600 fails.
      if (at == "write") {
        for (const auto& name : testkit::ListDir(dir.Join("keep"))) {
          if (name.ends_with(".tmp")) temp_mode = mode_of(dir.Join("keep/" + name));
        }
      }
      return Err();
    });
    auto msg = w.run(dir.path());
    setWriteFault(nullptr);
    ASSERT_TRUE(msg.ok()) << msg.error().Text();
    EXPECT_TRUE(std::filesystem::is_symlink(path)) << "the link stays";
    // Reading through the real path shows that the change did not end up in a new file put in
    // place of the link.
    EXPECT_NE(ReadFile(real), w.content) << "the file the link names gets the change";
    EXPECT_EQ(mode_of(real), 0600u);
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    if (regrouped) {
      EXPECT_EQ(st.st_gid, 65534u) << "the file keeps its group";
    }
    EXPECT_EQ(temp_mode, 0600u) << "the temporary sits beside the real file, private from the start";
    EXPECT_EQ(testkit::ListDir(dir.Join("keep")), std::vector<std::string>{"real"});
  }
}

// Replacing a file by rename needs write permission on its folder, not on the file, so the system
// alone would let both cases through. The refusal has to come from a look at the file's owner and
// mode. The second file has mode 0666 and is refused for its owner alone.
TEST(Wire, AFileWeMayNotWriteIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // -1: ours
  } cases[] = {
      {"read-only", 0444, static_cast<uid_t>(-1)},
      {"another account's", 0666, 65534},
  };
  for (const Case& c : cases) {
    for (const Writer& w : writers) {
      SCOPED_TRACE(std::string(c.name) + " " + w.name);
      testkit::TempDir dir("wiring_test");
      std::string path = dir.Join(w.file);
      WriteFile(path, w.content);
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      // Giving a file to another account takes root. GTEST_SKIP ends the whole test, so the
      // read-only case stands first in the table and has been through every writer by then.
      if (c.owner != static_cast<uid_t>(-1) && ::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
        GTEST_SKIP() << "cannot give a file away without root";
      }
      ino_t before = inode(path);
      auto msg = w.run(dir.path());
      ASSERT_FALSE(msg.ok());
      EXPECT_EQ(msg.error().Text(), "could not write " + path + " (permission denied)");
      EXPECT_EQ(ReadFile(path), w.content);
      // Bytes and mode could also match after a replacement with equal content, but the inode
      // could not.
      EXPECT_EQ(inode(path), before);
      EXPECT_EQ(mode_of(path), c.mode);
      EXPECT_EQ(testkit::ListDir(std::filesystem::path(path).parent_path().string()),
                std::vector<std::string>{std::filesystem::path(path).filename().string()});
    }
  }
}

TEST(WriteText, ModesFoldersAndErrors) {
  testkit::TempDir dir("wiring_test");
  // The mask can be read only by setting it, so it is set to 0 and put back at once, before files
  // are made whose modes depend on it.
  mode_t mask = ::umask(0);
  ::umask(mask);

  std::string kept = dir.Join("kept.toml");
  WriteFile(kept, "old", 0600);
  ::chmod(kept.c_str(), 0640);
  // The mode of an existing file stays 0640 and does not become the 0664 of a new one.
  ASSERT_TRUE(WriteText(kept, "new").ok());
  EXPECT_EQ(ReadFile(kept), "new");
  EXPECT_EQ(mode_of(kept), 0640u);

  std::string made = dir.Join("a/b/new.md");
  ASSERT_TRUE(WriteText(made, "x").ok());
  // Wanted modes take the process mask into account: with a mask of 022 the file gets 0644 and the
  // folders 0755.
  EXPECT_EQ(mode_of(made), 0664u & ~mask);
  EXPECT_EQ(mode_of(dir.Join("a/b")), 0775u & ~mask);

  // A link at the path is replaced, never written through.
  std::string target = dir.Join("target"), link = dir.Join("link");
  WriteFile(target, "theirs");
  std::filesystem::create_symlink(target, link);
  // Unlike Wire, which keeps a link and changes the file it names, WriteText puts a file of its
  // own where the link was, so the target keeps its text.
  ASSERT_TRUE(WriteText(link, "ours").ok());
  EXPECT_EQ(ReadFile(target), "theirs");
  EXPECT_EQ(ReadFile(link), "ours");

  // A regular file stands where a folder would be needed, so making plain/x fails even for root.
  // The message names that folder and not the file that was to be written.
  WriteFile(dir.Join("plain"), "");
  auto blocked = WriteText(dir.Join("plain/x/y"), "z");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Text(), "could not create " + dir.Join("plain/x") + " (not a directory)");
}

}  // namespace
}  // namespace brannox::wiring
