// One save_attachment call of public id argv[5] for the agent with token argv[3] of the platform
// at argv[1] (MCP URL) and argv[2] (origin), in project folder argv[4]. Prints the tool result as
// one line, then "peak_kb " and the process's peak resident size.
#include <signal.h>
#include <sys/resource.h>

#include <iostream>
#include <string>

#include "mediatool/mediatool.h"
#include "savetool/savetool.h"

int main(int argc, char** argv) {
  using namespace brannox;
  if (argc != 6) return 64;
  ::signal(SIGPIPE, SIG_IGN);
  auto net = netx::NewClient("", "brannox-test/1", {});
  if (!net.ok()) return 65;
  auto client = mcpclient::New(*net, session::Session("save", "bridge"));
  mcpclient::Identity id{argv[1], argv[3], std::string(argv[4]) + "/.brannox/agents/alice.json", "", argv[2]};
  auto req = jsonx::DecodeObject(
      std::string(
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"save_attachment","arguments":{"public_id":")") +
      argv[5] + "\"}}}");
  if (!req.ok()) return 66;
  jsonx::Object r = savetool::Answer(ctx::Background(), savetool::ClientPlatform(*client), id, *req, argv[4],
                                     mediatool::DefaultRoots(argv[4], "linux", ""));
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::cout << jsonx::Encode(r, "").value_or("{}") << "\npeak_kb " << ru.ru_maxrss << std::endl;
  return 0;
}
