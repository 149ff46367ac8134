#pragma once
// The command line: words to Args, the split for `as`, and the session kind of a command word.

#include <string>
#include <vector>

namespace brannox::app {

// Strings are empty and switches false unless given.
struct Flags {
  std::string Host;        // --host: the platform origin
  std::string Dir;         // --dir: the project folder
  std::string ConfigPath;  // --config: an agent config path
  std::string Backend;     // --backend: tmux or native
  std::string URL;         // --url
  bool URLGiven = false;   // --url was followed by a word, the empty one included (an explicit removal)
  std::string Port;        // --port
  std::string Bind;        // --bind
  bool NoPage = false;
  bool NoWs = false;
  bool Fresh = false;
  bool NoMenu = false;
  bool Once = false;
  bool All = false;
  std::string Permissions;  // "full" with --full-permissions
  bool NoColor = false;
  bool Debug = false;
  bool Managed = false;
  std::string Session;  // --session: a terminal session name
  bool Check = false;
};

struct Args {
  std::string Command = "run";
  std::string Agent;
  app::Flags Flags;
};

Args ParseArgs(const std::vector<std::string>& words);

}  // namespace brannox::app
