// The default command: the pool of the project's agents, as the menu or, with --all, as one JSON
// line per delivery event.
#include <unistd.h>

#include "app/courierrun.h"
#include "app/internal.h"
#include "menu/menu.h"
#include "pool/endpoint.h"
#include "pool/terminal.h"
#include "strx/strx.h"

namespace brannox::app {

namespace {

bool stdin_is_terminal(const Env& env) {
  const int fd = env.Stdin ? env.Stdin->Fd() : -1;
  return fd >= 0 && env.IsTTY && env.IsTTY(fd);
}

bool stdout_is_terminal(const Env& env) {
  const int fd = env.Stdout ? env.Stdout->Fd() : -1;
  return env.IsTTY && env.IsTTY(fd);
}

int line_pool(context& c, const std::shared_ptr<run::Group>& g, const std::string& project) {
  if (!c.args.Flags.All) {
    c.logf(
        "nothing started: agents no longer auto-start. Pass --all to run every agent, or use the interactive "
        "menu.");
    return 1;
  }
  auto [made, code] = newPool(c, g,
                              {.project = project,
                               .agentsDir = agentsDir(project),
                               .lockKind = "pool",
                               .menu = false,
                               .log = [&c](const std::string& line) { c.logLine(line); },
                               .emit = [&c](const jsonx::Object& ev) { emitEvent(c, ev); }});
  if (code != 0) return code;
  pool::Pool& p = *made->pool;
  int started = 0;
  for (const auto& a : p.Agents()) {
    // A signal or a stop request during a start leaves the rest unstarted.
    if (g->Context()->Done()) break;
    started += p.Start(g->Context(), a, "");
  }
  int result = 0;
  if (started > 0) {
    if (!c.print("listening — one JSON line below per delivery event; Ctrl-C stops the couriers (terminals "
                 "stay)\n"))
      stdoutClosed(c);
    p.Wait();
    if (stdoutGone(c)) c.logf("stdout closed — the reader went away");
    result = poolExit(g->Context(), p);
  } else if (stdoutGone(c)) {
    c.logf("stdout closed — the reader went away");
  } else if (!g->Context()->Done()) {
    // Stopped before its first courier was up, the run still ended as asked.
    c.logf("no couriers started — nothing to run");
    result = 1;
  }
  p.Close();
  return result;
}

int menu_pool(context& c, const std::shared_ptr<run::Group>& g, const std::string& project,
              std::size_t count) {
  poolRunner runner(c, project);
  terminalPrompt prompt(c.env);
  std::shared_ptr<Writer> out = c.env.Stdout, err = c.env.Stderr;
  // Made before the pool, so that cli.log is emptied before the run's first line.
  menu::Menu m(menu::Options{
      .Runner = &runner,
      .Prompt = &prompt,
      .Stdout = [out](std::string_view t) { (void)out->Write(t); },
      .Stderr = [err](std::string_view t) { (void)err->Write(t); },
      .Project = project,
      .Now = c.env.Now,
      .MaxLines = 0,
      .Reason = pool::StartReason,
  });
  auto [made, code] = newPool(c, g,
                              {.project = project,
                               .agentsDir = agentsDir(project),
                               .lockKind = "pool",
                               .menu = true,
                               .log = [&m](const std::string& line) { m.Log(line); },
                               .emit = [&m](const jsonx::Object& ev) { m.Event(ev); }});
  if (code != 0) return code;
  pool::Pool& p = *made->pool;
  runner.setPool(&p);
  if (!c.print(strx::Plural(static_cast<long long>(count), "agent") +
               " available — none running (the menu's start option runs one)\n")) {
    p.Close();
    return 1;
  }
  (void)m.Run(g->Context());
  p.StopAll();
  const int result = poolExit(g->Context(), p);
  p.Close();
  return result;
}

}  // namespace

int runPool(context& c) {
  auto [project, dir_code] = projectDir(c);
  if (dir_code != 0) return dir_code;
  auto [origin, host_code] = hostFor(c);
  if (host_code != 0) return host_code;
  if (auto port = pool::EndpointPort(c.args.Flags.Port, {}, ""); !port.ok()) {
    c.logf("{}", port.error().Text());
    return 64;
  }
  if (Banner b = bannerFor(c.env, c.args); b.show && !c.print(renderBanner(b.colour, b.large))) return 1;

  const std::string agents = agentsDir(project);
  std::vector<agentcfg::Entry> entries = agentcfg::Pool(agents);
  const bool consoles = stdout_is_terminal(c.env) && stdin_is_terminal(c.env);
  if (entries.empty()) {
    if (!consoles) {
      c.logf("no agents in {} — authorize one from a terminal first: brannox add --host <origin>", agents);
      return 1;
    }
    if (!c.printLine("No agents in this project yet (" + agents + ").") ||
        !c.printLine("Authorizing the first one — approve it as the owner:"))
      return 1;
    auto [saved, err] = authorize(c, project, origin);
    if (err) {
      c.logf("{}", err.Text());
      return 1;
    }
    if (saved.empty()) return 1;
    entries = agentcfg::Pool(agents);
  }
  if (!c.printLine("brannox — pool of " + strx::Plural(static_cast<long long>(entries.size()), "agent") +
                   " in " + project))
    return 1;
  refreshManual(c, project, entries);

  const bool menu_mode = consoles && !c.args.Flags.NoMenu;
  if (menu_mode) {
    Offer offer = offerUpdate(c);
    if (offer.Code != 0) return offer.Code;
    if (offer.Restart) return reexec(c);
  }

  auto [g, run_ctx] = run::Group::New(ctx::Background());
  auto stop_watch = catchStopRequests(c, g);
  c.stopRun = g->StopFunc();
  const int status = menu_mode ? menu_pool(c, g, project, entries.size()) : line_pool(c, g, project);
  return finish(c, g, stop_watch, status);
}

}  // namespace brannox::app
