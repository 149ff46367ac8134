#pragma once
// A document written as a file that its reader takes back.

#include <string>

#include "fault/result.h"
#include "fsx/fsx.h"
#include "jsonx/jsonx.h"

namespace brannox::jsonx {

// Encode with a two-space indent and a final newline, at most limit.Max bytes in all. A longer
// text stops being built near the cap (deep nesting grows an indented text quadratically) and is
// the fsx::TooLargeError "write <path>: over 1 MiB, too large for a config": nothing to write.
Result<std::string> EncodeFile(const Value& v, const std::string& path, const fsx::Limit& limit);

}  // namespace brannox::jsonx
