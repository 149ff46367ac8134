// Joining the person's console to an agent's terminal: the tmux client, or the native daemon's
// attach stream with the console in raw mode.

#include <fcntl.h>

#include <chrono>
#include <optional>

#include "fault/fault.h"
#include "pool/terminal.h"
#include "term/native.h"
#include "tty/tty.h"

namespace brannox::pool {

namespace {

bool openDescriptor(int fd) {
  return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

}  // namespace

std::pair<int, Err> Attach(const ctx::Ctx& c, const term::Tmux& tmux, const std::string& session,
                           const procenv::Snapshot& snapshot, int input, int output, int error_output) {
  if (tmux.Program().empty())
    return {0, fault::Make({.Kind = fault::KindInvalid, .Message = "no tmux program to run"})};
  // From inside a tmux pane the agents' sessions may well be on the person's own server.
  term::ClientStart client = term::Unnested(tmux.Program(), snapshot.Environ());
  const std::vector<std::string>& words = client.Words;
  std::vector<std::string> args(words.begin() + 1, words.end());
  // "=" makes tmux take the name exactly, never as a prefix of another session's.
  args.insert(args.end(), {"attach", "-t", "=" + session});
  procenv::Cmd cmd = procenv::Snapshot(std::move(client.Env)).Command(c, {}, words.front(), std::move(args));
  cmd.Stdin = procenv::Stdio::Fd(input);
  cmd.Stdout = procenv::Stdio::Fd(output);
  cmd.Stderr = procenv::Stdio::Fd(error_output);
  // The client reads the console, so it stays in the console's foreground process group.
  cmd.OwnGroup = false;
  // A cancel asks the client to go first (SIGTERM: it detaches, and the server puts the console
  // back before the client ends). A SIGKILL leaves that to the server after the client is gone,
  // and its leaving the alternate screen can then wipe lines written after the attach.
  cmd.TermGrace = std::chrono::seconds(1);
  auto started = cmd.Start();
  if (!started.ok()) return {0, started.error()};
  procenv::Outcome out = started->Wait();
  return {out.ExitCode, nullptr};
}

Status AttachNative(const ctx::Ctx& c, const courier::Terminal& t, int input, int output,
                    const AttachOptions& o) {
  ASSIGN_OR_RETURN(std::shared_ptr<term::Backend> backend, Backend(t, o));
  auto* native = dynamic_cast<term::Native*>(backend.get());
  if (!native) return fault::Plain("not supported on this system yet");
  if (!openDescriptor(input) || !openDescriptor(output))
    return fault::Plain("a terminal is needed to attach");
  std::optional<tty::Mode> saved;
  if (tty::IsTerminal(input)) {
    ASSIGN_OR_RETURN(tty::Mode mode, tty::MakeRaw(input));
    saved = mode;
  }
  Status st = native->Attach(c, t.Session, input, output, [output] { return tty::Size(output); });
  if (saved) (void)tty::Restore(input, *saved);
  return st;
}

std::string AttachHint(const std::string& backend) {
  if (backend == "native") return "brannox: attaching — to detach: press Ctrl-]";
  return "brannox: attaching — to detach: press Ctrl-] (tmux's Ctrl-b then d also works)";
}

std::string StartReason(const Err& err) {
  // A failed lookup: its innermost cause says why ("executable file not found in $PATH").
  if (fault::Is(err, procenv::ErrNotFound())) {
    Err inner = err;
    while (Err next = inner.Unwrap()) inner = next;
    return inner.Text();
  }
  if (fault::As<fault::PathError>(err)) return fault::PathCauseText(err);
  return err.Text();
}

}  // namespace brannox::pool
