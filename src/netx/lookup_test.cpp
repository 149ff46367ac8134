// A name lookup that never gets an answer. The test runs again in a child process with a network
// namespace of its own (loopback only) whose name server is a socket of the child that never
// replies, so nothing leaves the machine. Needs the right to make namespaces; skipped without it.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "netx/client.h"
#include "testing/rerun.h"
#include "testing/tempdir.h"

namespace brannox::netx {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVar = "BRANNOX_NETX_SILENT_DNS";
constexpr int kSkip = 77;

// Loopback up, the name server a silent socket on 127.0.0.1:53; false when not permitted.
bool silent_name_server(const std::string& dir, std::vector<int>& fds) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  if (!up) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    if (type == SOCK_STREAM) ::listen(fd, 8);
    fds.push_back(fd);
  }
  std::string conf = dir + "/resolv.conf";
  testkit::WriteFile(conf, "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  return ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

// Sets skip when the scene cannot be set up here or the lookup did not wait.
void in_child(bool& skip) {
  testkit::TempDir tmp("netx-dns");
  std::vector<int> fds;
  if (!silent_name_server(tmp.path(), fds)) {
    skip = true;
    return;
  }

  auto client = NewClient("", "test", {});
  ASSERT_TRUE(client.ok());
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::atomic<std::int64_t> cancelled_at{0};
  auto stop = clock::System().AfterFunc(300ms, [&, cancel = cancel] {
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel();
  });
  Request r;
  r.URL = "http://no-such-host.test/";
  auto resp = client->HTTP.Do(c, r);
  auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
  stop();
  if (cancelled_at.load() == 0) {
    skip = true;
    return;
  }
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(client->Classify(resp.error()).Token, "ECANCELED") << resp.error().Text();
  EXPECT_LT(std::chrono::nanoseconds(returned - cancelled_at.load()), 1s);
  for (int fd : fds) ::close(fd);
}

TEST(SilentNameServer, ACancelEndsTheLookupPromptly) {
  if (std::getenv(kChildVar)) {
    bool skip = false;
    in_child(skip);
    // The lookup thread is still blocked; the child's verdict is all that is left to give.
    std::_Exit(skip ? kSkip : HasFailure() ? 1 : 0);
  }
  const int code = testkit::RerunInChild(kChildVar);
  ASSERT_GE(code, 0) << "the child did not run or ended by a signal";
  if (code == kSkip) GTEST_SKIP() << "no network namespace of our own here";
  EXPECT_EQ(code, 0) << "the child's failures are above";
}

}  // namespace
}  // namespace brannox::netx
