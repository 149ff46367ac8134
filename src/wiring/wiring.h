#pragma once
// Puts the program's MCP bridge into each AI tool's project config file, reads those entries
// back, keeps Codex's per-tool approvals complete, and writes marker blocks into text files.
//
// A problem with the user's file (unreadable, not JSON, the wrong shape) comes back as a message
// ending "— left untouched", with no error, and nothing is written. Only a failed encode or write
// is an error; so is new text that would no longer parse where the old text did (one line naming
// the file and its line, ending "edit it by hand"), and then nothing is written either. Every write
// replaces the file whole, so a failed one leaves the old bytes. A tool's file that is a symbolic
// link stays one: the file it names is replaced, keeping its mode; one we may not write (not ours,
// or without the owner's write bit) is refused as an in-place write would be.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault/result.h"

namespace brannox::wiring {

// The bridge entry written into a tool's config: the program's absolute path and its arguments.
struct Command {
  std::string Command;
  std::vector<std::string> Args;
};

// A tool whose config file holds the program's entry.
struct Wired {
  std::string Tool;
  std::string File;    // relative to the project folder
  std::string Agent;   // the word after "--agent" in the entry's arguments; empty when none
  std::string EnvPin;  // the value the entry still gives BRANNOX_AGENT; empty when none
};

inline constexpr std::string_view kCodexStart = "# brannox-messaging:start";
inline constexpr std::string_view kCodexEnd = "# brannox-messaging:end";
inline constexpr std::string_view kInstructionsStart = "<!-- brannox-messaging:start -->";
inline constexpr std::string_view kInstructionsEnd = "<!-- brannox-messaging:end -->";

// This program's own executable, links resolved, with the argument "mcp".
[[nodiscard]] Result<Command> BridgeCommand();

// Writes cmd as the bridge entry of tool's config in project. The message is the file's path for
// the JSON tools, the path and " (created)", " (appended)", " (updated)" or " (unchanged)" for
// codex, or why nothing was written.
[[nodiscard]] Result<std::string> Wire(std::string_view tool, const Command& cmd, const std::string& project);

// The agent named by "--agent" in the tool's existing entry.
std::pair<std::string, bool> DefaultAgent(std::string_view tool, const std::string& project);

// The tools whose config holds the entry, in the order claude, codex, cursor, opencode.
std::vector<Wired> WiredTools(const std::string& project);

// A tool's config file that is in the project but that its tool cannot load.
struct Unloadable {
  std::string Tool;
  std::string File;     // relative to the project folder
  std::string Problem;  // "could not be read (<reason>)", "does not parse as JSON (<error>)", ...
};

// The tools' config files that are there and cannot be read or do not parse, in the order of
// WiredTools. A missing or blank file is none of them.
std::vector<Unloadable> UnloadableToolFiles(const std::string& project);

// The tool of the platform's agent_provider text; empty when it has no tool config.
std::string ToolFor(std::string_view provider);

// "CLAUDE.md" for claude, "AGENTS.md" for every other tool.
std::string InstructionFile(std::string_view tool);

// <project>/.cursor/mcp.json
std::string CursorServerPath(const std::string& project);

// Puts body between the instruction markers of the file at path: replaces the first block,
// appends one, or creates the file.
[[nodiscard]] Result<std::string> MergeMarkerBlock(const std::string& path, std::string_view body);

// Replaces the file at path with bytes, creating missing folders (mode 0775). A new file gets
// mode 0664, an existing one keeps its mode; the old bytes stay until the new ones are complete.
// For the program's own files: a symbolic link at path is replaced, never written through.
[[nodiscard]] Status WriteText(const std::string& path, std::string_view bytes);

// Adds approval tables for the routine tools that <folder>/.codex/config.toml does not name yet.
// Empty when nothing was to be done; every other outcome is a message for the caller to log.
[[nodiscard]] Result<std::string> EnsureCodexToolApprovals(const std::string& folder);

}  // namespace brannox::wiring
