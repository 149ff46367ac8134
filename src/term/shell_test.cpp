/*
 * Checks the terminal helpers against tables of inputs and expected results. Quoted text is both
 * compared with its expected spelling and run through a real /bin/sh, so the shell itself confirms
 * that it reads back unchanged. The helpers that prepare text for tmux or read its answers are
 * called directly, without starting tmux. Each test builds its own data, so their order does not
 * matter.
 */
#include "term/shell.h"

#include <gtest/gtest.h>

#include "procenv/command.h"
#include "term/internal.h"

namespace brannox::term {
namespace {

// What /bin/sh makes of script.
std::string sh_output(const std::string& script) {
  procenv::Cmd cmd;
  cmd.Program = "/bin/sh";
  cmd.Args = {"-c", script};
  // Fixed values keep the caller's environment out; if quoting let $HOME through, /nonexistent
  // would show up in the output.
  cmd.Env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  cmd.Stdout = procenv::Stdio::Capture(1 << 16);
  cmd.Timeout = std::chrono::seconds(10);
  procenv::Outcome o = cmd.Run();
  // ASSERT_ macros need a void function, so a failed run is recorded here and its output is still
  // returned for comparison.
  EXPECT_FALSE(o.Error) << script << ": " << o.Error.Text();
  return o.Stdout;
}

TEST(ShellQuote, IsOneWordForTheShell) {
  struct Case {
    std::string in, quoted;
  } cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"a b\tc\nd", "'a b\tc\nd'"},
      {"$HOME `id` $(id) \\ \" ; & | * ~", "'$HOME `id` $(id) \\ \" ; & | * ~'"},
      {"é✓", "'é✓'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShellQuote(c.in), c.quoted) << c.in;
    // printf %s adds no newline, so the match is byte for byte. For the empty input a missing word
    // would print the same nothing; only the comparison above catches that.
    EXPECT_EQ(sh_output("printf %s " + ShellQuote(c.in)), c.in) << c.in;
  }
}

TEST(ShellCommand, RunsTheLineInANestedShell) {
  EXPECT_EQ(ShellCommand("exit 0"), "sh -c 'exit 0'");
  const std::string line = "printf '%s|' \"it's\" \"$0\" $((1+2))";
  EXPECT_EQ(ShellCommand(line), "sh -c 'printf '\\''%s|'\\'' \"it'\\''s\" \"$0\" $((1+2))'");
  // The inner shell does the expanding, hence "sh" for $0, and printf reuses its format for each
  // of the three arguments.
  EXPECT_EQ(sh_output(ShellCommand(line)), "it's|sh|3|");
}

TEST(ParseBackend, AcceptsTheTwoKindsInAnyCase) {
  struct Case {
    std::string in, out;  // out empty: refused
  } cases[] = {
      {"tmux", "tmux"}, {"TMUX", "tmux"}, {"native", "native"}, {"NaTiVe", "native"},
      {"", ""},         {" tmux", ""},    {"screen", ""},       {"tmux2", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseBackend(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), "--backend must be tmux or native");
      EXPECT_EQ(fault::KindOf(r.error()), fault::KindInvalid);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(NativeArgv, PicksTheSystemsInterpreter) {
  EXPECT_EQ(NativeArgv("windows", "dir /b"), (std::vector<std::string>{"cmd.exe", "/c", "dir /b"}));
  EXPECT_EQ(NativeArgv("linux", "ls -l"), (std::vector<std::string>{"sh", "-c", "ls -l"}));
  EXPECT_EQ(NativeArgv("darwin", ""), (std::vector<std::string>{"sh", "-c", ""}));
}

TEST(Detach, KeepsNoStreamOfTheConsole) {
  procenv::Cmd cmd;
  // Starts as false so that the later check proves Detach set it.
  cmd.OwnGroup = false;
  cmd.Stdin = procenv::Stdio::Inherit();
  cmd.Stdout = procenv::Stdio::File("/tmp/log");
  cmd.Stderr = procenv::Stdio::Inherit();
  Detach(cmd);
  EXPECT_TRUE(cmd.OwnGroup);
  EXPECT_EQ(cmd.Stdin.kind(), procenv::Stdio::Kind::Null);
  EXPECT_EQ(cmd.Stdout.kind(), procenv::Stdio::Kind::File);
  EXPECT_EQ(cmd.Stderr.kind(), procenv::Stdio::Kind::Null);
}

TEST(ParseLeadingInt, ReadsTheFirstNumber) {
  struct Case {
    std::string in;
    std::int64_t want;
  } cases[] = {
      {"42", 42},
      {"   42 seconds ago", 42},
      {"\xc2\xa0\t42", 42},  // ECMAScript whitespace, not only ASCII
      {"-5", -5},
      {"+7x", 7},
      {"", 0},
      {"abc", 0},
      {"- 5", 0},
      {"x42", 0},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"123456789012345678901234567890", 0},
  };
  // 0 means either no leading number or a value past 64 bits: 9223372036854775807 is kept, one
  // more gives 0. parse_pid relies on this to detect overflow.
  for (const Case& c : cases) EXPECT_EQ(parseLeadingInt(c.in), c.want) << c.in;
}

TEST(FirstLine, SkipsBlankLinesAndTrims) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"\n \n\t\n", ""},
      {"one\ntwo", "one"},
      {"\n  \n  can't find session: x  \r\nnext\n", "can't find session: x"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(firstLine(c.in), c.want) << c.in;
}

// A doubled # keeps tmux from expanding a format. A final semicolon would end the tmux command, so
// a slash follows it, which still names the same directory; "/work/a;b" needs no change.
TEST(DirectoryArg, NeutralisesFormatsAndSeparators) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/work/p", "/work/p"},     {"/work/p;", "/work/p;/"}, {"/work/p;;", "/work/p;;/"},
      {"/work/a;b", "/work/a;b"}, {"/w/#S", "/w/##S"},       {"/w/#(touch pwn);", "/w/##(touch pwn);/"},
      {"/w/##", "/w/####"},
  };
  for (const Case& c : cases) EXPECT_EQ(directoryArg(c.in), c.want) << c.in;
  EXPECT_EQ(sessionArg("brannox-#{pane_pid}"), "brannox-##{pane_pid}");
}

}  // namespace
}  // namespace brannox::term
