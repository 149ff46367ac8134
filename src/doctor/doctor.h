#pragma once
// The doctor's checks of a project, one finding each, in a fixed order, and its report. It only
// reads files, asks the platform and runs programs that report versions or states.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/ctx.h"
#include "fault/result.h"
#include "machine/machine.h"
#include "mcpclient/mcpclient.h"
#include "netx/client.h"
#include "procenv/procenv.h"

namespace brannox::doctor {

struct Check {
  std::string Label;
  std::optional<bool> OK;  // absent: information only
  std::string Detail;
};

struct Options {
  std::string Project;
  std::string AgentsDir;
  std::string Host;  // only for advice
  machine::Locator Locator;
  machine::HostID HostID;
  std::string GOOS;
  std::string Arch;
  netx::Client Net;
  const mcpclient::Client* MCP = nullptr;
  std::string Tmux;  // the machine setting
  std::string Cwd;
  procenv::Snapshot Snapshot;
  // The program's path on the search path, or an error when it is not there.
  std::function<Result<std::string>(std::string_view name)> LookPath;
  // One line to standard error.
  std::function<void(const std::string& line)> Warn;
};

// Every check in order; true when none failed.
std::pair<bool, std::vector<Check>> Run(const ctx::Ctx& c, const Options& o);

// The report: a line per check, then the closing line.
std::string Format(bool all_passed, const std::vector<Check>& checks);

}  // namespace brannox::doctor
