#pragma once

namespace brannox::lockfile {

// Whether a process with this pid runs: pid < 1 and zombies are dead; a process we may not
// signal (EPERM) is alive. A bare pid says nothing of which program runs under it: records are
// judged by registry::Lives, and this is only the cheap look before it.
bool ProcessAlive(int pid);

}  // namespace brannox::lockfile
