#include "term/tmux.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "jsrt/jsrt.h"
#include "strx/strx.h"
#include "term/internal.h"
#include "term/shell.h"

namespace brannox::term {

namespace {

using fault::New;

constexpr std::size_t kAnswerLimit = 1048576;
constexpr std::size_t kErrorLimit = 65536;
// Typed text goes in runs of at most this many bytes, well inside tmux's command limit.
constexpr std::size_t kTypePiece = 8192;
// Semicolons sent as keys in one run ("3b" each).
constexpr std::size_t kHexKeys = 2048;

// "=" asks tmux for an exact session match instead of a prefix or pattern.
std::string session_target(const std::string& name) {
  return "=" + name;
}
// The active pane of the session.
std::string pane_target(const std::string& name) {
  return "=" + name + ":";
}

// A whole decimal int, as a pid is printed.
Result<int> parse_pid(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return fault::Plain(fmt::format("parsing {}: invalid syntax", strx::Quote(s)));
  }
  std::int64_t v = parseLeadingInt(s);
  // parseLeadingInt gives 0 for values past 64 bits; only an all-zero text really is 0.
  bool zero = std::all_of(digits.begin(), digits.end(), [](char ch) { return ch == '0'; });
  if ((v == 0 && !zero) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return fault::Plain(fmt::format("parsing {}: value out of range", strx::Quote(s)));
  }
  return static_cast<int>(v);
}

}  // namespace

Result<Tmux> NewTmux(std::string_view setting, procenv::Snapshot snapshot, clock::Clock* clk) {
  std::vector<std::string> words = jsrt::Fields(setting);
  if (words.empty()) {
    return New(fault::KindInvalid, "tmux", std::string(setting), "the tmux command names no program");
  }
  return Tmux(std::move(words), std::move(snapshot), &clock::Or(clk));
}

namespace {

// Whether tmux's own options among the words choose a server (-S path or -L name). Options that
// take a value (-c, -f, -T) have it joined or as the next word; words that are no option (the
// "tmux" of "wsl tmux") are passed over.
bool names_server(const std::vector<std::string>& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() < 2 || w[0] != '-' || w == "--") continue;
    for (std::size_t j = 1; j < w.size(); ++j) {
      if (w[j] == 'S' || w[j] == 'L') return true;
      if (w[j] == 'c' || w[j] == 'f' || w[j] == 'T') {
        if (j + 1 == w.size()) ++i;
        break;
      }
    }
  }
  return false;
}

}  // namespace

ClientStart Unnested(std::vector<std::string> words, std::vector<std::string> env) {
  auto it = std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("TMUX="); });
  if (it == env.end()) return {std::move(words), std::move(env)};
  // TMUX is "<socket>,<server pid>,<session index>".
  const std::string value = it->substr(5);
  const std::string socket = value.substr(0, value.find(','));
  std::erase_if(env, [](const std::string& e) { return e.starts_with("TMUX="); });
  if (!socket.empty() && !words.empty() && !names_server(words)) words.insert(words.end(), {"-S", socket});
  return {std::move(words), std::move(env)};
}

Tmux Tmux::WithTimeout(clock::Duration d) const {
  Tmux t = *this;
  t.timeout_ = d;
  return t;
}

Tmux Tmux::WithCensus(std::shared_ptr<Census> census) const {
  Tmux t = *this;
  t.census_ = std::move(census);
  return t;
}

std::string Tmux::serverKey() const {
  std::string key;
  for (const std::string& w : program_) key += w + '\0';
  key += '\0';
  for (const std::string& e : snapshot_.Environ()) key += e + '\0';
  return key;
}

void Tmux::changed() const {
  if (census_) census_->Forget(serverKey());
}

Result<Panes> Tmux::panes(const ctx::Ctx& c) const {
  ASSIGN_OR_RETURN(std::string out,
                   run(c,
                       {"list-sessions", "-F",
                        "#{pane_dead}\t#{window_activity}\t#{pane_current_command}\t#{session_name}"},
                       true));
  return paneLines(out);
}

