#pragma once
// The program's own releases: the release area's manifest and checksum list, the verified
// download, the replacement of the executable, and the daily check's cache in the machine settings.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "machine/machine.h"
#include "netx/client.h"

namespace brannox::update {

// Answers of the manifest and checksum list are read up to this many bytes.
inline constexpr std::int64_t kAnswerLimit = 1048576;
// A release file is at most this large.
inline constexpr std::int64_t kBinaryLimit = 268435456;

struct Binary {
  std::int64_t Bytes = 0;
  std::string SHA256;  // lower case; may be empty
};
using Binaries = std::map<std::string, Binary>;

struct Manifest {
  std::string Version;
  update::Binaries Binaries;
};

// File name to lower-case SHA-256.
using Sums = std::map<std::string, std::string>;

// The machine setting cli_download_base without trailing "/"s, or the default origin's release area.
std::string Base(const machine::Locator& loc);

// <base>/build-manifest.json.
[[nodiscard]] Result<Manifest> FetchManifest(const ctx::Ctx& c, const netx::Client& net,
                                             std::string_view base);

// <base>/SHA256SUMS.
[[nodiscard]] Result<Sums> FetchSums(const ctx::Ctx& c, const netx::Client& net, std::string_view base);

// Downloads <base>/<name> into a temporary file in folder (named after this process, kTempPrefix),
// hashing while it writes; returns the temporary's path once its SHA-256 equals expected. Nothing
// is left behind on a failure, a cancelled context included.
[[nodiscard]] Result<std::string> Download(const ctx::Ctx& c, const netx::Client& net, std::string_view base,
                                           std::string_view name, const std::string& folder,
                                           std::string_view expected);

// Makes the temporary executable and moves it over exe (the temporary is removed on failure).
[[nodiscard]] Status Install(const std::string& temp, const std::string& exe, std::string_view goos);

// The name of a download's temporary in the executable's folder:
// ".brannox-update-<lockfile::OwnerTag>-<random>".
inline constexpr std::string_view kTempPrefix = ".brannox-update-";

// Removes what an unfinished update of exe left beside it, and nothing else: our download
// temporaries whose process is gone (lockfile::RemoveLeftovers), and on windows <exe>.old from the
// swap. A user's own "brannox.old", another user's file and a running update's temporary stay.
// Errors are ignored.
void RemoveLeftover(const std::string& exe, std::string_view goos);

// path with symbolic links resolved; "" stays ""; path itself when resolving fails.
std::string ExecutablePath(const std::string& path);

struct Check {
  clock::Time At;
  std::string Version;
  bool Found = false;
};
// update_checked_at (RFC 3339) and a non-empty update_latest from the machine settings.
Check CachedCheck(const machine::Locator& loc);
// Writes update_checked_at (UTC, to the second) and update_latest together.
[[nodiscard]] Status RememberCheck(const machine::Locator& loc, clock::Time at, std::string_view version);
// update_skipped, or "".
std::string SkippedVersion(const machine::Locator& loc);

// "brannox-<goos>-<arch>", with ".exe" on windows.
std::string ReleaseName(std::string_view goos, std::string_view arch);

// Bytes in MB (1,048,576 bytes), rounded up; nothing below 0.
std::int64_t Megabytes(std::int64_t bytes);

}  // namespace brannox::update
