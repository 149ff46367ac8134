/*
 * Runs Main on lists of words with a made-up Env and checks the exit code, what went to each
 * stream and which command function was reached. Harness supplies the Env: it keeps the real
 * command table with its flags but swaps most functions for recorders, so the tests exercise the
 * dispatch checks and not the commands. Those checks run in a fixed order, which the expected
 * texts rely on: start warning, host id, settings, unknown word, agent name, backend, working
 * folder. Several tests walk commandTable() itself, so a new row is covered by what its flags say.
 */
#include "app/main.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/internal.h"
#include "app/test_support.h"

namespace brannox::app {
namespace {

using testsupport::BufferWriter;
using testsupport::Golden;
using testsupport::Journal;
using testsupport::TempDir;
using Words = std::vector<std::string>;

// What a recorded command saw of its context.
struct Ran {
  // The table's word, which need not have been typed: an empty command line records "run".
  std::string word;
  std::string agent;
  std::string hostID;
  std::string session_kind;
  Words command;
  // Tells `as ann --` from `as ann`: both leave command empty, and only the first sets this.
  bool separated = false;
};

// An Env on buffers with a temporary HOME, fake session and host id seams, and the real table's
// rows whose functions only record that they ran (help, version and __unbuilt stay real).
struct Harness {
  TempDir home;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<BufferWriter> out = std::make_shared<BufferWriter>(journal, 'o');
  std::shared_ptr<BufferWriter> err = std::make_shared<BufferWriter>(journal, 'e');
  std::string host_file = home.path() + "/.config/brannox/host.json";
  int ensured = 0;
  std::vector<std::string> kinds;
  std::vector<Ran> ran;
  // When set, EnsureHostID returns this instead of the file-backed fake.
  std::optional<HostID> host_answer;
  // Its functions capture this Harness by address, so a Harness must stay where it was made: a
  // copy would still record into the first.
  Env env;

  Harness() {
    env.Stdout = out;
    env.Stderr = err;
    env.Cwd = home.path();
    env.GOOS = "linux";
    env.IsTTY = [](int) { return false; };
    env.Now = [] { return clock::Time::FromUnixMilli(1700000000000); };
    env.services.NewUUID = [] { return std::string("0b8f3c55-3c1a-4a55-9a1e-2f6f0d1c9e11"); };
    env.services.NewSession = [this](const std::string& kind) {
      kinds.push_back(kind);
      return Session{"session-1", kind};
    };
    // Like the machine folder: the first run writes host.json, later runs read it.
    env.services.EnsureHostID = [this](std::function<clock::Time()> now,
                                       std::function<std::string()> new_id) {
      ++ensured;
      if (host_answer) return *host_answer;
      // Not created but persisted: reportHostID has nothing to say of such an id.
      if (std::filesystem::exists(host_file))
        return HostID{testsupport::ReadFile(host_file), host_file, false, true, nullptr};
      std::filesystem::create_directories(std::filesystem::path(host_file).parent_path());
      std::string id = new_id();
      // The temporary stream closes at the end of the statement, so the id is on disk before
      // anything looks for it. The file holds the bare id, not JSON, which is how the branch above
      // reads it back.
      std::ofstream(host_file) << id;
      (void)now();
      return HostID{id, host_file, true, true, nullptr};
    };
    // Called by Main on every run, so each run gets a fresh table; the flags stay those of the
    // real rows and only the functions change.
    env.commands = [this] {
      table rows = commandTable();
      for (auto& [word, row] : rows) {
        if (word == "help" || word == "version" || word == "__unbuilt") continue;
        // The function outlives the loop, so it keeps its own copy of the word instead of a
        // reference into the table.
        row.run = [this, w = word](context& c) {
          ran.push_back({w, c.args.Agent, c.hostID, c.session.Kind(), c.command, c.commandSeparated});
          return 0;
        };
      }
      return rows;
    };
  }

