#pragma once
// Within app only: `as` (an agent's tool run bound to it) and `as --managed` (its courier started
// detached, then its terminal joined), with the courier log's readers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agentcfg/agentcfg.h"
#include "app/context.h"
#include "courier/settings.h"
#include "fault/fault.h"

namespace brannox::app {

int runAs(context& c);
int runManaged(context& c);

// The refusal for an agent word that names no agent config in agents_dir.
std::string notInPool(const std::string& agent_word, const std::string& agents_dir);

// The project's agent config named by the agent word; none after the refusal of notInPool.
std::optional<agentcfg::Entry> projectAgent(context& c, const std::string& project);

struct launchCommand {
  std::vector<std::string> Words;
  courier::Settings Settings;
  int Code = 0;  // 0 on success; else the message was printed
};
// The agent's own tool as "sh", "-c" and the command of its courier settings.
launchCommand launchCommandOf(context& c, const std::string& project, const std::string& username,
                              const std::string& config_path);

// Runs program with the command's other words and removes the record (pid, start) after it.
int becomeTool(context& c, const std::string& program, int pid, const std::string& start);

// --- the courier log ---

inline constexpr std::int64_t kCourierLogLimit = 1048576;

struct courierLog {
  int Fd = -1;  // opened for appending; the caller closes it
  std::string Path;
};
// .brannox/logs/<username>.log, rotated past the limit; a symbolic link there is refused.
Result<courierLog> openCourierLog(const std::string& project, const std::string& username);

// The detached `start` run's arguments after this program's path.
std::vector<std::string> managedStartArgs(const std::string& username, const std::string& project,
                                          const Args& args);

// At most the limit of the log's text from offset; empty when any step fails.
std::string logSince(const std::string& path, std::int64_t offset);
// A line longer than 12 bytes that begins with "listening as ".
bool saysListening(const std::string& text);
// The last n lines that are not blank, each without a final "\r".
std::vector<std::string> lastLines(const std::string& text, std::size_t n);
// "exit 0", "exit %d", or the end's own text.
std::string exitDescription(const fault::Err& err);

}  // namespace brannox::app
