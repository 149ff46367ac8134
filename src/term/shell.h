#pragma once
// Small helpers around terminals that the commands use: the backend word, shell quoting, the
// native command line and detached children.

#include <string>
#include <string_view>
#include <vector>

#include "fault/result.h"
#include "procenv/command.h"

namespace brannox::term {

// "tmux" or "native" from a --backend value in any mix of cases; otherwise the error
// "--backend must be tmux or native".
[[nodiscard]] Result<std::string> ParseBackend(std::string_view text);

// s as one POSIX shell word: in single quotes, each single quote inside written '\''.
std::string ShellQuote(std::string_view s);

// "sh -c " followed by the quoted line.
std::string ShellCommand(std::string_view line);

// The argv that runs line through the system's command interpreter: cmd.exe /c on "windows",
// sh -c elsewhere.
std::vector<std::string> NativeArgv(std::string_view goos, std::string_view line);

// Marks cmd to run away from this process's console: its own process group, and no standard
// stream shared with ours. Start it with StartDetached, which also gives it a session of its own.
void Detach(procenv::Cmd& cmd);

}  // namespace brannox::term
