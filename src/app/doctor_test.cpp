#include <gtest/gtest.h>

#include "app/internal.h"
#include "app/test_support.h"

namespace brannox::app {
namespace {

using testsupport::BufferWriter;
using testsupport::Journal;
using testsupport::TempDir;

TEST(RunDoctor, CodesOfTheCommand) {
  struct Case {
    const char* name;
    std::string dir, host;
    int code;
    std::string out_start, err;
  } cases[] = {
      {"no agents: the three lines", "", "", 1, "  · brannox — version ", ""},
      {"a --dir that is no folder", "nowhere", "", 64, "",
       "brannox: --dir {tmp}/nowhere is not a directory\n"},
      {"a --host with a password", "", "https://u:secret@p.test", 64, "",
       "brannox: --host must be an http:// or https:// origin, got \"https://u:xxxxx@p.test\"\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto journal = std::make_shared<Journal>();
    auto out = std::make_shared<BufferWriter>(journal, 'o');
    auto err = std::make_shared<BufferWriter>(journal, 'e');
    Env env;
    env.Stdout = out;
    env.Stderr = err;
    env.Cwd = tmp.path();
    env.GOOS = "linux";
    env.Locator = machine::Locator{"linux", tmp.Join("home"), ""};
    Args a;
    a.Command = "doctor";
    a.Flags.Dir = c.dir;
    a.Flags.Host = c.host;
    context ctx(env, a, session::Session("s", "client"), {}, false);
    EXPECT_EQ(runDoctor(ctx), c.code) << c.name;
    EXPECT_EQ(out->Text().rfind(c.out_start, 0), 0u) << c.name << ": " << out->Text();
    std::string want = c.err;
    if (auto at = want.find("{tmp}"); at != std::string::npos) want.replace(at, 5, tmp.path());
    EXPECT_EQ(err->Text(), want) << c.name;
    if (c.code == 1) {
      EXPECT_NE(out->Text().find("  ✗ agents — no agent in "), std::string::npos);
      EXPECT_NE(out->Text().find("\nsomething above needs fixing before agents can run\n"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace brannox::app
