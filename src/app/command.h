#pragma once
// One row of the command table.

#include <functional>
#include <map>
#include <string>

namespace brannox::app {

struct context;

struct command {
  // Takes the command context, returns the exit code.
  std::function<int(context&)> run;
  bool built = false;
  bool needsState = false;    // keeps state in the machine folder
  bool needsProject = false;  // works on a project folder
  bool usesBackend = false;   // takes --backend
  bool stateless = false;     // needs no host id
  bool takesAgent = false;    // its agent word (--agent or the first free word) names a config
};

// Command word to row.
using table = std::map<std::string, command>;

}  // namespace brannox::app
