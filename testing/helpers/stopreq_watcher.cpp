// Publishes a stop control with a queue of two, prints "ready <pid>", and on end of standard input
// prints how many terminate signals it holds.
#include <unistd.h>

#include <cstdio>

#include "run/run.h"
#include "signals/signals.h"
#include "stopreq/stopreq.h"

int main() {
  using namespace brannox;
  auto [g, c] = run::Group::New(ctx::Background());
  signals::Queue q(2);
  auto [release, err] = stopreq::Watch(*g, q);
  if (err) {
    std::printf("error %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("ready %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  release();
  g->Stop();
  (void)g->Wait();
  std::printf("held %zu\n", q.Size());
  return 0;
}
