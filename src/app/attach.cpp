// The attach command: the person's console joined to an agent's terminal until they detach.

#include <unistd.h>

#include <fmt/format.h>

#include "agentcfg/agentcfg.h"
#include "app/internal.h"
#include "app/terminals.h"
#include "pool/terminal.h"
#include "run/run.h"
#include "term/tmux.h"

namespace brannox::app {

namespace {

// An absent stream becomes -1, so callers need no null check.
int fd_of(const std::shared_ptr<Reader>& r) {
  return r ? r->Fd() : -1;
}
int fd_of(const std::shared_ptr<Writer>& w) {
  return w ? w->Fd() : -1;
}

}  // namespace

// Returns 64 for a missing or unknown agent, 1 when the attach cannot be made, and otherwise 0 or,
// with tmux, the attach's own exit code.
int runAttach(context& c) {
  auto [project, code] = projectDir(c);
  if (code != 0) return code;
  if (c.args.Agent.empty()) {
    c.logf("which agent? usage: brannox attach <username>");
    return 64;
  }
  auto agents = agentcfg::Pool(agentsDir(project));
  auto it = std::find_if(agents.begin(), agents.end(),
                         [&](const agentcfg::Entry& e) { return e.Username == c.args.Agent; });
  if (it == agents.end()) {
    c.logf("no agent \"{}\" in this project's pool", c.args.Agent);
    return 64;
  }
  courier::Terminal t = pool::TerminalOf(terminalQuery(c, *it, c.args.Flags.Backend));
  SignalScope signals = cancelOnSignal(c, "attach");
  // Stops the signal handling on each return path below.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{signals.Stop};

  const int in = fd_of(c.env.Stdin), out = fd_of(c.env.Stdout), err = fd_of(c.env.Stderr);
  // Any backend word other than "native" is handled as tmux.
  if (t.Backend != "native") {
    auto tmux = term::NewTmux(t.Tmux, c.env.Snapshot);
    if (!tmux.ok()) {
      c.logf("{}", tmux.error().Text());
      return 1;
    }
    // Done before the hint is printed and the console is handed over, so the key is set up by the
    // time the person needs it.
    tmux->EnsureDetachKey(signals.Ctx);
    if (!c.print(pool::AttachHint("tmux") + "\n")) return 1;
    auto [exit_code, start_err] = pool::Attach(signals.Ctx, *tmux, t.Session, c.env.Snapshot, in, out, err);
    if (start_err) {
      c.logf("could not run \"{}\" ({})", tmux->Program().front(), pool::StartReason(start_err));
      return 1;
    }
    return exit_code;
  }
  auto [group, gctx] = run::Group::New(signals.Ctx);
  if (!c.print(pool::AttachHint("native") + "\n")) {
    // The group is stopped and waited for on this early return too, so none of its tasks outlives
    // the call.
    group->Stop();
    (void)group->Wait();
    return 1;
  }
  Status st = pool::AttachNative(
      signals.Ctx, t, in, out,
      pool::AttachOptions{
          .Project = project, .GOOS = c.env.GOOS, .Snapshot = c.env.Snapshot, .Group = group});
  // Stop comes before Wait, which could otherwise block on tasks still running.
  group->Stop();
  Err task_err = group->Wait();
  // The attach's own error wins; a task's error counts only when the attach succeeded.
  Err failure = !st.ok() ? st.error() : task_err;
  // Cancellation is an ordinary end here and yields 0.
  if (failure && !fault::Is(failure, ctx::Canceled())) {
    c.logf("could not attach to {} ({})", t.Session, pool::StartReason(failure));
    return 1;
  }
  return 0;
}

}  // namespace brannox::app
