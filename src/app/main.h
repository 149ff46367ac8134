#pragma once
// Start-up and dispatch: parse, session, context, host id, the table's checks, the command.

#include "app/context.h"
#include "app/env.h"
#include "app/services.h"

namespace brannox::app {

// Runs the command line of env; the result is the process's exit code. main() calls
//   app::Env env = app::OSEnv(argc, argv);  // then sets StdoutClosed, StartErr, LocatorErr and services
//   app::PrepareProcess(env);
//   return app::Main(std::move(env));
int Main(Env env);

// The process-wide settings that env's command needs, made before any thread starts: only the
// real process calls it, never a test that runs a command in its own process.
void PrepareProcess(const Env& env);

}  // namespace brannox::app
