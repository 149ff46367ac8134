// Claims as session argv[2] under the home folder argv[1]: each line "<agent> <message> <conversation>"
// on standard input is one ClaimMessage, answered "true" or "false". The claims stay with this
// live process until standard input ends.
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>

#include "claims/claims.h"

int main(int argc, char** argv) {
  using namespace brannox;
  if (argc != 3) return 2;
  auto c = claims::New(machine::Locator{"linux", argv[1], ""}, argv[2], static_cast<int>(::getpid()));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string agent, message, conversation;
    words >> agent >> message >> conversation;
    std::cout << (c->ClaimMessage(agent, message, conversation) ? "true" : "false") << std::endl;
  }
  return 0;
}
