#pragma once
// The bridge's local tool send_media_message: a file from this machine sent into one of the
// agent's conversations as one message, uploaded as a multipart form through the Uploader. Also
// the folders both local tools may touch (DefaultRoots) and the containment test (Within).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ctx/ctx.h"
#include "fault/result.h"
#include "fsx/fsx.h"
#include "jsonx/jsonx.h"
#include "mcpclient/mcpclient.h"

namespace brannox::mediatool {

inline constexpr std::string_view kName = "send_media_message";
// The largest file the platform takes.
inline constexpr std::int64_t kMaxFile = 52428800;

// Where the upload goes; the MCP client is the program's own (ClientUploader).
class Uploader {
 public:
  virtual ~Uploader() = default;
  // The platform's status and answer, unjudged; an error when no answer could be read. The body
  // is read while it is sent.
  virtual std::tuple<int, std::string, Err> PostMedia(const ctx::Ctx& c, const mcpclient::Identity& id,
                                                      std::shared_ptr<const netx::BodySource> body,
                                                      std::string_view content_type) const = 0;
};

class ClientUploader : public Uploader {
 public:
  explicit ClientUploader(const mcpclient::Client& client) : client_(client) {}
  std::tuple<int, std::string, Err> PostMedia(const ctx::Ctx& c, const mcpclient::Identity& id,
                                              std::shared_ptr<const netx::BodySource> body,
                                              std::string_view content_type) const override {
    return client_.PostMedia(c, id, std::move(body), content_type);
  }

 private:
  const mcpclient::Client& client_;
};

// The tool's definition as tools/list shows it.
jsonx::Object Tool();
// Appends the definition to a complete tools/list answer that does not list it yet.
void AddTo(const jsonx::Object& answer);
// Whether the request is a tools/call of this tool.
bool IsCall(const jsonx::Object& request);
// The tool result for one call; every refusal is a result with isError, never an error.
jsonx::Object Answer(const ctx::Ctx& c, const Uploader& uploader, const mcpclient::Identity& id,
                     const jsonx::Object& request, const std::vector<std::string>& roots);

// The folders the local tools may read from and write into: the project folder first (when not
// empty), then the system's temp folders.
std::vector<std::string> DefaultRoots(std::string_view project, std::string_view system,
                                      std::string_view home);
// Whether path lies in root, compared lexically; root itself is within.
bool Within(std::string_view root, std::string_view path);

// What both local tools share.
// The integer a member stands for: a JSON number by its literal text, a program's number by its
// shortest form, or a text trimmed of white space; none for anything else, a fraction, an
// exponent or an overflow.
std::optional<std::int64_t> WholeNumber(const jsonx::Object& o, std::string_view key);
// Appends tool to a complete tools/list answer (a result whose nextCursor is no non-empty text,
// with a tools list) that lists no tool of its name yet.
void AppendTool(const jsonx::Object& answer, const jsonx::Object& tool);
// Whether the request is a tools/call (params an object) of the tool of this name.
bool IsToolCall(const jsonx::Object& request, std::string_view name);
// The path with every link resolved; false when some part of it does not exist.
bool RealPath(const std::string& path, std::string& out);
// A schema property: {"type": type, "description": description}.
jsonx::Object Describe(std::string_view type, std::string_view description);
// {"type":"text","text":text}
jsonx::Object TextItem(std::string text);
// {"isError":true,"content":[TextItem(text)]}
jsonx::Object Failure(std::string text);
// Whether a path argument can be used as given: no NUL (the system calls would stop at it while
// the checks read on) and no other control character (C0, DEL, C1).
bool UsablePath(std::string_view path);
// Whether the first size bytes of the open file read as an agent config holding a token
// (agentcfg::HoldsToken), read by offset; a file past the config reader's cap never does. Such a
// file is neither sent nor saved, whatever its name or folder. The bytes judged go to read, when
// given (none for a file past the cap), so a caller can use exactly those.
[[nodiscard]] Result<bool> ReadsAsAgentConfig(const fsx::File& file, std::int64_t size,
                                              std::optional<std::string>* read = nullptr);
// Whether path names a .brannox folder (in any letter case) or what it holds other than its
// downloads, whichever project's it is: agent tokens and configs live there. The path is resolved
// already.
bool InAgentsData(std::string_view path);

}  // namespace brannox::mediatool
