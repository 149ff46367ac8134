// A process with a leader Hub for one origin, for the tests of the election across processes.
// Arguments: home folder, origin. Prints "leader" or "follower <pid>" when the role starts, and
// "wake <username>" for each wake; reads "wake <username>" (fire a push wake while leading) and
// "quit" from standard input.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "leader/internal.h"

namespace brannox::leader {

struct hubAccess {
  static void useHub(Hub& h, pushHubFactory f) { h.makeHub_ = std::move(f); }
};

}  // namespace brannox::leader

using namespace brannox;

namespace {

std::mutex outMu;
void say(const std::string& s) {
  std::lock_guard l(outMu);
  std::cout << s << std::endl;
}

// Always connected; keeps the wake functions so stdin can fire them.
std::mutex wakesMu;
std::map<std::string, hub::WakeFunc> wakes;

class stub : public leader::pushHub {
 public:
  Err Start() override { return nullptr; }
  void Stop() override {}
  void Add(const std::string& u, const std::string&, hub::WakeFunc w) override {
    std::lock_guard l(wakesMu);
    wakes[u] = std::move(w);
  }
  void Remove(const std::string& u) override {
    std::lock_guard l(wakesMu);
    wakes.erase(u);
  }
  void SetIdleVote(const std::string&, bool) override {}
  void Wake() override {}
  bool IsConnected() override { return true; }
  bool IsAsleep() override { return false; }
  std::vector<std::string> Subscribed() override {
    std::lock_guard l(wakesMu);
    std::vector<std::string> out;
    for (const auto& [u, _] : wakes) out.push_back(u);
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 3) return 2;
  leader::Options o;
  o.Origin = argv[2];
  o.Locator = machine::Locator{.GOOS = "linux", .Home = argv[1], .AppData = ""};
  o.PID = ::getpid();
  o.LoadToken = [](const std::string& p) -> Result<std::string> { return "tok-" + p; };
  o.Log = [](const std::string& l) {
    if (l.find("holds the machine's socket") != std::string::npos) say("leader");
    auto at = l.find("following the socket leader (pid ");
    if (at != std::string::npos) say("follower " + l.substr(at + 33, l.find(')', at) - at - 33));
  };
  o.OnWake = [](const ctx::Ctx&, const std::string& u) -> Err {
    say("wake " + u);
    return nullptr;
  };
  leader::Hub h(o);
  leader::hubAccess::useHub(h, [](std::function<void(bool)>) { return std::make_unique<stub>(); });
  h.Add("alice", "tok", "/agents/alice.json");
  std::thread t([&] { (void)h.Start(); });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.rfind("wake ", 0) == 0) {
      hub::WakeFunc w;
      {
        std::lock_guard l(wakesMu);
        auto it = wakes.find(line.substr(5));
        if (it != wakes.end()) w = it->second;
      }
      if (w) (void)w(ctx::Background(), line.substr(5));
    }
  }
  h.Stop();
  t.join();
  return 0;
}
