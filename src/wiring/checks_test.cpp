/*
 * Runs the checks against real files and folders in temporary directories, and the calls to
 * Cursor's program against a shell script that plays it. The table tests loop over rows and set up
 * the files of a row anew, so a row sees nothing of the one before. For the script tests the
 * fixture writes the program first, a test then prepares its answers as files, the call under test
 * runs it, and the log of its calls shows which subcommands ran. Messages are mostly compared
 * whole, so a change of wording in the checks has to be made here too.
 */
#include "wiring/checks.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "testing/tempdir.h"
#include "wiring/internal.h"

namespace brannox::wiring {
namespace {

using testkit::ReadFile;
using testkit::WriteFile;
namespace stdfs = std::filesystem;

TEST(CursorWorkspace, FindsTheGitRootAbove) {
  testkit::TempDir dir("wiring_test");
  // The temporary folder may itself lie behind a link. The expected texts are built from root, so
  // it has to be in resolved form to match a resolved answer.
  std::string root = stdfs::canonical(dir.path()).string();
  stdfs::create_directories(root + "/repo/.git");
  stdfs::create_directories(root + "/repo/sub/proj");
  stdfs::create_directories(root + "/worktree/proj");
  // In a linked worktree .git is a small text file rather than a folder. Its presence alone must
  // mark the root, wherever its gitdir line points.
  WriteFile(root + "/worktree/.git", "gitdir: /elsewhere\n");
  stdfs::create_directories(root + "/loose/proj");

  // The "." step and the trailing separator must not disturb the climb from proj over sub to repo.
  auto [ws, git] = CursorWorkspace(root + "/repo/sub/./proj/");
  EXPECT_EQ(ws, root + "/repo");
  EXPECT_TRUE(git);
  EXPECT_FALSE(SameFolder(ws, root + "/repo/sub/proj"));
  EXPECT_EQ(CursorWorkspaceMismatch(root + "/repo/sub/proj", root + "/repo/sub/proj", ws, git),
            "Cursor takes " + root + "/repo as the workspace of " + root +
                "/repo/sub/proj (the Git root above it) and reads " + root + "/repo/.cursor/mcp.json, not " +
                root + "/repo/sub/proj/.cursor/mcp.json — nothing was approved; make " + root +
                "/repo/sub/proj its own repository (git init there), or authorize the pool at " + root +
                "/repo instead");

  auto [wt, wt_git] = CursorWorkspace(root + "/worktree/proj");
  EXPECT_EQ(wt, root + "/worktree");
  EXPECT_TRUE(wt_git) << "a .git file counts like a folder";

  // This holds only while no folder above the temporary directory has a .git entry; with one
  // there, the search would end at that folder and return true.
  auto [loose, loose_git] = CursorWorkspace(root + "/loose/proj");
  EXPECT_EQ(loose, root + "/loose/proj");
  EXPECT_FALSE(loose_git);
  // None of these paths need exist, as the text is made from the arguments alone. The start folder
  // /d does not appear in it: without a Git root the advice is to start in the project instead.
  EXPECT_EQ(CursorWorkspaceMismatch("/p", "/d", "/w", false),
            "Cursor takes /w as its own workspace (no Git root above it) and reads /w/.cursor/mcp.json, not "
            "/p/.cursor/mcp.json — nothing was approved; start the session in /p, or make /p a repository "
            "(git init there)");
}

// On a file system that tells letter case apart, /work/proj names nothing, yet the answer must
// still be true. The comparison therefore cannot depend on both folders existing. The last check
// guards against taking a common beginning of two paths for equality.
TEST(SameFolder, IgnoresCaseLinksAndTrailingSeparators) {
  testkit::TempDir dir("wiring_test");
  std::string root = stdfs::canonical(dir.path()).string();
  stdfs::create_directories(root + "/Work/Proj");
  stdfs::create_directory_symlink(root + "/Work/Proj", root + "/link");
  EXPECT_TRUE(SameFolder(root + "/Work/Proj", root + "/work/proj/"));
  EXPECT_TRUE(SameFolder(root + "/link", root + "/Work/Proj"));
  EXPECT_TRUE(SameFolder(root + "/Work/../Work/Proj", root + "/Work/Proj"));
  EXPECT_FALSE(SameFolder(root + "/Work", root + "/Work/Proj"));
}

TEST(CursorWired, Reasons) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool wired;
    const char* reason;  // after the path
  };
  // The rows go one step deeper each time: file, syntax, top-level object, mcpServers, brannox,
  // command. A value of the wrong type counts as absent, so an array under mcpServers gives "has
  // no mcpServers", and an empty command counts as no command.
  const Case cases[] = {
      {"missing", nullptr, false, " is missing"},
      {"not JSON", "{", false, " is not valid JSON"},
      {"not an object", "[]", false, " is not a JSON object"},
      {"no servers", R"({"mcpServers":[]})", false, " has no mcpServers"},
      {"no brannox", R"({"mcpServers":{"x":{}}})", false, " has no brannox server"},
      {"no command", R"({"mcpServers":{"brannox":{"command":""}}})", false,
       ": the brannox server has no command"},
      {"wired", R"({"mcpServers":{"brannox":{"command":"/b"}}})", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("wiring_test");
    if (c.content) WriteFile(dir.Join(".cursor/mcp.json"), c.content);
    auto [wired, reason] = CursorWired(dir.path());
    EXPECT_EQ(wired, c.wired);
    EXPECT_EQ(reason, c.wired ? "" : dir.Join(".cursor/mcp.json") + c.reason);
  }
  // A folder in the file's place must be reported as unreadable, not as missing. The path occurs
  // twice because the read error inside the parentheses names it again.
  testkit::TempDir dir("wiring_test");
  stdfs::create_directories(dir.Join(".cursor/mcp.json"));
  EXPECT_EQ(CursorWired(dir.path()).second, dir.Join(".cursor/mcp.json") + " cannot be read (read " +
                                                dir.Join(".cursor/mcp.json") + ": is a directory)");
}

TEST(OneLine, SummarisesOutput) {
  std::string long_ascii(400, 'a');
  // 299 bytes, then a three-byte character that would be cut.
  std::string split = std::string(299, 'b') + "€" + "tail";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The limit counts bytes and the "…" comes on top of it. In the split row, 299 bytes plus the
  // three of "€" make 302, so a cut at 300 would leave one byte of the character; the text goes
  // back to 299 instead. Exactly 300 bytes stay whole and get no mark. Colour codes and blank
  // lines vanish, and the remaining lines are trimmed and joined with " | ".
  const Case cases[] = {
      {"colours and blank lines", "\x1b[32m✓\x1b[0m Done \n\n  \r\n second\n", "✓ Done | second"},
      {"nothing", "\n \n", ""},
      {"long", long_ascii, std::string(300, 'a') + "…"},
      {"a character is never split", split, std::string(299, 'b') + "…"},
      {"exactly the limit", std::string(300, 'c'), std::string(300, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oneLine(c.in), c.want);
  }
  // Whole seconds lose their fraction, 1500 ms keeps one digit, and less than a second is given in
  // milliseconds.
  EXPECT_EQ(durationText(std::chrono::milliseconds(15000)), "15s");
  EXPECT_EQ(durationText(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(durationText(std::chrono::milliseconds(250)), "250ms");
}

// A stand-in for Cursor's program on a private PATH: it prints the files prepared for each
// subcommand, exits with their codes, logs its calls, or hangs.
class FakeAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::canonical(tmp_.path()).string();
    stdfs::create_directories(root_ + "/bin");
    stdfs::create_directories(root_ + "/proj");
    // For "mcp enable brannox" the script's $2 is "enable", which selects the files enable.hang,
    // enable.out and enable.code. The call is logged before anything else, so a run that hangs or
    // fails is recorded too. With exec, sleep takes over the shell's own process, so killing that
    // process ends the sleep as well. Without a .code file the exit code is 0.
    WriteFile(root_ + "/bin/agent",
              "#!/bin/sh\n"
              "echo \"$*\" >> \"$FAKE/calls\"\n"
              "case \"$2\" in enable) k=enable ;; list) k=list ;; *) exit 9 ;; esac\n"
              "[ -e \"$FAKE/$k.hang\" ] && exec sleep 30\n"
              "[ -e \"$FAKE/$k.out\" ] && cat \"$FAKE/$k.out\"\n"
              "exit $(cat \"$FAKE/$k.code\" 2>/dev/null || echo 0)\n",
              0755);
    ::chmod((root_ + "/bin/agent").c_str(), 0755);
    // The program gets exactly this environment. /usr/bin and /bin must be on PATH for the
    // script's cat and sleep, and FAKE tells it where its answer files and its log are.
    env_ = {"PATH=" + root_ + "/bin:/usr/bin:/bin", "FAKE=" + root_};
  }
  // Overwrites an earlier answer for the same subcommand, exit code included, but does not remove
  // a .hang file, which the script looks at first.
  void answer(const std::string& sub, const std::string& out, int code = 0) {
    WriteFile(root_ + "/" + sub + ".out", out);
    WriteFile(root_ + "/" + sub + ".code", std::to_string(code));
  }
  // One line per run of the script, in order, since the script appends. The file exists only once
  // the script has run.
  std::string calls() const { return ReadFile(root_ + "/calls"); }

  testkit::TempDir tmp_{"wiring_test"};
  std::string root_;
  std::vector<std::string> env_;
  // Three seconds leave ample room for a script that answers at once. The tests with a hanging
  // script bring a shorter limit or a deadline of their own.
  cursorLimits fast_{std::chrono::milliseconds(3000), std::chrono::milliseconds(3000),
                     std::chrono::milliseconds(100)};
};

TEST_F(FakeAgent, ApprovalOutcomes) {
  struct Case {
    const char* name;
    std::string enable;
    int enable_code;
    std::string list;  // empty: no list answer prepared
    bool approved, missing;
    std::string words;
    std::string error;
    std::string calls;
  };
  const std::string proj = "/proj";
  // The calls column shows the path taken: a clear answer to "enable", or a failed exit, ends the
  // matter, and only an unclear answer leads to "mcp list". In Words, " / " separates the two
  // answers while " | " separates lines within one. The line "other: ready" checks that another
  // server's state is not taken for brannox's.
  const Case cases[] = {
      {"approved in colour", "\x1b[32m✓\x1b[0m Enabled and approved MCP server: brannox\n", 0, "", true,
       false, "✓ Enabled and approved MCP server: brannox", "", "mcp enable brannox\n"},
      {"already approved", "MCP server 'brannox' is already enabled and approved\n", 0, "", true, false,
       "MCP server 'brannox' is already enabled and approved", "", "mcp enable brannox\n"},
      {"missing", "  MCP server 'brannox' not found in configuration\n", 0, "", false, true,
       "MCP server 'brannox' not found in configuration", "", "mcp enable brannox\n"},
      {"needs approval", "Updated settings\n", 0, "other: ready\nbrannox: not loaded (needs approval)\n",
       false, false, "Updated settings / brannox: not loaded (needs approval)", "",
       "mcp enable brannox\nmcp list\n"},
      {"ready in the list", "Updated\n", 0, "\x1b[1mbrannox:\x1b[0m  ready \n", true, false,
       "Updated / brannox:  ready", "", "mcp enable brannox\nmcp list\n"},
      {"no brannox line", "Updated\n", 0, "other: ready\n", false, false,
       "Updated / mcp list names no brannox server", "", "mcp enable brannox\nmcp list\n"},
      {"exit 2", "boom\nno config\n", 2, "", false, false, "boom | no config",
       "agent mcp enable brannox in " + proj + " exited 2: boom | no config", "mcp enable brannox\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script appends to its log, and an old list.out would answer for a row that prepares
    // none. Removing a file that does not exist is no error, so the first row passes here too.
    stdfs::remove(root_ + "/calls");
    stdfs::remove(root_ + "/list.out");
    answer("enable", c.enable, c.enable_code);
    if (!c.list.empty()) answer("list", c.list);
    auto [approval, err] = approveCursorServer(ctx::Background(), env_, "agent", root_ + proj, fast_);
    EXPECT_EQ(approval.Approved, c.approved);
    EXPECT_EQ(approval.Missing, c.missing);
    EXPECT_EQ(approval.Words, c.words);
    std::string want_err = c.error;
    // The rows hold the short "/proj" and get the real folder here: "in /proj exited 2" becomes
    // "in <root>/proj exited 2". An error text in the table must contain "/proj", or find returns
    // npos and replace throws.
    if (!want_err.empty()) want_err.replace(want_err.find(proj), proj.size(), root_ + proj);
    EXPECT_EQ(err.Text(), want_err);
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(FakeAgent, ListStatus) {
  answer("list", "brannox: not loaded (needs approval)\n");
  // Uses the public function, which takes no limits, and gives the program by its full path
  // instead of a name to look up on PATH.
  auto [st, err] = CursorServerStatus(ctx::Background(), env_, root_ + "/bin/agent", root_ + "/proj");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(st.Ready);
  EXPECT_TRUE(st.NeedsApproval());
  EXPECT_EQ(st.Line, "brannox: not loaded (needs approval)");
}

TEST_F(FakeAgent, HangPastItsLimitIsKilled) {
  WriteFile(root_ + "/enable.hang", "");
  cursorLimits limits{std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                      std::chrono::milliseconds(100)};
  auto started = std::chrono::steady_clock::now();
  auto [approval, err] = approveCursorServer(ctx::Background(), env_, "agent", root_ + "/proj", limits);
  // The script would sleep for 30 seconds. A bound of 10 lies far above the 300 ms limit, even on
  // a slow machine, and far enough below 30 to show that the sleep was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(approval.Approved);
  EXPECT_FALSE(approval.Missing);
  EXPECT_EQ(err.Text(), "agent mcp enable brannox in " + root_ + "/proj gave no answer in 300ms");
}

TEST_F(FakeAgent, CancelledCallerIsNotAMissingAnswer) {
  WriteFile(root_ + "/list.hang", "");
  // The caller's 200 ms run out long before the 3000 ms of fast_, so it is the caller who ends the
  // run. The message must then not blame the program for giving no answer.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(200));
  auto [st, err] = cursorServerStatus(c, env_, "agent", root_ + "/proj", fast_);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("gave no answer"), std::string::npos) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("agent mcp list in " + root_ + "/proj could not run (")) << err.Text();
}

TEST_F(FakeAgent, NotOnPathAndLongOutput) {
  // PATH holds only the project folder, which has no agent, so neither the script in bin nor a
  // program installed on the machine can be found.
  auto [none, err] =
      cursorServerStatus(ctx::Background(), {"PATH=" + root_ + "/proj"}, "agent", root_ + "/proj", fast_);
  EXPECT_EQ(err.Text(), "agent is not on PATH");

  // The output must not be shorter than kCursorOutputCap, or the size check below fails; raise
  // both together. The script reaches its exit code 1 only after cat has finished, so the reader
  // must not leave cat blocked on a full pipe once the cap is reached.
  std::string big(70000, 'x');
  for (std::size_t i = 100; i < big.size(); i += 100) big[i] = '\n';
  answer("enable", big, 1);
  auto r = runCursor(ctx::Background(), env_, "agent", root_ + "/proj", fast_.Enable, fast_.Grace,
                     {"mcp", "enable", "brannox"});
  EXPECT_EQ(r.Output.size(), kCursorOutputCap);
  std::string text = r.Error.Text();
  EXPECT_TRUE(text.ends_with("…")) << text;
  std::string prefix = "agent mcp enable brannox in " + root_ + "/proj exited 1: ";
  // The text is plain ASCII, so the cut falls exactly at kSummaryBytes with no character to step
  // back over. The "…" adds its three bytes.
  EXPECT_EQ(text.size(), prefix.size() + kSummaryBytes + std::string("…").size());
}

TEST(CodexTrusted, Table) {
  testkit::TempDir dir("wiring_test");
  std::string home = stdfs::canonical(dir.path()).string() + "/home";
  std::string proj = stdfs::canonical(dir.path()).string() + "/proj";
  stdfs::create_directories(proj);
  stdfs::create_directory_symlink(proj, dir.path() + "/alias");
  struct Case {
    const char* name;
    std::string config;  // empty: no file
    std::string project;
    bool want;
  };
  const Case cases[] = {
      {"no file", "", proj, false},
      {"double quotes", "[projects.\"" + proj + "\"]\ntrust_level = \"trusted\" # yes\n", proj, true},
      {"single quotes and a trailing separator", "[projects.'" + proj + "/']\ntrust_level='trusted'\n", proj,
       true},
      {"through a link", "[projects.\"" + proj + "\"]\ntrust_level = \"trusted\"\n", dir.path() + "/alias",
       true},
      {"escapes",
       "[projects.\"" + proj.substr(0, 1) + fmt::format("\\u{:04x}", proj[1]) + proj.substr(2) +
           "\"]\ntrust_level = \"trusted\"\n",
       proj, true},
      {"another table after it", "[projects.\"" + proj + "\"]\n[other]\ntrust_level = \"trusted\"\n", proj,
       false},
      {"untrusted", "[projects.\"" + proj + "\"]\ntrust_level = \"untrusted\"\n", proj, false},
      {"another project", "[projects.\"/elsewhere\"]\ntrust_level = \"trusted\"\n", proj, false},
      {"dotted key at the top", "projects.\"" + proj + "\".trust_level = \"trusted\"\n", proj, false},
      {"refused escape", "[projects.\"" + proj + "\\a\"]\ntrust_level = \"trusted\"\n", proj, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file, so that an empty config really means no file.
    stdfs::remove_all(home);
    if (!c.config.empty()) WriteFile(home + "/.codex/config.toml", c.config);
    EXPECT_EQ(CodexTrusted(home, c.project), c.want);
  }
  EXPECT_EQ(
      CodexTrustLine("/w/my \"app\""),
      "codex: this project is not trusted in ~/.codex/config.toml — Codex loads .codex/config.toml (its "
      "Brannox "
      "entry) only for a trusted project; answer its trust question, or add [projects.\"/w/my \\\"app\\\"\"] "
      "trust_level = \"trusted\"");
}

TEST(CodexTrustLine, TheAdvisedTableIsTomlThatTrustsTheProject) {
  struct Case {
    const char* name;
    std::string project;
    std::string key;  // as the line writes it
  } cases[] = {
      {"a control character",
       "/w/a\x01"
       "b",
       R"("/w/a\u0001b")"},
      {"bell, vertical tab and DEL", "/w/\a\v\x7f", R"("/w/\u0007\u000B\u007F")"},
      {"tab and line feed", "/w/a\tb\nc", R"("/w/a\tb\nc")"},
      {"quotes and backslashes", "/w/\"q\"\\", R"("/w/\"q\"\\")"},
      {"printable letters stay", "/w/ünï", R"("/w/ünï")"},
      {"a character that cannot be printed", "/w/a\u2028b", R"("/w/a\u2028b")"},
      {"beyond the first plane", "/w/\U000E0001", R"("/w/\U000E0001")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = CodexTrustLine(c.project);
    // Seven is the length of "or add ", so added starts at the opening bracket.
    std::string added = line.substr(line.find("or add ") + 7);
    EXPECT_EQ(added, "[projects." + c.key + "] trust_level = \"trusted\"");
    // The header and its key on two lines, as a person pastes them.
    std::string toml = added;
    // TOML does not allow a key on the same line as a table header, so the blank after the closing
    // bracket becomes a line break. This takes the first "] " in the text, so no project in the
    // table may contain those two characters.
    toml.replace(toml.find("] ") + 1, 1, "\n");
    testkit::TempDir dir("wiring_test");
    WriteFile(dir.Join(".codex/config.toml"), toml + "\n");
    // The toml++ parser serves as an independent judge of the escaping, before the project's own
    // reader gets the same text. Catching its error here lets the remaining rows run.
    try {
      auto t = toml::parse(toml);
      EXPECT_EQ(t["projects"][c.project]["trust_level"].value<std::string>(), "trusted");
    } catch (const toml::parse_error& e) {
      ADD_FAILURE() << "not valid TOML: " << e.description() << "\n" << toml;
    }
    // The folders under /w need not exist, so the paths must also match without being resolved on
    // disk.
    EXPECT_TRUE(CodexTrusted(dir.path(), c.project));
  }
}

TEST(CodexSandboxWithoutNetwork, Table) {
  struct Case {
    const char* name;
    std::string project;  // empty: no file
    std::string home;
    bool want;
  };
  // The mode comes from the project's file first and from the home file only if the project sets
  // none, while network access may be granted by either. A repeated sandbox_mode, which strict
  // TOML refuses, is accepted and the last one counts. A mode inside a table such as [profile] is
  // ignored.
  const Case cases[] = {
      {"network in the home file", "sandbox_mode = \"workspace-write\"\n",
       "[sandbox_workspace_write]\nnetwork_access = true\n", false},
      {"no network setting", "sandbox_mode = \"workspace-write\"\n", "", true},
      {"mode only at home", "", "sandbox_mode = 'workspace-write' # here\n", true},
      {"the project's mode wins", "sandbox_mode = \"read-only\"\n", "sandbox_mode = \"workspace-write\"\n",
       false},
      {"the last one in a file", "sandbox_mode = \"read-only\"\nsandbox_mode = \"workspace-write\"\n", "",
       true},
      {"mode inside a table", "[profile]\nsandbox_mode = \"workspace-write\"\n", "", false},
      {"network false",
       "sandbox_mode = \"workspace-write\"\n[[sandbox_workspace_write]]\nnetwork_access = false\n", "", true},
      {"network true in the project",
       "sandbox_mode = \"workspace-write\"\n[sandbox_workspace_write]\nnetwork_access=\"true\"\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("wiring_test");
    if (!c.project.empty()) WriteFile(dir.Join("proj/.codex/config.toml"), c.project);
    if (!c.home.empty()) WriteFile(dir.Join("home/.codex/config.toml"), c.home);
    EXPECT_EQ(CodexSandboxWithoutNetwork(dir.Join("home"), dir.Join("proj")), c.want);
  }
}

}  // namespace
}  // namespace brannox::wiring

namespace brannox::wiring {
namespace {

TEST(ProjectOfHeader, QuotesAndEscapes) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"[projects.'/a\\b']", "/a\\b"},
      {"[projects.\"/a\\\\b\"]", "/a\\b"},
      {"[ projects. \"/\\x61\\142\\u0063\" ]", "/abc"},
      {"[projects.\"/a\\ab\"]", std::nullopt},
      {"[projects.\"/a\\vb\"]", std::nullopt},
      {"[projects.\"/a\\'b\"]", std::nullopt},
      {"[projects.\"/a\"b\"]", std::nullopt},
      {"[projects.\"/a\\qb\"]", std::nullopt},
      {"[projects.\"/a']", std::nullopt},
      {"[projects.\"]", std::nullopt},
      {"[other.\"/a\"]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(projectOfHeader(c.line), c.want);
  }
  // TOML's basic strings know no \a, \x or octal.
  EXPECT_EQ(unescapeText("\\a", false), std::nullopt);
  // With false as the second argument, \x41 is refused, although a header accepts \x61 in the
  // table above.
  EXPECT_EQ(unescapeText("\\x41", false), std::nullopt);
  EXPECT_EQ(unescapeText("\\U0001F600\\t", false), "\U0001F600\t");
  // D800 is half of a surrogate pair, not a character, and has no valid UTF-8 form.
  EXPECT_EQ(unescapeText("\\uD800", false), std::nullopt);
}

}  // namespace
}  // namespace brannox::wiring
