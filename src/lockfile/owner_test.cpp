/*
 * Checks OwnerGone against tags built from the test process's own pid, start and boot id, so that
 * a row can change one part of a true tag. The first assertions pin OwnerTag's exact form, which
 * the table relies on.
 */
#include "lockfile/owner.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lockfile/alive.h"
#include "procenv/procenv.h"

namespace brannox::lockfile {
namespace {

// In the sign row the first dash is at position 0, which leaves the pid empty; the start in the
// last row has 21 digits, one over the limit.
TEST(OwnerGone, OnlyATagOfAGoneProcess) {
  const std::string own = OwnerTag();
  const std::string pid = std::to_string(::getpid());
  auto stat = procenv::ReadProcStat(::getpid());
  ASSERT_TRUE(stat);
  const std::string token = procenv::StartToken(*stat);
  // 6 is the length of "linux:"; in "linux:ab:77" the last colon is at 8, so 2 characters are
  // taken, "ab".
  const std::string boot = token.substr(6, token.rfind(':') - 6);
  ASSERT_EQ(own, pid + "-" + stat->StartTicks + "-" + boot);
  const std::string other_boot = "00000000-0000-0000-0000-000000000000";
  ASSERT_NE(boot, other_boot);
  struct Case {
    const char* name;
    std::string tag;
    bool gone;
  } cases[] = {
      {"this process", own, false},
      {"this process, named before boot ids were", pid + "-" + stat->StartTicks, false},
      {"this pid and start, another boot", pid + "-" + stat->StartTicks + "-" + other_boot, true},
      {"this pid, started at another time", pid + "-1", true},
      {"this pid, started at another time, this boot", pid + "-1-" + boot, true},
      {"this pid, start unknown", pid + "-0", false},
      {"a pid no process can have", "4194305-77", true},
      {"a pid no process can have, with a boot", "4194305-77-" + boot, true},
      // Not of OwnerTag's form: nothing is removed on its word.
      {"no start", pid, false},
      {"empty", "", false},
      {"pid 0", "0-77", false},
      {"a sign", "-4194305-77", false},
      {"letters", "4194305-7x", false},
      {"a boot that is no boot id", "4194305-77-XYZ", false},
      {"an empty boot", "4194305-77-", false},
      {"too many digits", "4194305-123456789012345678901", false},
  };
  for (const Case& c : cases) EXPECT_EQ(OwnerGone(c.tag), c.gone) << c.name;
}

}  // namespace
}  // namespace brannox::lockfile
