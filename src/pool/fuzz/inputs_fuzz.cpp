// libFuzzer target for what the pool reads from outside before it starts a courier. The first
// byte picks the reader, the rest is its input: 0 a whoami answer, 1 an agent config's endpoint
// block, 2 a --port text, 3 an MCP URL whose path a repair keeps, 4 a courier lock record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jsonx/jsonx.h"
#include "pool/endpoint.h"
#include "pool/internal.h"
#include "pool/lock.h"
#include "testing/fuzz/require.h"

namespace {

using namespace brannox;

using testkit::Require;

// Every process is alive and has the same start token; Program answers by the pid's parity.
class AnyProcesses : public pool::Processes {
 public:
  bool Alive(int) override { return true; }
  Result<registry::ProcInfo> Info(int) override { return registry::ProcInfo{1, "linux:b:1"}; }
  Result<std::string> Program(int pid) override { return std::string(pid % 2 ? "brannox" : "other"); }
  bool ThisProgram(int pid) override { return pid % 2 != 0; }
  bool Ours(int) override { return true; }
  bool HandStarted(int) override { return false; }
  Status Terminate(int) override { return {}; }
};

bool validPort(const Result<int>& port) {
  return port.ok() && *port >= 0 && *port <= 65535;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto answer = jsonx::DecodeObject(text);
      if (!answer.ok()) return 0;
      pool::agentIdentity who = pool::identityFrom(*answer);
      const std::string& p = who.Provider;
      Require(p.empty() || p == "claude" || p == "codex" || p == "cursor" || p == "opencode");
      break;
    }
    case 1: {
      auto endpoint = jsonx::DecodeObject(text);
      if (!endpoint.ok()) return 0;
      auto port = pool::EndpointPort("", *endpoint, "/p/a.json");
      Require(validPort(port) || port.error().Text().rfind("endpoint.port in /p/a.json must be", 0) == 0);
      (void)pool::EndpointBind("", *endpoint);
      break;
    }
    case 2: {
      auto port = pool::EndpointPort(text, {}, "/p/a.json");
      Require(text.empty() || validPort(port) ||
              port.error().Text() == "--port must be a whole number from 0 to 65535");
      break;
    }
    case 3: {
      auto path = pool::escapedPath(text);
      if (!path) return 0;
      Require(path->empty() || (*path)[0] == '/');
      for (char ch : *path) {
        auto b = static_cast<unsigned char>(ch);
        Require(b > 0x20 && b < 0x7f && ch != '?' && ch != '#');
      }
      break;
    }
    case 4: {
      AnyProcesses procs;
      (void)pool::HoldsLock(procs, 7, text);
      (void)pool::HoldsLock(procs, 8, text);
      break;
    }
  }
  return 0;
}
