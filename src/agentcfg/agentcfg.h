#pragma once
// Agent config files: <project>/.brannox/agents/<username>.json. Listing the pool, loading and
// checking one config, deriving its platform origin and MCP URL, and saving it back without the
// keys that only exist while the program runs.

#include <string>
#include <string_view>
#include <vector>

#include "fault/result.h"
#include "jsonx/jsonx.h"

namespace brannox::agentcfg {

// The platform origin used when a config names none; a setting of the build.
inline constexpr std::string_view DefaultOrigin = BRANNOX_DEFAULT_ORIGIN;

// Appended to the origin to reach the platform's MCP server.
inline constexpr std::string_view MCPPath = "/mcp/messaging";

// Keys a loaded config may carry in memory but that are never stored.
inline constexpr std::string_view RuntimeKeys[] = {"host_id", "transport", "path"};

// One loaded config. Copies share File (and Realtime): edit a Persistable or a Clone instead when
// the original must stay as it is.
struct Config {
  jsonx::Object File;      // the file's object as decoded, keys in file order
  std::string Path;        // where it was loaded from
  std::string HostID;      // the machine's host id given to Load
  std::string Transport;   // the wake transport; "idle" after Load
  jsonx::Object Realtime;  // the platform's realtime settings, memory only; absent after Load

  // The token when it is a text, else "".
  std::string Token() const;
  // The named member when it is an object (the "courier" or "endpoint" block), else absent.
  jsonx::Object Block(std::string_view name) const;
  // The platform origin: Origin of host, else of mcp_url, else DefaultOrigin.
  std::string Host() const;
  // mcp_url as stored when host is absent or empty and mcp_url is set; else Host() + MCPPath.
  std::string MCPURL() const;
  // A deep copy of File without the runtime keys, in the same order.
  jsonx::Object Persistable() const;
};

// One config of the pool.
struct Entry {
  std::string Username;  // the file name without ".json"
  std::string Path;      // the folder joined with the file name

  friend bool operator==(const Entry&, const Entry&) = default;
};

enum ErrorKind : int {
  LoadNoConfig = 0,
  LoadUnreadable = 1,
  LoadInvalidJSON = 2,
  LoadMissingToken = 3,
  LoadBadURL = 4,
};

// Why Load failed. Callers print its text with their own prefix.
class LoadError : public fault::ErrorBase {
 public:
  LoadError(ErrorKind kind, std::string path, std::string detail = {})
      : Kind(kind), Path(std::move(path)), Detail(std::move(detail)) {}
  ErrorKind Kind;
  std::string Path;
  // The cause for LoadUnreadable and LoadInvalidJSON; "host" or "mcp_url" for LoadBadURL.
  std::string Detail;
  std::string Text() const override;
};

// The configs in the agents folder: names ending in ".json" that do not begin with ".", sorted by
// path in byte order. Empty when the folder is missing or unreadable.
std::vector<Entry> Pool(const std::string& agents_dir);

// Reads and checks one config; every failure is a LoadError. When the file was open to other
// users its mode is set to 0600 and *tightened (when given) becomes true, also when a later check
// fails: the token is in the file whatever else is wrong with it.
[[nodiscard]] Result<Config> Load(const std::string& path, std::string_view host_id,
                                  bool* tightened = nullptr);

// Whether text reads as an agent config holding a token, as Load reads one: at most the config
// reader's cap, a JSON object, and a token that is a non-empty text. Such bytes carry an agent's
// bearer token whatever the file is called, so the local tools never send or save them.
bool HoldsToken(std::string_view text);

// Writes obj as the config at path without the runtime keys: two-space indent, final newline, a
// private write (mode 0600). obj itself is not changed.
[[nodiscard]] Status Save(const std::string& path, const jsonx::Object& obj);

// The username rule: 3 to 80 of a-z, 0-9, "_" and "-", starting with a letter or digit. Only a
// name that keeps it may become part of a path.
bool ValidUsername(std::string_view name);

// Whether text parses as an http or https URL (any letter case) with a host.
bool UsableURL(std::string_view text);

// The URL's origin in normal form: lower-case scheme and host, IPv6 hosts in brackets, the
// scheme's default port dropped (80 for http, 443 for https); path, query, fragment and user
// information dropped. "%q is not a URL" when it does not parse or has no host.
[[nodiscard]] Result<std::string> Origin(std::string_view text);

// The courier's line for a load failure: advice for a missing config, else the error's text.
std::string CourierMessage(const Err& err);

// Printed by callers when Load reports tightened.
std::string TightenedMessage(std::string_view path);

}  // namespace brannox::agentcfg
