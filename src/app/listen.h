#pragma once
// `listen`: the in-session listener for one agent, under the listener lock.

#include <string>
#include <utility>

#include "app/context.h"
#include "fault/fault.h"
#include "jsonx/jsonx.h"
#include "listen/listen.h"

namespace brannox::app {

int runListen(context& c);

// The exit code of `listen` and its closing line ("" for none) for how the listener ended.
std::pair<int, std::string> listenExit(listen::Outcome outcome, const fault::Err& err);

// The listener lock's record: {"pid":<this process>,"started_at":<now, UTC, milliseconds>,
// "start":<its start token>}, the token only when it can be read.
jsonx::Object lockRecord(context& c);

}  // namespace brannox::app
