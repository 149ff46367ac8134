// The status command: one line per agent with its courier, terminal, listener, hand-started
// sessions and a held message.

#include <fmt/format.h>

#include "agentcfg/agentcfg.h"
#include "app/courierrun.h"
#include "app/internal.h"
#include "app/terminals.h"
#include "courier/state.h"
#include "courier/texts.h"
#include "listen/listen.h"
#include "lockfile/lockfile.h"
#include "machine/machine.h"
#include "pool/terminal.h"

namespace brannox::app {

// Reports each agent from the outside: lock records tell whether a courier or listener runs, the
// courier's saved state gives a held message, and the terminal backend is asked whether the
// session exists. runStatus takes each entry through terminalQuery, pool::TerminalOf and
// sessionBackend in that order, because each step needs the result before it. The stop command
// shares these two helpers, so changing them also changes which terminal it closes. The query's
// Log callback keeps a reference to the context, so the query must not outlive it.
pool::TerminalQuery terminalQuery(context& c, const agentcfg::Entry& e, const std::string& override_backend) {
  return pool::TerminalQuery{
      .Username = e.Username,
      .ConfigPath = e.Path,
      .HostID = c.hostID,
      .Backend = override_backend,
      .Fallback = c.args.Flags.Backend,
      .Log = [&c](const std::string& line) { c.logLine(line); },
      .GOOS = c.env.GOOS,
      .Cwd = c.env.Cwd,
      .MachineTmux = c.env.LocatorErr ? std::string() : machine::ConfiguredTmux(c.env.Locator),
  };
}

std::shared_ptr<term::Backend> sessionBackend(context& c, const courier::Terminal& t,
                                              const std::string& project) {
  auto b = pool::Backend(
      t, pool::AttachOptions{.Project = project, .GOOS = c.env.GOOS, .Snapshot = c.env.Snapshot});
  // The error is dropped here, so callers have to check for null; status then prints the terminal
  // as "none".
  return b.ok() ? *b : nullptr;
}

int runStatus(context& c) {
  auto [project, code] = projectDir(c);
  if (code != 0) return code;
  auto agents = agentcfg::Pool(agentsDir(project));
  if (agents.empty()) return c.print("no agents in this project (run `brannox` to authorize one)\n") ? 0 : 1;
  const clock::Time now = c.env.Now ? c.env.Now() : clock::System().Now();
  for (const auto& e : agents) {
    auto [pid, running] = lockHolder(c, courier::LockPath(e.Path));
    std::string courier_text = running ? fmt::format("running (pid {})", pid) : "stopped";
    std::string held_text;
    // State is read only while a courier runs, so a message recorded by one that has since stopped
    // is not shown as held. With Since at 1799999880000 ms and now at 1800000000 s, the age is 120
    // s, shown as "2 min".
    if (running) {
      if (auto held = courier::ReadHeld(e.Path)) {
        held_text = fmt::format(" — a message held for {}: {}",
                                courier::HeldFor(clock::Time::FromUnixMilli(held->Since), now),
                                courier::HeldNotice(held->Question, held->Person, e.Username));
      }
    }
    // With no override the agent's own config picks the backend; the --backend flag is passed only
    // as the fallback.
    courier::Terminal t = pool::TerminalOf(terminalQuery(c, e, ""));
    auto backend = sessionBackend(c, t, project);
    std::string terminal_text = backend && backend->Exists(ctx::Background(), t.Session) ? t.Session : "none";
    std::string tags;
    if (lockHolder(c, listen::LockPath(e.Path)).second) tags += "  [listener active]";
    auto hand = handStarted(c, e.Username, e.Path);
    if (!hand.empty()) tags += "  [by hand: " + describeHand(hand) + "]";
    if (!c.printLine(fmt::format("  {}: courier {}, terminal {}{}{}", e.Username, courier_text, terminal_text,
                                 tags, held_text))) {
      return 1;
    }
  }
  return 0;
}

}  // namespace brannox::app
