#pragma once
// What the front end needs from the session and machine-folder packages, as plain hooks: main()
// binds them to the real packages (with the Locator and Snapshot they close over), tests to fakes.

#include <functional>
#include <string>

#include "clock/clock.h"
#include "fault/fault.h"

namespace brannox::app {

// This run's id and kind (the fields of session::Session).
struct Session {
  std::string id;
  std::string kind;
  const std::string& ID() const { return id; }
  const std::string& Kind() const { return kind; }
};

// The result of making sure the machine's host id exists (the fields of machine::HostID).
struct HostID {
  std::string ID;
  std::string Path;
  bool Created = false;
  bool Persisted = false;
  fault::Err Unreadable;
};

struct Services {
  // session::New: a session of the kind with a fresh id.
  std::function<Session(const std::string& kind)> NewSession;
  // session::NewUUID, the id maker handed to EnsureHostID.
  std::function<std::string()> NewUUID;
  // machine::EnsureHostID on the machine folder's Locator.
  std::function<HostID(std::function<clock::Time()> now, std::function<std::string()> new_id)> EnsureHostID;
  // machine::ColorDisabled on the Locator: the machine setting "color" is false.
  std::function<bool()> ColorDisabled;
};

}  // namespace brannox::app
