#pragma once
// What the front end needs from the session and machine-folder packages, as plain hooks: main()
// binds them to the real packages (with the Locator they close over), tests to fakes.

#include <functional>
#include <string>

#include "clock/clock.h"
#include "fault/fault.h"
#include "machine/machine.h"
#include "session/session.h"

namespace brannox::app {

using Session = session::Session;
using HostID = machine::HostID;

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
