#pragma once
// The environment as the program found it at start, the home folder, and the facts of a running
// process that records are judged by.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/ctx.h"
#include "fault/result.h"
#include "procenv/command.h"

namespace brannox::procenv {

// Removed from this process's own environment at start, in this order: they could redirect its
// network traffic, certificate store or name resolution. Children still get them.
inline constexpr std::array<std::string_view, 14> ClearedNames = {
    "SSL_CERT_FILE", "SSL_CERT_DIR", "LOCALDOMAIN",    "RES_OPTIONS", "HOSTALIASES",
    "ASR_CONFIG",    "HTTP_PROXY",   "HTTPS_PROXY",    "NO_PROXY",    "http_proxy",
    "https_proxy",   "no_proxy",     "REQUEST_METHOD", "PWD",
};
// Removed after ClearedNames: a proxy for every scheme, and the TLS key log.
inline constexpr std::array<std::string_view, 3> AlsoClearedNames = {"ALL_PROXY", "all_proxy",
                                                                     "SSLKEYLOGFILE"};

// The environment's NAME=value entries as they were at start. Immutable; copies are cheap.
class Snapshot {
 public:
  Snapshot();
  explicit Snapshot(std::vector<std::string> entries);

  // A new copy of the entries.
  std::vector<std::string> Environ() const;
  const std::vector<std::string>& Entries() const { return *entries_; }
  // The value of the first entry named name; empty when there is none.
  std::string Get(std::string_view name) const;

  // A child command whose environment is the snapshot with the extra entries over it: an extra
  // entry replaces a snapshot entry of the same name, and no name appears twice.
  Cmd Command(ctx::Ctx c, const std::vector<std::string>& extra, std::string program,
              std::vector<std::string> args = {}) const;

 private:
  std::shared_ptr<const std::vector<std::string>> entries_;
};

// entries followed by extra, each name once: a later entry replaces an earlier one and takes
// its place at the end.
std::vector<std::string> MergeEnv(const std::vector<std::string>& entries,
                                  const std::vector<std::string>& extra);

// Copies the environment, then removes ClearedNames and AlsoClearedNames from this process's
// own. Call before any thread starts. The error is the first removal that failed; the snapshot
// comes back in every case.
std::pair<Snapshot, Err> Take();

// Opens /dev/null on each of descriptors 0-2 that is closed, so that no descriptor the program
// makes later takes a standard stream's number (a pipe read as the tool's input, a log written
// as standard error). Call first in main. Says which were closed: /dev/null hides that from then on.
struct ClosedAtStart {
  bool Stdin = false;
  bool Stdout = false;
  bool Stderr = false;
};
ClosedAtStart OpenStandardStreams();

// HOME when set and not empty, else the account database's home folder for this user.
[[nodiscard]] Result<std::string> Home();

// The running program's path as the system names it, a " (deleted)" left by a replaced file
// removed.
[[nodiscard]] Result<std::string> Executable();

// The roaming application-data folder; Linux has none, so always empty.
[[nodiscard]] Result<std::string> RoamingAppData();

// --- process facts (/proc) ---

// The fields of /proc/<pid>/stat that records are judged by.
struct ProcStat {
  char State = 0;
  int Parent = 0;
  // Clock ticks since boot: with the pid, it names one process.
  std::string StartTicks;
};

// /proc/<pid>/stat read after the last ")" (the command name may hold any byte); nothing when the
// process or /proc is not there or the text is not of that form.
std::optional<ProcStat> ReadProcStat(int pid);

// The start token of the process a stat was read from: "linux:" + this boot's id + ":" + its start
// time. With the pid it names one process, across reboots too; every record and temporary name
// that says which process made it is judged by it.
std::string StartToken(const ProcStat& stat);

}  // namespace brannox::procenv
