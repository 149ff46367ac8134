#pragma once
// Temporary files whose names say which process made them, so that a later run can remove the
// ones whose maker is gone and never one that is still being written. A name says it with the
// facts of its maker's start token, and is judged by the same rule as a record's token.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fsx/root.h"

namespace brannox::lockfile {

// "<pid>-<start time>-<boot id>" of this process: its pid and the parts of its start token, in a
// form any file system takes. "<pid>-0" when its start cannot be read.
std::string OwnerTag();

// Whether the process that tag names is gone: no process runs with its pid and start token. A
// tag "<pid>-<start time>" (no boot id, as older names have it) is of this boot; with start 0 only
// a dead pid is gone. A text of any other form names no process of ours: false, so that nothing is
// removed on its word.
bool OwnerGone(std::string_view tag);

// Reads the owner tag out of a temporary's name; none for a name that is no such temporary.
using OwnerOf = std::function<std::optional<std::string_view>(std::string_view name)>;

// Removes the temporaries in folder whose owner is gone: only regular files of this user, never a
// folder, a link or another user's file of such a name. Returns how many went.
int RemoveLeftovers(const fsx::Root& folder, const OwnerOf& owner_of);

}  // namespace brannox::lockfile