  int Run(Words words) {
    env.Args = std::move(words);
    return Main(env);
  }
  bool HostFileExists() const { return std::filesystem::exists(host_file); }
};

TEST(Main, UnknownWordEnsuresTheHostIdThenShowsUsage) {
  Harness h;
  // A leading "run" is dropped, so the command word looked up is "x".
  EXPECT_EQ(h.Run({"run", "x"}), 64);
  EXPECT_EQ(h.ensured, 1);
  EXPECT_TRUE(h.HostFileExists());
  // The host id notice comes before the usage text.
  auto writes = h.journal->Writes();
  // The journal keeps the writes of both streams in one order, which the two texts apart could not
  // show.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0],
            std::make_pair('e', "brannox: host id created for this machine: " + h.host_file + "\n"));
  EXPECT_EQ(writes[1], std::make_pair('e', std::string("brannox: unknown command \"x\"\n")));
  EXPECT_EQ(writes[2], std::make_pair('o', Golden("usage.golden")));
  EXPECT_EQ(h.kinds, Words{"client"});

  // The id exists now: nothing more is said of it.
  Harness again;
  // Points the second harness at the file the first one wrote; h must still be alive, since its
  // temporary folder holds it.
  again.host_file = h.host_file;
  // The command word here comes out as the empty string, not as start, so nothing is run.
  EXPECT_EQ(again.Run({"--agent", "", "start"}), 64);
  EXPECT_EQ(again.err->Text(), "brannox: unknown command \"\"\n");
  EXPECT_EQ(again.out->Text(), Golden("usage.golden"));
  EXPECT_TRUE(again.ran.empty());
}

TEST(Main, UnknownWordIsQuoted) {
  Harness h;
  EXPECT_EQ(h.Run({"a\"b\n"}), 64);
  EXPECT_NE(h.err->Text().find("brannox: unknown command \"a\\\"b\\n\"\n"), std::string::npos)
      << h.err->Text();
}

TEST(Main, HelpVersionAndUnbuiltEnsureNothing) {
  struct {
    Words words;
    std::string out;
  } cases[] = {
      {{"version"}, Golden("version.golden")},
      {{"-v"}, Golden("version.golden")},
      {{"help"}, Golden("usage.golden")},
      {{"attach", "-h"}, Golden("usage.golden")},
      {{"__unbuilt"}, ""},
  };
  // These words skip the step that reads LocatorErr, so setting it must change nothing.
  for (bool locator_err : {false, true}) {
    for (const auto& c : cases) {
      Harness h;
      // Not even a missing machine folder is mentioned.
      if (locator_err) h.env.LocatorErr = fault::Plain("cannot find your home directory — set HOME");
      EXPECT_EQ(h.Run(c.words), 0) << c.words[0];
      EXPECT_EQ(h.out->Text(), c.out) << c.words[0];
      EXPECT_EQ(h.err->Text(), "") << c.words[0];
      EXPECT_EQ(h.ensured, 0) << c.words[0];
      EXPECT_FALSE(h.HostFileExists()) << c.words[0];
    }
  }
}

TEST(Main, HelpOnAConsoleShowsTheBanner) {
  Harness h;
  h.env.IsTTY = [](int) { return true; };
  EXPECT_EQ(h.Run({"help"}), 0);
  EXPECT_EQ(h.out->Writes(), (Words{Golden("banner_large_colour.golden"), Golden("usage.golden")}));
  Harness plain;
  plain.env.IsTTY = [](int) { return true; };
  EXPECT_EQ(plain.Run({"--no-color", "-h"}), 0);
  EXPECT_EQ(plain.out->Text(), Golden("banner_large_plain.golden") + Golden("usage.golden"));
}

TEST(Main, LocatorErrorStopsOnlyCommandsThatKeepState) {
  const std::string why = "cannot find your home directory — set HOME";
  for (const auto& [word, row] : commandTable()) {
    // dispatch does not look at LocatorErr for these rows, so the text expected below would not
    // appear.
    if (row.stateless || word == "__unbuilt") continue;
    Harness h;
    h.env.LocatorErr = fault::Plain(why);
    int code = h.Run({word});
    EXPECT_EQ(h.err->Text(), "brannox: " + why + "\n") << word;
    EXPECT_EQ(h.ensured, 0) << word;
    // needsState stops before the command; the others run, with an empty host id because
    // ensure_host_id was skipped.
    if (row.needsState) {
      EXPECT_EQ(code, 1) << word;
      EXPECT_TRUE(h.ran.empty()) << word;
    } else {
      EXPECT_EQ(code, 0) << word;
      ASSERT_EQ(h.ran.size(), 1u) << word;
      EXPECT_EQ(h.ran[0].hostID, "") << word;
    }
  }
  // The words the table names as examples.
  Harness update;
  update.env.LocatorErr = fault::Plain(why);
  // Fixed by hand: the loop above takes its expectations from the table, so it would follow a
  // changed needsState flag without failing.
  EXPECT_EQ(update.Run({"update"}), 1);
  Harness term;
  term.env.LocatorErr = fault::Plain(why);
  EXPECT_EQ(term.Run({"__term"}), 0);
  ASSERT_EQ(term.ran.size(), 1u);
  // An unknown word still gets its usage text.
  Harness unknown;
  unknown.env.LocatorErr = fault::Plain(why);
  // The word is not in the table, so there is no needsState to stop it: the locator text comes
  // first, then the usual 64.
  EXPECT_EQ(unknown.Run({"x"}), 64);
  EXPECT_EQ(unknown.err->Text(), "brannox: " + why + "\nbrannox: unknown command \"x\"\n");
}

TEST(Main, BackendIsCheckedOnlyWhereItIsUsed) {
  for (const auto& [word, row] : commandTable()) {
    if (word == "help" || word == "version" || word == "__unbuilt") continue;
    Harness h;
    // "screen" is a word ParseBackend refuses, so the run gets through only where the flag is not
    // looked at.
    int code = h.Run({word, "--backend", "screen"});
    if (row.usesBackend) {
      EXPECT_EQ(code, 64) << word;
      // The host id line comes first because the backend is checked after that step: a refused
      // command has already made the file.
      EXPECT_EQ(h.err->Text(), "brannox: host id created for this machine: " + h.host_file +
                                   "\nbrannox: --backend must be tmux or native\n")
          << word;
      EXPECT_TRUE(h.ran.empty()) << word;
    } else {
      EXPECT_EQ(code, 0) << word;
      EXPECT_EQ(h.ran.size(), 1u) << word;
    }
  }
  // Case does not matter in a backend's name (TMUX, Native) but spaces do: "tmux " is refused.
  struct {
    Words words;
    int code;
  } cases[] = {
      {{"attach", "ann", "--backend", "TMUX"}, 0},
      {{"status", "--backend", "Native"}, 0},
      {{"stop", "--backend", "tmux "}, 64},
      {{"stop", "--backend", ""}, 0},  // an empty value is no value
      {{"--backend", "screen"}, 64},   // the pool run
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.Run(c.words), c.code) << ::testing::PrintToString(c.words);
  }
}

