#pragma once
// The courier's fixed words and its reading of the terminal screen: pointer, group-pointer and
// reminder lines typed into the tool, the composer and death classifiers, and the held-pointer
// words of status lines. All pure functions of text and message records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "jsonx/jsonx.h"

namespace brannox::courier {

// Composer states.
inline constexpr std::string_view kComposerUnknown = "unknown";  // no markers, no screen, or empty
inline constexpr std::string_view kComposerDialog = "dialog";    // a question that needs a person
inline constexpr std::string_view kComposerWaiting = "waiting";  // no marker yet
inline constexpr std::string_view kComposerReady = "ready";      // a composer marker is on screen

// Why a terminal failed to start.
struct DeathReport {
  bool NotFound = false;    // the tool's program is not installed
  bool Unrecorded = false;  // the session could not be recorded before the tool started
  bool Unapproved = false;  // Cursor has not approved the MCP server (set by the start check)
  std::string Reason;
  std::vector<std::string> Tail;  // up to five last screen lines

  friend bool operator==(const DeathReport&, const DeathReport&) = default;
};

// One of the composer states for a captured screen (captured: the capture succeeded).
std::string ClassifyComposer(const std::string& screen, bool captured, const std::string& provider);

// Whether the provider has composer markers (claude, codex, cursor).
bool HasReadyMarkers(const std::string& provider);

// The description of the first known dialog phrase on screen, or none.
std::optional<std::string> DialogHint(const std::string& screen);

// Why a terminal died at start, from its screen with history and its start command line.
DeathReport ClassifyDeath(const std::string& screen, bool captured, const std::string& command);

// The line typed for one message; self is the agent's own username.
std::string Pointer(const jsonx::Object& message, const std::string& self);
// The line typed for two or more messages of one conversation, in delivery order.
std::string GroupPointer(const std::vector<jsonx::Object>& messages, const std::string& self);
// The line typed when a delivered message stays unread.
std::string Reminder(const jsonx::Value& id);

// How long a pointer has been held: "45s", "2 min".
std::string HeldFor(clock::Time since, clock::Time now);
// Why a pointer is held, for status lines.
std::string HeldReason(bool question, const std::string& agent);
// "a person is typing in alice's terminal".
std::string PersonTyping(const std::string& agent);
// What a status line says of a held pointer after its held time: that a person is typing in
// the agent's terminal, else "its terminal is " and the HeldReason.
std::string HeldNotice(bool question, bool person, const std::string& agent);

}  // namespace brannox::courier
