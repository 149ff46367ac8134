#pragma once
// The running test again, alone, in a child process of this test program: for a test that needs a
// process of one thread, such as one that takes a namespace of its own. The child sees var set in
// its environment and reports by its exit code.

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace brannox::testkit {

// The child's exit code; -1 when it could not start or ended by a signal.
inline int RerunInChild(const std::string& var) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(var + "=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace brannox::testkit
