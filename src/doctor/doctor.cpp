/*
 * Runs the project's checks one after another into a single list of findings and turns that list
 * into text. The files in the agents folder are loaded first, and the agents whose files pass
 * drive the later steps: their distinct platforms are asked for /up, and that answer decides
 * whether each token is tried. The whoami replies in turn decide which terminal programs are
 * looked up. A failed check does not end the run, except that an empty agents folder stops it
 * early. The verdict is worked out at the end from the collected findings, so a check has nothing
 * to return.
 */
#include "doctor/doctor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "agentcfg/agentcfg.h"
#include "courier/settings.h"
#include "doctor/internal.h"
#include "fault/fault.h"
#include "hub/hub.h"
#include "jsonx/jsonx.h"
#include "jsrt/jsrt.h"
#include "leader/leader.h"
#include "listen/listen.h"
#include "lockfile/lockfile.h"
#include "machine/machine.h"
#include "pathx/pathx.h"
#include "pool/lock.h"
#include "pool/processes.h"
#include "session/session.h"
#include "strx/strx.h"
#include "term/tmux.h"
#include "version/version.h"
#include "wiring/checks.h"
#include "wiring/wiring.h"

namespace brannox::doctor {

namespace {

using namespace std::chrono_literals;

// A longer body sets too_long in peek and leaves err empty, so a large /up page still counts as an
// answer.
constexpr std::int64_t kPeekLimit = 64 * 1024;
constexpr std::string_view kApproveAdvice =
    "run in the project: agent mcp enable brannox, or re-run brannox add";

// An agent whose config loaded and whose file mode was accepted. The platform, token, push wake
// and tmux steps see these agents and no others. Agents are grouped by origin, which is taken from
// the config once.
struct loaded {
  std::string name;
  agentcfg::Config config;
  std::string origin;
};

// What whoami said about an agent's provider. The flag keeps a missing member apart from one that
// holds null; the tool check skips both.
struct providerOf {
  std::string name;
  jsonx::Value provider;
  bool present = false;
};

// Collects findings in the order they are made, which is also the order they are printed. An info
// entry has no verdict and so cannot make the run fail.
class report {
 public:
  void pass(std::string label, std::string detail) { add(std::move(label), true, std::move(detail)); }
  void fail(std::string label, std::string detail) { add(std::move(label), false, std::move(detail)); }
  void info(std::string label, std::string detail) { add(std::move(label), std::nullopt, std::move(detail)); }
  std::vector<Check> checks;

