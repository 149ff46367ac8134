// The as command: an agent's tool run as this process's child, recorded in the machine's session
// registry for as long as it runs, so the tools and bridges it starts know their agent.

#include "app/as.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agentcfg/agentcfg.h"
#include "app/internal.h"
#include "courier/courier.h"
#include "machine/machine.h"
#include "mcpclient/mcpclient.h"
#include "pathx/pathx.h"
#include "pool/launch.h"
#include "procenv/command.h"
#include "registry/registry.h"
#include "signals/signals.h"
#include "strx/strx.h"

namespace brannox::app {

namespace {

std::string basename(const std::string& word) {
  auto slash = word.find_last_of('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string recordBackend(const Flags& f) {
  if (f.Session.empty()) return "direct";
  std::string word = strx::ToLowerASCII(f.Backend);
  return word == "native" ? "native" : "tmux";
}

}  // namespace

std::string notInPool(const std::string& agent_word, const std::string& agents_dir) {
  auto agents = agentcfg::Pool(agents_dir);
  if (agents.empty())
    return agents_dir + " holds no agents — `brannox add` authorizes one; nothing was started";
  std::string names;
  for (const auto& e : agents) {
    if (!names.empty()) names += ", ";
    names += e.Username;
  }
  return fmt::format("{} is not an agent of this project ({}) — its agents are {}; nothing was started",
                     agent_word, agents_dir, names);
}

std::optional<agentcfg::Entry> projectAgent(context& c, const std::string& project) {
  const std::string agents_dir = agentsDir(project);
  auto agents = agentcfg::Pool(agents_dir);
  auto it = std::find_if(agents.begin(), agents.end(),
                         [&](const agentcfg::Entry& e) { return e.Username == c.args.Agent; });
  if (it != agents.end()) return *it;
  c.logf("{}", notInPool(c.args.Agent, agents_dir));
  return std::nullopt;
}

launchCommand launchCommandOf(context& c, const std::string& project, const std::string& username,
                              const std::string& config_path) {
  launchCommand out;
  auto cfg = agentcfg::Load(config_path, c.hostID);
  if (!cfg.ok()) {
    c.logf("{} — nothing was started", cfg.error().Text());
    out.Code = 1;
    return out;
  }
  auto [net, code] = newNetClient(c);
  if (code != 0) {
    out.Code = code;
    return out;
  }
  auto mcp = mcpclient::New(net, c.session);
  pool::LaunchOptions o{
      .MCP = mcp.get(),
      .Config = *cfg,
      .Agent = username,
      .ConfigPath = config_path,
      .Permissions = c.args.Flags.Permissions,
      .Log = [&c](const std::string& line) { c.logf("{}", line); },
      .GOOS = c.env.GOOS,
      .Project = project,
      .MachineTmux = c.env.LocatorErr ? std::string() : machine::ConfiguredTmux(c.env.Locator),
      .Probe = courier::CodexNoDaemonProbe(ctx::Background(), c.env.Snapshot.Environ()),
  };
  auto settings = pool::LaunchSettings(ctx::Background(), o);
  if (!settings.ok()) {
    c.logf("could not tell which tool {} runs ({}) — name it yourself: brannox as {} -- <command>", username,
           reason(settings.error()), username);
    out.Code = 1;
    return out;
  }
  out.Settings = *settings;
  out.Words = {"sh", "-c", settings->Command};
  return out;
}

int runAs(context& c) {
  if (c.args.Agent.empty() || (c.commandSeparated && c.command.empty())) {
    c.logf(
        "usage: brannox as <agent> [--managed | -- <command> [arguments…]]   for example: brannox as "
        "claude-brannox");
    return 64;
  }
  if (c.args.Flags.Managed) return runManaged(c);
  auto [project, code] = projectDir(c);
  if (code != 0) return code;
  auto found = projectAgent(c, project);
  if (!found) return 1;
  const agentcfg::Entry agent = *found;

  std::vector<std::string> words = c.command;
  if (!c.commandSeparated) {
    launchCommand launch = launchCommandOf(c, project, agent.Username, agent.Path);
    if (launch.Code != 0) return launch.Code;
    words = launch.Words;
    if (launch.Settings.Provider == "cursor") {
      auto [note, report] =
          courier::CursorStartCheck(ctx::Background(), courier::CursorApproverFor(c.env.Snapshot.Environ()),
                                    project, project, launch.Settings.Command);
      if (report) {
        c.logf("{} — nothing was started", report->Reason);
        return 1;
      }
      if (!note.empty()) c.logf("{}", note);
    }
  }

  // Only absolute PATH entries are searched, so nothing in the current folder runs by its name.
  // A relative path ("./tool") is made absolute here, where it is checked: by hand, `as` moves
  // into the project folder before the tool runs, where the same words name another program.
  const bool has_folder = words.front().find('/') != std::string::npos;
  const std::string word = has_folder ? resolvePath(c.env.Cwd, words.front()) : words.front();
  auto program = !has_folder || word.starts_with('/') ? procenv::LookPathIn(word, c.env.Snapshot.Get("PATH"))
                                                      : Result<std::string>(procenv::ErrNotFound());
  if (!program.ok()) {
    c.logf("{}: not found on PATH — nothing was started", words.front());
    return 127;
  }
  const std::string config_path = resolvePath(c.env.Cwd, agent.Path);
  if (!config_path.starts_with('/')) {
    c.logf("cannot resolve {} ({}) — nothing was started", agent.Path,
           c.env.CwdErr ? reason(c.env.CwdErr) : std::string("no working folder"));
    return 1;
  }
  registry::SystemProcesses procs;
  auto self = procs.Info(c.env.PID);
  if (!self.ok()) {
    c.logf(
        "cannot read this process's start ({}) — nothing was started: its tools would not know which agent "
        "they are",
        reason(self.error()));
    return 1;
  }
  (void)registry::Sweep(c.env.Locator, procs);
  registry::Entry record{
      .PID = c.env.PID,
      .Start = self->Start,
      .Agent = agent.Username,
      .ConfigPath = config_path,
      .Session =
          c.args.Flags.Session.empty() ? "brannox as " + basename(words.front()) : c.args.Flags.Session,
      .Backend = recordBackend(c.args.Flags),
      .CreatedAt = {},
  };
  const clock::Time now = c.env.Now ? c.env.Now() : clock::System().Now();
  if (Status st = registry::Write(c.env.Locator, now, record); !st.ok()) {
    c.logf(
        "cannot record the session ({}) — nothing was started: its tools would not know which agent they are",
        reason(st.error()));
    return 1;
  }
  if (c.args.Flags.Session.empty()) {
    if (::chdir(project.c_str()) != 0) {
      const int e = errno;
      (void)registry::Remove(c.env.Locator, record.PID, record.Start);
      c.logf("cannot enter {} ({}) — nothing was started", project, std::strerror(e));
      return 1;
    }
    c.logf("{} → {}", agent.Username, joined(words));
  }
  c.command = words;
  return becomeTool(c, *program, record.PID, record.Start);
}

int becomeTool(context& c, const std::string& program, int pid, const std::string& start) {
  std::vector<std::string> args(c.command.begin() + (c.command.empty() ? 0 : 1), c.command.end());
  procenv::Cmd cmd = c.env.Snapshot.Command(ctx::Background(), {}, program, args);
  auto stream = [](int fd) { return fd >= 0 ? procenv::Stdio::Fd(fd) : procenv::Stdio::Inherit(); };
  cmd.Stdin = stream(c.env.Stdin ? c.env.Stdin->Fd() : -1);
  cmd.Stdout = stream(c.env.Stdout ? c.env.Stdout->Fd() : -1);
  cmd.Stderr = stream(c.env.Stderr ? c.env.Stderr->Fd() : -1);
  // The tool reads the console, so it stays in the console's foreground process group.
  cmd.OwnGroup = false;
  cmd.Grace = std::chrono::seconds(0);
  // The tool shares the console and gets the interrupt itself; `as` stays to clean up. The child
  // starts with default dispositions whatever is set here.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &before);
  procenv::Outcome o;
  {
    // Terminate, hang-up and quit sent to `as` go on to the tool, which ends and lets `as` remove
    // its record; ending `as` alone would leave the tool running under a stale record. When `as`
    // leads its process group, the group is the tool's too, with whatever the tool started.
    signals::Forwarding forward;
    auto started = cmd.Start();
    if (started.ok()) {
      const bool leads = ::getpgrp() == ::getpid();
      forward.To(leads ? ::getpid() : started->Pid(), leads);
      o = started->Wait();
      forward.Stop();
    } else {
      o.Error = started.error();
    }
    (void)registry::Remove(c.env.Locator, pid, start);
  }
  ::sigaction(SIGINT, &before, nullptr);
  if (o.Error && o.Pid == 0) {
    c.logf("could not start {} ({})", program, reason(o.Error));
    return 1;
  }
  return o.Error ? o.ExitCode : 0;
}

}  // namespace brannox::app
