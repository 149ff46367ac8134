#pragma once
// The native backend: every operation is one request to the project's own terminal daemon, over
// a fresh loopback connection authenticated with the cookie of the project's state file. An
// operation that creates or changes a terminal starts the daemon when none answers.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "procenv/procenv.h"
#include "run/run.h"
#include "syncx/mutex.h"
#include "term/backend.h"

namespace brannox::term {

struct NativeOptions {
  std::string Project = {};                // the daemon's state file is termd::StatePath of it
  std::string GOOS = {};                   // decides the shell of launched programs; empty: this system
  procenv::Snapshot Snapshot = {};         // the environment of a daemon this client starts
  std::string Executable = {};             // the program started as the daemon; empty: this program
  std::shared_ptr<run::Group> Group = {};  // where Attach runs its output task
};

// Columns and rows of the person's console; (0, 0) when unknown.
using SizeFunc = std::function<std::pair<int, int>()>;

class Native final : public Backend {
 public:
  const NativeOptions& Options() const { return *options_; }

  Result<std::string> Capture(const ctx::Ctx& c, const std::string& name, bool history) override;
  void EnsureDetachKey(const ctx::Ctx&) override {}
  bool Exists(const ctx::Ctx& c, const std::string& name) override;
  std::int64_t HumanActivity(const ctx::Ctx& c, const std::string& name) override;
  Status Kill(const ctx::Ctx& c, const std::string& name) override;
  std::string Kind() const override { return "native"; }
  Status Launch(const ctx::Ctx& c, const std::string& name, const std::string& dir,
                const std::string& command) override;
  Status Respawn(const ctx::Ctx& c, const std::string& name, const std::string& dir,
                 const std::string& command) override;
  Result<int> RootPID(const ctx::Ctx& c, const std::string& name) override;
  Result<PaneState> State(const ctx::Ctx& c, const std::string& name) override;
  Status Type(const ctx::Ctx& c, const std::string& name, const std::string& text,
              clock::Duration pause) override;

  // Stops a running daemon; true when it accepted. Never starts one, never fails.
  bool Shutdown(const ctx::Ctx& c);

  // Joins the console (input and output descriptors) to a session until the person presses
  // Ctrl-], the session's output ends or c ends. Modes the session's program switched on are put
  // back on the way out. Needs the Group option.
  [[nodiscard]] Status Attach(const ctx::Ctx& c, const std::string& name, int input, int output,
                              const SizeFunc& size);

 private:
  friend Native NewNative(NativeOptions options);
  friend bool LiveDaemon(const ctx::Ctx& c, const std::string& project);
  struct Shared {
    syncx::Mutex mu;  // held while a connection is set up, a daemon start and wait included
  };
  explicit Native(NativeOptions o)
      : options_(std::make_shared<NativeOptions>(std::move(o))), shared_(std::make_shared<Shared>()) {}

  std::shared_ptr<const NativeOptions> options_;
  std::shared_ptr<Shared> shared_;
};

// The size function for Attach: the visible size of standard output's terminal, (0, 0) when it
// is not a terminal.
std::pair<int, int> ConsoleSize();

// Keeps the options; an empty GOOS becomes this system's ("linux"). Nothing is opened.
Native NewNative(NativeOptions options);

// Whether the project's daemon answers and accepts the cookie of its state file.
bool LiveDaemon(const ctx::Ctx& c, const std::string& project);

}  // namespace brannox::term