Result<std::string> Tmux::run(const ctx::Ctx& c, std::vector<std::string> args, bool utf8) const {
  const std::string what = args.front();
  const std::string op = "tmux " + what;
  const std::string& prog = program_.front();
  ctx::Ctx caller = c ? c : ctx::Background();

  // exec ends every argument at a NUL byte: a text would be typed only up to it and a name
  // would address another session, so such a run does not start.
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (std::any_of(program_.begin(), program_.end(), has_nul) ||
      std::any_of(args.begin(), args.end(), has_nul)) {
    if (caller->Done())
      return fault::Make({.Kind = fault::KindCanceled, .Op = op, .Target = prog, .Err = caller->Error()});
    Err cause = fault::FromErrno(EINVAL);
    return New(fault::KindPermissionDenied, op, prog,
               fmt::format("could not run tmux as \"{}\" ({})", prog, fault::PathCauseText(cause)), cause);
  }

  procenv::Cmd cmd;
  cmd.Context = caller;
  cmd.Program = prog;
  cmd.Args.assign(program_.begin() + 1, program_.end());
  if (utf8) cmd.Args.push_back("-u");
  cmd.Args.insert(cmd.Args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  cmd.Env = snapshot_.Environ();
  cmd.Stdin = procenv::Stdio::Null();
  cmd.Stdout = procenv::Stdio::Capture(kAnswerLimit);
  cmd.Stderr = procenv::Stdio::Head(kErrorLimit);
  cmd.Timeout = timeout_;
  procenv::Outcome o = cmd.Run();

  if (o.StdoutOverflow) {
    return New(fault::KindProtocolError, op, prog,
               fmt::format("tmux {} answered with more than {} bytes", what, kAnswerLimit),
               o.Error ? o.Error : fault::Plain("output limit reached"));
  }
  if (!o.Error) return std::string(jsrt::Trim(jsrt::DecodeUTF8(o.Stdout)));
  if (caller->Done())
    return fault::Make({.Kind = fault::KindCanceled, .Op = op, .Target = prog, .Err = caller->Error()});
  if (fault::Is(o.Error, procenv::ErrTimeout())) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
    return New(fault::KindTimeout, op, prog, fmt::format("tmux {} did not answer within {}s", what, secs),
               o.Error);
  }
  if (fault::Is(o.Error, procenv::ErrNotFound())) {
    return New(
        fault::KindMissing, op, prog,
        fmt::format("tmux is not installed (or not on PATH as \"{}\") — install tmux, or on Windows run "
                    "inside WSL / set \"tmux\" to \"wsl tmux\" in the machine config",
                    prog),
        o.Error);
  }
  if (auto exit = fault::As<procenv::ExitError>(o.Error)) {
    std::string msg = fmt::format("tmux {} failed (exit {})", what, exit->Signal != 0 ? -1 : exit->Code);
    if (std::string line = firstLine(o.Stderr); !line.empty()) msg += ": " + line;
    return New(fault::KindCrashed, op, prog, std::move(msg), o.Error);
  }
  return New(fault::KindPermissionDenied, op, prog,
             fmt::format("could not run tmux as \"{}\" ({})", prog, fault::PathCauseText(o.Error)), o.Error);
}

Result<std::string> Tmux::Version(const ctx::Ctx& c) const {
  return run(c, {"-V"});
}

void Tmux::EnsureDetachKey(const ctx::Ctx& c) {
  (void)run(c, {"bind-key", "-n", "C-]", "if", "-F", "#{m:brannox-*,#{session_name}}", "detach-client",
                "send-keys C-]"});
}

Result<std::string> Tmux::Capture(const ctx::Ctx& c, const std::string& name, bool history) {
  if (history) return run(c, {"capture-pane", "-p", "-S", "-200", "-t", pane_target(name)});
  return run(c, {"capture-pane", "-p", "-t", pane_target(name)});
}

bool Tmux::Exists(const ctx::Ctx& c, const std::string& name) {
  return run(c, {"has-session", "-t", session_target(name)}).ok();
}

