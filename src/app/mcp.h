#pragma once
// `mcp`: the MCP stdio bridge for the AI tool that started this program.

#include "app/context.h"

namespace brannox::app {

int runMCP(context& c);

}  // namespace brannox::app
