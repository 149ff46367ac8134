/*
 * Resolution starts by fetching the config's "courier" block; each setting then comes from the
 * caller's override if it has one, the block, or a default, and a value of the wrong kind usually
 * ends the work with an error naming the key. The provider table supplies start and resume
 * commands, and only commands built from it receive extra flags. Terminal settings go through one
 * shared routine, so resolving them alone gives the same result as resolving everything. The
 * fallback terminal reads no config at all. Default working folder and session name both derive
 * from the config's resolved path, under path rules chosen by the system name passed in, not by
 * the system the code runs on.
 */
#include "courier/settings.h"

#include <openssl/evp.h>

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "courier/internal.h"
#include "jsrt/jsrt.h"
#include "pathx/pathx.h"
#include "strx/strx.h"
#include "term/shell.h"
#include "uni/utf8.h"

namespace brannox::courier {

namespace {

// The values follow the field order of ProviderProfile, so a field added in the middle of that
// struct shifts each row. Names must be lower-case: ProviderNamed compares exactly, and
// ResolveSettings lower-cases what it looks up. The name need not be the program word, as "cursor"
// with its program "agent" shows.
const ProviderProfile kProviders[] = {
    {"codex", "codex", "codex resume --last", "-m", "/quit", "--dangerously-bypass-approvals-and-sandbox",
     "--no-daemon", true, std::chrono::seconds(1)},
    {"claude", "claude", "claude --continue", "--model", "/exit", "--dangerously-skip-permissions", "", false,
     std::chrono::milliseconds(250)},
    {"cursor", "agent", "agent --continue", "--model", "/exit", "--force", "", false,
     std::chrono::milliseconds(250)},
    {"opencode", "opencode", "opencode", "", "/exit", "--auto", "", false, std::chrono::milliseconds(250)},
};

constexpr std::string_view kOp = "resolve settings";
// These rule texts are sentence fragments that badValue puts between the path and the value, as
// in: courier.session in a.json must not be empty, not "". A new one has to read well in that
// place.
constexpr std::string_view kMustBeString = "must be a string";
constexpr std::string_view kMustNotBeEmpty = "must not be empty";
constexpr std::string_view kMustBeSeconds = "must be a number of seconds, 0 or more";
constexpr std::string_view kMustBeBackend = "must be \"tmux\" or \"native\"";
constexpr std::string_view kNotSessionName =
    "cannot be a tmux session name (it contains \".\" or \":\", or ends with \";\")";
constexpr std::string_view kNoProgram = "names no program";

Err invalid(const std::string& config_path, std::string message) {
  return fault::New(fault::KindInvalid, std::string(kOp), config_path, std::move(message));
}

// "courier.<key> in <path> <rule>, not <value as JSON>", the value cut to 60 UTF-16 units.
Err badValue(std::string_view key, const std::string& config_path, std::string_view rule,
             const jsonx::Value& v) {
  auto json = jsonx::Encode(v, "");
  // A value that cannot be encoded as JSON is still shown, in its plain text form, so the message
  // always carries something.
  std::string shown = json.ok() ? *json : jsonx::ToString(v);
  if (jsrt::UTF16Len(shown) > 60) shown = jsrt::UTF16Prefix(shown, 60) + "…";
  return invalid(config_path, fmt::format("courier.{} in {} {}, not {}", key, config_path, rule, shown));
}

// The member as text: none when absent or null; a non-string fails with "must be a string".
Result<std::optional<std::string>> optionalString(const jsonx::Object& block, std::string_view key,
                                                  const std::string& config_path) {
  auto [v, present] = block.Get(key);
  if (!present || v.IsNone()) return std::optional<std::string>();
  if (const std::string* s = v.AsString()) return std::optional<std::string>(*s);
  return badValue(key, config_path, kMustBeString, v);
}

// A member that, when present, must be a string even when null; none when absent.
Result<std::optional<std::string>> strictString(const jsonx::Object& block, std::string_view key,
                                                const std::string& config_path) {
  auto [v, present] = block.Get(key);
  if (!present) return std::optional<std::string>();
  if (const std::string* s = v.AsString()) return std::optional<std::string>(*s);
  return badValue(key, config_path, kMustBeString, v);
}

// strictString that must also not be empty.
Result<std::optional<std::string>> nonEmptyString(const jsonx::Object& block, std::string_view key,
                                                  const std::string& config_path) {
  ASSIGN_OR_RETURN(auto s, strictString(block, key, config_path));
  if (s && s->empty()) return badValue(key, config_path, kMustNotBeEmpty, jsonx::Value(*s));
  return s;
}

// Reads a duration as a number or as numeric text, so 30 and "30" both give 30. Only an absent key
// takes the fallback; a null that is present is an error, unlike in optionalString.
Result<double> seconds(const jsonx::Object& block, std::string_view key, double fallback,
                       const std::string& config_path) {
  auto [v, present] = block.Get(key);
  if (!present) return fallback;
  // NaN stands for "not a number of seconds". Null, booleans, arrays, objects and blank strings
  // leave it untouched, and the one isfinite test below then rejects them together with infinities
  // and unparsable text.
  double x = NAN;
  switch (v.kind()) {
    case jsonx::Kind::NumberText:
    case jsonx::Kind::Integer:
    case jsonx::Kind::Float:
      x = jsonx::ToNumber(v, true);
      break;
    case jsonx::Kind::String:
      // Number("  ") is 0 in ECMAScript; a blank setting is no number of seconds.
      if (!jsrt::Trim(*v.AsString()).empty()) x = jsrt::StringToNumber(*v.AsString());
      break;
    default:
      break;
  }
  if (!std::isfinite(x) || x < 0) return badValue(key, config_path, kMustBeSeconds, v);
  return x;
}

bool hasNonSpace(std::string_view s) {
  return !jsrt::Trim(s).empty();
}

std::string defaultBackend(std::string_view goos) {
  return goos == "windows" ? "native" : "tmux";
}

std::string defaultTmux(const std::string& machine_tmux) {
  return hasNonSpace(machine_tmux) ? machine_tmux : "tmux";
}

// The courier member of the config: an absent Object when there is none (or it is null).
Result<jsonx::Object> blockOf(const jsonx::Object& config, const std::string& config_path) {
  // An absent config or block is not an error: callers get an absent Object and read it like any
  // other, ending up with the defaults.
  if (!config) return jsonx::Object();
  auto [v, present] = config.Get("courier");
  if (!present || v.IsNone()) return jsonx::Object();
  jsonx::Object block = v.AsObject();
  if (!block) return invalid(config_path, fmt::format("\"courier\" in {} is not a JSON object", config_path));
  return block;
}

// Where the program word of line ends: the first whitespace character, or npos.
std::size_t programEnd(std::string_view line) {
  // Steps by whole UTF-8 characters, because whitespace outside ASCII also ends the word and must
  // not be looked for in the middle of a multi-byte character. A result of 0 means the line begins
  // with whitespace and so has no program word at its start.
  for (std::size_t i = 0; i < line.size();) {
    auto r = uni::DecodeRune(line, i);
    if (jsrt::IsWhitespace(r.r)) return i;
    i += r.width;
  }
  return std::string_view::npos;
}

// Lower-case hex, two digits a byte. If the digest call fails, n becomes 0 and the result is an
// empty string, so unset digest bytes are not read.
std::string sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr) != 1) n = 0;
  return fmt::format("{:02x}", fmt::join(digest, digest + n, ""));
}

}  // namespace

