#pragma once
// The MCP stdio bridge: the program as the MCP server of one AI tool, one JSON-RPC object per
// line on standard input and output. Resolve picks the agent the session acts for before any
// input is read; Run serves the lines until the input ends, forwarding a bound session's frames
// to the platform, answering the local tools itself, and offering only "use_agent" while several
// agents exist and none was chosen.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentcfg/agentcfg.h"
#include "bridge/local.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "machine/machine.h"
#include "mcpclient/mcpclient.h"
#include "registry/processes.h"

namespace brannox::bridge {

// The tool's requests. Read blocks until some bytes come, the context ends (its error) or the
// input ends (fault::EndOfInput()).
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual Result<std::size_t> Read(const ctx::Ctx& c, char* buf, std::size_t n) = 0;
};

// A reader of a descriptor the caller keeps open; each read first waits under the context, so
// a run that ends never stays stuck in a read.
std::shared_ptr<Reader> FdInput(int fd);

// Writes one whole frame line; an error means the tool went away.
using WriteFunc = std::function<Status(std::string_view bytes)>;

// The platform side of a bound session; empty means Client's Forward.
using ForwardFunc = std::function<std::optional<jsonx::Object>(
    const ctx::Ctx& c, const mcpclient::Identity& id, const jsonx::Object& frame)>;

// What a run's bound requests and their answers may hold at once; tests scale them down.
struct Bounds {
  // Memory for requests and answers, beyond each answer's floor; requests take at most half.
  std::size_t Memory = std::size_t{256} << 20;
  // What an answer holds without asking, so that a small answer is never refused.
  std::size_t Floor = std::size_t{1} << 20;
  // While at most this much is held, any request starts: a large one is admitted alone.
  std::size_t Alone = std::size_t{1} << 20;
  // Disk for the answers that memory cannot hold while they are read: 64 of 16 MiB.
  std::size_t Disk = std::size_t{1} << 30;
};

struct Options {
  std::string Agent;       // --agent; empty when not given
  std::string ConfigPath;  // --config made absolute; empty when not given
  std::string AgentsDir;   // <project>/.brannox/agents
  machine::Locator Locator;
  std::string HostID;                              // stored into every config that is loaded
  std::shared_ptr<registry::Processes> Processes;  // null switches the registry looks off
  int Self = 0;                                    // this process's id
  std::shared_ptr<Reader> Stdin;
  WriteFunc Stdout;
  std::function<void(const std::string& text)> Logf;  // one diagnostic line, without its prefix
  std::shared_ptr<mcpclient::Client> Client;
  // The tools answered here; runMCP passes DefaultLocalTools().
  std::vector<LocalTool> LocalTools;
  ForwardFunc Forward;
  // Where answers that memory cannot hold wait while the tool reads, in unnamed private files;
  // empty: they wait unread. runMCP passes the user's cache folder.
  std::string SpillDir;
  brannox::bridge::Bounds Bounds;
  // Called once the input task runs, for work the first answers must not wait for: a thread's
  // start waits while a library loads, so the input task must exist before any load begins.
  std::function<void()> Reading;
};

// Which agent a session acts for; exactly one field is set.
struct Resolution {
  std::optional<agentcfg::Config> Bound;
  std::vector<agentcfg::Entry> Available;  // several agents and none chosen, in pool order
  std::string Err;                         // binding failed; every request is refused with it
};

// "stdout closed — the tool went away": a write to standard output failed.
const Err& ErrStdoutClosed();

// Decides the binding once, before Run.
Resolution Resolve(const Options& o);

// Serves the tool's lines until standard input ends and every request in flight is answered
// (none), the caller's context ends (none), a write fails (ErrStdoutClosed) or a task fails
// unexpectedly (its error).
Err Run(const ctx::Ctx& c, std::optional<agentcfg::Config> bound, std::vector<agentcfg::Entry> available,
        std::string err, Options o);

}  // namespace brannox::bridge
