#pragma once
// Within app only: the commands that reach agents' terminals and couriers from outside a pool,
// and how they find an agent's terminal.

#include <memory>
#include <string>

#include "agentcfg/agentcfg.h"
#include "app/context.h"
#include "courier/settings.h"
#include "pool/terminal.h"
#include "term/backend.h"

namespace brannox::app {

int runAttach(context& c);
int runStop(context& c);
int runStatus(context& c);
int runTermDaemon(context& c);

// Where the agent's terminal settings are read from: override_backend is the --backend that wins
// over the config's own ("" for none); --backend is also the fallback of a broken config.
pool::TerminalQuery terminalQuery(context& c, const agentcfg::Entry& e, const std::string& override_backend);
// The backend of the terminal's settings, or null when it cannot be made.
std::shared_ptr<term::Backend> sessionBackend(context& c, const courier::Terminal& t,
                                              const std::string& project);

}  // namespace brannox::app
