#pragma once
// Asking another process of ours to wind down, and taking such requests as terminate signals.

#include <functional>
#include <utility>

#include "fault/result.h"
#include "run/run.h"
#include "signals/signals.h"

namespace brannox::stopreq {

// "this process cannot be asked to stop by name": the target has no stop control (it never
// published one, has ended, or released it). Callers then terminate the process instead.
const Err& ErrNoStopControl();

// Publishes this process's stop control and starts the task "stop control" in g: every request
// becomes one terminate signal offered to q (dropped when q is full). The release function is
// always returned; it ends the task and withdraws the control, and does nothing the second time.
// The task runs until released, so call the release before waiting for the group.
std::pair<std::function<void()>, Err> Watch(run::Group& g, signals::Queue& q);

// Asks process pid to stop.
Status Request(int pid);

}  // namespace brannox::stopreq
