#pragma once
// The terminal daemon: one process per project owning the project's terminal sessions (programs
// in pseudo terminals, each with a text screen and a ring of recent output) and serving them
// over loopback TCP, one compact JSON object per line, to clients that prove the cookie of the
// project's state file ".brannox/term.json".

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "procenv/procenv.h"
#include "run/run.h"

namespace brannox::termd {

struct Options {
  std::string Project;                        // the state file lies in its ".brannox" folder
  procenv::Snapshot Snapshot;                 // every session's program gets exactly this environment
  std::shared_ptr<run::Group> Group;          // every task of the daemon runs in it
  std::function<clock::Time()> Now;           // empty: the system clock
  std::function<void(std::string_view)> Log;  // empty: lines are dropped
};

// The project's state file is held by another daemon (PID 0 when none is known).
class AlreadyRunningError : public fault::ErrorBase {
 public:
  explicit AlreadyRunningError(int pid) : PID(pid) {}
  int PID;
  std::string Text() const override;
  bool HasKind(fault::Kind k) const override { return k == fault::KindBusy; }
};

// <project>/.brannox/term.json
std::string StatePath(std::string_view project);

struct ServerState;

class Server {
 public:
  // Nothing is opened until Start.
  static Server New(Options options);

  // Listens on 127.0.0.1, takes the state file and starts serving; the port. Errors: the
  // failing step's, or AlreadyRunningError.
  [[nodiscard]] Result<int> Start() const;
  // Ends every session, stops serving, closes every connection, releases the state file, then
  // ends Done. A second call waits for the first.
  void Stop() const;
  // Ends when Stop has finished.
  ctx::Ctx Done() const;

 private:
  explicit Server(std::shared_ptr<ServerState> s) : s_(std::move(s)) {}
  std::shared_ptr<ServerState> s_;
};

}  // namespace brannox::termd
