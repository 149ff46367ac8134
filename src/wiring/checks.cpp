/*
 * Works out whether Cursor and Codex will load the brannox server for a project, and words the
 * reason when they will not. For Cursor it finds the workspace folder, reads the server file, and
 * runs the cursor program to approve the server or list its state, judging by the printed text.
 * For Codex it scans config.toml line by line for trust and sandbox settings; this is no full TOML
 * parser, so only the forms looked for here count. Failures come back as values, with text fit to
 * show to a user.
 */
#include "wiring/checks.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>

#include "fsx/fsx.h"
#include "jsonx/jsonx.h"
#include "jsrt/jsrt.h"
#include "pathx/pathx.h"
#include "procenv/command.h"
#include "uni/uni.h"
#include "uni/utf8.h"
#include "wiring/internal.h"

namespace brannox::wiring {

namespace {

// Works without the path existing. On failure it returns p unchanged and sets *ok to false; ok
// must not be null.
std::string absolute(const std::string& p, bool* ok) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  *ok = !ec;
  return ec ? p : pathx::Clean(abs.string());
}

// Gives nothing when the path does not exist or cannot be followed. realpath allocates the buffer,
// so it is copied and freed here.
std::optional<std::string> resolved(const std::string& p) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  ::free(real);
  return out;
}

// Removes double and single quotes at both ends.
std::string_view unquote_ends(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// The value after the first "=": cut at "#", trimmed, end quotes removed.
std::string_view setting_value(std::string_view line, std::size_t eq) {
  std::string_view v = line.substr(eq + 1);
  // The comment is cut before trimming and unquoting, so that the closing quote is the last
  // character: for "trusted" # mine, the result is the bare word trusted.
  v = jsrt::Trim(v.substr(0, v.find('#')));
  return unquote_ends(v);
}

// Compares the text of the paths only, without the disk; links are the caller's concern.
bool samePath(const std::string& a, const std::string& b) {
  return pathx::Clean(a) == pathx::Clean(b);
}

}  // namespace

// A folder that cannot be resolved, such as one not yet created, falls back to its cleaned path,
// so callers get a usable path either way.
std::string realFolder(const std::string& path) {
  std::string clean = pathx::Clean(path);
  return resolved(clean).value_or(clean);
}

// Climbs from the resolved folder to the nearest level with a .git entry and returns it with true.
// If there is none up to the root, the starting folder itself is returned with false.
std::pair<std::string, bool> CursorWorkspace(const std::string& folder) {
  std::string start = realFolder(folder);
  std::string level = start;
  for (;;) {
    struct stat st;
    std::string git = pathx::Join(level, ".git");
    // lstat accepts whatever is named .git: a directory, the plain file that worktrees have, or a
    // link whose target is gone.
    if (::lstat(git.c_str(), &st) == 0) return {level, true};
    std::string up = pathx::Dir(level);
    // The parent of the root is the root itself; without this test the loop would not end.
    if (up == level) return {start, false};
    level = up;
  }
}

// Resolves links first and then ignores case, so "/Work/App" and "/work/app" count as one folder.
bool SameFolder(const std::string& a, const std::string& b) {
  return jsrt::LowerCase(realFolder(a)) == jsrt::LowerCase(realFolder(b));
}

// Only builds the message; that the folders differ is for the caller to have found out. git_root
// picks the remedy, because a Git root above the project and no Git root at all call for different
// steps.
std::string CursorWorkspaceMismatch(const std::string& project, const std::string& start,
                                    const std::string& workspace, bool git_root) {
  std::string reads = CursorServerPath(workspace), wrote = CursorServerPath(project);
  if (git_root) {
    return "Cursor takes " + workspace + " as the workspace of " + start +
           " (the Git root above it) and reads " + reads + ", not " + wrote +
           " — nothing was approved; make " + project +
           " its own repository (git init there), or authorize the pool at " + workspace + " instead";
  }
  return "Cursor takes " + workspace + " as its own workspace (no Git root above it) and reads " + reads +
         ", not " + wrote + " — nothing was approved; start the session in " + project + ", or make " +
         project + " a repository (git init there)";
}

