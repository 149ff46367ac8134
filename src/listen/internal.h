#pragma once
// The listener record and its operations, shared by the package's files and its tests.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "listen/listen.h"
#include "logx/logx.h"
#include "poll/poll.h"
#include "syncx/mutex.h"
#include "wake/wake.h"

namespace brannox::listen {

// "the platform no longer accepts this CLI version"; matched by identity.
const Err& errOutdated();
// "stdout closed"; matched by identity.
const Err& errStdoutClosed();

// What one drain did.
struct drained {
  int written = 0;           // lines written
  int messages = 0;          // messages in the latest answer
  clock::Duration retry{0};  // the platform's pause after a shed first answer, else 0
  clock::Duration pace{0};   // the platform's poll_after
};

// Keys written remembered at most, and what a trim keeps.
inline constexpr std::size_t kRememberMax = 1000;
inline constexpr std::size_t kRememberKeep = 500;

class listener {
 public:
  explicit listener(Options o);
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  Result<poll::AwaitAnswer> pollOnce(const ctx::Ctx& c, int wait, bool oldest_first);
  // Writes the messages not written before, each claimed first; extra's keys go at the end of
  // every line. On a failed write: the count so far and errStdoutClosed, or the context's error
  // when it ended while the write waited for room.
  std::pair<int, Err> emitFresh(const ctx::Ctx& c, const jsonx::List& messages,
                                const jsonx::Object& extra = jsonx::Object());
  // The key of an id value; present false for a message without one.
  std::string dedupeKey(const jsonx::Value& id, bool present) REQUIRES(mu);
  void trimEmitted();
  std::size_t tracked();
  Result<drained> drainOnce(const ctx::Ctx& c, int hold);
  int holdSeconds();
  // The outcome a fatal error ends the run with.
  static std::optional<Outcome> fatal(const Err& err);
  // False when the context ended first.
  bool sleep(const ctx::Ctx& c, clock::Duration d);
  Outcome pollLoop(const ctx::Ctx& c);
  bool askedForRealtime(const ctx::Ctx& c);
  Outcome pushLoop(const ctx::Ctx& c);
  void stateChanged();
  void crash(Err err);
  Err crashed_error();
  void sayGoodbye();
  void log(const std::string& text);

  // Takes the waker for push mode.
  void set_waker(std::unique_ptr<Waker> w);
  std::string transport_word();

  Options o;
  clock::Clock& clk;

 private:
  struct pushState;
  Status safetyStep(const std::shared_ptr<pushState>& st, Waker& w, bool failing);
  // Stops the hub, waits for its task and destroys the waker, which ends its wake callbacks.
  void cleanup(const std::shared_ptr<pushState>& st, Waker& w);

  std::atomic<bool> supersedes_said{false};
  syncx::Mutex crash_mu;
  Err crashed GUARDED_BY(crash_mu);
  mcpclient::Identity identity;
  logx::Collapser failures;
  logx::Backoff backoff;
  wake::Gate gate;

  syncx::Mutex mu;  // held for a whole batch of lines, claims and writes included
  std::unordered_set<std::string> emitted GUARDED_BY(mu);
  std::deque<std::string> order GUARDED_BY(mu);
  std::uint64_t unique GUARDED_BY(mu) = 0;

  syncx::Mutex hold_mu;
  int hold GUARDED_BY(hold_mu) = 0;

  // Taken before the hub's own lock: stateChanged asks the waker while holding it.
  syncx::Mutex transport_mu;
  std::string transport GUARDED_BY(transport_mu) = "idle";
  std::unique_ptr<Waker> waker GUARDED_BY(transport_mu);
};

// The line written for one message, before any extra keys.
jsonx::Object messageLine(const jsonx::Object& message);

}  // namespace brannox::listen
