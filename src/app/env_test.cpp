#include "app/env.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brannox::app {
namespace {

TEST(FdWriter, WritesAllOfALargeTextToANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Non-blocking, the pipe takes a part at a time and says EAGAIN in between.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += std::to_string(i) + ",";
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  FdWriter w(fds[1], "/dev/stdout");
  Status st = w.Write(text);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

// Lines bigger than the pipe go out in parts; another task's line must never land between them.
TEST(FdWriter, LinesFromManyTasksStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  constexpr int kTasks = 4, kLines = 20;
  constexpr std::size_t kLen = 100000;
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  FdWriter w(fds[1], "/dev/stdout");
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < kTasks; ++t) {
    writers.emplace_back([&, t] {
      std::string line(kLen, static_cast<char>('a' + t));
      line.push_back('\n');
      for (int i = 0; i < kLines; ++i) {
        if (!w.Write(line).ok()) ++failed;
      }
    });
  }
  for (auto& th : writers) th.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(failed.load(), 0);
  ASSERT_EQ(got.size(), kTasks * kLines * (kLen + 1));
  int spliced = 0;
  for (std::size_t at = 0; at < got.size(); at += kLen + 1) {
    std::string_view line(got.data() + at, kLen + 1);
    if (line.back() != '\n' || line.find_first_not_of(line[0]) != kLen) ++spliced;
  }
  EXPECT_EQ(spliced, 0);
}

TEST(FdWriter, FailureNamesTheStream) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdWriter w(fd, "/dev/stdout");
  Status st = w.Write("x\n");
  ::close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write /dev/stdout: bad file descriptor");
}

TEST(OSEnv, DescribesThisProcess) {
  const char* argv[] = {"brannox", "start", "--agent", "a"};
  Env env = OSEnv(4, argv);
  EXPECT_EQ(env.Args, (std::vector<std::string>{"start", "--agent", "a"}));
  EXPECT_EQ(env.GOOS, "linux");
  EXPECT_EQ(env.PID, ::getpid());
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(env.Cwd, cwd);
  EXPECT_FALSE(env.CwdErr);
  char exe[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", exe), nullptr);
  EXPECT_EQ(env.Executable, exe);
  EXPECT_EQ(env.Stdout->Fd(), 1);
  EXPECT_EQ(env.Stderr->Fd(), 2);
  EXPECT_EQ(env.Stdin->Fd(), 0);
  EXPECT_FALSE(env.IsTTY(-1));
  EXPECT_TRUE(env.Now && env.QuitNow && !env.commands);
}

}  // namespace
}  // namespace brannox::app
