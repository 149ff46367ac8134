#pragma once
// The tools the bridge answers itself instead of forwarding: one seam, so the tool packages
// plug in here and the rest of the bridge knows nothing of them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "jsonx/jsonx.h"
#include "machine/machine.h"
#include "mcpclient/mcpclient.h"

namespace brannox::bridge {

// What a local tool's answer is given for one request of a bound session.
struct LocalCall {
  std::shared_ptr<mcpclient::Client> Client;  // the uploader and platform of the tools
  mcpclient::Identity Identity;               // the bound agent, as taken when the line was read
  jsonx::Object Request;                      // the tools/call request frame
  std::string ProjectFolder;                  // the folder above .brannox; empty when unknown
  machine::Locator Locator;                   // system name and home folder, for the allowed folders
};

// One local tool. A request for which IsCall holds never reaches the platform.
struct LocalTool {
  // Whether the frame is a tools/call of this tool.
  std::function<bool(const jsonx::Object& request)> IsCall;
  // The tool result (the JSON-RPC result member) of a call.
  std::function<jsonx::Object(const ctx::Ctx& c, const LocalCall& call)> Answer;
  // Appends the tool's definition to a complete tools/list answer, in place; leaves any other
  // answer alone.
  std::function<void(jsonx::Object& answer)> AddTo;
};

// The program's local tools, in the order their definitions end a tools/list answer.
std::vector<LocalTool> DefaultLocalTools();

}  // namespace brannox::bridge
