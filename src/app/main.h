#pragma once
// Start-up and dispatch: parse, session, context, host id, the table's checks, the command.

#include "app/context.h"
#include "app/env.h"
#include "app/services.h"

namespace brannox::app {

// Runs the command line of env; the result is the process's exit code. main() calls
//   app::Env env = app::OSEnv(argc, argv);  // then sets StartErr, LocatorErr and services
//   return app::Main(std::move(env));
int Main(Env env);

}  // namespace brannox::app
