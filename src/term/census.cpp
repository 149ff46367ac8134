/*
 * Answers from one kept result per key while it is young enough, failures included. The lock
 * covers only the table, so a slow look blocks no other key, and its result is checked again
 * before it is stored.
 */
#include "term/census.h"

#include <utility>

namespace brannox::term {

Result<std::shared_ptr<const Panes>> Census::Get(const ctx::Ctx& c, const std::string& key,
                                                 const std::function<Result<Panes>(const ctx::Ctx&)>& look) {
  std::uint64_t generation = 0;
  {
    syncx::Lock l(mu_);
    kept& k = looks_[key];
    if (k.have && clock_.Now().Sub(k.at) <= max_age_) {
      if (k.panes) return k.panes;
      return k.error;
    }
    generation = k.generation;
  }
  // Taken before the run: the look shows the server as it was then, or later.
  const clock::Time started = clock_.Now();
  Result<Panes> got = look(c);
  if (!got.ok() && c && c->Done()) return got.error();
  std::shared_ptr<const Panes> panes;
  if (got.ok()) panes = std::make_shared<const Panes>(std::move(*got));
  syncx::Lock l(mu_);
  kept& k = looks_[key];
  // A changed generation means Forget ran during the look. A look started at 10 s does not replace
  // one started at 12 s.
  if (k.generation == generation && (!k.have || !k.at.After(started))) {
    k.have = true;
    k.at = started;
    k.panes = panes;
    k.error = got.ok() ? nullptr : got.error();
  }
  if (panes) return panes;
  return got.error();
}

void Census::Forget(const std::string& key) {
  syncx::Lock l(mu_);
  kept& k = looks_[key];
  k.have = false;
  k.panes.reset();
  k.error = nullptr;
  ++k.generation;
}

}  // namespace brannox::term