// Stops at the first check that fails and returns its reason; the text is empty only when the
// entry is usable.
std::pair<bool, std::string> CursorWired(const std::string& project) {
  std::string path = CursorServerPath(project);
  auto content = fsx::ReadFile(path, fsx::kToolFile);
  if (!content.ok()) {
    // A missing file is told apart from an unreadable one, since the user has to act differently.
    if (fault::Is(content.error(), fault::FromErrno(ENOENT))) return {false, path + " is missing"};
    return {false, path + " cannot be read (" + content.error().Text() + ")"};
  }
  auto decoded = jsonx::Decode(*content);
  if (!decoded.ok()) return {false, path + " is not valid JSON"};
  jsonx::Object root = decoded->AsObject();
  if (!root) return {false, path + " is not a JSON object"};
  jsonx::Object servers = root.ObjectAt("mcpServers");
  if (!servers) return {false, path + " has no mcpServers"};
  jsonx::Object entry = servers.ObjectAt("brannox");
  if (!entry) return {false, path + " has no brannox server"};
  if (entry.String("command").empty()) return {false, path + ": the brannox server has no command"};
  return {true, ""};
}

std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Padding to three digits keeps the place value: 1050 ms gives "050", then "05", so "1.05s" and
  // not "1.5s". For 2000 ms nothing is left and the text is "2s".
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? fmt::format("{}s", ms / 1000) : fmt::format("{}.{}s", ms / 1000, frac);
}

std::string stripColours(std::string_view s) {
  // Latin1 makes RE2 match byte by byte, so program output that is not valid UTF-8 still works.
  // Static, so the pattern is compiled once.
  static const RE2 colour("\x1b\\[[0-9;]*[A-Za-z]", RE2::Latin1);
  std::string out(s);
  RE2::GlobalReplace(&out, colour, "");
  return out;
}

