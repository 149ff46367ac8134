#pragma once
// Temporary files whose names say which process made them, so that a later run can remove the
// ones whose maker is gone and never one that is still being written.

#include <string>
#include <string_view>

namespace brannox::lockfile {

// "<pid>-<start>" of this process: its pid and when it started, in clock ticks since boot (0
// when that cannot be read).
std::string OwnerTag();

// Whether the process that tag (as OwnerTag made it) names is gone: its pid is dead, or now
// belongs to a process that started at another time. A text of any other form names no process
// of ours: false, so that nothing is removed on its word.
bool OwnerGone(std::string_view tag);

}  // namespace brannox::lockfile
