// The memory that a bound session's requests and answers share, and what each part costs.

#include <functional>

#include "bridge/internal.h"
#include "ctx/wait.h"

namespace brannox::bridge {

// Shares one memory bound among requests, their answers and the bytes a run keeps, with a separate
// bound for disk. A hold stands for one admitted request: it asks the budget for room first, then
// adds the bytes to its own tally, and its destructor returns whatever is left. Waiters share one
// condition variable, so each method that lowers a count must notify.
std::size_t costs::request(std::string_view line, std::size_t decoding) {
  return 2 * line.size() + decoding;
}

std::size_t costs::decoding(std::string_view text) {
  return jsonx::DecodedSize(text) + text.size();
}

bool budget::starts(std::size_t n) const {
  // With 256 MiB, requests and kept bytes may fill 128 MiB. Kept bytes are left out of the second
  // test, or a large request could wait for good.
  return requests_ + kept_ + n <= bounds_.Memory / 2 || requests_ + answers_ <= bounds_.Alone;
}

bool budget::wait(const ctx::Ctx& c, syncx::Lock& lk, const std::function<bool()>& room) {
  if (room()) return true;
  ++waiting_;
  const bool ok = ctx::WaitUntil(c, lk, cv_, room);
  --waiting_;
  return ok;
}

bool budget::admit(const ctx::Ctx& c, std::size_t n) {
  syncx::Lock lk(mu_);
  if (!wait(c, lk, [&]() REQUIRES(mu_) { return starts(n); })) return false;
  requests_ += n;
  return true;
}

std::uint64_t budget::ticket() {
  syncx::Lock lk(mu_);
  return next_ticket_++;
}

bool budget::fits(std::uint64_t t, std::size_t n, std::size_t held) const {
  return held + n <= bounds_.Floor || requests_ + kept_ + answers_ + n <= bounds_.Memory ||
         *answering_.begin() == t;
}

bool budget::grow(const ctx::Ctx& c, std::uint64_t t, std::size_t n, std::size_t held) {
  syncx::Lock lk(mu_);
  // Must come before the wait, because fits reads the first ticket of the set. The ticket stays
  // until release, even if the wait fails.
  answering_.insert(t);
  if (!wait(c, lk, [&]() REQUIRES(mu_) { return fits(t, n, held); })) return false;
  answers_ += n;
  return true;
}

bool budget::growNow(std::size_t n, std::size_t held) {
  syncx::Lock lk(mu_);
  // The same test as fits without the oldest answer's exception; it refuses instead of waiting.
  if (held + n > bounds_.Floor && requests_ + kept_ + answers_ + n > bounds_.Memory) return false;
  answers_ += n;
  return true;
}

bool budget::tryGrow(std::size_t n) {
  syncx::Lock lk(mu_);
  if (requests_ + kept_ + answers_ + n > bounds_.Memory) return false;
  answers_ += n;
  return true;
}

bool budget::spill(std::size_t n) {
  syncx::Lock lk(mu_);
  if (folder_.empty() || disk_ + n > bounds_.Disk) return false;
  disk_ += n;
  return true;
}

void budget::unspill(std::size_t n) {
  syncx::Lock lk(mu_);
  disk_ -= n;
  cv_.NotifyAll();
}

void budget::shrink(std::size_t n) {
  syncx::Lock lk(mu_);
  answers_ -= n;
  cv_.NotifyAll();
}

void budget::release(std::uint64_t t, std::size_t request, std::size_t answer, std::size_t disk) {
  syncx::Lock lk(mu_);
  requests_ -= request;
  answers_ -= answer;
  disk_ -= disk;
  // Another answer may now be the oldest and go ahead, so waiters must wake even when no bytes
  // came back.
  answering_.erase(t);
  cv_.NotifyAll();
}

void budget::keep(std::size_t n) {
  syncx::Lock lk(mu_);
  // Replaces the earlier amount, not adding to it.
  kept_ = n;
  cv_.NotifyAll();
}

int budget::waiting() const {
  syncx::Lock lk(mu_);
  return waiting_;
}

hold::~hold() {
  std::size_t answer, disk;
  {
    syncx::Lock lk(mu_);
    answer = answer_;
    disk = disk_;
  }
  b_.release(ticket_, request_, answer, disk);
}

std::size_t hold::answer() const {
  syncx::Lock lk(mu_);
  return answer_;
}

bool hold::take(const ctx::Ctx& c, std::size_t n) {
  if (!b_.grow(c, ticket_, n, answer())) return false;
  syncx::Lock lk(mu_);
  answer_ += n;
  return true;
}

bool hold::tryTake(std::size_t n) {
  if (!b_.tryGrow(n)) return false;
  syncx::Lock lk(mu_);
  answer_ += n;
  return true;
}

bool hold::TextNow(std::size_t n) {
  if (!b_.growNow(n, answer())) return false;
  syncx::Lock lk(mu_);
  answer_ += n;
  return true;
}

bool hold::Spill(std::size_t n) {
  if (!b_.spill(n)) return false;
  syncx::Lock lk(mu_);
  disk_ += n;
  return true;
}

void hold::SpillFreed(std::size_t n) {
  {
    syncx::Lock lk(mu_);
    // Limits the return to this hold's own bytes: giving back 2 MiB while holding 1 frees 1.
    n = std::min(n, disk_);
    disk_ -= n;
  }
  b_.unspill(n);
}

void hold::give(std::size_t n) {
  {
    syncx::Lock lk(mu_);
    n = std::min(n, answer_);
    answer_ -= n;
  }
  b_.shrink(n);
}

}  // namespace brannox::bridge
