// Tool files of valid form at their caps: what reading and editing them holds at its peak.

#include <gtest/gtest.h>

#include "fsx/fsx.h"
#include "testing/peakmemory.h"
#include "testing/tempdir.h"
#include "wiring/checks.h"
#include "wiring/wiring.h"

namespace brannox::wiring {
namespace {

// Each line of a Codex config is looked at while it is found, so a file of nothing but line
// feeds holds little more than itself (a list of its lines would take 16 bytes a line). The
// user's file may be larger; a project-sized one shows the same, sooner.
TEST(OutsizedFiles, CodexConfigsOfLineFeeds) {
  testkit::TempDir home{"wiring-home"}, project{"wiring-project"};
  testkit::WriteFile(home.Join(".codex/config.toml"), std::string(fsx::kToolFile.Max, '\n'));
  testkit::WriteFile(project.Join(".codex/config.toml"), std::string(fsx::kToolFile.Max, '\n'));
  struct Case {
    const char* name;
    std::function<void()> run;
    std::size_t file;
  } cases[] = {
      {"the user's trust tables", [&] { EXPECT_FALSE(CodexTrusted(home.path(), project.path())); },
       fsx::kToolFile.Max},
      {"the sandbox settings of both",
       [&] { EXPECT_FALSE(CodexSandboxWithoutNetwork(home.path(), project.path())); },
       2 * fsx::kToolFile.Max},
      {"the project's bridge block",
       [&] {
         EXPECT_TRUE(Wire("codex", Command{"/bin/brannox", {"mcp"}}, project.path()).ok());
       },
       fsx::kToolFile.Max},
  };
  for (const auto& tc : cases) {
    auto peak = testkit::PeakBytesDuring(tc.run);
    if (!peak) GTEST_SKIP() << "the kernel does not reset the peak";
    EXPECT_LE(*peak, 16 * tc.file) << tc.name << ": " << (*peak >> 10) << " KiB";
  }
}

}  // namespace
}  // namespace brannox::wiring
