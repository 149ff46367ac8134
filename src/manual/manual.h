#pragma once
// The agent manual: the platform's SKILL.md kept in the project as .brannox/SKILL.md (the main
// copy) and, for Claude Code, .claude/skills/brannox-messaging/SKILL.md (the Claude copy). The
// copies carry the platform's Last-Modified time, which the next refresh asks with.
//
// None of these writes or removes anything through a symbolic link in the project: a link where
// a copy or a retired file would be is an error (writes) or left alone (removals).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "netx/client.h"

namespace brannox::manual {

// Appended to a platform origin.
inline constexpr std::string_view kPlatformPath = "/website-assets/kit/brannox-messaging/SKILL.md";
// Relative to the project folder.
inline constexpr std::string_view kMainCopy = ".brannox/SKILL.md";
inline constexpr std::string_view kClaudeCopy = ".claude/skills/brannox-messaging/SKILL.md";
// Files and folders of older layouts, removed in this order (files first).
inline constexpr std::array<std::string_view, 5> kRetiredFiles = {
    ".brannox/brannox-messaging/worker/SKILL.md",
    ".brannox/brannox-messaging/config.example.json",
    ".brannox/brannox-messaging/SKILL.md",
    ".claude/skills/brannox-messaging/worker/SKILL.md",
    ".claude/skills/brannox-messaging/config.example.json",
};
inline constexpr std::array<std::string_view, 3> kRetiredFolders = {
    ".brannox/brannox-messaging/worker",
    ".brannox/brannox-messaging",
    ".claude/skills/brannox-messaging/worker",
};
// The most of the manual that is read.
inline constexpr std::int64_t kSizeLimit = 1048576;
// The deadline of Refresh's download.
inline constexpr clock::Duration kRefreshTimeout = std::chrono::seconds(5);

// The copies to write: the Claude copy first when claude is set or anything stands at its path,
// then the main copy.
std::vector<std::string> Paths(const std::string& project, bool claude);

// The bytes without leading UTF-8 byte order marks, each run of invalid UTF-8 one U+FFFD.
std::string Clean(std::string_view bytes);

// Writes content to each path in order (mode 0664, missing folders 0775), then sets its times to
// mtime when given (a failure there is ignored). The paths placed so far, and on a failure
// "<path>: <error>".
std::pair<std::vector<std::string>, Err> Place(const std::string& project,
                                               const std::vector<std::string>& paths,
                                               std::string_view content, std::optional<clock::Time> mtime);

// Removes the retired files, then the retired folders that are empty. The paths removed, a
// folder's with a final "/".
std::vector<std::string> RemoveRetired(const std::string& project);

struct Refreshed {
  bool Changed = false;
  std::vector<std::string> Placed;
  std::vector<std::string> Removed;
};

// Downloads the manual from origin when the platform has one newer than the main copy (asked with
// If-Modified-Since) and places it where Paths(project, false) says. Only 304 is unchanged; any
// other status outside 200 to 299 is "HTTP <status>". now gives the copies' time when the answer
// has no usable Last-Modified; empty means the system clock.
std::pair<Refreshed, Err> Refresh(const ctx::Ctx& c, const netx::Client& net, std::string_view origin,
                                  const std::string& project, std::function<clock::Time()> now = {});

// The time of a Last-Modified value; none when no HTTP date form fits. Far dates hold at the ends
// of a Time's range.
std::optional<clock::Time> LastModified(std::string_view value);

}  // namespace brannox::manual
