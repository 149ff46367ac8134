/*
 * Turns flags, environment and saved machine settings into what commands work with: the platform's
 * origin, a network client, a device label, a keyboard and signal handling. hostFor and
 * newNetClient return a value with an exit code; nonzero means the reason is already logged and
 * the value must not be used. catchInterrupts supplies the signal queue that cancelOnSignal
 * watches to cancel a context.
 */
#include <limits.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "agentcfg/agentcfg.h"
#include "app/internal.h"
#include "machine/machine.h"
#include "netx/url.h"
#include "run/run.h"
#include "strx/strx.h"
#include "syncx/mutex.h"
#include "tty/tty.h"
#include "version/version.h"

namespace brannox::app {

namespace {

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

bool usableURL(std::string_view text) {
  // Control characters are refused before parsing, so they can't reach a terminal or a request.
  if (strx::HasControls(text)) return false;
  auto url = netx::ParseURL(text);
  if (!url.ok()) return false;
  if (url->Scheme != "http" && url->Scheme != "https") return false;
  return !url->Host.empty() && url->User.empty() && !url->HasPassword;
}

std::pair<std::string, int> hostFor(context& c) {
  const std::string& given = c.args.Flags.Host;
  if (!given.empty()) {
    if (usableURL(given)) return {without_trailing_slashes(given), 0};
    c.logf("--host must be an http:// or https:// origin, got \"{}\"", netx::RedactUnparsed(given));
    return {"", 64};
  }
  if (!c.env.LocatorErr) {
    std::string remembered = without_trailing_slashes(machine::RememberedHost(c.env.Locator));
    if (!remembered.empty()) return {remembered, 0};
  }
  return {std::string(agentcfg::DefaultOrigin), 0};
}

std::pair<netx::Client, int> newNetClient(context& c) {
  // Without a locator there are no settings to read, so the client is made with no proxy.
  std::string proxy = c.env.LocatorErr ? std::string() : machine::ConfiguredProxy(c.env.Locator);
  auto client = netx::NewClient(proxy, netx::UserAgent(version::ClientVersion), netx::Duration(0));
  if (!client.ok()) {
    c.logf("{}", client.error().Text());
    return {netx::Client(), 1};
  }
  return {*client, 0};
}

std::string deviceLabel(context&) {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so a name cut to fit is still terminated.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "brannox cli";
  return name;
}

// Empty when input has no descriptor or is not a terminal, such as a pipe.
std::optional<authorize::Keyboard> keyboardOf(const Env& env) {
  int fd = env.Stdin ? env.Stdin->Fd() : -1;
  if (fd < 0) return std::nullopt;
  bool console = env.IsTTY ? env.IsTTY(fd) : tty::IsTerminal(fd);
  if (!console) return std::nullopt;
  return authorize::Keyboard{fd};
}

authorize::Interrupts catchInterrupts(context&) {
  // Declared in this order so the subscription ends before the queue it offers to can go.
  struct Held {
    std::shared_ptr<signals::Queue> queue;
    syncx::Mutex mu;
    std::unique_ptr<signals::Subscription> sub GUARDED_BY(mu);
  };
  auto held = std::make_shared<Held>();
  // Room for one: the first signal is what a waiting flow acts on; more add nothing.
  held->queue = std::make_shared<signals::Queue>(1);
  {
    syncx::Lock lk(held->mu);
    held->sub = std::make_unique<signals::Subscription>(*held->queue);
  }
  auto stop = [held] {
    // Declared before the lock, so the subscription is destroyed after the mutex is released. A
    // second call swaps out nothing and does no harm.
    std::unique_ptr<signals::Subscription> sub;
    syncx::Lock lk(held->mu);
    sub.swap(held->sub);
  };
  return authorize::Interrupts{held->queue, stop};
}

SignalScope cancelOnSignal(context& c, std::string_view what) {
  authorize::Interrupts in = catchInterrupts(c);
  auto [sc, cancel] = ctx::WithCancel(ctx::Background());
  auto [group, gctx] = run::Group::New(ctx::Background());
  Status watching =
      group->Go(std::string(what) + " signals", [ch = in.Channel, cancel = cancel](const ctx::Ctx& g) -> Err {
        // One signal is enough; the task then ends. Stopping the group ends the wait without
        // cancelling here.
        if (ch->Receive(g)) cancel();
        return nullptr;
      });
  if (!watching.ok()) c.logf("WARNING: {} — a signal will not end this {}", watching.error().Text(), what);
  // The watcher is stopped and joined first, then the subscription ends, and last the context is
  // cancelled.
  return SignalScope{sc, [group = group, stop = in.Stop, cancel = cancel] {
                       group->Stop();
                       (void)group->Wait();
                       stop();
                       cancel();
                     }};
}

}  // namespace brannox::app
