#pragma once
// Checks of the conditions under which Cursor and Codex load the bridge entry, and the fix for
// Cursor's approval. None of them writes anything.

#include <string>
#include <utility>
#include <vector>

#include "ctx/ctx.h"
#include "fault/result.h"

namespace brannox::wiring {

struct CursorApproval {
  bool Approved = false;  // enabled and approved, or listed as ready
  bool Missing = false;   // Cursor's configuration has no brannox server
  std::string Words;      // a one-line summary of what Cursor's program printed
};

struct CursorStatus {
  bool Ready = false;
  std::string Line;  // the brannox line of "mcp list", trimmed; empty when none
  bool NeedsApproval() const { return Line.find("needs approval") != std::string::npos; }
};

// The nearest folder at or above folder holding a .git entry, and true; or the folder and false.
std::pair<std::string, bool> CursorWorkspace(const std::string& folder);

// Whether a and b name one folder, links resolved, letter case ignored.
bool SameFolder(const std::string& a, const std::string& b);

// Why Cursor started in start reads another workspace's file than project's.
std::string CursorWorkspaceMismatch(const std::string& project, const std::string& start,
                                    const std::string& workspace, bool git_root);

// Whether project's .cursor/mcp.json holds a brannox server with a command; else why not.
std::pair<bool, std::string> CursorWired(const std::string& project);

// Runs "<program> mcp enable brannox" in project (then "mcp list" when its answer is unclear),
// with exactly env as the environment. The approval comes back with the error too: its Words
// summarise what the program printed before it failed.
[[nodiscard]] std::pair<CursorApproval, Err> ApproveCursorServer(const ctx::Ctx& c,
                                                                 const std::vector<std::string>& env,
                                                                 const std::string& program,
                                                                 const std::string& project);

// Runs "<program> mcp list" in project and reads its brannox line; on an error, Line is the
// summary of the output.
[[nodiscard]] std::pair<CursorStatus, Err> CursorServerStatus(const ctx::Ctx& c,
                                                              const std::vector<std::string>& env,
                                                              const std::string& program,
                                                              const std::string& project);

// Whether <home>/.codex/config.toml trusts project in a [projects."<path>"] table.
bool CodexTrusted(const std::string& home, const std::string& project);

// The advice line on trusting project in ~/.codex/config.toml.
std::string CodexTrustLine(const std::string& project);

// Whether Codex would run project in a "workspace-write" sandbox without network access.
bool CodexSandboxWithoutNetwork(const std::string& home, const std::string& project);

}  // namespace brannox::wiring
