#pragma once
// The bridge's local tool save_attachment: a file sent in one of the agent's conversations,
// looked up with the platform, downloaded through its storage link into a temporary file,
// verified against the platform's size and SHA-256, and only then given a final name that never
// overwrites anything, in an allowed folder.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/ctx.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "mcpclient/mcpclient.h"

namespace brannox::savetool {

inline constexpr std::string_view kName = "save_attachment";

// What the tool asks of the platform; the MCP client is the program's own (ClientPlatform).
class Platform {
 public:
  virtual ~Platform() = default;
  // The tool's structuredContent; a refusal is an error of kind refused with the platform's text.
  [[nodiscard]] virtual Result<jsonx::Object> CallTool(const ctx::Ctx& c, const mcpclient::Identity& id,
                                                       std::string_view tool, const jsonx::Object& args,
                                                       clock::Duration timeout) const = 0;
  // Copies the file into writer, at most limit + 1 bytes.
  [[nodiscard]] virtual std::pair<mcpclient::Download, Err> GetAttachment(const ctx::Ctx& c,
                                                                          const mcpclient::Identity& id,
                                                                          std::string_view public_id,
                                                                          const mcpclient::Writer& writer,
                                                                          std::int64_t limit) const = 0;
};

class ClientPlatform : public Platform {
 public:
  explicit ClientPlatform(const mcpclient::Client& client) : client_(client) {}
  Result<jsonx::Object> CallTool(const ctx::Ctx& c, const mcpclient::Identity& id, std::string_view tool,
                                 const jsonx::Object& args, clock::Duration timeout) const override {
    return client_.CallTool(c, id, tool, args, timeout);
  }
  std::pair<mcpclient::Download, Err> GetAttachment(const ctx::Ctx& c, const mcpclient::Identity& id,
                                                    std::string_view public_id,
                                                    const mcpclient::Writer& writer,
                                                    std::int64_t limit) const override {
    return client_.GetAttachment(c, id, public_id, writer, limit);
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
// The tool result for one call; every refusal is a result with isError, never an error. project
// may be empty; roots are the allowed folders in order.
jsonx::Object Answer(const ctx::Ctx& c, const Platform& platform, const mcpclient::Identity& id,
                     const jsonx::Object& request, const std::string& project,
                     const std::vector<std::string>& roots);

}  // namespace brannox::savetool
