// libFuzzer target for the platform's device-flow answers, read as the flow reads them, in
// memory: the device-code answer (its members and poll interval) and the token answer's grants.
// Nothing may crash, the interval is a pause of at most an hour, and every name that would be
// saved keeps its config file directly inside the agents folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "agentcfg/agentcfg.h"
#include "authorize/internal.h"
#include "pathx/pathx.h"
#include "testing/fuzz/require.h"

using namespace brannox;
using testkit::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.substr(0, 3) == "\xEF\xBB\xBF") in.remove_prefix(3);
  auto decoded = jsonx::DecodeObject(in);
  if (!decoded.ok()) return 0;
  jsonx::Object body = *decoded;
  jsonx::Object d = body.ObjectAt("data");
  if (!d) d = jsonx::NewObject();

  // The code answer.
  auto interval = authorize::pollInterval(d);
  Require(interval.count() > 0 && interval <= authorize::kLongestInterval);
  if (authorize::missingFromCode(d).empty()) {
    (void)jsonx::ToString(d.Get("user_code").first);
    (void)jsonx::ToString(d.Get("verification_uri_complete").first);
    (void)jsonx::Encode(d.Get("device_code").first, "");
  }
  (void)jsonx::ToString(body.Get("error").first);

  // The token answer's grants.
  const std::string agents = "/p/.brannox/agents";
  for (const jsonx::Object& grant : authorize::grantsOf(d)) {
    if (!grant) continue;
    auto checked = authorize::checkGrant(grant);
    if (auto* g = std::get_if<authorize::Grant>(&checked)) {
      Require(agentcfg::ValidUsername(g->username));
      Require(!g->token.empty());
      const std::string path = pathx::Join(agents, g->username + ".json");
      Require(pathx::Dir(path) == agents && pathx::Base(path) == g->username + ".json");
    } else {
      Require(std::get<std::string>(checked).ends_with(" — nothing was saved"));
    }
  }
  return 0;
}
