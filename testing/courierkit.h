#pragma once
// What courier tests start from: the settings of agent alice's claude terminal, and a sink that
// collects a courier's log lines and events from whatever task writes them.

#include <string>
#include <vector>

#include "courier/courier.h"
#include "syncx/mutex.h"

namespace brannox::testkit {

// alice's terminal session, the courier's log prefix, and a Claude screen whose composer is ready.
inline const std::string kAliceSession = "brannox-alice-abc123";
inline const std::string kCourierPrefix = "brannox-courier: ";
inline const std::string kClaudeReady = "  ? for shortcuts\n";

// Agent alice with the claude tool ("claude", resumed by "claude --continue") in session on
// tmux, working in /work/p.
inline courier::Settings AliceSettings(const std::string& session) {
  courier::Settings s;
  s.Agent = "alice";
  s.Provider = "claude";
  s.Command = "claude";
  s.ResumeCommand = "claude --continue";
  s.Cwd = "/work/p";
  s.Session = session;
  s.Backend = "tmux";
  s.Tmux = "tmux";
  return s;
}

class CourierSink {
 public:
  // Points the options' Log and Emit here; events are kept as compact JSON.
  void Attach(courier::Options& o) {
    o.Log = [this](const std::string& line) {
      syncx::Lock l(mu_);
      logs_.push_back(line);
    };
    o.Emit = [this](const jsonx::Object& ev) {
      syncx::Lock l(mu_);
      events_.push_back(ev.MarshalJSON().value());
    };
  }
  std::vector<std::string> Logs() {
    syncx::Lock l(mu_);
    return logs_;
  }
  std::vector<std::string> Events() {
    syncx::Lock l(mu_);
    return events_;
  }
  void ClearLogs() {
    syncx::Lock l(mu_);
    logs_.clear();
  }
  void ClearEvents() {
    syncx::Lock l(mu_);
    events_.clear();
  }

 private:
  syncx::Mutex mu_;
  std::vector<std::string> logs_ GUARDED_BY(mu_);
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

}  // namespace brannox::testkit
