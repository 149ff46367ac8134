#pragma once
// Package-private helpers of wiring, reached by its tests and fuzz target.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/ctx.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "strx/strx.h"
#include "wiring/checks.h"
#include "wiring/wiring.h"

namespace brannox::wiring {

inline constexpr std::array<std::string_view, 17> routineCodexTools = {
    "whoami",
    "set_status",
    "set_thinking",
    "list_allowed_scopes",
    "list_unread_messages",
    "await_messages",
    "list_pending_questions",
    "list_commitments",
    "open_commitment",
    "close_commitment",
    "resolve_recipient",
    "mark_read",
    "send_message",
    "send_media_message",
    "answer_question",
    "get_attachment",
    "save_attachment",
};

// The lines of s, found while iterating (a file of line feeds costs nothing beyond itself).
strx::Pieces splitLines(std::string_view s);
std::string joinText(const std::vector<std::string>& parts, std::string_view sep);
// The backslash escapes of a TOML basic string; with go, those of a Go string literal (also \a,
// \v, \xNN and octal), refusing a raw quote or line feed.
std::optional<std::string> unescapeText(std::string_view s, bool go);

// Marker merge of the file at path.
[[nodiscard]] Result<std::string> mergeMarkers(const std::string& path, std::string_view body,
                                               std::string_view start, std::string_view end);

// Where the block to replace starts and where its end marker starts: the first end marker after
// the first start marker, and the last start marker before it. Stray markers before the block
// (left by an edit, or from a block appended after them) are the user's text and stay; none when
// there is no such pair.
std::optional<std::pair<std::size_t, std::size_t>> markerBlock(std::string_view text, std::string_view start,
                                                               std::string_view end);

// The marker merge of old content, without touching any file.
struct Merged {
  std::string Content;
  std::string Word;  // "appended", "updated" or "unchanged"
};
Merged mergeMarkersInto(std::string_view old, std::string_view body, std::string_view start,
                        std::string_view end);

// The JSON merge of a tool's file at path whose content is old ("" for none): the new content, or
// the message that says why the file is left untouched.
struct jsonEdited {
  std::optional<std::string> Content;
  std::string Message;
};
using fillEntry = std::function<void(jsonx::Object& entry)>;
[[nodiscard]] Result<jsonEdited> jsonEdit(const std::string& path, std::string_view old, std::string_view key,
                                          const fillEntry& fill);
// Sets the members of the program's entry for tool: the OpenCode form for "opencode", the server
// form otherwise.
fillEntry entryFill(std::string_view tool, const Command& cmd);

// The Codex block's body for cmd over the whole old content of the file.
std::string codexBody(std::string_view old, const Command& cmd);

// The routine tools that no table header or key of toml names under mcp_servers.brannox.tools;
// empty when a line stops the scan.
std::vector<std::string> missingCodexToolApprovals(std::string_view toml);

// "[mcp_servers.brannox.tools.<tool>]" and its approval line per tool, one after another.
std::string codexApprovalTables(const std::vector<std::string>& tools);

// A dotted TOML key at the start of line, and the trimmed text after it; none when unreadable.
std::optional<std::pair<std::vector<std::string>, std::string>> codexKeyPath(std::string_view line);

// The content EnsureCodexToolApprovals writes; none when the file has no block or misses nothing.
struct Approvals {
  bool HasBlock = false;
  std::vector<std::string> Missing;
  std::string Content;
};
Approvals codexApprovalsEdit(std::string_view content);

// How a tool reads its file back.
enum class Syntax { Text, TOML, JSON };

// Why bytes may not replace old (empty for a file that did not exist) as the tool's file at path:
// they do not parse while old did. The refusal is one line naming the file and the line of old at
// fault, ending "edit it by hand". Empty when they may.
Err syntaxRefusal(const std::string& path, std::string_view old, std::string_view bytes, Syntax syntax);
// Why a tool's reader would not load text: "line <n>: <words>" for TOML, the decoder's error for
// JSON (a document that is no object included); empty when it loads.
std::string parseProblem(std::string_view text, Syntax syntax);

// Replaces a tool's config or instruction file with bytes after syntaxRefusal let them pass. A
// symbolic link is followed and the file it names is replaced, keeping its mode; a file we may not
// write (not ours, or without the owner's write bit) is refused as an in-place write would be.
// Bytes longer than the file's reader takes are not written: the result is then the message of
// untouchedTooLarge (none when the file was written).
[[nodiscard]] Result<std::optional<std::string>> writeToolFile(const std::string& path, std::string_view old,
                                                               std::string_view bytes, Syntax syntax);

std::string untouchedUnreadable(const std::string& path, const Err& err);
// "<path> would be over 1 MiB, too large for a tool's settings or instructions — left untouched".
std::string untouchedTooLarge(const std::string& path);
// The system's own text of a file error, without operation and path.
std::string reason(const Err& err);

// A test seam: called before each step of WriteText ("mkdir", "open", "write", "sync", "close",
// "rename"); an error it returns stands for that step's failure. Unset in the program.
using WriteFault = std::function<Err(std::string_view step)>;
void setWriteFault(WriteFault f);

// Cursor's program and its answers.
struct cursorLimits {
  std::chrono::milliseconds Enable{15000};
  std::chrono::milliseconds List{10000};
  std::chrono::milliseconds Grace{100};
};
inline constexpr std::size_t kCursorOutputCap = 65536;
inline constexpr std::size_t kSummaryBytes = 300;

struct cursorRun {
  std::string Output;
  Err Error;
};
cursorRun runCursor(const ctx::Ctx& c, const std::vector<std::string>& env, const std::string& program,
                    const std::string& folder, std::chrono::milliseconds limit,
                    std::chrono::milliseconds grace, const std::vector<std::string>& args);
std::pair<CursorApproval, Err> approveCursorServer(const ctx::Ctx& c, const std::vector<std::string>& env,
                                                   const std::string& program, const std::string& project,
                                                   const cursorLimits& limits);
std::pair<CursorStatus, Err> cursorServerStatus(const ctx::Ctx& c, const std::vector<std::string>& env,
                                                const std::string& program, const std::string& project,
                                                const cursorLimits& limits);

std::string stripColours(std::string_view s);
// The output on one line: colours removed, lines trimmed, empty ones dropped, the rest joined by
// " | "; past kSummaryBytes cut at a character boundary and ended with "…".
std::string oneLine(std::string_view s);
std::optional<CursorApproval> parseCursorEnable(std::string_view out);
CursorStatus parseCursorList(std::string_view out);
// Go's way of writing a duration: "15s", "1.5s", "200ms".
std::string durationText(std::chrono::milliseconds d);

std::string realFolder(const std::string& path);
// The project path named by a [projects."<path>"] header; none for any other line.
std::optional<std::string> projectOfHeader(std::string_view line);
std::string codexTrustLineFor(const std::string& path);

struct sandboxSettings {
  std::string Mode;
  std::string Network;
};
sandboxSettings codexSandboxSettings(std::string_view toml);

}  // namespace brannox::wiring
