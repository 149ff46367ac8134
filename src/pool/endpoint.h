#pragma once
// The port and address of the pool's webhook wake receiver, from the flags or the agent config's
// "endpoint" block.

#include <string>

#include "fault/result.h"
#include "jsonx/jsonx.h"

namespace brannox::pool {

inline constexpr int kDefaultEndpointPort = 8787;

// A non-empty port flag decides alone; else endpoint.port when present and not null; else 8787.
// endpoint may be absent. config_path is named in the endpoint's error.
[[nodiscard]] Result<int> EndpointPort(const std::string& port_flag, const jsonx::Object& endpoint,
                                       const std::string& config_path);

// The bind flag when not empty; else endpoint.bind as text when present and not null ("" binds
// every interface); else "127.0.0.1".
std::string EndpointBind(const std::string& bind_flag, const jsonx::Object& endpoint);

}  // namespace brannox::pool