 private:
  void add(std::string label, std::optional<bool> ok, std::string detail) {
    checks.push_back(Check{std::move(label), ok, std::move(detail)});
  }
};

std::string platform_of(std::string_view goos) {
  return goos == "windows" ? "win32" : std::string(goos);
}

// Names without a mapping pass through unchanged: "amd64" becomes "x64", while "arm64" stays as it
// is.
std::string arch_of(std::string_view arch) {
  if (arch == "amd64") return "x64";
  if (arch == "386") return "ia32";
  return std::string(arch);
}

// "a claude", "an opencode".
std::string a_tool(std::string_view tool) {
  bool vowel = !tool.empty() && std::string_view("aeiou").find(tool[0]) != std::string_view::npos;
  return fmt::format("{} {}", vowel ? "an" : "a", tool);
}

// A member as ECMAScript's String() shows it; "undefined" when it is missing.
std::string member_text(const jsonx::Object& o, std::string_view key) {
  auto [v, present] = o.Get(key);
  return present ? jsonx::ToString(v) : "undefined";
}

// The program to look for on the search path. An unknown provider gives nullptr, and Run then
// reports nothing about a tool for that agent.
const char* program_for(std::string_view provider) {
  if (provider == "claude_code" || provider == "claude") return "claude";
  if (provider == "codex") return "codex";
  if (provider == "cursor") return "agent";
  if (provider == "opencode") return "opencode";
  return nullptr;
}

// GET url within 5 s, reading at most 64 KiB: the status and body, or the transport error. The
// body is read within the same 5 s: a platform that stalls after its head fails like one that
// never answers.
struct peeked {
  int status = 0;
  std::string body;
  Err err;  // the transport failure, classified; also a body that did not come
  bool too_long = false;
};
// Each return after the deadline is set calls cancel first. On the successful path that comes
// after the body is read, because the body falls under the same deadline.
peeked peek(const ctx::Ctx& c, const netx::Client& net, const std::string& url) {
  peeked out;
  auto [cc, cancel] = ctx::WithTimeout(c, 5s);
  auto req = netx::NewRequest("GET", url);
  if (!req.ok()) {
    out.err = Err(std::make_shared<fault::Error>(net.Classify(req.error())));
    cancel();
    return out;
  }
  auto resp = net.HTTP.Do(cc, *req);
  if (!resp.ok()) {
    out.err = Err(std::make_shared<fault::Error>(net.Classify(resp.error())));
    cancel();
    return out;
  }
  // Kept even if the body then fails, so a caller must look at err before status: a 200 whose body
  // stalls has both set.
  out.status = resp->Status;
  auto body = net.ReadBody(*resp, kPeekLimit);
  if (body.ok()) {
    out.body = std::move(*body);
  } else if (fault::TokenOf(body.error()) == "EMSGSIZE") {
    out.too_long = true;
  } else {
    out.err = body.error();
  }
  resp->Close();
  cancel();
  return out;
}

// Reports one line for the file and adds the agent to the list only if that line passed. An agent
// that fails here gets no token, listener or push wake line later.
void check_config(report& r, const Options& o, const agentcfg::Entry& e, std::vector<loaded>& agents) {
  const std::string label = e.Username + ": config";
  bool tightened = false;
  auto cfg = agentcfg::Load(e.Path, o.HostID.ID, &tightened);
  // Comes before the error check, so the user hears of a changed mode even when the load then
  // failed. It goes to Warn and is not a finding.
  if (tightened && o.Warn) o.Warn("brannox-courier: " + agentcfg::TightenedMessage(e.Path));
  if (!cfg.ok()) {
    r.fail(label, agentcfg::CourierMessage(cfg.error()));
    return;
  }
  // Mode bits are not looked at on Windows; a file that loads is enough there.
  if (o.GOOS == "windows") {
    r.pass(label, e.Path);
  } else {
    struct stat st {};
    // Must follow Load, which may have tightened the mode: a file that was 0644 is then seen as
    // 0600 and passes.
    if (::stat(e.Path.c_str(), &st) != 0) {
      r.fail(label, fmt::format("config {} could not be read ({})", e.Path,
                                fault::PathCauseText(fault::PathErr("stat", e.Path, errno))));
      return;
    }
    // The mask drops the file type and leaves the nine permission bits, so a read-only file prints
    // as "mode 400".
    unsigned bits = st.st_mode & 0777;
    if (bits == 0600) {
      r.pass(label, e.Path + " (0600)");
    } else {
      // No start changes a mode such as 0400 or 0700, so the advice is the command that does.
      r.fail(label, fmt::format("{} is mode {:o} — run chmod 600 {}", e.Path, bits, e.Path));
    }
  }
  agents.push_back(loaded{e.Username, *cfg, cfg->Host()});
}

// Tries the agent's token by calling whoami with it. The provider in the answer is handed on
// through providers for the tool check, which runs after all the tokens.
void check_whoami(const ctx::Ctx& c, report& r, const Options& o, const loaded& a,
                  std::vector<providerOf>& providers) {
  const std::string label = a.name + ": token";
  mcpclient::Identity id{.MCPURL = a.config.MCPURL(),
                         .Token = a.config.Token(),
                         .ConfigPath = a.config.Path,
                         .HostID = a.config.HostID,
                         .APIBase = ""};
  auto answer = o.MCP->CallTool(c, id, "whoami", jsonx::Object(), 10s);
  if (!answer.ok()) {
    std::string token = fault::TokenOf(answer.error());
    std::string text = answer.error().Text();
    // Only these two statuses mean that a new authorization is the cure, so only they carry that
    // advice. Other errors, such as a timeout, show their own text.
    if (token == "HTTP 401" || token == "HTTP 403") {
      // The error text can hold a long reply from the platform, so it is cut to 60 UTF-16 units to
      // keep the advice after it in view.
      r.fail(label, fmt::format("refused ({}) — re-authorize with: brannox add --host {}",
                                jsrt::UTF16Prefix(text, 60), a.origin));
    } else {
      r.fail(label, text);
    }
    return;
  }
  jsonx::Object user = answer->ObjectAt("user");
  auto [username, has_name] = user.Get("username");
  auto [provider, has_provider] = user.Get("agent_provider");
  // Recorded before the username is judged, so an answer without a name fails the token line but
  // still gets its tool checked.
  providers.push_back(
      providerOf{a.name, has_provider ? jsonx::Clone(provider) : jsonx::Value(), has_provider});
  if (!has_name || !jsonx::Truthy(username)) {
    r.fail(label, "whoami returned no username");
    return;
  }
  std::string detail = "accepted — whoami says " + jsonx::ToString(username);
  const std::string* as_text = username.AsString();
  // A different name is a remark and the line still passes: bob.json with ann's token reads
  // "whoami says ann (the file is named bob; the token decides)". A username that is not a string
  // gets the remark too.
  if (!as_text || *as_text != a.name) detail += " (the file is named " + a.name + "; the token decides)";
  if (has_provider && jsonx::Truthy(provider)) detail += ", provider " + jsonx::ToString(provider);
  r.pass(label, detail);
}

// Asks the platform for its socket settings and tries the socket itself. Having no push is
// information, since long-poll still works; only a failed handshake with an offered server is a
// failure. The servers set is shared by the calls for all agents.
void check_push_wake(const ctx::Ctx& c, report& r, const Options& o, const loaded& a,
                     std::set<std::string>& servers) {
  const std::string label = a.name + ": push wake";
  // This deadline covers the settings request alone. The handshake below is given the caller's
  // context instead.
  auto [cc, cancel] = ctx::WithTimeout(c, 5s);
  auto rt = hub::FetchRealtime(cc, o.Net, a.origin, a.config.Token());
  cancel();
  if (!rt.ok()) {
    r.info(label,
           fmt::format("could not ask the platform ({}) — long-poll until it answers", rt.error().Text()));
    return;
  }
  if (!rt->Settings) {
    if (!rt->Reason.empty()) {
      r.info(label, fmt::format("withheld by the platform ({}) — long-poll only", rt->Reason));
    } else {
      r.info(label, "not offered by the platform — long-poll only");
    }
    return;
  }
  const jsonx::Object& s = rt->Settings;
  std::string server = fmt::format("{}://{}:{}/{}", member_text(s, "scheme"), member_text(s, "host"),
                                   member_text(s, "port"), member_text(s, "app_key"));
  // Another agent already had this server tried. The second one adds no line, which is why the
  // label below names the server and not the agent.
  if (!servers.insert(server).second) return;
  std::string server_label =
      fmt::format("socket server {}:{}", member_text(s, "host"), member_text(s, "port"));
  std::string why = handshake(c, o.Net, s, a.origin);
  if (why.empty()) {
    r.pass(server_label, "pusher:connection_established");
  } else {
    r.fail(server_label, why);
  }
}

// Looks for tmux only if some agent would use it. With "native" as the backend of every loaded
// agent, or with no agent loaded, there is no tmux line at all.
void check_tmux(const ctx::Ctx& c, report& r, const Options& o, const std::vector<loaded>& agents) {
  bool needed = false;
  for (const auto& a : agents) {
    auto log = [&](const std::string& line) {
      if (o.Warn) o.Warn("brannox-courier: " + line);
    };
    auto s =
        courier::ResolveSettings(a.config.File, a.config.Path, a.name, o.GOOS, o.Cwd, o.Tmux, {}, log, {});
    // Settings that do not resolve count as needing tmux, so the check errs towards running. One
    // such agent settles it and the loop stops.
    if (!s.ok() || s->Backend != "native") {
      needed = true;
      break;
    }
  }
  if (!needed) return;
  auto tmux = term::NewTmux(jsrt::Fields(o.Tmux).empty() ? "tmux" : o.Tmux, o.Snapshot);
  // Folds a failure to set tmux up and a failure to get its version into one result, so both end
  // in the same line.
  Result<std::string> version = tmux.ok() ? tmux->Version(c) : Result<std::string>(tmux.error());
  if (!version.ok()) {
    r.fail("tmux", "not found — the pool needs it (install tmux, or use --backend native)");
    return;
  }
  std::string v = *version;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ' || v.back() == '\t'))
    v.pop_back();
  // Finds where the text begins once the end is trimmed. A blank version gives npos, which substr
  // would throw on, hence the empty detail in that case.
  std::size_t start = v.find_first_not_of(" \t\r\n");
  r.pass("tmux", start == std::string::npos ? "" : v.substr(start));
}

// Can add two lines under one label: a workspace mismatch does not return, and the approval state
// is reported as well.
void check_cursor(const ctx::Ctx& c, report& r, const Options& o, const std::string& label) {
  auto [workspace, found] = wiring::CursorWorkspace(o.Project);
  if (!wiring::SameFolder(workspace, o.Project)) {
    r.fail(label, "cursor: " + wiring::CursorWorkspaceMismatch(o.Project, o.Project, workspace, found));
  }
  auto program = o.LookPath("agent");
  if (!program.ok()) {
    r.info(label,
           fmt::format("cursor: its CLI (agent) is not on PATH — could not tell whether the brannox server "
                       "is approved; once it is installed, {}",
                       kApproveAdvice));
    return;
  }
  // The order of the cases below matters. An error leaves no status to read, and an empty Line
  // must be caught before the last case, which would otherwise print "not ready ()". What could
  // not be learned is information; a known bad state is a failure.
  auto [status, err] = wiring::CursorServerStatus(c, o.Snapshot.Environ(), *program, o.Project);
  if (err) {
    r.info(label,
           fmt::format("cursor: could not tell whether the brannox server is approved ({})", err.Text()));
  } else if (status.Ready) {
    r.pass(label, fmt::format("cursor: the brannox server is approved ({})", status.Line));
  } else if (status.NeedsApproval()) {
    r.fail(label,
           fmt::format("cursor: the brannox server needs approval — a session started here has no Brannox "
                       "tool; {}",
                       kApproveAdvice));
  } else if (status.Line.empty()) {
    r.info(
        label,
        "cursor: could not tell whether the brannox server is approved (mcp list names no brannox server)");
  } else {
    r.fail(label,
           fmt::format("cursor: the brannox server is not ready ({}) — {}", status.Line, kApproveAdvice));
  }
}

// Checks what a session started in the project by each tool would get. It works from all listed
// agents, including those whose config failed, so a tool file naming such an agent still passes
// here.
void check_wired(const ctx::Ctx& c, report& r, const Options& o, const std::vector<agentcfg::Entry>& listed) {
  std::string home = o.Locator.Home;
  // Falls back to the process's home folder. If that is unknown too, the two Codex checks that
  // need it are skipped.
  if (home.empty()) {
    if (auto h = procenv::Home(); h.ok()) home = *h;
  }
  // A file its tool cannot load gives that tool no Brannox entry, whatever it holds.
  for (const auto& u : wiring::UnloadableToolFiles(o.Project)) {
    r.fail(u.File,
           fmt::format("{} {} — {} cannot load it", pathx::Join(o.Project, u.File), u.Problem, u.Tool));
  }
  for (const auto& w : wiring::WiredTools(o.Project)) {
    const std::string& label = w.File;
    bool ours = std::any_of(listed.begin(), listed.end(),
                            [&](const agentcfg::Entry& e) { return e.Username == w.Agent; });
    // A named agent either belongs to the project or fails. A file that names none is worth a line
    // only when there are several agents to choose from; with a single agent nothing is said.
    if (!w.Agent.empty() && ours) {
      r.pass(label, fmt::format("{} session started here is {}", a_tool(w.Tool), w.Agent));
      if (w.Tool == "codex" && !home.empty()) {
        // Adds a failure under the same label as the pass above: the file may name the right agent
        // while Codex does not trust the project.
        if (!wiring::CodexTrusted(home, o.Project)) r.fail(label, wiring::CodexTrustLine(o.Project));
        if (wiring::CodexSandboxWithoutNetwork(home, o.Project)) {
          r.info(label,
                 "codex: sandbox_mode is \"workspace-write\" without network access — a Codex agent started "
                 "here "
                 "without full permissions cannot reach Brannox; add network_access = true under "
                 "[sandbox_workspace_write] in .codex/config.toml, or start it with full permissions");
        }
      }
      if (w.Tool == "cursor") check_cursor(c, r, o, label);
    } else if (!w.Agent.empty()) {
      r.fail(label, fmt::format(
                        "names {}, which is not an agent of this project — {} session started here has every "
                        "Brannox call refused; set its --agent to one of this project's agents, or re-run "
                        "brannox add",
                        w.Agent, a_tool(w.Tool)));
    } else if (listed.size() > 1) {
      r.info(label,
             fmt::format("names no agent — with {} agents here, {} session started the usual way is offered "
                         "use_agent; re-run brannox add to name one, or start it with brannox as <agent>",
                         listed.size(), a_tool(w.Tool)));
    }
    // Separate from the cases above, so a file can get this line in addition to its verdict or as
    // its only one.
    if (!w.EnvPin.empty()) {
      r.info(label,
             fmt::format("still sets BRANNOX_AGENT={}, which this version never reads — its --agent is what "
                         "counts",
                         w.EnvPin));
    }
  }
}

}  // namespace

// Later steps use what earlier ones gathered: agents, then origins and reachable, then providers.
// Moving a step ahead of the one that fills its list would silently check nothing, or call every
// platform unreachable.
std::pair<bool, std::vector<Check>> Run(const ctx::Ctx& c, const Options& o) {
  report r;
  r.info("brannox",
         fmt::format("version {}, {} {}", version::ClientVersion, platform_of(o.GOOS), arch_of(o.Arch)));

  // The first state that applies decides, so a file that was rejected is reported as such even if
  // a host id has since been persisted.
  if (o.HostID.Untrusted) {
    r.fail("host id", machine::HostWarning(o.HostID));
  } else if (o.HostID.Unreadable) {
    r.fail("host id", fmt::format("{} could not be read ({}) — the per-machine lease degrades to per-process",
                                  o.HostID.Path, fault::PathCauseText(o.HostID.Unreadable)));
  } else if (o.HostID.Persisted) {
    r.pass("host id", o.HostID.Path);
  } else {
    r.fail("host id", o.HostID.Path + " is not writable — the per-machine lease degrades to per-process");
  }
  if (Err untrusted = machine::UntrustedConfig(o.Locator)) {
    r.fail("machine settings", machine::ConfigWarning(untrusted));
  }

  const std::vector<agentcfg::Entry> listed = agentcfg::Pool(o.AgentsDir);
  // Moves the findings out of the report, so it can be called once, as the last thing on a path.
  auto finish = [&] {
    // An absent OK compares unequal to false, so info lines do not count as failures. Testing
    // !k.OK here would count exactly those instead.
    bool ok = std::none_of(r.checks.begin(), r.checks.end(), [](const Check& k) { return k.OK == false; });
    return std::pair{ok, std::move(r.checks)};
  };
  // Without agents there is no platform to ask, and the tool files are not looked at either.
  if (listed.empty()) {
    r.fail("agents", fmt::format("no agent in {} — run: brannox add --host {}", o.AgentsDir, o.Host));
    return finish();
  }

  std::vector<loaded> agents;
  for (const auto& e : listed) check_config(r, o, e, agents);

  std::vector<std::string> origins;
  for (const auto& a : agents) {
    // Keeps first-seen order and drops repeats, so two agents on one platform give one platform
    // line and one request to /up.
    if (std::find(origins.begin(), origins.end(), a.origin) == origins.end()) origins.push_back(a.origin);
  }
  std::set<std::string> reachable;
  for (const auto& origin : origins) {
    const std::string label = "platform " + origin;
    peeked up = peek(c, o.Net, origin + "/up");
    if (up.err) {
      r.fail(label, fmt::format(
                        "unreachable ({}) — is it running? for a local platform the configs must point at it",
                        fault::TokenOf(up.err)));
    } else if (up.status < 200 || up.status > 299) {
      r.fail(label, fmt::format("HTTP {} from /up", up.status));
    } else {
      r.pass(label, "answers /up");
      // Only a 2xx answer gets here. A platform that replies with 503 is answering, yet its tokens
      // are still reported as not checked.
      reachable.insert(origin);
    }
    // Asked even if /up failed. A manifest that cannot be fetched or read, or has no version, is
    // skipped without a line, as it says nothing about whether agents can run.
    peeked manifest = peek(c, o.Net, origin + "/website-assets/cli/build-manifest.json");
    if (manifest.err || manifest.too_long) continue;
    auto doc = jsonx::DecodeObject(manifest.body);
    if (!doc.ok() || !doc->Truthy("cli_version")) continue;
    std::string published = jsonx::ToString(doc->Get("cli_version").first);
    // Negative when this build is the older one; an equal or newer build gets no line.
    if (session::CompareVersions(version::ClientVersion, published) < 0) {
      r.info("newer CLI available",
             fmt::format("{} is published at {} (this is {})", published, origin, version::ClientVersion));
    }
  }

  std::vector<providerOf> providers;
  for (const auto& a : agents) {
    // Skips the whoami call, which could only repeat the platform's failure, and the listener line
    // with it.
    if (!reachable.count(a.origin)) {
      r.fail(a.name + ": token", "not checked — its platform is unreachable");
      continue;
    }
    check_whoami(c, r, o, a, providers);
    pool::SystemProcesses procs(nullptr, o.Locator);
    // Only whether a live process holds the agent's lock matters here. Either answer is
    // information, since a running listener is no fault.
    auto [pid, alive] = lockfile::LiveHolder(listen::LockPath(a.config.Path), pool::LockHolders(procs));
    (void)pid;
    r.info(a.name + ": listener", alive ? "running (the pool will leave this agent to it)" : "not running");
  }

  std::set<std::string> servers;
  // Not limited to reachable platforms: an agent whose platform is down gets an information line
  // here besides its failed token.
  for (const auto& a : agents) check_push_wake(c, r, o, a, servers);

  if (o.GOOS != "windows") check_tmux(c, r, o, agents);

  for (const auto& p : providers) {
    // Only agents whose whoami call succeeded are in this list, and those without a usable
    // provider get no tool line.
    if (!p.present || !jsonx::Truthy(p.provider)) continue;
    const char* program = program_for(jsonx::ToString(p.provider));
    if (!program) continue;
    auto path = o.LookPath(program);
    if (!path.ok()) {
      r.fail(p.name + ": tool",
             fmt::format("\"{}\" is not on PATH — the pool cannot start this agent's terminal", program));
    } else {
      r.pass(p.name + ": tool", fmt::format("{} → {}", program, *path));
    }
  }

  check_wired(c, r, o, listed);

  for (const auto& origin : origins) {
    leader::Holder h = leader::Current(o.Locator, origin);
    if (h.Found) {
      r.info("socket leader " + origin,
             fmt::format("pid {} holds the machine's one socket (since {})", h.PID, h.StartedAt));
    } else {
      r.info("socket leader " + origin, "none running — the first pool or listener to start will hold it");
    }
  }
  return finish();
}

// The verdict is taken as given and not worked out from the list, so pass the two halves of one
// Run result together.
std::string Format(bool all_passed, const std::vector<Check>& checks) {
  std::string out;
  for (const auto& k : checks) {
    // The first test asks whether there is a verdict at all, the second reads it. Swapping them
    // would dereference an empty optional on info lines.
    const char* mark = !k.OK ? "·" : (*k.OK ? "✓" : "✗");
    // Labels and details carry names, paths and answers from outside: one check, one line.
    out += fmt::format("  {} {}", mark, strx::CleanControls(k.Label));
    if (!k.Detail.empty()) out += " — " + strx::CleanControls(k.Detail);
    out += "\n";
  }
  out += all_passed ? "\nall checks passed\n" : "\nsomething above needs fixing before agents can run\n";
  return out;
}

}  // namespace brannox::doctor
