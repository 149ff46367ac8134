#pragma once
// The per-user machine folder: where it lies, the machine's host id (host.json) and the machine
// settings (config.json) with their getters and guarded merge-write.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"

namespace brannox::machine {

// Check's text when the Locator has no folder to build on.
inline constexpr std::string_view kNoHomeText = "cannot find your home directory — set HOME";

// Where the machine folder lies. Made once at start; never changes.
struct Locator {
  std::string GOOS;     // the system's name: "linux", "darwin", "windows", ...
  std::string Home;     // the user's home folder; may be empty
  std::string AppData;  // the roaming application-data folder (Windows only; else empty)
  // The account whose machine files these are; absent: this process's effective user.
  std::optional<uid_t> User = std::nullopt;

  // The machine folder: <Home>/.config/brannox here (Library/Application Support on darwin,
  // <AppData>/brannox on windows). Meaningful only when Check passes.
  std::string Dir() const;
  // <Dir>/host.json
  std::string HostFile() const;
  // <Dir>/config.json
  std::string ConfigFile() const;
  // Why no machine folder can be located ("cannot find your home directory — set HOME"), or none.
  [[nodiscard]] Status Check() const;
};

// The Locator of this user on the named system; Home from procenv::Home. The Locator comes back
// in every case, the error being what its Check reports.
std::pair<Locator, Err> DefaultLocator(std::string_view system);

// A machine file that is not read: another account (root aside) owns it, or the link that stands
// in its place, or others can write it. Anyone who can write a machine file chooses the programs
// this user runs (tmux), where the tokens go (proxy) and what self-update installs.
class UntrustedError : public fault::ErrorBase {
 public:
  std::string Path;
  std::string Dir;           // the machine folder
  uid_t Owner = 0;           // of the file, or of the link at Path
  uid_t User = 0;            // the account reading it
  bool Link = false;         // Owner is the link's
  bool Target = false;       // the link at Path is trusted; Owner is the file it leads to
  bool OthersWrite = false;  // Owner passes, but others can write the file
  bool DirOpen = false;      // others can write the machine folder too

  // Why: "<path> belongs to uid <n>, not to this user or root", "other users can write <path>",
  // "<path> is a symbolic link to a file of uid <n>, not of this user or root".
  std::string Text() const override;
  // What the user runs to mend it: chmod o-w for a file others can write; for another account's
  // file, removing it and closing the folder (or chown when the folder is closed already); the
  // link itself is removed when it leads to another account's file, never that file changed.
  std::string Fix() const;
  // "run: chmod o-w <dir>, which others can write" when others can write the folder; else "".
  std::string FolderFix() const;
};

// The result of EnsureHostID.
struct HostID {
  std::string ID;          // the id to use in this run
  std::string Path;        // the host file
  bool Created = false;    // this run made the id
  bool Persisted = false;  // the id is on disk (read from it, or written by this run)
  Err Unreadable;          // the host file exists but could not be read: ID is for this run only
  // The host file was not read (an UntrustedError): it counted as missing, and ID is this user's
  // own, stored in its place when Persisted.
  Err Untrusted = {};
};

// Reads the machine's host id from host.json, or makes and stores a new one, under the file's
// guard so that processes starting together agree. now defaults to the system clock, new_id to
// session::NewUUID. A host file that is not trusted counts as missing; a new one only ever
// replaces it, never writes through it.
HostID EnsureHostID(const Locator& loc, std::function<clock::Time()> now = {},
                    std::function<std::string()> new_id = {});

// The warning of a host file that was not read (HostID.Untrusted): why, what took its place and
// the fix; "" when it was read.
std::string HostWarning(const HostID& h);

// Keys of config.json that the program knows; any other key survives every write.
inline constexpr std::string_view kDefaultHost = "default_host";
inline constexpr std::string_view kTmux = "tmux";
inline constexpr std::string_view kColor = "color";
inline constexpr std::string_view kProxy = "proxy";
inline constexpr std::string_view kCliDownloadBase = "cli_download_base";
inline constexpr std::string_view kUpdateCheckedAt = "update_checked_at";
inline constexpr std::string_view kUpdateLatest = "update_latest";
inline constexpr std::string_view kUpdateSkipped = "update_skipped";

// The machine settings; an empty object on any problem (no home, absent, unreadable, not trusted,
// not a JSON object), so the built-in settings apply. Never absent.
jsonx::Object ReadConfig(const Locator& loc);

// Why config.json is not read (an UntrustedError), or none: what the front end warns of once per
// run and the doctor shows.
Err UntrustedConfig(const Locator& loc);
// Its warning: why, that the built-in settings apply, and the fix; "" for no error.
std::string ConfigWarning(const Err& untrusted);

// Merges the pairs into config.json in order (an existing key keeps its place) under the file's
// guard. A file that does not decode as an object is never rewritten: "<path> is not valid JSON —
// not changed"; nor is one that is not trusted (its UntrustedError).
[[nodiscard]] Status WriteConfig(const Locator& loc,
                                 const std::vector<std::pair<std::string, jsonx::Value>>& pairs);

// Stores default_host: the origin without its trailing "/"s.
[[nodiscard]] Status RememberHost(const Locator& loc, std::string_view origin);

// default_host, tmux and proxy when they are texts, else "".
std::string RememberedHost(const Locator& loc);
std::string ConfiguredTmux(const Locator& loc);
std::string ConfiguredProxy(const Locator& loc);
// True only when color is present and is the boolean false.
bool ColorDisabled(const Locator& loc);

}  // namespace brannox::machine
