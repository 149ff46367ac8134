// A process with a leader Hub for one origin, for the tests of the election across processes.
// Arguments: home folder, origin, then the usernames it registers (alice when none is given).
// Prints "leader" or "follower <pid>" when a role starts, "attempt <n> of <m>" for each failed dial
// of the leader, "taking over" when it gives up on an unanswering leader, and "wake <username>" for
// each wake; reads
// "wake <username>" (fire a push wake while leading), "subscribed" (prints "subscribed " and the
// push hub's usernames, comma-separated, while leading), "subscribers <username>" (prints
// "subscribers <n>", how many processes take its wakes while leading) and "quit" from standard input.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

#include "../leaderfakes.h"
#include "leader/internal.h"

using namespace brannox;

namespace {

// One write per line, so lines of different tasks never mix.
void say(const std::string& s) {
  std::string line = s + "\n";
  (void)!::write(1, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) return 2;
  leader::Options o;
  o.Origin = argv[2];
  o.Locator = machine::Locator{.GOOS = "linux", .Home = argv[1], .AppData = ""};
  o.PID = ::getpid();
  o.LoadToken = [](const std::string& p) -> Result<std::string> { return "tok-" + p; };
  o.Log = [](const std::string& l) {
    if (l.find("holds the machine's socket") != std::string::npos) say("leader");
    auto at = l.find("following the socket leader (pid ");
    if (at != std::string::npos) say("follower " + l.substr(at + 33, l.find(')', at) - at - 33));
    at = l.find("\u2014 attempt ");
    if (at != std::string::npos) say(l.substr(at + 4));
    if (l.find("\u2014 taking the socket") != std::string::npos) say("taking over");
  };
  o.OnWake = [](const ctx::Ctx&, const std::string& u) -> Err {
    say("wake " + u);
    return nullptr;
  };
  auto pushed = std::make_shared<testkit::FakePushHub::Record>();
  leader::Hub h(o);
  leader::hubAccess::useHub(h, testkit::FakePushHub::Factory(pushed));
  if (argc == 3) h.Add("alice", "tok", "/agents/alice.json");
  for (int i = 3; i < argc; i++) h.Add(argv[i], "tok", std::string("/agents/") + argv[i] + ".json");
  std::thread t([&] { (void)h.Start(); });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "subscribed") {
      std::string names;
      for (const auto& u : pushed->Subscribed()) names += (names.empty() ? "" : ",") + u;
      say("subscribed " + names);
    } else if (line.rfind("subscribers ", 0) == 0) {
      say("subscribers " + std::to_string(leader::hubAccess::subscribers(h, line.substr(12))));
    } else if (line.rfind("wake ", 0) == 0) {
      pushed->Fire(line.substr(5));
    }
  }
  h.Stop();
  t.join();
  return 0;
}
