// Waits for a line on standard input, then ensures the host id of the machine folder under the
// home folder argv[1] and prints "<id> <created 0|1> <persisted 0|1>".
#include <unistd.h>

#include <cstdio>

#include "machine/machine.h"

int main(int argc, char** argv) {
  using namespace brannox;
  if (argc != 2) return 2;
  char buf[64];
  if (::read(0, buf, sizeof buf) <= 0) return 2;
  machine::HostID h = machine::EnsureHostID(machine::Locator{"linux", argv[1], ""});
  std::printf("%s %d %d\n", h.ID.c_str(), h.Created ? 1 : 0, h.Persisted ? 1 : 0);
  return 0;
}
