#pragma once
// Within app only: the front end's helpers, reached by its own files and tests.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/args.h"
#include "app/banner.h"
#include "app/command.h"
#include "app/context.h"
#include "app/env.h"
#include "app/services.h"
#include "fault/fault.h"

namespace brannox::app {

// The parse for `as`: with a "--", the words after it are the tool's command.
struct Split {
  app::Args Args;
  std::vector<std::string> command;
  bool commandSeparated = false;
};
Split splitAtSeparator(const std::vector<std::string>& words);

// The session kind of a command word: "bridge", "courier", "listener" or "client".
std::string kindFor(const std::string& word);

// Whether and how to show the banner: only on a console, coloured unless --no-color or the
// machine setting says otherwise.
Banner bannerFor(const Env& env, const Args& args);

// The banner's text: the large form is the logo beside the wordmark, the small form one line.
std::string renderBanner(bool colour, bool large);

// The built-in table, made afresh on each call.
table commandTable();

// The usage text of `help` and of an unknown command word.
std::string_view usageText();

int runVersion(context& c);
int runHelp(context& c);
// The words of the rows not built yet, sorted, one a line.
int runUnbuilt(context& c);

// The project folder: the working folder, or --dir joined to it and cleaned. A --dir that is
// not a folder is reported and gives ("", 64).
std::pair<std::string, int> projectDir(context& c);

// <project>/.brannox/agents, the folder of the agent configs.
std::string agentsDir(const std::string& project);

// True only for a descriptor of this process that is a terminal.
bool isTerminal(int fd);

// This program's file with symbolic links resolved; the unresolved path when resolving fails;
// empty when there is no path.
std::string executablePath();

// The notices about the host id on standard error.
void reportHostID(context& c, const HostID& h);

}  // namespace brannox::app
