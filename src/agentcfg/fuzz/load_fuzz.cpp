// libFuzzer target for the agent config loader: the input is the file's bytes (an in-memory
// file, so nothing touches the disk). A config that loads has a token, a usable origin and an
// MCP URL, and saves back without its runtime keys.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agentcfg/agentcfg.h"
#include "fsx/fsx.h"

namespace {

using namespace brannox;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("agentcfg_fuzz", MFD_CLOEXEC);
  require(fd >= 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  require(::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0);
  require(fsx::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), size), path).ok());

  auto cfg = agentcfg::Load(path, "host-1");
  if (!cfg.ok()) {
    require(static_cast<bool>(fault::As<agentcfg::LoadError>(cfg.error())));
    (void)agentcfg::CourierMessage(cfg.error());
    return 0;
  }
  require(!cfg->Token().empty());
  const std::string host = cfg->Host();
  require(agentcfg::UsableURL(host));
  auto origin = agentcfg::Origin(host);
  require(origin.ok() && *origin == host);
  require(!cfg->MCPURL().empty());
  (void)cfg->Block("courier");
  jsonx::Object kept = cfg->Persistable();
  for (std::string_view key : agentcfg::RuntimeKeys) require(kept.Find(key) == nullptr);
  return 0;
}
