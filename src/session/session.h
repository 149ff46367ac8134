#pragma once
// This run's session (a fresh random id and a kind), the agents folder's .last-session.json
// through which a run learns the id of the run before it, random UUIDs, and dotted version order.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock/clock.h"

namespace brannox::session {

// The file in an agents folder that names the last run there.
inline constexpr std::string_view kLastSessionFile = ".last-session.json";

class Session {
 public:
  // An empty kind is "client".
  Session(std::string id, std::string kind);
  Session() : kind_("client") {}

  const std::string& ID() const { return id_; }
  const std::string& Kind() const { return kind_; }
  // The pairs that platform requests carry, in order: session_id, client_kind, client_version.
  std::vector<std::pair<std::string, std::string>> OrderedFields() const;

 private:
  std::string id_;
  std::string kind_;
};

// A session of this kind ("bridge", "courier", "listener", "client"; empty is "client") with a
// fresh NewUUID id.
Session New(std::string_view kind);

// A random version-4 UUID from the kernel's random source, lower-case, 36 characters.
std::string NewUUID();

// Rewrites <agents_dir>/.last-session.json for this session, started at t, and returns the id the
// file named before: empty when there was none, it was unreadable, or it was this session's own.
// Never fails; a failed write is ignored.
std::string Remember(const std::string& agents_dir, const Session& s, clock::Time t);

// -1, 0 or 1 as a is below, equal to or above b, comparing the leading integers of their
// "."-separated parts (missing parts count 0): 0.4.10 > 0.4.9, 1.0 == 1.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace brannox::session
