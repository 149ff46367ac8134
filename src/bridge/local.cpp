// The program's local tools. Until they exist every tools/call is forwarded to the platform.

#include "bridge/local.h"

namespace brannox::bridge {

std::vector<LocalTool> DefaultLocalTools() { return {}; }

}  // namespace brannox::bridge
