#include "app/args.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/internal.h"

namespace brannox::app {
namespace {

using Words = std::vector<std::string>;

TEST(ParseArgs, CommandAndAgent) {
  struct {
    Words words;
    std::string command;
    std::string agent;
  } cases[] = {
      {{}, "run", ""},
      {{"run"}, "run", ""},
      {{"run", "x"}, "x", ""},
      {{"run", "attach", "a"}, "attach", "a"},
      {{"run", "run", "attach", "a"}, "attach", "a"},
      {{"attach", "a", "b"}, "attach", "a"},  // a third free word is ignored
      {{"attach", "-h"}, "help", ""},
      {{"help", "attach"}, "help", "attach"},
      {{"--version", "--help"}, "help", ""},
      {{"--help", "-v"}, "version", ""},
      {{"status", "--version"}, "version", ""},
      {{"-v", "run"}, "version", "run"},
      {{"-x"}, "-x", ""},
      {{"-"}, "-", ""},
      {{"--"}, "run", ""},
      {{"--unknown", "start"}, "start", ""},
      // An empty word is no value; read as a word, it becomes the command.
      {{"--agent", "", "start"}, "", "start"},
      {{"--host", ""}, "", ""},
      {{"start", "--agent"}, "start", ""},
      {{"--agent", "a", "start", "b"}, "start", "a"},
      {{"--agent", "a", "--agent", "b"}, "run", "b"},
      {{"--agent", "--all"}, "run", "--all"},
      {{"-- ", "x"}, "x", ""},  // "-- " is a long word, ignored
  };
  for (const auto& c : cases) {
    Args a = ParseArgs(c.words);
    std::string name = ::testing::PrintToString(c.words);
    EXPECT_EQ(a.Command, c.command) << name;
    EXPECT_EQ(a.Agent, c.agent) << name;
  }
  EXPECT_FALSE(ParseArgs({"--agent", "--all"}).Flags.All);
  EXPECT_EQ(ParseArgs({"--host", ""}).Flags.Host, "");
}

TEST(ParseArgs, EachValueOption) {
  struct {
    std::string option;
    std::string Args::*agent;
    std::string Flags::*field;
  } cases[] = {
      {"--host", nullptr, &Flags::Host},       {"--dir", nullptr, &Flags::Dir},
      {"--agent", &Args::Agent, nullptr},      {"--config", nullptr, &Flags::ConfigPath},
      {"--backend", nullptr, &Flags::Backend}, {"--url", nullptr, &Flags::URL},
      {"--port", nullptr, &Flags::Port},       {"--bind", nullptr, &Flags::Bind},
      {"--session", nullptr, &Flags::Session},
  };
  for (const auto& c : cases) {
    Args a = ParseArgs({"start", c.option, "--value"});
    const std::string& got = c.agent ? a.*c.agent : a.Flags.*c.field;
    EXPECT_EQ(got, "--value") << c.option;
    EXPECT_EQ(a.Command, "start") << c.option;
    // The value is not read as a word.
    if (!c.agent) {
      EXPECT_EQ(a.Agent, "") << c.option;
    }
  }
}

// Only a --url followed by a word, the empty one too, asks for a registration or a removal.
TEST(ParseArgs, URLGivenEvenWhenEmpty) {
  struct {
    Words words;
    bool given;
    std::string url;
  } cases[] = {
      {{"register-endpoint", "--url", "https://h.test"}, true, "https://h.test"},
      {{"register-endpoint", "--url", ""}, true, ""},
      {{"register-endpoint", "--url", "", "alpha"}, true, ""},
      {{"register-endpoint", "--url"}, false, ""},
      {{"register-endpoint", "--ulr", "https://h.test"}, false, ""},
      {{"register-endpoint"}, false, ""},
  };
  for (const auto& c : cases) {
    Args a = ParseArgs(c.words);
    EXPECT_EQ(a.Flags.URLGiven, c.given) << ::testing::PrintToString(c.words);
    EXPECT_EQ(a.Flags.URL, c.url) << ::testing::PrintToString(c.words);
  }
  EXPECT_EQ(ParseArgs({"register-endpoint", "--url", "", "alpha"}).Agent, "alpha");
}

TEST(ParseArgs, EachSwitch) {
  struct {
    std::string word;
    bool Flags::*field;
  } cases[] = {
      {"--all", &Flags::All},          {"--once", &Flags::Once},      {"--fresh", &Flags::Fresh},
      {"--no-ws", &Flags::NoWs},       {"--check", &Flags::Check},    {"--debug", &Flags::Debug},
      {"--no-menu", &Flags::NoMenu},   {"--no-page", &Flags::NoPage}, {"--managed", &Flags::Managed},
      {"--no-color", &Flags::NoColor},
  };
  for (const auto& c : cases) {
    Args a = ParseArgs({c.word, "status"});
    EXPECT_TRUE(a.Flags.*c.field) << c.word;
    EXPECT_EQ(a.Command, "status") << c.word;
    for (const auto& other : cases) {
      if (other.field != c.field) {
        EXPECT_FALSE(a.Flags.*other.field) << c.word << " set " << other.word;
      }
    }
  }
  EXPECT_EQ(ParseArgs({"--full-permissions"}).Flags.Permissions, "full");
  EXPECT_EQ(ParseArgs({}).Flags.Permissions, "");
}

TEST(SplitAtSeparator, ToolCommand) {
  struct {
    Words words;
    std::string command;
    std::string agent;
    Words tool;
    bool separated;
  } cases[] = {
      {{"as", "a", "--", "tool", "--help"}, "as", "a", {"tool", "--help"}, true},
      {{"as", "a", "--"}, "as", "a", {}, true},
      {{"as", "a"}, "as", "a", {}, false},
      {{"as", "bob", "--", "-h"}, "as", "bob", {"-h"}, true},
      {{"as", "bob", "--", "-v", "--version"}, "as", "bob", {"-v", "--version"}, true},
      {{"as", "a", "--", "x", "--", "y"}, "as", "a", {"x", "--", "y"}, true},
      // The whole line parses as `as`, so the words before "--" (none) are the parse.
      {{"--", "as", "a"}, "run", "", {"as", "a"}, true},
      // Not `as` on either side: "--" is an ignored word.
      {{"attach", "a", "--", "b"}, "attach", "a", {}, false},
      {{"--", "-h"}, "help", "", {}, false},
  };
  for (const auto& c : cases) {
    Split s = splitAtSeparator(c.words);
    std::string name = ::testing::PrintToString(c.words);
    EXPECT_EQ(s.Args.Command, c.command) << name;
    EXPECT_EQ(s.Args.Agent, c.agent) << name;
    EXPECT_EQ(s.command, c.tool) << name;
    EXPECT_EQ(s.commandSeparated, c.separated) << name;
  }
}

TEST(KindFor, FollowsTheCommandWord) {
  struct {
    std::string word;
    std::string kind;
  } cases[] = {
      {"mcp", "bridge"},  {"run", "courier"}, {"start", "courier"}, {"listen", "listener"},
      {"help", "client"}, {"as", "client"},   {"x", "client"},      {"", "client"},
  };
  for (const auto& c : cases) EXPECT_EQ(kindFor(c.word), c.kind) << c.word;
}

}  // namespace
}  // namespace brannox::app
