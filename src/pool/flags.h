#pragma once
// The command-line values that a pool run hands to the start of each agent.

#include <string>

namespace brannox::pool {

// An empty text means the option was not given.
struct Flags {
  bool NoPage = false;
  bool NoWS = false;
  bool Fresh = false;
  std::string Backend = {};
  std::string Permissions = {};  // "full" under --full-permissions
  std::string Host = {};
  std::string Port = {};
  std::string Bind = {};
};

}  // namespace brannox::pool