// An agent word becomes a config's file name: one that breaks the username rule never reaches a
// command that takes one.
TEST(Main, AgentWordsOutsideTheUsernameRuleAreRefused) {
  // Listed by hand and compared with the flags, so a row that gains or loses takesAgent fails here
  // until the list is changed too.
  const Words taking = {"attach", "start", "stop", "as", "listen", "register-endpoint", "mcp"};
  for (const auto& [word, row] : commandTable()) {
    const bool takes = std::find(taking.begin(), taking.end(), word) != taking.end();
    EXPECT_EQ(row.takesAgent, takes) << word;
  }
  // What breaks the rule: "ab" has two characters where three are the least, "Alpha" has a
  // capital, "a/b" a slash.
  struct {
    Words after;  // the words after the command
    bool refused;
  } cases[] = {
      {{"../../../../etc/passwd"}, true},
      {{"--agent", "../../../../etc/passwd"}, true},
      {{"--agent", "a/b"}, true},
      {{"--agent", "Alpha"}, true},
      {{"--agent", "ab"}, true},
      {{"--agent", "alpha\x1b[2J"}, true},
      {{"--agent", "alpha", "--", "sh"}, false},
      {{"agent-007"}, false},
      {{}, false},  // no agent: each command says what it needs
  };
  for (const std::string& word : taking) {
    for (const auto& c : cases) {
      Harness h;
      // An id already on disk gives no notice, so the refusal is the first text on stderr.
      h.host_answer = HostID{"id", h.host_file, false, true, nullptr};
      Words words = {word};
      words.insert(words.end(), c.after.begin(), c.after.end());
      const std::string name = ::testing::PrintToString(words);
      if (!c.refused) {
        EXPECT_EQ(h.Run(words), 0) << name;
        EXPECT_EQ(h.ran.size(), 1u) << name;
        continue;
      }
      EXPECT_EQ(h.Run(words), 64) << name;
      EXPECT_TRUE(h.ran.empty()) << name;
      const std::string err = h.err->Text();
      EXPECT_TRUE(err.starts_with("brannox: " + word + ": \"")) << err;
      EXPECT_NE(err.find("\" is not a valid agent name — a username is 3 to 80 of a-z, 0-9, \"_\" and \"-\", "
                         "starting with a letter or digit\n"),
                std::string::npos)
          << err;
    }
  }
  // A command that takes no agent leaves a free word alone.
  Harness doctor;
  // doctor does not set takesAgent, so "../x" is not checked against the username rule.
  EXPECT_EQ(doctor.Run({"doctor", "../x"}), 0);
}

