// The update command, the daily offer before the pool menu, and the restart into the new program.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "app/internal.h"
#include "pathx/pathx.h"
#include "session/session.h"
#include "strx/strx.h"
#include "tty/tty.h"
#include "update/update.h"
#include "version/version.h"

namespace brannox::app {

namespace {

using namespace std::chrono_literals;

// Finds out whether a newer release exists, installs it over the running executable and can
// replace the process with it. runUpdate and offerUpdate both read the manifest and hand its
// version and binaries to installUpdate, which checks the checksums before it downloads.
// offerUpdate adds a cached daily check and a question whose refusal is remembered, and its
// Restart flag is true only after a successful install. reexec then starts the program at the same
// path.
constexpr std::string_view kSums = "SHA256SUMS";

// An empty version is never newer, and neither is an equal one, so an unknown or current release
// leads to no install.
bool newer(std::string_view published) {
  return !published.empty() && session::CompareVersions(published, version::ClientVersion) > 0;
}

Result<update::Manifest> fetch_manifest(const netx::Client& net, const std::string& base,
                                        std::chrono::seconds limit) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), limit);
  auto m = update::FetchManifest(c, net, base);
  cancel();
  return m;
}

std::string trimmed(std::string_view s) {
  // For " no\r\n", b is 1 and e is 2, giving two characters, "no". Text of whitespace alone
  // returns early, before npos could reach the arithmetic.
  std::size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

int runUpdate(context& c) {
  const std::string exe = update::ExecutablePath(c.env.Executable);
  update::RemoveLeftover(exe, c.env.GOOS);
  auto [net, net_code] = newNetClient(c);
  if (net_code != 0) return net_code;
  const std::string base = update::Base(c.env.Locator);
  auto m = fetch_manifest(net, base, 15s);
  if (!m.ok()) {
    c.logf("update: could not read the release at {} ({})", base, reason(m.error()));
    return 1;
  }
  const std::string current(version::ClientVersion);
  // With --check the news is only printed; the exit code is 0 whether or not an update exists, and
  // 1 only if printing fails.
  if (newer(m->Version) && c.args.Flags.Check) {
    return c.printLine(fmt::format("brannox {} is available (you have {}) — run: brannox update", m->Version,
                                   current))
               ? 0
               : 1;
  }
  if (newer(m->Version)) return installUpdate(c, net, base, m->Version, m->Binaries);
  return c.printLine(fmt::format("brannox {} is current ({} offers {})", current, base, m->Version)) ? 0 : 1;
}

// The checks run from cheap to costly, and each one that fails returns 1 before anything is
// downloaded.
int installUpdate(context& c, const netx::Client& net, const std::string& base, const std::string& version,
                  const update::Binaries& binaries) {
  const std::string name = update::ReleaseName(c.env.GOOS, netx::Arch());
  auto entry = binaries.find(name);
  if (entry == binaries.end()) {
    c.logf("update: {} has no build for this machine ({})", base, name);
    return 1;
  }
  const std::string exe = update::ExecutablePath(c.env.Executable);
  if (exe.empty()) {
    c.logf("update: this process does not know its own executable — reinstall: curl -fsSL {}/install | sh",
           base);
    return 1;
  }
  auto [sc, scancel] = ctx::WithTimeout(ctx::Background(), 15s);
  auto sums = update::FetchSums(sc, net, base);
  scancel();
  if (!sums.ok()) {
    c.logf("update: could not read {}/{} ({}) — a binary without its checksums is not installed", base, kSums,
           reason(sums.error()));
    return 1;
  }
  auto hash = sums->find(name);
  if (hash == sums->end()) {
    c.logf("update: {}/{} does not name {} — nothing installed", base, kSums, name);
    return 1;
  }
  // The manifest's hash is optional, but when present it must equal the one in the checksum file,
  // which is the one handed to Download.
  if (!entry->second.SHA256.empty() && entry->second.SHA256 != hash->second) {
    c.logf("update: the manifest and {} disagree about {} — nothing installed", kSums, name);
    return 1;
  }
  if (!c.printLine(fmt::format("downloading {} ({} MB) from {} …", name,
                               update::Megabytes(entry->second.Bytes), base))) {
    return 1;
  }
  // Until the new program is in place a signal ends the download, which then removes its
  // temporary, instead of ending the process and leaving up to 256 MiB beside the program.
  SignalScope signalled = cancelOnSignal(c, "update");
  // The time limit is a child of the signal's context, so either can end the download. Cancelling
  // dc does not mark signalled.Ctx as done, so the test below sees only a signal, and a timeout is
  // reported as a failed download.
  auto [dc, dcancel] = ctx::WithTimeout(signalled.Ctx, 600s);
  auto temp = update::Download(dc, net, base, name, pathx::Dir(exe), hash->second);
  dcancel();
  if (signalled.Ctx->Done()) {
    // A signal can arrive just after the download completed; the finished temporary is then this
    // function's to remove.
    if (temp.ok()) ::unlink(temp->c_str());
    signalled.Stop();
    c.logf("update: interrupted — nothing installed");
    return 1;
  }
  if (!temp.ok()) {
    signalled.Stop();
    updateFailed(c, temp.error(), exe, base);
    return 1;
  }
  // The signal scope is still active during the install, and its context is no longer consulted,
  // so a signal arriving now does not turn into an "interrupted" message.
  Status installed = update::Install(*temp, exe, c.env.GOOS);
  signalled.Stop();
  if (!installed.ok()) {
    updateFailed(c, installed.error(), exe, base);
    return 1;
  }
  return c.printLine(fmt::format("brannox {} installed at {} (was {})", version, exe, version::ClientVersion))
             ? 0
             : 1;
}

void updateFailed(context& c, const fault::Err& err, const std::string& exe, const std::string& base) {
  if (fault::Is(err, fault::FromErrno(EACCES)) || fault::Is(err, fault::FromErrno(EPERM))) {
    c.logf(
        "update: cannot write {}: permission denied — rerun with sudo, or reinstall: curl -fsSL {}/install | "
        "sh",
        exe, base);
    return;
  }
  c.logf("update: {}", reason(err));
}

Offer offerUpdate(context& c) {
  const std::string exe = update::ExecutablePath(c.env.Executable);
  update::RemoveLeftover(exe, c.env.GOOS);
  const clock::Time now = c.env.Now ? c.env.Now() : clock::System().Now();
  update::Check cached = update::CachedCheck(c.env.Locator);
  std::string version;
  // A cached check counts if it is under 24 hours old and at most about 60 s in the future. One
  // from 23 hours ago is used; one stamped five minutes ahead, as after a clock change, is fetched
  // again.
  if (cached.Found && now.Sub(cached.At) < std::chrono::hours(24) && now.After(cached.At.Add(-60s))) {
    version = cached.Version;
  }
  auto [net, net_code] = newNetClient(c);
  if (net_code != 0) return {};
  const std::string base = update::Base(c.env.Locator);
  if (version.empty()) {
    // The user is waiting for the menu, so the limit is 5 s instead of 15 s and a failure is
    // silent. Nothing is remembered then, so the next call tries again.
    auto m = fetch_manifest(net, base, 5s);
    if (!m.ok()) return {};
    version = m->Version;
    (void)update::RememberCheck(c.env.Locator, now, version);
  }
  // Only the exact version that was declined is suppressed; a later release is offered again.
  if (!newer(version) || version == update::SkippedVersion(c.env.Locator)) return {};
  if (!c.print(fmt::format("brannox {} is available (you have {}) — update now? [Y/n] ",
                           strx::CleanControls(version), version::ClientVersion))) {
    return {.Restart = false, .Code = 1};
  }
  auto answer = readAnswer(c);
  if (!answer.ok()) return {};
  if (declined(*answer)) {
    (void)machine::WriteConfig(c.env.Locator,
                               {{std::string(machine::kUpdateSkipped), jsonx::Value(version)}});
    if (!c.printLine(fmt::format("skipped {} — brannox update installs it later", version))) {
      return {.Restart = false, .Code = 1};
    }
    return {};
  }
  // The cache holds only a version, so the binaries need a fresh manifest. Its version is the one
  // installed, which may differ from the one offered.
  auto m = fetch_manifest(net, base, 15s);
  if (!m.ok()) {
    c.logf("update: could not read the release at {} ({})", base, reason(m.error()));
    return {.Restart = false, .Code = 1};
  }
  int code = installUpdate(c, net, base, m->Version, m->Binaries);
  if (code != 0) return {.Restart = false, .Code = code};
  return {.Restart = true, .Code = 0};
}

Result<std::string> readAnswer(context& c) {
  int fd = c.env.Stdin ? c.env.Stdin->Fd() : -1;
  if (fd >= 0 && (c.env.IsTTY ? c.env.IsTTY(fd) : tty::IsTerminal(fd)))
    return tty::ReadLine(ctx::Background(), fd);
  if (!c.env.Stdin) return fault::EndOfInput();
  // A byte at a time: what follows the line stays unread for the program that runs next.
  std::string line;
  char ch;
  for (;;) {
    auto n = c.env.Stdin->Read(&ch, 1);
    if (!n.ok()) {
      // Input that ends without a newline still counts as an answer; only an empty one is reported
      // as end of input.
      if (!line.empty() && fault::Is(n.error(), fault::EndOfInput())) return line;
      return n.error();
    }
    if (*n == 0) {
      if (line.empty()) return fault::EndOfInput();
      return line;
    }
    if (ch == '\n') return line;
    line += ch;
  }
}

// Anything but "n" or "no" accepts, including an empty line, matching the [Y/n] prompt. " No\r" is
// trimmed and lowered to "no" and declines; "nope" does not.
bool declined(std::string_view answer) {
  std::string a = strx::ToLowerASCII(trimmed(answer));
  return a == "n" || a == "no";
}

// Returns only if the new program could not be started.
int reexec(context& c) {
  const std::string exe = update::ExecutablePath(c.env.Executable);
  std::vector<std::string> words;
  words.push_back(exe);
  words.insert(words.end(), c.env.Args.begin(), c.env.Args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings in words, so words must be complete before this loop and
  // stay unchanged until execve.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = c.env.Snapshot.Environ();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The new program starts as any child would: default dispositions, nothing blocked.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none, old;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &old);
  ::execve(exe.c_str(), argv.data(), envp.data());
  // errno is saved at once, since the calls that restore the signal state could overwrite it.
  int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  c.logf("installed, but could not start it ({}) — run brannox again", fault::ErrnoText(e));
  // The update itself succeeded, so a failed restart still exits with 0.
  return 0;
}

}  // namespace brannox::app
