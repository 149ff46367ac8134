// The terminal backend of an agent's terminal settings, and those settings read from a config
// that may not load.

#include "agentcfg/agentcfg.h"
#include "pool/terminal.h"
#include "term/native.h"

namespace brannox::pool {

// A backend text other than "native", the empty one included, takes the tmux path, where NewTmux
// can fail.
Result<std::shared_ptr<term::Backend>> Backend(const courier::Terminal& t, const AttachOptions& o) {
  if (t.Backend == "native") {
    term::NativeOptions n;
    // Without a project of its own, the native backend works from the terminal's Cwd.
    n.Project = o.Project.empty() ? t.Cwd : o.Project;
    n.GOOS = o.GOOS;
    n.Snapshot = o.Snapshot;
    n.Executable = o.Executable;
    n.Group = o.Group;
    return std::shared_ptr<term::Backend>(std::make_shared<term::Native>(term::NewNative(std::move(n))));
  }
  ASSIGN_OR_RETURN(term::Tmux tmux, term::NewTmux(t.Tmux, o.Snapshot, o.Clock));
  if (o.Census) tmux = tmux.WithCensus(o.Census);
  return std::shared_ptr<term::Backend>(std::make_shared<term::Tmux>(std::move(tmux)));
}

Status CloseSession(const ctx::Ctx& c, term::Backend& b, const std::string& session) {
  Status st = b.Kill(c, session);
  // A failed kill of a session that is gone by now counts as closed. Exists is asked only after
  // the failure.
  if (!st.ok() && !b.Exists(c, session)) return {};
  return st;
}

courier::Terminal TerminalOf(const TerminalQuery& q) {
  bool tightened = false;
  auto cfg = agentcfg::Load(q.ConfigPath, q.HostID, &tightened);
  // Runs before cfg is checked, so the message comes out even when the load fails.
  if (tightened && q.Log) q.Log("brannox-courier: " + agentcfg::TightenedMessage(q.ConfigPath));
  if (cfg.ok()) {
    auto t =
        courier::TerminalOf(cfg->File, q.ConfigPath, q.Username, q.Backend, q.GOOS, q.Cwd, q.MachineTmux);
    // A refusal here falls through to the same fallback as a failed load, with q.Fallback in place
    // of q.Backend.
    if (t.ok()) return *t;
  }
  return courier::FallbackTerminal(q.ConfigPath, q.Username, q.Fallback, q.GOOS, q.Cwd, q.MachineTmux);
}

}  // namespace brannox::pool
