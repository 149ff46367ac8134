// The push hub as a leader role sees it.
#include "leader/internal.h"

namespace brannox::leader {
namespace {

// Adapts an owned hub::Hub to the pushHub interface that the leader role calls, by passing each
// call straight through.
class realHub : public pushHub {
 public:
  explicit realHub(hub::Options o) : h_(std::move(o)) {}
  Err Start() override { return h_.Start(); }
  void Stop() override { h_.Stop(); }
  void Add(const std::string& u, const std::string& token, hub::SplitWakeFunc w) override {
    // The split form takes a function that may return a second one: leaderRole::fanOut sends to
    // the followers in the first and leaves the local wake, which may block, to the second.
    h_.AddSplit(u, token, std::move(w));
  }
  void Remove(const std::string& u) override { h_.Remove(u); }
  void SetIdleVote(const std::string& u, bool may_idle) override { h_.SetIdleVote(u, may_idle); }
  void Wake() override { h_.Wake(); }
  bool IsConnected() override { return h_.IsConnected(); }
  bool IsAsleep() override { return h_.IsAsleep(); }
  std::vector<std::string> Subscribed() override { return h_.Subscribed(); }

 private:
  hub::Hub h_;
};

}  // namespace

std::unique_ptr<pushHub> realPushHub(hub::Options o) {
  return std::make_unique<realHub>(std::move(o));
}

}  // namespace brannox::leader
