/*
 * Finishes adding an agent whose config is already saved. complete() reads that config, asks the
 * platform which tool the agent is, then places the manual, writes the tool's server entry and
 * merges the instruction block. Failures of the config, the bridge command, the entry or the
 * instructions are returned and end the work. A failed whoami, manual download or Cursor approval
 * only changes the lines written, because the authorization itself is already saved.
 */
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "agentcfg/agentcfg.h"
#include "authorize/internal.h"
#include "manual/manual.h"
#include "pathx/pathx.h"
#include "procenv/procenv.h"
#include "wiring/checks.h"
#include "wiring/wiring.h"

namespace brannox::authorize {

namespace {

// Ends the Cursor lines where enabling by hand can still help. The line for a missing entry leaves
// it out, as there would be nothing to enable.
constexpr std::string_view kAdvice = "run in the project: agent mcp enable brannox (or re-run brannox add)";

// The separator goes in only once there is text before it, so {"a", "b"} with " + " gives "a + b"
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// Merged as a marked block into the tool's instruction file. The manual path named in it must stay
// one that placeManual() writes, or sessions are sent to a file that is not there.
const std::string_view kInstructions =
    "## Brannox messaging\n"
    "\n"
    "This project is connected to Brannox. At the **start of every session**, read `.brannox/SKILL.md`\n"
    "and follow it: it is the whole protocol — who you are, how messages reach you, and the order of\n"
    "steps for every message. Your identity is the git-ignored config under `.brannox/agents/` and is\n"
    "settled per session (`brannox as <agent>` starts a session as another agent of this pool). The\n"
    "Brannox CLI delivers each message as one pointer line in your terminal: handle delivered messages\n"
    "before other work, reply with `send_message`, then `mark_read`.";

// Expects <username>.json in the agents folder. It is loaded before anything is placed, so an
// unknown name returns an error and leaves the project as it was.
Err flow::complete(const ctx::Ctx& c, const std::string& username) {
  const std::string path = pathx::Join(opts.AgentsDir, username + ".json");
  auto cfg = agentcfg::Load(path, opts.HostID);
  if (!cfg.ok()) return cfg.error();

  // Which tool the agent is; a failed whoami leaves it unknown and the rest still happens.
  std::optional<jsonx::Value> provider;
  if (opts.MCP) {
    // Asks with the new agent's own token from the config just loaded, so the answer describes
    // this agent.
    mcpclient::Identity id{cfg->MCPURL(), cfg->Token(), path, opts.HostID, ""};
    auto who = opts.MCP->CallTool(c, id, "whoami", jsonx::Object(), kRequestTimeout);
    if (who.ok()) {
      // Kept as the raw value, since it may be null or no string at all and is still shown to the
      // user below.
      auto [v, present] = who->ObjectAt("user").Get("agent_provider");
      if (present) provider = v;
    }
  }
  std::string tool;
  if (provider && provider->AsString()) tool = wiring::ToolFor(*provider->AsString());

  // Comes before the test for a known tool, so an agent without a tool config gets the manual too.
  placeManual(c, tool);
  if (tool.empty()) {
    // A missing or null provider reads "unknown"; another value is shown as sent, so "claude",
    // which is not "claude_code", appears as 'claude'.
    std::string named = provider && !provider->IsNone() ? jsonx::ToString(*provider) : std::string("unknown");
    out(fmt::format("provider '{}' has no dedicated tool config — manual and config are in place", named));
    return nullptr;
  }

  if (!opts.Bridge) return fault::Plain("could not find this program's own path (no bridge command)");
  auto bridge = opts.Bridge();
  if (!bridge.ok()) return fault::Errorf("could not find this program's own path ({})", bridge.error());

  // An agent the tool's entry already names stays its default, when it is still in the pool.
  std::vector<agentcfg::Entry> pool = agentcfg::Pool(opts.AgentsDir);
  std::string pinned = username;
  // Has to be read before Wire() rewrites the entry. With alpha being added, an entry naming beta
  // keeps beta if beta is in the pool, while one naming an agent outside it gives way to alpha.
  auto pin = wiring::DefaultAgent(tool, opts.Project);
  if (pin.second && std::any_of(pool.begin(), pool.end(),
                                [&](const agentcfg::Entry& e) { return e.Username == pin.first; })) {
    pinned = pin.first;
  }
  // Works on a copy, so the arguments "mcp" become "mcp --agent beta" for this entry only.
  wiring::Command cmd = *bridge;
  cmd.Args.push_back("--agent");
  cmd.Args.push_back(pinned);
  auto wired = wiring::Wire(tool, cmd, opts.Project);
  if (!wired.ok()) return wired.error();
  out(fmt::format(
      "wired {}: {} — a session started the usual way is {}; `brannox as <agent>` starts one as any "
      "other of this pool's {}",
      tool, *wired, pinned, plural(pool.size(), "agent")));
  // Wire() also succeeds when it leaves an unreadable config untouched, and then returns words
  // instead of the path. Approval is asked for only when the entry was really written.
  if (tool == "cursor" && *wired == wiring::CursorServerPath(opts.Project)) {
    out(cursorApprovalLine(c, opts.Project, opts));
  }

  auto merged =
      wiring::MergeMarkerBlock(pathx::Join(opts.Project, wiring::InstructionFile(tool)), kInstructions);
  if (!merged.ok()) return merged.error();
  out("instructions: " + *merged);

  if (tool == "codex") {
    // These are hints only, so without a home folder they are skipped and the agent still counts
    // as added.
    if (auto home = procenv::Home(); home.ok()) {
      if (!wiring::CodexTrusted(*home, opts.Project)) out(wiring::CodexTrustLine(opts.Project));
      if (wiring::CodexSandboxWithoutNetwork(*home, opts.Project)) {
        out("codex: sandbox_mode is \"workspace-write\" without network access — a Codex agent started here "
            "without full permissions cannot reach Brannox; add network_access = true under "
            "[sandbox_workspace_write] in .codex/config.toml, or start it with full permissions");
      }
    }
  }
  return nullptr;
}

// Returns one sentence and never an error. The tests run from what can be read on disk to what
// needs Cursor's program, and the first obstacle found decides the line.
std::string cursorApprovalLine(const ctx::Ctx& c, const std::string& project, const Options& o) {
  auto [workspace, git_root] = wiring::CursorWorkspace(project);
  if (!wiring::SameFolder(workspace, project)) {
    return "Cursor: " + wiring::CursorWorkspaceMismatch(project, project, workspace, git_root) +
           "; the authorization is saved";
  }
  auto [wired, why] = wiring::CursorWired(project);
  if (!wired) {
    return "Cursor: the brannox server was not approved — " + why + "; the authorization is saved; " +
           std::string(kAdvice);
  }
  auto program = o.LookPath ? o.LookPath("agent") : procenv::LookPath("agent");
  if (!program.ok()) {
    return "Cursor: its CLI (agent) is not on PATH, so the brannox server is not approved yet — the "
           "authorization is saved; once Cursor is installed, " +
           std::string(kAdvice);
  }
  auto [approval, err] = wiring::ApproveCursorServer(c, o.Snapshot.Environ(), *program, project);
  if (err) {
    return "Cursor could not approve the brannox server (" + err.Text() + ") — the authorization is saved; " +
           std::string(kAdvice);
  }
  // Tested before Approved because the remedy differs: the entry has to be written again by
  // brannox add.
  if (approval.Missing) {
    return "Cursor finds no brannox server in " + wiring::CursorServerPath(project) + " (" + approval.Words +
           ") — the authorization is saved; re-run brannox add";
  }
  if (approval.Approved)
    return "Cursor: the brannox server is approved for this project (" + approval.Words + ")";
  return "Cursor did not confirm the brannox server's approval (" + approval.Words +
         ") — the authorization is saved; " + std::string(kAdvice) + ", then brannox doctor";
}

void flow::placeManual(const ctx::Ctx& c, const std::string& tool) {
  auto [status, body, err] = get(c, manual::kPlatformPath, false, "");
  // Turns a bad status into an error, so a refused request and a failed one share the branch
  // below. A 404 is reported as "HTTP 404".
  if (!err && (status < 200 || status > 299)) err = fault::Errorf("HTTP {}", status);
  if (err) {
    out("manual not placed (SKILL.md: " + err.Text() + ")");
    return;
  }
  // The flag asks for Claude's own copy as well. The downloaded text is cleaned first, so a byte
  // order mark or invalid bytes do not reach the files.
  auto [placed, failed] = manual::Place(opts.Project, manual::Paths(opts.Project, tool == "claude"),
                                        manual::Clean(body), std::nullopt);
  if (failed) {
    out(fmt::format("manual partially placed ({})", failed));
    return;
  }
  // Reached only when all copies were placed, so a partial failure does not also take the older
  // files away.
  manual::RemoveRetired(opts.Project);
  out("manual placed at " + joined(placed, " + "));
}

}  // namespace brannox::authorize
