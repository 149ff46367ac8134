/*
 * Exercises stop requests over real sockets, mostly with this process asking itself and finally
 * with a separate helper process. Watch publishes a control named after the process id and turns
 * requests into queued terminate signals, and Request connects to that name. Because the name
 * belongs to the process, each test must release its control before the next can publish one. The
 * tests also separate a control that is absent from one that is present but busy, since callers
 * react differently to the two.
 */
#include "stopreq/stopreq.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

// POSIX leaves this declaration to the program; passing it to posix_spawn gives the children this
// process's environment.
extern char** environ;

namespace brannox::stopreq {
namespace {

TEST(StopReq, RequestsBecomeTerminateSignalsUntilReleased) {
  auto [g, c] = run::Group::New(ctx::Background());
  signals::Queue q(2);
  auto [release, err] = Watch(*g, q);
  ASSERT_FALSE(err) << err.Text();

  // Request waits for the watcher to close the connection, which happens after the signal is
  // offered, so the queue can be checked at once without sleeping.
  ASSERT_TRUE(Request(::getpid()).ok());
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.TryReceive(), signals::Signal::Terminate);

  // Three into a queue of two: what fits is kept, the rest dropped, none is an error.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Request(::getpid()).ok());
  EXPECT_EQ(q.Size(), 2u);

  // A second control for the same process cannot be published.
  auto [release2, err2] = Watch(*g, q);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Text().rfind("stopreq: could not publish the stop control: ", 0), 0u) << err2.Text();
  // A failed Watch still returns a callable release; it does nothing, so the first control stays
  // published.
  release2();

  release();
  // The second call finds the control already released and returns without waiting.
  release();
  auto after = Request(::getpid());
  EXPECT_TRUE(fault::Is(after.error(), ErrNoStopControl())) << after.error().Text();
  g->Stop();
  EXPECT_FALSE(g->Wait());
}

TEST(StopReq, NoControlMeansErrNoStopControl) {
  EXPECT_EQ(Request(0).error(), ErrNoStopControl());
  EXPECT_EQ(Request(-5).error(), ErrNoStopControl());
  EXPECT_EQ(Request(0).error().Text(), "this process cannot be asked to stop by name");

  // A live process that never published a control.
  pid_t child;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  auto r = Request(child);
  EXPECT_TRUE(fault::Is(r.error(), ErrNoStopControl()));
  // Connecting to an abstract name that nobody has bound is refused, and that reason is appended
  // to the base error.
  EXPECT_EQ(r.error().Text(), "this process cannot be asked to stop by name: connection refused");
  kill(child, SIGKILL);
  // Reaps the killed child so that no zombie stays behind.
  waitpid(child, nullptr, 0);
}

TEST(StopReq, ABusyControlIsNotAMissingOne) {
  // This process's own control name, listened on with a backlog that one pending connection
  // fills and never accepted: the control is there, it just cannot take the request now.
  int srv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(srv, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "brannox-stop-" + std::to_string(::getuid()) + "-" + std::to_string(::getpid());
  // The zero byte left at the front of sun_path marks an abstract name. Such names are delimited
  // by length, not by a terminator, so len counts that byte plus the name.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(srv, 0), 0);
  int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&a), len), 0);

  // The backlog is full, so connect blocks until Request's two-second send timeout ends it, and
  // the error is not one of those that mean nobody listens.
  auto r = Request(::getpid());
  ::close(first);
  ::close(srv);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fault::Is(r.error(), ErrNoStopControl())) << r.error().Text();
  std::string want = "stopreq: could not ask process " + std::to_string(::getpid()) + " to stop: ";
  EXPECT_EQ(r.error().Text().rfind(want, 0), 0u) << r.error().Text();
}

TEST(StopReq, TheControlOutlivesTheGroupsEndUntilReleased) {
  auto [g, c] = run::Group::New(ctx::Background());
  signals::Queue q(2);
  auto [release, err] = Watch(*g, q);
  ASSERT_FALSE(err);
  g->Stop();
  // Winding down after a first request: a second one still arrives.
  EXPECT_TRUE(Request(::getpid()).ok());
  EXPECT_EQ(q.Size(), 1u);
  // Must come before Wait: stopping the group does not end the watch task, so Wait would otherwise
  // keep waiting for it.
  release();
  EXPECT_FALSE(g->Wait());
  EXPECT_TRUE(fault::Is(Request(::getpid()).error(), ErrNoStopControl()));
}

TEST(StopReq, AcrossProcesses) {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets just the copies made
  // onto its stdin and stdout. Otherwise the child would hold a write end of its own input and
  // never see it end.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string path = std::string(BRANNOX_TEST_BINDIR) + "/helpers/stopreq_watcher";
  char* argv[] = {path.data(), nullptr};
  pid_t child;
  ASSERT_EQ(posix_spawn(&child, path.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // With the parent's copy of the write end gone, a child that dies early gives end of file here
  // instead of a read that hangs.
  close(out[1]);
  FILE* r = fdopen(out[0], "r");
  int pid = 0;
  // Blocks until the child announces itself, so no request goes out before that.
  ASSERT_EQ(fscanf(r, "ready %d", &pid), 1);
  EXPECT_EQ(pid, child);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Request(pid).ok());
  // Ends the child's input; the count of held signals is read after this. Three requests were
  // accepted, but two signals are expected to be held.
  close(in[1]);
  size_t held = 0;
  EXPECT_EQ(fscanf(r, " held %zu", &held), 1);
  EXPECT_EQ(held, 2u);
  fclose(r);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child has been reaped, and its abstract name vanished with it.
  EXPECT_TRUE(fault::Is(Request(pid).error(), ErrNoStopControl()));
}

}  // namespace
}  // namespace brannox::stopreq
