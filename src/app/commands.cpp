/*
 * Maps each command word to its handler and to the flags that state what the command needs, and
 * holds the handlers for version, help and the list of unbuilt words. These handlers write through
 * context::print, which reports a failed write itself, so they just turn false into exit code 1.
 * runHelp asks bannerFor for the form of the banner and prints it ahead of the usage text.
 * runUnbuilt works on whichever table the environment supplies, or else on the built-in one.
 */
#include "app/internal.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/as.h"
#include "app/banner.h"
#include "app/context.h"
#include "app/courierrun.h"
#include "app/listen.h"
#include "app/mcp.h"
#include "app/terminals.h"
#include "version/version.h"

namespace brannox::app {

namespace {

// Printed as it stands: the text starts right after the opening parenthesis, so there is no blank
// first line, and its own last newline ends the output. The words run, help, mcp, __term and
// __unbuilt have rows in commandTable but no entry of their own here.
constexpr std::string_view kUsage =
    R"(brannox — run a project's pool of Brannox agents

  brannox                 open the pool menu (nothing runs until you start it)
  brannox add             authorize another agent into this project's pool
  brannox attach <agent>  join an agent's terminal (detach: Ctrl-])
  brannox start <agent>   run one agent's courier in the foreground (--full-permissions: no approval prompts)
  brannox stop [agent]    stop one agent (or the whole pool) and close its terminal
  brannox listen --agent <u>  in-session listening (one JSON line per message)
  brannox as <agent>      start that agent's tool yourself, bound to it (-- <command> to choose the command)
  brannox as <agent> --managed  the same, in a terminal its courier keeps and types messages into (detach: Ctrl-])
  brannox register-endpoint --agent <u> --url <https://...>
                          be CALLED instead of holding a connection (empty --url to stop)
  brannox status          show each agent's courier and terminal
  brannox doctor          check the platform, every token, the socket server, tmux and the tools
  brannox stop            stop couriers and close the pool's terminals
  brannox version         print the version
  brannox update          install the current release (--check: only say whether there is one)

Flags: --dir <project>  --host <origin>  --all (non-interactive: start every agent)  --full-permissions  --no-page  --no-ws  --fresh  --no-menu  --no-color  --debug
Each agent's terminal is its own tool, auto-detected from the platform, fed one
pointer line per Brannox message; type in it any time — deliveries queue.
Ctrl-C stops the couriers; the terminals stay.
)";

}  // namespace

// Fields left out of a row keep the false of their declaration in command, so a new row must name
// each need it has. Designated initializers must also follow the declaration order there: built,
// needsState, needsProject, usesBackend, stateless, takesAgent. The caller owns the returned map
// and can change it without touching later calls. A word entered twice would give a single row and
// no error.
table commandTable() {
  return table{
      {"version", {.run = runVersion, .built = true, .stateless = true}},
      {"help", {.run = runHelp, .built = true, .stateless = true}},
      {"update", {.run = runUpdate, .built = true, .needsState = true}},
      {"run", {.run = runPool, .built = true, .needsState = true, .needsProject = true, .usesBackend = true}},
      {"attach",
       {.run = runAttach,
        .built = true,
        .needsState = true,
        .needsProject = true,
        .usesBackend = true,
        .takesAgent = true}},
      {"start",
       {.run = runStart,
        .built = true,
        .needsState = true,
        .needsProject = true,
        .usesBackend = true,
        .takesAgent = true}},
      {"stop",
       {.run = runStop,
        .built = true,
        .needsState = true,
        .needsProject = true,
        .usesBackend = true,
        .takesAgent = true}},
      {"status",
       {.run = runStatus, .built = true, .needsState = true, .needsProject = true, .usesBackend = true}},
      {"as",
       {.run = runAs,
        .built = true,
        .needsState = true,
        .needsProject = true,
        .usesBackend = true,
        .takesAgent = true}},
      {"add", {.run = runAdd, .built = true, .needsState = true, .needsProject = true}},
      {"listen",
       {.run = runListen, .built = true, .needsState = true, .needsProject = true, .takesAgent = true}},
      {"register-endpoint",
       {.run = runRegisterEndpoint,
        .built = true,
        .needsState = true,
        .needsProject = true,
        .takesAgent = true}},
      {"doctor", {.run = runDoctor, .built = true, .needsState = true, .needsProject = true}},
      {"mcp", {.run = runMCP, .built = true, .needsState = true, .needsProject = true, .takesAgent = true}},
      {"__term", {.run = runTermDaemon, .built = true, .needsProject = true}},
      {"__unbuilt", {.run = runUnbuilt, .built = true}},
  };
}

// The view points at a string literal, so it stays valid for the whole run.
std::string_view usageText() {
  return kUsage;
}

int runVersion(context& c) {
  return c.print(fmt::format("brannox {}\n", version::ClientVersion)) ? 0 : 1;
}

int runHelp(context& c) {
  Banner b = bannerFor(c.env, c.args);
  // When the banner cannot be written, the usage text is not tried, so the failure is reported
  // once.
  if (b.show && !c.print(renderBanner(b.colour, b.large))) return 1;
  return c.print(usageText()) ? 0 : 1;
}

int runUnbuilt(context& c) {
  // All built-in rows have built set, so with commandTable this prints nothing and returns 0. A
  // table from env.commands may hold rows without it, and those words are listed.
  table rows = c.env.commands ? c.env.commands() : commandTable();
  std::vector<std::string> words;
  for (const auto& [word, row] : rows) {
    if (!row.built) words.push_back(word);
  }
  std::sort(words.begin(), words.end());
  for (const auto& w : words) {
    // Stops at the first failed write: the words before it are already out, and the exit code
    // tells that the list is not whole.
    if (!c.print(w + "\n")) return 1;
  }
  return 0;
}

}  // namespace brannox::app
