#pragma once
// Within term only: reading tmux's arguments and answers, pure functions behind the tmux backend.

#include <cstdint>
#include <string>
#include <string_view>

namespace brannox::term {

// The leading integer of s after whitespace, with an optional sign; 0 when there are no digits
// or the value does not fit in 64 bits.
std::int64_t parseLeadingInt(std::string_view s);

// The first line of error output that is not blank, trimmed; empty when there is none.
std::string firstLine(std::string_view bytes);

// The working folder as a tmux -c argument: "#" doubled (tmux expands formats there, and a
// format can run a command) and "/" added after a final ";" (tmux reads a trailing ";" as the
// end of a command).
std::string directoryArg(std::string_view dir);

// A session name as a tmux -s argument, "#" doubled for the same reason.
std::string sessionArg(std::string_view name);

}  // namespace brannox::term
