#pragma once

namespace brannox::lockfile {

// Whether a process with this pid runs: pid < 1 and zombies are dead; a process we may not
// signal (EPERM) is alive.
bool ProcessAlive(int pid);

}  // namespace brannox::lockfile