TEST(Main, WorkingFolderErrorStopsProjectCommands) {
  for (const auto& [word, row] : commandTable()) {
    if (word == "help" || word == "version" || word == "__unbuilt") continue;
    Harness h;
    h.host_answer = HostID{"id", h.host_file, false, true, nullptr};
    h.env.Cwd = "";
    h.env.CwdErr = fault::PathErr("getwd", ".", ENOENT);
    int code = h.Run({word});
    // The flag decides: a row with needsProject stops with 1, and the rest run without a working
    // folder.
    if (row.needsProject) {
      EXPECT_EQ(code, 1) << word;
      EXPECT_EQ(h.err->Text(), "brannox: cannot read the working directory (no such file or directory)\n")
          << word;
      EXPECT_TRUE(h.ran.empty()) << word;
    } else {
      EXPECT_EQ(code, 0) << word;
      EXPECT_EQ(h.ran.size(), 1u) << word;
    }
  }
}

TEST(Main, StartWarningComesFirstForEveryWord) {
  // A stateless word, one that is not in the table and one that goes through the host id step; the
  // warning is logged before dispatch looks the word up.
  for (const Words& words : {Words{"version"}, Words{"x"}, Words{"status"}}) {
    Harness h;
    h.host_answer = HostID{"id", h.host_file, false, true, nullptr};
    h.env.StartErr = fault::Plain("unsetenv HTTP_PROXY: invalid argument");
    h.Run(words);
    auto lines = h.err->Writes();
    ASSERT_FALSE(lines.empty()) << words[0];
    EXPECT_EQ(lines[0], "brannox: WARNING: unsetenv HTTP_PROXY: invalid argument\n") << words[0];
  }
}

