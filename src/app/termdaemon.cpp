// The hidden __term command: hosts the project's terminal daemon until it is shut down or
// signalled.

#include <fmt/format.h>

#include "app/internal.h"
#include "app/terminals.h"
#include "run/run.h"
#include "term/native.h"
#include "termd/termd.h"

namespace brannox::app {

// Runs the project's terminal server in a task group and blocks until a task fails, the server is
// asked to shut down or a signal arrives. An existing daemon counts as success, so starting the
// command twice is harmless. Teardown goes from the server to the group, and then waits for its
// tasks before the root context is cancelled.
int runTermDaemon(context& c) {
  auto [project, code] = projectDir(c);
  if (code != 0) return code;
  if (term::LiveDaemon(ctx::Background(), project)) {
    c.logLine("brannox-term: daemon already running for this project — reusing it, exiting cleanly");
    return 0;
  }
  auto [root, cancel] = ctx::WithCancel(ctx::Background());
  auto [group, gctx] = run::Group::New(root);
  termd::Server server = termd::Server::New(termd::Options{
      .Project = project,
      .Snapshot = c.env.Snapshot,
      .Group = group,
      .Now = c.env.Now,
      .Log = [&c](std::string_view line) { c.logLine(line); },
  });
  auto port = server.Start();
  if (!port.ok()) {
    group->Stop();
    (void)group->Wait();
    cancel();
    // Another daemon can start between the LiveDaemon check and Start, so losing that race also
    // exits with 0.
    if (auto busy = fault::As<termd::AlreadyRunningError>(port.error())) {
      c.logLine(fmt::format(
          "brannox-term: a terminal daemon is already running for this project (pid {}) — reusing "
          "it, exiting cleanly",
          busy->PID));
      return 0;
    }
    c.logf("could not start the terminal daemon ({})", reason(port.error()));
    return 1;
  }
  authorize::Interrupts in = catchInterrupts(c);
  // Whichever comes first: a failed task, the server asked to shut down, or a signal.
  auto [wait_ctx, wait_cancel] = ctx::WithCancel(gctx);
  ctx::Ctx done = server.Done();
  // The hook turns the server's shutdown into a cancel of wait_ctx, so the single Receive below
  // wakes for it too.
  auto unhook = done->AfterCancel(wait_cancel);
  (void)in.Channel->Receive(wait_ctx);
  (void)unhook();
  wait_cancel();
  in.Stop();
  server.Stop();
  group->Stop();
  Err failure = group->Wait();
  cancel();
  // Cancellation is the ordinary way for tasks to end here; other errors exit with 1.
  if (failure && !fault::Is(failure, ctx::Canceled())) {
    c.unexpected(failure);
    return 1;
  }
  return 0;
}

}  // namespace brannox::app
