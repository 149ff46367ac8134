#include <csignal>

#include "app/main.h"
#include "machine/machine.h"
#include "procenv/procenv.h"
#include "session/session.h"

int main(int argc, char** argv) {
  using namespace brannox;
  const procenv::ClosedAtStart closed = procenv::OpenStandardStreams();
  // A write to a closed pipe must be an error value, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto [snapshot, start_err] = procenv::Take();

  app::Env env = app::OSEnv(argc, argv);
  env.StdoutClosed = closed.Stdout;
  env.StartErr = start_err;
  env.Snapshot = snapshot;
  auto located = machine::DefaultLocator(env.GOOS);
  const machine::Locator locator = located.first;
  env.Locator = locator;
  env.LocatorErr = located.second;
  env.services.NewSession = [](const std::string& kind) { return session::New(kind); };
  env.services.NewUUID = [] { return session::NewUUID(); };
  env.services.EnsureHostID = [locator](std::function<clock::Time()> now,
                                        std::function<std::string()> new_id) {
    return machine::EnsureHostID(locator, std::move(now), std::move(new_id));
  };
  env.services.ColorDisabled = [locator] { return machine::ColorDisabled(locator); };
  app::PrepareProcess(env);
  return app::Main(std::move(env));
}