namespace {

// The latest of list-clients' activity lines.
std::int64_t latestActivity(std::string_view lines) {
  std::int64_t latest = 0;
  while (!lines.empty()) {
    std::size_t nl = lines.find('\n');
    latest = std::max(latest, parseLeadingInt(lines.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    lines.remove_prefix(nl + 1);
  }
  return latest;
}

// Between the activity lines (numbers only) and the screen of a look.
constexpr std::string_view kScreenFollows = "brannox: the screen follows";

}  // namespace

std::int64_t Tmux::HumanActivity(const ctx::Ctx& c, const std::string& name) {
  auto out = run(c, {"list-clients", "-t", session_target(name), "-F", "#{client_activity}"});
  return out.ok() ? latestActivity(*out) : 0;
}

Backend::Look Tmux::LookAt(const ctx::Ctx& c, const std::string& name) {
  auto out = run(c, {"list-clients", "-t", session_target(name), "-F", "#{client_activity}", ";",
                     "display-message", "-p", "-t", pane_target(name), std::string(kScreenFollows), ";",
                     "capture-pane", "-p", "-t", pane_target(name)});
  std::size_t at = std::string::npos;
  if (out.ok()) {
    if (out->starts_with(kScreenFollows)) {
      at = 0;
    } else if (std::size_t nl = out->find("\n" + std::string(kScreenFollows)); nl != std::string::npos) {
      at = nl + 1;
    }
  }
  // A failed run says nothing of which step failed: each is asked on its own.
  if (at == std::string::npos) return Backend::LookAt(c, name);
  std::string screen(jsrt::Trim(std::string_view(*out).substr(at + kScreenFollows.size())));
  return Look{latestActivity(std::string_view(*out).substr(0, at)),
              [screen = std::move(screen)]() -> Result<std::string> { return screen; }};
}

Status Tmux::Kill(const ctx::Ctx& c, const std::string& name) {
  Status st = run(c, {"kill-session", "-t", session_target(name)}).error();
  changed();
  return st;
}

Status Tmux::Launch(const ctx::Ctx& c, const std::string& name, const std::string& dir,
                    const std::string& command) {
  // Two tmux commands in one run, so the pane is never without remain-on-exit.
  Status made =
      run(c, {"new-session", "-d", "-s", sessionArg(name), "-c", directoryArg(dir), "-x", "200", "-y", "50",
              ShellCommand(command), ";", "set-option", "-t", pane_target(name), "remain-on-exit", "on"})
          .error();
  changed();
  RETURN_IF_ERROR(made);
  EnsureDetachKey(c);
  return {};
}

Status Tmux::Respawn(const ctx::Ctx& c, const std::string& name, const std::string& dir,
                     const std::string& command) {
  Status st =
      run(c, {"respawn-pane", "-k", "-t", pane_target(name), "-c", directoryArg(dir), ShellCommand(command)})
          .error();
  changed();
  return st;
}

Result<std::optional<PaneState>> Tmux::Watch(const ctx::Ctx& c, const std::string& name) {
  // A name with a tab or line feed could be misread in the look's lines.
  if (census_ && name.find_first_of("\t\n") == std::string::npos) {
    auto look = census_->Get(c, serverKey(), [this](const ctx::Ctx& cc) { return panes(cc); });
    if (look.ok()) {
      auto it = (*look)->find(name);
      if (it != (*look)->end() && !it->second.Dead) return std::optional<PaneState>(it->second);
    }
  }
  return Backend::Watch(c, name);
}

Result<int> Tmux::RootPID(const ctx::Ctx& c, const std::string& name) {
  // Read in place: moving it out draws a false -Wmaybe-uninitialized from g++ -O2.
  auto got = run(c, {"display-message", "-p", "-t", pane_target(name), "#{pane_pid}"});
  if (!got.ok()) return got.error();
  const std::string& out = *got;
  auto pid = parse_pid(out);
  if (!pid.ok() || *pid <= 0) {
    return New(fault::KindProtocolError, "tmux display-message", name,
               fmt::format("tmux gave no pane pid for {} ({})", name, strx::Quote(out)), pid.error());
  }
  return *pid;
}

Result<PaneState> Tmux::State(const ctx::Ctx& c, const std::string& name) {
  ASSIGN_OR_RETURN(std::string out, run(c,
                                        {"display-message", "-p", "-t", pane_target(name),
                                         "#{pane_dead}\t#{window_activity}\t#{pane_current_command}"},
                                        true));
  // display-message prints nothing, and succeeds, for a session that does not exist.
  if (out.empty()) {
    return New(fault::KindNotFound, "tmux display-message", name,
               fmt::format("tmux has no session {}", name));
  }
  return paneFields(out);
}

Status Tmux::Type(const ctx::Ctx& c, const std::string& name, const std::string& text,
                  clock::Duration pause) {
  if (c && c->Done())
    return fault::Make(
        {.Kind = fault::KindCanceled, .Op = "tmux send-keys", .Target = name, .Err = c->Error()});
  const std::string pane = pane_target(name);
  // tmux refuses a command over about 16 KB, and reads an argument ending in ";" as a command
  // separator: each piece goes as one literal run, its final semicolons as keys.
  std::vector<std::vector<std::string>> runs;
  const std::vector<std::string_view> pieces = typingPieces(text, kTypePiece);
  for (std::string_view piece : pieces) {
    std::string_view body = piece;
    std::size_t semis = 0;
    while (!body.empty() && body.back() == ';') {
      body.remove_suffix(1);
      ++semis;
    }
    if (!body.empty()) runs.push_back({"send-keys", "-t", pane, "-l", "--", std::string(body)});
    for (std::size_t n; semis > 0; semis -= n) {
      n = std::min(semis, kHexKeys);
      std::vector<std::string> args = {"send-keys", "-t", pane, "-H"};
      args.insert(args.end(), n, "3b");
      runs.push_back(std::move(args));
    }
  }
  // Once begun, typing finishes on its own limit: half a line followed by no Enter would be
  // left in the tool's composer. One run's time per piece, and the pause.
  const auto limit = timeout_ * static_cast<std::int64_t>(std::max<std::size_t>(pieces.size(), 1)) + pause;
  auto [work, release] = ctx::WithTimeout(ctx::Background(), limit);
  struct Release {
    ctx::CancelFunc f;
    ~Release() { f(); }
  } guard{release};
  for (std::vector<std::string>& args : runs) RETURN_IF_ERROR(run(work, std::move(args)));
  if (Status s = clock_->Sleep(work, pause); !s.ok()) {
    return fault::Make(
        {.Kind = fault::KindCanceled, .Op = "tmux send-keys", .Target = name, .Err = s.error()});
  }
  return run(work, {"send-keys", "-t", pane, "Enter"}).error();
}

}  // namespace brannox::term
