#pragma once
// One server-wide look at every tmux session's pane, shared by the Tmux values that reach the same
// server: idle couriers that check their terminals on every poll then run one tmux process between
// them instead of two each. A look is kept for a short time, and only a live pane is ever answered
// from it; an absent or dead session is always read afresh.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "syncx/mutex.h"
#include "term/backend.h"

namespace brannox::term {

// What one look saw: the active pane of each session's current window, by session name.
using Panes = std::map<std::string, PaneState>;

// How long a pool's couriers share one look: the platform's longest hold, so an idle pool runs one
// look per poll interval whatever its couriers' phases. A terminal that dies is seen at most this
// much later than before; one that is gone or dead is never taken for alive once a look shows it.
inline constexpr clock::Duration kCensusMaxAge = std::chrono::seconds(25);

class Census {
 public:
  // Looks are kept for max_age on clk (the system clock when null).
  explicit Census(clock::Duration max_age, clock::Clock* clk = nullptr)
      : max_age_(max_age), clock_(clock::Or(clk)) {}
  Census(const Census&) = delete;
  Census& operator=(const Census&) = delete;

  // The look at the server that key names: the kept one while it is at most max_age old, else a
  // new one taken by look. A failed look is kept as long (a server that does not answer costs one
  // run per age), except when the caller's context ended. Looks of one key may overlap; the
  // one started last is kept.
  [[nodiscard]] Result<std::shared_ptr<const Panes>> Get(
      const ctx::Ctx& c, const std::string& key, const std::function<Result<Panes>(const ctx::Ctx&)>& look)
      EXCLUDES(mu_);
  // Drops the key's look, and keeps no look of it that started before: the caller changed the
  // server's sessions.
  void Forget(const std::string& key) EXCLUDES(mu_);

 private:
  struct kept {
    bool have = false;
    clock::Time at;
    std::shared_ptr<const Panes> panes;  // null when the look failed
    Err error;
    std::uint64_t generation = 0;  // bumped by Forget
  };

  const clock::Duration max_age_;
  clock::Clock& clock_;
  syncx::Mutex mu_;  // takes no other lock, and is never held across a look
  std::map<std::string, kept> looks_ GUARDED_BY(mu_);
};

}  // namespace brannox::term