std::optional<ProviderProfile> ProviderNamed(std::string_view name) {
  for (const ProviderProfile& row : kProviders) {
    if (row.Name == name) return row;
  }
  return std::nullopt;
}

clock::Duration EnterPauseOf(std::string_view provider) {
  if (auto row = ProviderNamed(provider)) return row->EnterPause;
  // Takes the default from the struct's own initializer, which keeps the 250 ms in one place.
  return ProviderProfile{}.EnterPause;
}

// Keeps the whitespace and arguments after the program word as they were: "codex resume --last"
// with "--no-daemon" becomes "codex --no-daemon resume --last". A line that is one bare word gets
// the flag at its end.
std::string insertAfterProgram(std::string_view line, std::string_view flag) {
  std::size_t end = programEnd(line);
  if (end == std::string_view::npos) return fmt::format("{} {}", line, flag);
  return fmt::format("{} {}{}", line.substr(0, end), flag, line.substr(end));
}

std::string WithFullPermissions(const std::string& line, const ProviderProfile& row) {
  if (row.FullPermissionsFlag.empty()) return line;
  if (!row.FlagAfterProgram) return line + " " + row.FullPermissionsFlag;
  // With no program word at the start there is no place for the flag, so the line comes back
  // unchanged.
  if (line.empty() || programEnd(line) == 0) return line;
  return insertAfterProgram(line, row.FullPermissionsFlag);
}

