#include "app/main.h"

#include <malloc.h>

#include <string_view>

#include "agentcfg/agentcfg.h"
#include "app/internal.h"
#include "machine/machine.h"
#include "run/run.h"
#include "strx/strx.h"
#include "term/shell.h"

namespace brannox::app {

namespace {

void ensure_host_id(context& c) {
  const Services& s = c.env.services;
  if (!s.EnsureHostID) return;
  auto now = c.env.Now ? c.env.Now : [] { return clock::System().Now(); };
  c.host = s.EnsureHostID(now, s.NewUUID);
  c.hostID = c.host.ID;
  reportHostID(c, c.host);
}

// Told once per run; every later read of the settings keeps to the built-in ones by itself.
void report_config(context& c) {
  if (Err untrusted = machine::UntrustedConfig(c.env.Locator)) {
    c.logf("WARNING: {}", machine::ConfigWarning(untrusted));
  }
}

int dispatch(context& c, const table& rows) {
  if (c.env.StartErr) c.logf("WARNING: {}", c.env.StartErr.Text());
  const std::string& word = c.args.Command;
  auto it = rows.find(word);
  const command* row = it == rows.end() ? nullptr : &it->second;

  // Words that are not in the table take this step too: the usage text follows a host id.
  if (word != "__unbuilt" && !(row && row->stateless)) {
    if (c.env.LocatorErr) {
      c.logf("{}", c.env.LocatorErr.Text());
      if (row && row->needsState) return 1;
    } else {
      ensure_host_id(c);
      report_config(c);
    }
  }

  if (!row) {
    c.logf("unknown command {}", strx::Quote(word));
    return c.print(usageText()) ? 64 : 1;
  }
  // The agent word becomes a file name: refused before any path is made from it.
  if (row->takesAgent && !c.args.Agent.empty() && !agentcfg::ValidUsername(c.args.Agent)) {
    c.logf(
        "{}: {} is not a valid agent name — a username is 3 to 80 of a-z, 0-9, \"_\" and \"-\", starting "
        "with a "
        "letter or digit",
        word, strx::Quote(c.args.Agent));
    return 64;
  }
  if (row->usesBackend && !c.args.Flags.Backend.empty()) {
    if (auto backend = term::ParseBackend(c.args.Flags.Backend); !backend.ok()) {
      c.logf("{}", backend.error().Text());
      return 64;
    }
  }
  if (row->needsProject && c.env.CwdErr) {
    c.logf("cannot read the working directory ({})", reason(c.env.CwdErr));
    return 1;
  }
  return row->run(c);
}

}  // namespace

void reportHostID(context& c, const HostID& h) {
  if (h.Untrusted) {
    c.logf("WARNING: {}", machine::HostWarning(h));
    return;
  }
  if (h.Unreadable) {
    c.logf("WARNING: could not read {} ({}) — this run uses a temporary host id", h.Path,
           reason(h.Unreadable));
    return;
  }
  if (h.Created && h.Persisted) c.logf("host id created for this machine: {}", h.Path);
  if (!h.Persisted) {
    c.logf(
        "WARNING: could not write {} — this machine gets a NEW host id every run, so the per-host poll lease "
        "degrades to per-process",
        h.Path);
  }
}

void PrepareProcess(const Env& env) {
  if (splitAtSeparator(env.Args).Args.Command != "mcp") return;
  // The bridge's requests and answers of megabytes come and go on up to 64 threads. With the
  // allocator's threshold left to adapt, each thread's arena keeps the largest buffer it freed,
  // and the peak grows with the threads rather than with what the budget lets them hold; a fixed
  // threshold gives large buffers back when they go.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

int Main(Env env) {
  Split split = splitAtSeparator(env.Args);
  if (!env.QuitNow) env.QuitNow = [](int) {};
  std::string kind = kindFor(split.Args.Command);
  Session session = env.services.NewSession ? env.services.NewSession(kind) : Session{"", kind};
  context c(std::move(env), std::move(split.Args), std::move(session), std::move(split.command),
            split.commandSeparated);
  table rows = c.env.commands ? c.env.commands() : commandTable();
  try {
    return dispatch(c, rows);
  } catch (...) {
    // The stack at the catch: the main flow's frames down to here.
    std::string trace = run::StackTrace();
    c.logf("unexpected error: {}", run::CurrentExceptionText());
    if (c.args.Flags.Debug) c.logLines("brannox: " + trace);
    return 1;
  }
}

}  // namespace brannox::app