TEST(Main, ContextCarriesSessionHostIdAndToolCommand) {
  struct {
    Words words;
    // In the order of Ran's fields; an empty word means that no recorder is expected to run, as
    // for version.
    Ran want;
  } cases[] = {
      {{}, {"run", "", "host-9", "courier", {}, false}},
      {{"mcp", "--agent", "ann"}, {"mcp", "ann", "host-9", "bridge", {}, false}},
      {{"listen", "ann"}, {"listen", "ann", "host-9", "listener", {}, false}},
      {{"start", "ann"}, {"start", "ann", "host-9", "courier", {}, false}},
      {{"as", "ann", "--", "tool", "--help"}, {"as", "ann", "host-9", "client", {"tool", "--help"}, true}},
      {{"as", "ann", "--"}, {"as", "ann", "host-9", "client", {}, true}},
      {{"as", "ann"}, {"as", "ann", "host-9", "client", {}, false}},
      {{"as", "bob", "--", "-h"}, {"as", "bob", "host-9", "client", {"-h"}, true}},
      {{"-v", "run"}, {}},  // version; nothing recorded
      {{"run", "run", "attach", "ann"}, {"attach", "ann", "host-9", "client", {}, false}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.host_answer = HostID{"host-9", h.host_file, false, true, nullptr};
    std::string name = ::testing::PrintToString(c.words);
    EXPECT_EQ(h.Run(c.words), 0) << name;
    if (c.want.word.empty()) {
      EXPECT_TRUE(h.ran.empty()) << name;
      continue;
    }
    ASSERT_EQ(h.ran.size(), 1u) << name;
    const Ran& got = h.ran[0];
    EXPECT_EQ(got.word, c.want.word) << name;
    EXPECT_EQ(got.agent, c.want.agent) << name;
    EXPECT_EQ(got.hostID, c.want.hostID) << name;
    EXPECT_EQ(got.session_kind, c.want.session_kind) << name;
    EXPECT_EQ(got.command, c.want.command) << name;
    EXPECT_EQ(got.separated, c.want.separated) << name;
    EXPECT_EQ(h.err->Text(), "") << name;
  }
}

TEST(Main, HostIdNotices) {
  Err unreadable = fault::PathErr("open", "/h/.config/brannox/host.json", EACCES);
  const std::string path = "/h/.config/brannox/host.json";
  machine::UntrustedError theirs;
  theirs.Path = path;
  theirs.Dir = "/h/.config/brannox";
  theirs.Owner = 65533;
  theirs.User = 1000;
  theirs.DirOpen = true;
  const std::string why =
      "brannox: WARNING: " + path + " belongs to uid 65533, not to this user or root — not read, ";
  // reportHostID stops at the first case that fits: an Untrusted id first, then an Unreadable one.
  // So the replaced id, created and persisted as it is, gets the warning alone and no "host id
  // created" line.
  struct {
    const char* name;
    HostID host;
    std::string want;
  } cases[] = {
      {"unreadable",
       {"tmp", path, true, false, unreadable},
       "brannox: WARNING: could not read " + path +
           " (permission denied) — this run uses a temporary host id\n"},
      {"created",
       {"new", path, true, true, nullptr},
       "brannox: host id created for this machine: " + path + "\n"},
      {"read", {"old", path, false, true, nullptr}, ""},
      // Told once, as the one thing to know of the host id.
      {"another account's, replaced",
       {"new", path, true, true, nullptr, theirs},
       why +
           "replaced with a host id of this user's own; run: chmod o-w /h/.config/brannox, which others can "
           "write\n"},
      {"another account's, kept",
       {"tmp", path, true, false, nullptr, theirs},
       why + "this run uses a temporary host id; remove it, and run: chmod o-w /h/.config/brannox, which "
             "others "
             "can write\n"},
      {"not written",
       {"new", path, true, false, nullptr},
       "brannox: WARNING: could not write " + path +
           " — this machine gets a NEW host id every run, so the per-host poll lease degrades to "
           "per-process\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.host_answer = c.host;
    EXPECT_EQ(h.Run({"status"}), 0) << c.name;
    EXPECT_EQ(h.err->Text(), c.want) << c.name;
    ASSERT_EQ(h.ran.size(), 1u) << c.name;
    // The command gets the id in every case, a temporary one as well.
    EXPECT_EQ(h.ran[0].hostID, c.host.ID) << c.name;
  }
}

// Settings that are not read are told once, before the command, by every command that keeps state;
// the user's own are not mentioned.
TEST(Main, SettingsOthersCanWriteAreToldOnce) {
  struct {
    const char* name;
    // The last digit decides: 0646 gives others 6, read and write, while 0664 gives them 4, read
    // only, and the group's write bit is not held against the file.
    mode_t mode;  // of config.json
    Words words;
    bool told;
  } cases[] = {
      {"others can write", 0646, {"status"}, true},
      {"others can write, unknown word", 0646, {"x"}, true},
      {"others can write, stateless", 0646, {"version"}, false},
      {"group-writable", 0664, {"status"}, false},
  };
  for (const auto& c : cases) {
    Harness h;
    // report_config looks through this Locator, so its home has to be the temporary one, where the
    // test puts its config.json.
    h.env.Locator = machine::Locator{"linux", h.home.path(), ""};
    const std::string config = h.home.path() + "/.config/brannox/config.json";
    testkit::WriteFile(config, "{\"tmux\": \"tmux\"}\n");
    // Set by chmod because a mode given at creation is cut down by the umask: 0646 under 022 would
    // end as 0644.
    ASSERT_EQ(::chmod(config.c_str(), c.mode), 0);
    h.Run(c.words);
    const std::string line = "brannox: WARNING: other users can write " + config +
                             " — not read, the built-in settings apply; run: chmod o-w " + config + "\n";
    std::string err = h.err->Text();
    if (c.told) {
      // ensure_host_id runs before report_config, which fixes the order of the two lines.
      EXPECT_TRUE(err.starts_with("brannox: host id created for this machine: " + h.host_file + "\n" + line))
          << c.name << ": " << err;
      EXPECT_EQ(err.find(line), err.rfind(line)) << c.name;
    } else {
      EXPECT_EQ(err.find("WARNING"), std::string::npos) << c.name << ": " << err;
    }
  }
}

TEST(Main, FaultInsideACommandIsReported) {
  for (bool debug : {false, true}) {
    Harness h;
    h.host_answer = HostID{"id", h.host_file, false, true, nullptr};
    // A copy, taken before env.commands is replaced: the new function calls the old one to get the
    // recorded rows.
    auto inner = h.env.commands;
    h.env.commands = [inner] {
      table rows = inner();
      rows["status"].run = [](context&) -> int { throw std::runtime_error("boom"); };
      return rows;
    };
    Words words{"status"};
    if (debug) words.push_back("--debug");
    EXPECT_EQ(h.Run(words), 1);
    auto lines = h.err->Writes();
    // The trace comes as a single write after the message, and only with --debug.
    ASSERT_EQ(lines.size(), debug ? 2u : 1u);
    EXPECT_EQ(lines[0], "brannox: unexpected error: boom\n");
    if (debug) {
      EXPECT_TRUE(lines[1].starts_with("brannox: ")) << lines[1];
      EXPECT_GT(lines[1].size(), std::string("brannox: \n").size());
      EXPECT_TRUE(lines[1].ends_with("\n") && !lines[1].ends_with("\n\n"));
    }
  }
}

TEST(Main, FailedStdoutWriteEndsWithOne) {
  // Writing to a pipe with no reader raises SIGPIPE, which by default kills the process; ignored,
  // the write returns EPIPE and Main can report it.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  // __unbuilt prints nothing now that every command is built, so it writes nothing that could fail.
  for (const Words& words : {Words{"version"}, Words{"help"}, Words{"x"}}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    Harness h;
    h.host_answer = HostID{"id", h.host_file, false, true, nullptr};
    h.env.Stdout = std::make_shared<FdWriter>(fds[1], "/dev/stdout");
    // "x" ends with 1 too, not its usual 64: dispatch returns 64 for it only when the usage text
    // could be printed.
    EXPECT_EQ(h.Run(words), 1) << words[0];
    std::string want = "brannox: could not write to stdout (broken pipe)\n";
    if (words[0] == "x") want = "brannox: unknown command \"x\"\n" + want;
    EXPECT_EQ(h.err->Text(), want) << words[0];
    ::close(fds[1]);
  }
  // A signal's handling belongs to the whole process, so later tests would otherwise run with
  // SIGPIPE ignored.
  std::signal(SIGPIPE, old);
}

}  // namespace
}  // namespace brannox::app
