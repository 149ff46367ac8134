#include "lockfile/owner.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace brannox::lockfile {
namespace {

TEST(OwnerGone, OnlyATagOfAGoneProcess) {
  const std::string own = OwnerTag();
  const std::string pid = std::to_string(::getpid());
  ASSERT_TRUE(own.starts_with(pid + "-"));
  struct Case {
    const char* name;
    std::string tag;
    bool gone;
  } cases[] = {
      {"this process", own, false},
      {"this pid, started at another time", pid + "-1", true},
      {"this pid, start unknown", pid + "-0", false},
      {"a pid no process can have", "4194305-77", true},
      // Not of OwnerTag's form: nothing is removed on its word.
      {"no start", pid, false},
      {"empty", "", false},
      {"pid 0", "0-77", false},
      {"a sign", "-4194305-77", false},
      {"letters", "4194305-7x", false},
      {"too many digits", "4194305-123456789012345678901", false},
  };
  for (const Case& c : cases) EXPECT_EQ(OwnerGone(c.tag), c.gone) << c.name;
}

}  // namespace
}  // namespace brannox::lockfile
