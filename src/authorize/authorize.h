#pragma once
// Adding agents to a project by the platform's device-code flow: the code is shown, the owner
// approves it on the platform, each grant is saved as an agent config, and the new agent is
// wired into its tool. Every line of the flow goes to Options::Stdout.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "machine/machine.h"
#include "mcpclient/mcpclient.h"
#include "netx/client.h"
#include "procenv/procenv.h"
#include "signals/signals.h"
#include "wiring/wiring.h"

namespace brannox::authorize {

// The console the cancel keys are read from. The key watcher reads FD one byte at a time, so
// whatever follows a key stays for the next reader.
struct Keyboard {
  int FD = -1;
};

// A signal channel and the action that ends its subscription. A null Channel never has a signal.
struct Interrupts {
  std::shared_ptr<signals::Queue> Channel;
  std::function<void()> Stop;
};

// One line written whole; an error once the writer is gone.
using Writer = std::function<Status(std::string_view text)>;

struct Options {
  std::string Host;       // the platform origin, without a trailing "/"
  std::string Project;    // the project folder
  std::string AgentsDir;  // <project>/.brannox/agents
  std::string Label;      // sent with the device-code request
  std::string HostID;     // the machine's host id
  machine::Locator Locator;
  netx::Client Net;                             // for the REST calls
  std::shared_ptr<mcpclient::Client> MCP;       // for the install completion's whoami
  std::optional<authorize::Keyboard> Keyboard;  // absent when standard input is no console
  std::function<Interrupts()> Signals;          // absent: no signals end the wait
  Writer Stdout;
  std::function<Result<wiring::Command>()> Bridge;
  std::function<void(const std::string& url)> Open;                    // absent: the link is only shown
  procenv::Snapshot Snapshot;                                          // the environment of child processes
  std::function<Result<std::string>(std::string_view name)> LookPath;  // absent: the search path
  clock::Clock* Clock = nullptr;  // times the waits between polls; absent: the system clock
};

// Runs the flow. The names saved, in order; no names and "could not write to stdout (%s)" when a
// write to Stdout failed at any point, also when agents were saved.
[[nodiscard]] Result<std::vector<std::string>> RunAll(const ctx::Ctx& c, const Options& o);

// Starts the system's opener for url, detached, when url is an absolute https URL (http only when
// allow_http) that does not begin with "-". A failed start is ignored: the link is on screen.
void OpenBrowser(std::string_view system, const std::vector<std::string>& env, const std::string& url,
                 bool allow_http = false);

}  // namespace brannox::authorize