// --- paths ---

std::string winClean(std::string_view path) {
  std::string p(path);
  for (char& ch : p) {
    if (ch == '/') ch = '\\';
  }
  std::string root;
  // rest, and later parts, are views into p, so p must not change from here on. The substr calls
  // that feed rest go through a string_view for the same reason: p.substr would make a temporary
  // string and leave rest dangling.
  std::string_view rest = p;
  if (p.size() >= 2 && p[1] == ':') {
    root = p.substr(0, 2) + "\\";
    rest = std::string_view(p).substr(2);
  } else if (p.starts_with("\\\\")) {
    std::size_t server_end = p.find('\\', 2);
    // A network root needs both a server and a share name, so "\\srv\share\a" has the root
    // "\\srv\share\". Treating the share as part of the root keeps ".." from climbing out of it.
    if (server_end != std::string::npos && server_end > 2) {
      std::size_t share_end = p.find('\\', server_end + 1);
      if (share_end == std::string::npos) share_end = p.size();
      if (share_end > server_end + 1) {
        root = p.substr(0, share_end) + "\\";
        rest = std::string_view(p).substr(share_end);
      }
    }
  }
  std::vector<std::string_view> parts;
  for (std::string_view part : strx::Split(rest, '\\')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it but not an earlier "..". So "a\..\..\b" becomes "..\b",
      // while "C:\a\..\..\b" becomes "C:\b", since a rooted path drops a ".." that would go above
      // its root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (root.empty()) {
        parts.push_back(part);  // a relative path keeps the ".." it cannot resolve
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string joined = fmt::format("{}", fmt::join(parts, "\\"));
  if (root.empty()) return joined.empty() ? "." : joined;
  // A bare share loses its closing backslash, giving "\\srv\share", but a bare drive keeps it as
  // "C:\", because "C:" alone means the current folder on that drive.
  if (joined.empty() && root.starts_with("\\\\")) return root.substr(0, root.size() - 1);
  return root + joined;
}

namespace {

bool isDriveLetter(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

}  // namespace

std::string winDir(std::string_view path) {
  std::size_t i = path.find_last_of("\\/");
  if (i == std::string_view::npos || i == 0) return std::string(path);
  // For a file directly under a drive the separator stays: "C:\a.json" gives "C:\", not "C:".
  if (i == 2 && path[1] == ':' && isDriveLetter(path[0])) {
    return std::string(path.substr(0, 3));
  }
  return std::string(path.substr(0, i));
}

std::string resolveIn(std::string_view goos, const std::string& folder, const std::string& path) {
  if (goos != "windows") return pathx::Resolve(folder, path);
  // A drive path counts as absolute only with a letter, a colon and a separator. Whatever is
  // neither that nor a network path is joined to folder, and winClean removes doubled separators
  // and "..".
  const bool drive =
      path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  if (drive || path.starts_with("\\\\") || path.starts_with("//")) return winClean(path);
  return winClean(folder + "\\" + path);
}

std::string ProjectRoot(const std::string& config_path, const std::string& goos) {
  // For "C:\p\a\b\agent.json", winDir gives "C:\p\a\b" and the two ".." lead to "C:\p".
  if (goos == "windows") return winClean(winDir(config_path) + "\\..\\..");
  return pathx::Join(pathx::Dir(config_path), "..", "..");
}

std::string DefaultSession(const std::string& agent, const std::string& config_path,
                           const std::string& goos) {
  // The hash is taken over the path text, so the same project must be spelled the same way for the
  // name to stay stable. That is why the callers here pass the resolved config path. The six
  // digits tell apart agents of one name in different projects.
  return "brannox-" + agent + "-" + sha1Hex(ProjectRoot(config_path, goos)).substr(0, 6);
}

// --- resolution ---

Result<Terminal> terminalOf(const jsonx::Object& block, const std::string& config_path,
                            const std::string& agent, const std::string& backend, const std::string& goos,
                            const std::string& project, const std::string& machine_tmux) {
  // Folder and session name are derived from the resolved path, while error messages keep
  // config_path as the caller wrote it.
  const std::string abs_config = resolveIn(goos, project, config_path);
  Terminal t;

  ASSIGN_OR_RETURN(auto cwd, strictString(block, "cwd", config_path));
  // A given cwd may be relative to the project.
  t.Cwd = resolveIn(goos, project, cwd ? *cwd : ProjectRoot(abs_config, goos));

  ASSIGN_OR_RETURN(auto session, nonEmptyString(block, "session", config_path));
  t.Session = session ? *session : DefaultSession(agent, abs_config, goos);

  std::string chosen;
  // With an override the block's "backend" is not read, so a bad value there goes unreported.
  if (!backend.empty()) {
    chosen = backend;
  } else {
    ASSIGN_OR_RETURN(auto named, nonEmptyString(block, "backend", config_path));
    chosen = named ? *named : defaultBackend(goos);
  }
  t.Backend = jsrt::LowerCase(chosen);
  if (t.Backend != "tmux" && t.Backend != "native") {
    return badValue("backend", config_path, kMustBeBackend, jsonx::Value(chosen));
  }
  // In tmux targets ":" and "." separate session, window and pane, and a trailing ";" ends a
  // command. The test also covers the default name, which contains the agent's name. The native
  // backend has no such limit.
  if (t.Backend == "tmux" &&
      (t.Session.find_first_of(".:") != std::string::npos || t.Session.ends_with(';'))) {
    return badValue("session", config_path, kNotSessionName, jsonx::Value(t.Session));
  }

  ASSIGN_OR_RETURN(auto tmux, nonEmptyString(block, "tmux", config_path));
  // A blank "tmux" in the block is an error, whereas a blank machine setting quietly falls back to
  // "tmux" in defaultTmux.
  if (tmux && !hasNonSpace(*tmux)) return badValue("tmux", config_path, kNoProgram, jsonx::Value(*tmux));
  t.Tmux = tmux ? *tmux : defaultTmux(machine_tmux);
  return t;
}

Result<Terminal> TerminalOf(const jsonx::Object& config, const std::string& config_path,
                            const std::string& agent, const std::string& backend, const std::string& goos,
                            const std::string& project, const std::string& machine_tmux) {
  ASSIGN_OR_RETURN(jsonx::Object block, blockOf(config, config_path));
  return terminalOf(block, config_path, agent, backend, goos, project, machine_tmux);
}

Terminal FallbackTerminal(const std::string& config_path, const std::string& agent,
                          const std::string& backend, const std::string& goos, const std::string& project,
                          const std::string& machine_tmux) {
  const std::string abs_config = resolveIn(goos, project, config_path);
  Terminal t;
  t.Cwd = ProjectRoot(abs_config, goos);
  t.Session = DefaultSession(agent, abs_config, goos);
  std::string lower = jsrt::LowerCase(backend);
  // An unknown backend is replaced by the system's default instead of being reported, as this
  // function has no way to return an error.
  t.Backend = lower == "tmux" || lower == "native" ? lower : defaultBackend(goos);
  t.Tmux = defaultTmux(machine_tmux);
  return t;
}

Result<Settings> ResolveSettings(const jsonx::Object& config, const std::string& config_path,
                                 const std::string& agent, const std::string& goos,
                                 const std::string& project, const std::string& machine_tmux,
                                 const Probe& probe, const LogFunc& log, const Overrides& overrides) {
  auto notice = [&](const std::string& line) {
    if (log) log(line);
  };
  ASSIGN_OR_RETURN(jsonx::Object block, blockOf(config, config_path));
  Settings s;
  s.Agent = agent;

  if (!overrides.Provider.empty()) {
    s.Provider = jsrt::LowerCase(overrides.Provider);
  } else if (auto [v, present] = block.Get("provider"); present) {
    // A provider that is not a string is turned into text, not rejected. A name without a row is
    // allowed too, but then the block has to give a command.
    s.Provider = jsrt::LowerCase(jsonx::ToString(v));
  } else {
    s.Provider = "other";
  }
  const std::optional<ProviderProfile> row = ProviderNamed(s.Provider);

  ASSIGN_OR_RETURN(s.Model, optionalString(block, "model", config_path));
  ASSIGN_OR_RETURN(auto command, optionalString(block, "command", config_path));
  ASSIGN_OR_RETURN(auto resume, optionalString(block, "resume", config_path));

  std::string permissions = "normal";
  if (!overrides.Permissions.empty()) {
    permissions = overrides.Permissions;
  } else if (auto [v, present] = block.Get("permissions"); present) {
    permissions = jsonx::ToString(v);
  }
  // Only "full" in any letter case grants full permissions; every other value, misspelled ones
  // included, means normal.
  s.Permissions = jsrt::LowerCase(permissions) == "full" ? "full" : "normal";

  std::string model_part;
  // The model stays in the settings even when it cannot be put on the command line for lack of a
  // row or flag. Quoting keeps it one shell argument.
  if (s.Model && !s.Model->empty() && row && !row->ModelFlag.empty()) {
    model_part = " " + row->ModelFlag + " " + term::ShellQuote(*s.Model);
  }

  // These record which commands came from the table. Commands written by the user are never
  // edited, so the flag steps below check them first.
  bool start_built = false;
  bool resume_built = false;
  if (command && !command->empty()) {
    s.Command = *command;
  } else if (row) {
    s.Command = row->Command + model_part;
    start_built = true;
  }
  if (resume && !resume->empty()) {
    // The two commands are chosen separately: for a known provider, a custom command without a
    // custom resume still resumes with the table's command.
    s.ResumeCommand = *resume;
  } else if (row) {
    s.ResumeCommand = row->ResumeCommand + model_part;
    resume_built = true;
  } else {
    s.ResumeCommand = s.Command;
  }
  if (s.Command.empty()) {
    return fault::Make({.Kind = fault::KindInvalid,
                        .Op = std::string(kOp),
                        .Target = config_path,
                        .Err = fault::Plain("no terminal command: pass --command \"<how to start the agent "
                                            "terminal>\" (or set courier.command / a known --provider)")});
  }

  // The no-daemon flag goes in before the full-permission flag, which then lands in front of it.
  if (row && !row->NoDaemonFlag.empty() && (start_built || resume_built) && probe) {
    // One answer serves both commands. With full permissions as well, "codex resume --last" ends
    // up as "codex --dangerously-bypass-approvals-and-sandbox --no-daemon resume --last".
    if (probe(row->Command)) {
      if (start_built) s.Command = insertAfterProgram(s.Command, row->NoDaemonFlag);
      if (resume_built) s.ResumeCommand = insertAfterProgram(s.ResumeCommand, row->NoDaemonFlag);
    } else {
      notice(
          "codex: this Codex does not offer --no-daemon (or its help could not be read) — its sessions share "
          "Codex's background service");
    }
  }

  if (s.Permissions == "full") {
    if (!row) {
      notice(agent + ": full permissions requested but provider \"" + s.Provider +
             "\" has no known flag — the terminal starts normally");
    } else {
      if (start_built) {
        s.Command = WithFullPermissions(s.Command, *row);
      } else {
        notice(fmt::format(
            "{}: full permissions requested but courier.command is custom — add {} to it yourself", agent,
            row->FullPermissionsFlag));
      }
      if (resume_built) s.ResumeCommand = WithFullPermissions(s.ResumeCommand, *row);
    }
  }

  // This comes after the probe and the notices, so a caller may receive notices and then an error.
  ASSIGN_OR_RETURN(Terminal t,
                   terminalOf(block, config_path, agent, overrides.Backend, goos, project, machine_tmux));
  s.Cwd = t.Cwd;
  s.Session = t.Session;
  s.Backend = t.Backend;
  s.Tmux = t.Tmux;

  // The fallbacks repeat the initial values in Settings; change both together.
  ASSIGN_OR_RETURN(s.ReceiptTimeout, seconds(block, "receipt_timeout_seconds", 240, config_path));
  ASSIGN_OR_RETURN(s.PageAfter, seconds(block, "page_after_seconds", 720, config_path));
  ASSIGN_OR_RETURN(s.RelaunchAfter, seconds(block, "relaunch_after_seconds", 0, config_path));
  ASSIGN_OR_RETURN(s.Wait, seconds(block, "wait_seconds", 20, config_path));

  // Lets a caller tell an explicit 20 from the default 20.
  s.WaitSet = block.Has("wait_seconds");
  s.NoWS = overrides.NoWS;
  s.Fresh = overrides.Fresh;
  // Only a JSON false counts. An absent key, null, 0 or the text "false" leaves the feature on.
  auto is_false = [&](std::string_view key) {
    auto [v, present] = block.Get(key);
    return present && v.AsBool() && !*v.AsBool();
  };
  // The override can only switch paging off; it cannot undo a false in the block.
  s.NoPage = overrides.NoPage || is_false("page");
  s.Idle = !is_false("idle");
  return s;
}

}  // namespace brannox::courier
