/*
 * Checks helpListsFlag on literal help texts, then CodexNoDaemonProbe with real child processes.
 * Two of the probe tests run a helper program, steered through the environment that envFor builds,
 * and read a count file in which a single "x" stands for one run. The other two check how a bare
 * program name is looked up through PATH.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <thread>
#include <vector>

#include "courier/internal.h"
#include "courier/settings.h"
#include "testing/tempdir.h"

namespace brannox::courier {
namespace {

const std::string kHelp = std::string(BRANNOX_TEST_BINDIR) + "/helpers/courier_help";

TEST(HelpListsFlag, Sections) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  // The false cases mark the limits of the match: the flag must be a whole word, inside an open
  // section, and either first on its line or second after a short option with a comma.
  const Case cases[] = {
      {"short option then the flag", "Usage: codex\n\nOptions:\n  -n, --no-daemon  Run alone\n", true},
      {"the flag alone", "Options:\n      --no-daemon\n", true},
      {"the flag with a comma", "Flags:\n  --no-daemon, --solo\n", true},
      {"heading in another case", "OPTIONS:\n  --no-daemon\n", true},
      {"indented heading", "  Options:  \n  --no-daemon\n", true},
      {"CRLF lines", "Options:\r\n  -n, --no-daemon\r\n", true},
      {"after a closing heading", "Options:\n  -h, --help\nCommands:\n  -n, --no-daemon\n", false},
      {"outside any section", "  --no-daemon\n", false},
      {"only mentioned in prose", "Options:\n  --solo  like --no-daemon\n", false},
      {"a long option before it", "Options:\n  --solo, --no-daemon\n", false},
      {"a longer flag", "Options:\n  --no-daemon-ever\n", false},
      {"an indented line ending in a colon keeps the section", "Options:\n  Advanced:\n  --no-daemon\n",
       true},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helpListsFlag(c.text), c.want);
  }
}

std::vector<std::string> envFor(const std::string& mode, const std::string& count_file) {
  return {"PATH=/usr/bin:/bin", "COURIER_HELP=" + mode, "COURIER_HELP_COUNT=" + count_file};
}

TEST(CodexNoDaemonProbe, Answers) {
  struct Case {
    std::string mode;
    bool want;
  };
  // A false can come from the help text or from the run itself, since an error or overflow on
  // either stream decides before the text is searched.
  const Case cases[] = {
      {"listed", true}, {"unlisted", false},   {"stderr", true},
      {"big", false},   {"big-stderr", false}, {"fail", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A fresh folder for each case keeps one case's count out of the next.
    testkit::TempDir dir;
    Probe probe = CodexNoDaemonProbe(ctx::Background(), envFor(c.mode, dir.Join("count")));
    EXPECT_EQ(probe(kHelp), c.want);
    // Later calls answer the same without another run, whatever they name.
    EXPECT_EQ(probe("/nonexistent/codex"), c.want);
    // Two calls leave one "x", for the false answers too: a false is stored like a true and not
    // tried again.
    EXPECT_EQ(testkit::ReadFile(dir.Join("count")), "x");
  }
}

TEST(CodexNoDaemonProbe, MissingProgramIsFalse) {
  Probe probe = CodexNoDaemonProbe(ctx::Background(), {"PATH=/nonexistent"});
  EXPECT_FALSE(probe("codex"));
}

// A "codex" in the current folder is never run through an empty or relative PATH entry.
TEST(CodexNoDaemonProbe, NeverRunsFromTheCurrentFolder) {
  testkit::TempDir dir;
  const std::string ran = dir.Join("ran");
  // If this script ran, it would show twice: by the file it writes and by a true answer from the
  // flag it lists.
  testkit::WriteFile(dir.Join("codex"),
                     "#!/bin/sh\necho x > " + ran + "\nprintf 'Options:\\n  --no-daemon\\n'\n", 0755);
  char* old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // The entries are an empty one, which by Unix custom means the current folder, then "." and the
  // relative "bin".
  Probe probe = CodexNoDaemonProbe(ctx::Background(), {"PATH=:.:bin"});
  const bool answer = probe("codex");
  // The working folder belongs to the whole process, so it is put back before the results are
  // checked.
  EXPECT_EQ(::chdir(old), 0);
  std::free(old);
  EXPECT_FALSE(answer);
  EXPECT_EQ(testkit::ReadFile(ran), "<absent>");
  // The same program named by its path is run.
  EXPECT_TRUE(CodexNoDaemonProbe(ctx::Background(), {"PATH=/usr/bin:/bin"})(dir.Join("codex")));
  // The script does work when named by path, so the absent file above comes from the lookup and
  // not from a broken script.
  EXPECT_EQ(testkit::ReadFile(ran), "x\n");
}

TEST(CodexNoDaemonProbe, ConcurrentFirstCallsShareOneRun) {
  testkit::TempDir dir;
  Probe probe = CodexNoDaemonProbe(ctx::Background(), envFor("listed", dir.Join("count")));
  constexpr int kCallers = 8;
  // Each thread writes its own int, so no lock is needed; vector<bool> packs its bits, and
  // neighbouring writes would race. A slot left at -1 would show a caller that stored nothing.
  std::vector<int> answers(kCallers, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { answers[i] = probe(kHelp) ? 1 : 0; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answers, std::vector<int>(kCallers, 1));
  EXPECT_EQ(testkit::ReadFile(dir.Join("count")), "x");
}

}  // namespace
}  // namespace brannox::courier