// Joins the non-blank lines with " | " for use inside an error message.
std::string oneLine(std::string_view s) {
  std::vector<std::string> lines;
  // The lines below are views into this string, so it needs a name that outlives the loop.
  const std::string plain = stripColours(s);
  for (std::string_view line : splitLines(plain)) {
    line = jsrt::Trim(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  std::string out = joinText(lines, " | ");
  if (out.size() <= kSummaryBytes) return out;
  // Cut before a character that would not fit whole, so the summary stays valid UTF-8.
  std::size_t cut = 0;
  while (cut < out.size()) {
    std::size_t w = uni::DecodeRune(out, cut).width;
    if (cut + w > kSummaryBytes) break;
    cut += w;
  }
  out.resize(cut);
  // The ellipsis comes on top of kSummaryBytes, so a shortened summary is slightly longer than
  // that limit.
  return out + "…";
}

// Returns nothing when no line has a known wording. That is not a refusal: approveCursorServer
// then asks for the list instead.
std::optional<CursorApproval> parseCursorEnable(std::string_view out) {
  const std::string plain = stripColours(out);
  for (std::string_view line : splitLines(plain)) {
    line = jsrt::Trim(line);
    // The check mark takes several bytes in UTF-8, so its length is measured rather than written
    // as 1.
    if (line.starts_with("✓")) line = jsrt::Trim(line.substr(std::string_view("✓").size()));
    if (line == "Enabled and approved MCP server: brannox" ||
        line == "MCP server 'brannox' is already enabled and approved") {
      return CursorApproval{.Approved = true};
    }
    if (line == "MCP server 'brannox' not found in configuration") return CursorApproval{.Missing = true};
  }
  return std::nullopt;
}

// The first line for brannox decides. Only the exact word "ready" after the colon counts, and an
// empty Line tells the caller that no such line was there.
CursorStatus parseCursorList(std::string_view out) {
  const std::string plain = stripColours(out);
  for (std::string_view line : splitLines(plain)) {
    line = jsrt::Trim(line);
    if (line.starts_with("brannox:")) {
      return CursorStatus{.Ready = jsrt::Trim(line.substr(8)) == "ready", .Line = std::string(line)};
    }
  }
  return {};
}

// Runs the program in folder under a time limit. The output is returned even with an error, so
// callers can still quote what was printed.
cursorRun runCursor(const ctx::Ctx& c, const std::vector<std::string>& env, const std::string& program,
                    const std::string& folder, std::chrono::milliseconds limit,
                    std::chrono::milliseconds grace, const std::vector<std::string>& args) {
  std::string label = pathx::Base(program) + " " + joinText(args, " ");
  procenv::Cmd cmd;
  cmd.Context = c;
  cmd.Program = program;
  cmd.Args = args;
  cmd.Env = env;
  cmd.Dir = folder;
  cmd.Stdout = procenv::Stdio::Head(kCursorOutputCap);
  // Both streams go into one capped text, so a message is found whichever stream the program
  // chose.
  cmd.Stderr = procenv::Stdio::Stdout();
  cmd.Timeout = limit;
  cmd.Grace = grace;
  procenv::Outcome o = cmd.Run();
  cursorRun run{std::move(o.Stdout), nullptr};
  if (!o.Error) return run;
  // If the caller's own context has ended, a timeout is not blamed on the limit; it falls through
  // to the last branch with its original error.
  bool caller_ended = c && c->Done();
  if (fault::Is(o.Error, procenv::ErrTimeout()) && !caller_ended) {
    run.Error =
        fault::Plain(fmt::format("{} in {} gave no answer in {}", label, folder, durationText(limit)));
  } else if (fault::Is(o.Error, procenv::ErrNotFound())) {
    run.Error = fault::Plain(fmt::format("{} is not on PATH", program));
  } else if (auto exit = fault::As<procenv::ExitError>(o.Error)) {
    run.Error =
        fault::Plain(fmt::format("{} in {} exited {}: {}", label, folder, exit->Code, oneLine(run.Output)));
  } else {
    // The original error goes along with the text, so that callers can still test for its kind.
    run.Error =
        fault::TextError(fmt::format("{} in {} could not run ({})", label, folder, o.Error.Text()), o.Error);
  }
  return run;
}

std::pair<CursorStatus, Err> cursorServerStatus(const ctx::Ctx& c, const std::vector<std::string>& env,
                                                const std::string& program, const std::string& project,
                                                const cursorLimits& limits) {
  cursorRun run = runCursor(c, env, program, project, limits.List, limits.Grace, {"mcp", "list"});
  // On failure Line holds a summary of the output rather than a line of the list.
  if (run.Error) return {CursorStatus{.Line = oneLine(run.Output)}, run.Error};
  return {parseCursorList(run.Output), nullptr};
}

// Enables the server and trusts the reply if its wording is known. Otherwise a second run, "mcp
// list", decides, and approval then means that the server shows as ready.
std::pair<CursorApproval, Err> approveCursorServer(const ctx::Ctx& c, const std::vector<std::string>& env,
                                                   const std::string& program, const std::string& project,
                                                   const cursorLimits& limits) {
  cursorRun run =
      runCursor(c, env, program, project, limits.Enable, limits.Grace, {"mcp", "enable", "brannox"});
  std::string words = oneLine(run.Output);
  if (run.Error) return {CursorApproval{.Words = words}, run.Error};
  if (auto decided = parseCursorEnable(run.Output)) {
    decided->Words = words;
    return {*decided, nullptr};
  }
  auto [status, err] = cursorServerStatus(c, env, program, project, limits);
  if (err) return {CursorApproval{.Words = words}, err};
  std::string tail = status.Line.empty() ? "mcp list names no brannox server" : status.Line;
  // Words keeps both replies, for example "some new text / brannox: ready", so the user sees what
  // the decision rests on.
  return {CursorApproval{.Approved = status.Ready, .Words = words + " / " + tail}, nullptr};
}

std::pair<CursorApproval, Err> ApproveCursorServer(const ctx::Ctx& c, const std::vector<std::string>& env,
                                                   const std::string& program, const std::string& project) {
  return approveCursorServer(c, env, program, project, cursorLimits{});
}

std::pair<CursorStatus, Err> CursorServerStatus(const ctx::Ctx& c, const std::vector<std::string>& env,
                                                const std::string& program, const std::string& project) {
  return cursorServerStatus(c, env, program, project, cursorLimits{});
}

// Takes the folder out of a table header: [projects."/work/app"] gives /work/app. Headers of other
// tables and keys without matching quotes give nothing.
std::optional<std::string> projectOfHeader(std::string_view line) {
  if (line.starts_with("[")) line.remove_prefix(1);
  if (line.ends_with("]")) line.remove_suffix(1);
  line = jsrt::Trim(line);
  if (!line.starts_with("projects.")) return std::nullopt;
  // 9 is the length of "projects.".
  std::string_view key = jsrt::Trim(line.substr(9));
  if (key.size() < 2 || key.front() != key.back() || (key.front() != '"' && key.front() != '\'')) {
    return std::nullopt;
  }
  std::string_view inner = key.substr(1, key.size() - 2);
  // Single quotes mark a literal string in TOML, in which a backslash is just a backslash.
  if (key.front() == '\'') return std::string(inner);
  // These are not TOML escapes, so a key that has one is refused before unescapeText sees it.
  for (std::string_view bad : {"\\a", "\\v", "\\'"}) {
    if (inner.find(bad) != std::string_view::npos) return std::nullopt;
  }
  return unescapeText(inner, true);
}

// True only when a table for this project says "trusted"; a file that cannot be read counts as not
// trusted.
bool CodexTrusted(const std::string& home, const std::string& project) {
  auto content = fsx::ReadFile(home + "/.codex/config.toml", fsx::kUserToolFile);
  if (!content.ok()) return false;
  bool ok = false;
  std::string abs = absolute(project, &ok);
  if (!ok) return false;
  std::vector<std::string> candidates = {abs};
  // The config may name the folder by the path as given or by its link-free form, so both are
  // tried.
  if (auto real = resolved(abs)) candidates.push_back(*real);

  bool inside = false;
  for (std::string_view raw : splitLines(*content)) {
    std::string_view line = jsrt::Trim(raw);
    if (line.starts_with("[")) {
      // Any header ends the table before it, even one that is not about projects; otherwise a
      // later table's trust_level could count for this project.
      inside = false;
      if (auto path = projectOfHeader(line)) {
        for (const auto& cand : candidates) inside = inside || samePath(*path, cand);
      }
      continue;
    }
    std::size_t eq = line.find('=');
    if (!inside || eq == std::string_view::npos) continue;
    if (jsrt::Trim(line.substr(0, eq)) == "trust_level" && setting_value(line, eq) == "trusted") return true;
  }
  return false;
}

std::string codexTrustLineFor(const std::string& path) {
  // Go's quoting with the escapes TOML knows (no \a, \v or \xNN). TOML cannot name bytes that are
  // not UTF-8; each such byte stands as U+FFFD.
  static constexpr std::pair<char32_t, std::string_view> named[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\t', "\\t"},
      {'\n', "\\n"}, {'\f', "\\f"},  {'\r', "\\r"},
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < path.size();) {
    uni::Rune d = uni::DecodeRune(path, i);
    // A genuine U+FFFD in the path is three bytes wide, so a width of 1 marks a byte that did not
    // decode.
    bool invalid = d.width == 1 && d.r == uni::kRuneError;
    // Looked up before the printable test, because the quote and the backslash are printable and
    // would otherwise be copied bare and break the string.
    auto hit =
        std::find_if(std::begin(named), std::end(named), [&](const auto& n) { return n.first == d.r; });
    if (hit != std::end(named)) {
      out += hit->second;
    } else if (!invalid && uni::IsPrint(d.r)) {
      out.append(path, i, d.width);
    } else {
      auto r = static_cast<std::uint32_t>(d.r);
      out += r > 0xFFFF ? fmt::format("\\U{:08X}", r) : fmt::format("\\u{:04X}", r);
    }
    i += d.width;
  }
  return out + "\"";
}

std::string CodexTrustLine(const std::string& project) {
  bool ok = false;
  // ok is not looked at: on failure absolute returns the project path as given, which still makes
  // a usable hint.
  std::string abs = absolute(project, &ok);
  return "codex: this project is not trusted in ~/.codex/config.toml — Codex loads .codex/config.toml (its "
         "Brannox entry) only for a trusted project; answer its trust question, or add [projects." +
         codexTrustLineFor(abs) + "] trust_level = \"trusted\"";
}

// An empty table name means the lines before the first header, the only place where sandbox_mode
// counts. If a key is repeated, the last value wins.
sandboxSettings codexSandboxSettings(std::string_view toml) {
  sandboxSettings out;
  std::string table;
  for (std::string_view raw : splitLines(toml)) {
    std::string_view line = jsrt::Trim(raw);
    if (line.starts_with("[")) {
      while (!line.empty() && (line.front() == '[' || line.front() == ']')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == '[' || line.back() == ']')) line.remove_suffix(1);
      table = std::string(jsrt::Trim(line));
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = jsrt::Trim(line.substr(0, eq));
    if (table.empty() && key == "sandbox_mode") out.Mode = std::string(setting_value(line, eq));
    if (table == "sandbox_workspace_write" && key == "network_access") {
      out.Network = std::string(setting_value(line, eq));
    }
  }
  return out;
}

bool CodexSandboxWithoutNetwork(const std::string& home, const std::string& project) {
  std::string mode, network;
  const std::pair<std::string, fsx::Limit> files[] = {{project + "/.codex/config.toml", fsx::kToolFile},
                                                      {home + "/.codex/config.toml", fsx::kUserToolFile}};
  // The project's file comes first, and each setting is taken from the first file that has it.
  // With the mode set in the project and network_access = true only at home, both apply and the
  // result is false.
  for (const auto& [path, limit] : files) {
    auto content = fsx::ReadFile(path, limit);
    // A missing or unreadable file is passed over, as if it set nothing.
    if (!content.ok()) continue;
    sandboxSettings s = codexSandboxSettings(*content);
    if (mode.empty()) mode = s.Mode;
    if (network.empty()) network = s.Network;
  }
  // An unset network_access counts as no network, while an unset mode is not workspace-write and
  // so gives false.
  return mode == "workspace-write" && network != "true";
}

}  // namespace brannox::wiring
