// libFuzzer target for the agent config loader: the input is the file's bytes (an in-memory
// file, so nothing touches the disk). A config that loads has a token, a usable origin and an
// MCP URL, and saves back without its runtime keys.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "agentcfg/agentcfg.h"
#include "fsx/fsx.h"
#include "testing/fuzz/require.h"

namespace {

using namespace brannox;

using testkit::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("agentcfg_fuzz", MFD_CLOEXEC);
  Require(fd >= 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Require(::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0);
  Require(fsx::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), size), path).ok());

  auto cfg = agentcfg::Load(path, "host-1");
  if (!cfg.ok()) {
    Require(static_cast<bool>(fault::As<agentcfg::LoadError>(cfg.error())));
    (void)agentcfg::CourierMessage(cfg.error());
    return 0;
  }
  Require(!cfg->Token().empty());
  const std::string host = cfg->Host();
  Require(agentcfg::UsableURL(host));
  auto origin = agentcfg::Origin(host);
  Require(origin.ok() && *origin == host);
  Require(!cfg->MCPURL().empty());
  (void)cfg->Block("courier");
  jsonx::Object kept = cfg->Persistable();
  for (std::string_view key : agentcfg::RuntimeKeys) Require(kept.Find(key) == nullptr);
  return 0;
}
