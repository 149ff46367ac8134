#pragma once
// Within app only: the front end's helpers, reached by its own files and tests.

#include <optional>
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
#include "authorize/authorize.h"
#include "fault/fault.h"
#include "netx/client.h"
#include "update/update.h"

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

// The project of a command an AI tool starts in whatever subfolder it runs in (mcp, listen): the
// working folder cwd, or when cwd holds no .brannox folder, the nearest parent that holds
// .brannox/agents, taken only when that agents folder is this user's and writable by no one
// else. Never above home when cwd is inside it.
std::string nearestProject(const std::string& cwd, const std::string& home);

// <project>/.brannox/agents, the folder of the agent configs.
std::string agentsDir(const std::string& project);

// True only for a descriptor of this process that is a terminal.
bool isTerminal(int fd);

// This program's file with symbolic links resolved; the unresolved path when resolving fails;
// empty when there is no path.
std::string executablePath();

// The notices about the host id on standard error.
void reportHostID(context& c, const HostID& h);

// The operations the commands share.

// A URL given on the command line (--host, --url): http or https with a host, no user
// information and no control characters, so no password is ever echoed, stored or sent from it
// and no line is split by it.
bool usableURL(std::string_view text);

// The platform origin and 0: --host without its trailing "/"s, else the remembered default_host,
// else the built-in origin. A --host that is not http or https with a host, or that carries user
// information, is reported and gives ("", 64).
std::pair<std::string, int> hostFor(context& c);

// An HTTP client with the machine's proxy and this program's user agent, and 0; a proxy setting
// that cannot be used is reported and gives code 1.
std::pair<netx::Client, int> newNetClient(context& c);

// The name the platform shows for this machine's device code: its host name, else "brannox cli".
std::string deviceLabel(context& c);

// Standard input when it is a console, for the cancel keys; absent otherwise.
std::optional<authorize::Keyboard> keyboardOf(const Env& env);

// Interrupt, terminate and hang-up on a channel with room for one, until the stop.
authorize::Interrupts catchInterrupts(context& c);

// A context that the first interrupt, terminate or hang-up ends, until Stop; what names the work
// in the warning when no signal can end it.
struct SignalScope {
  ctx::Ctx Ctx;
  std::function<void()> Stop;
};
SignalScope cancelOnSignal(context& c, std::string_view what);

// What a command hands the device-code flow for the project and origin, over net.
authorize::Options authorizeOptions(context& c, const std::string& project, const std::string& origin,
                                    const netx::Client& net);

int runAdd(context& c);
int runRegisterEndpoint(context& c);

// The doctor and self-update.

// The program's path on the search path; nothing is ever found in the current folder.
Result<std::string> lookPath(std::string_view name);

int runDoctor(context& c);
int runUpdate(context& c);

// Installs the published release over the executable: the exit code, each failure on a line.
int installUpdate(context& c, const netx::Client& net, const std::string& base, const std::string& version,
                  const update::Binaries& binaries);
// The line for a failed download or install.
void updateFailed(context& c, const fault::Err& err, const std::string& exe, const std::string& base);

struct Offer {
  bool Restart = false;
  int Code = 0;
};
// Before the menu: offers a newer release once a day at most, and installs it when accepted.
Offer offerUpdate(context& c);
// One line from standard input; text before the end of input counts as a line.
Result<std::string> readAnswer(context& c);
// "n" or "no", trimmed, in any case.
bool declined(std::string_view answer);
// Replaces this process with the installed program, same arguments and start-up environment.
// Returns only when that fails: 0 after the line saying so.
int reexec(context& c);

}  // namespace brannox::app
