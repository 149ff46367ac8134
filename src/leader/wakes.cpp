// Wake functions on long-lived tasks of the hub's group.
#include <algorithm>

#include "leader/internal.h"

namespace brannox::leader {
namespace {

// A task with nothing to run for this long ends.
constexpr auto kIdleWorker = std::chrono::seconds(30);

}  // namespace

std::shared_ptr<wakeRunner> wakeRunner::make(std::shared_ptr<run::Group> group) {
  std::shared_ptr<wakeRunner> r(new wakeRunner());
  r->group_ = std::move(group);
  std::weak_ptr<wakeRunner> weak = r;
  r->unhook_ = r->group_->Context()->AfterCancel([weak] {
    if (auto self = weak.lock()) {
      syncx::Lock l(self->mu_);
      self->stopping_ = true;
      self->cv_.NotifyAll();
    }
  });
  return r;
}

wakeRunner::~wakeRunner() {
  if (unhook_) unhook_();
}

void wakeRunner::run(hub::WakeFunc fn, std::string username, std::function<void(const std::string&)> log) {
  std::uint64_t id = 0;
  {
    syncx::Lock l(mu_);
    if (!stopping_) {
      id = nextJob_++;
      jobs_.push_back(job{id, std::move(fn), username, log});
      // Every waiting job has a task of its own to come: an idle one, else a new one.
      if (jobs_.size() <= static_cast<std::size_t>(idle_)) {
        cv_.NotifyOne();
        return;
      }
    }
  }
  if (id == 0) {
    // The group is ending: the wake still runs, under the ended context, as it always did.
    runAlone(std::move(fn), username, log);
    return;
  }
  auto self = shared_from_this();
  Status started = group_->Go("wake " + username, [self](const ctx::Ctx& c) -> Err {
    self->work(c);
    return nullptr;
  });
  if (started.ok()) return;
  bool dropped = false;
  {
    syncx::Lock l(mu_);
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const job& j) { return j.id == id; });
    if (it != jobs_.end()) {
      jobs_.erase(it);
      dropped = true;
    }
  }
  if (dropped && log) log(fmt::format("{}: wake handler failed: {}", username, started.error().Text()));
}

void wakeRunner::runAlone(hub::WakeFunc fn, const std::string& username, std::function<void(const std::string&)> log) {
  Status started = group_->Go("wake " + username, [fn, username, log](const ctx::Ctx& c) -> Err {
    Err err = fn(c, username);
    if (err && log) log(fmt::format("{}: wake handler failed: {}", username, err->Text()));
    return nullptr;
  });
  if (!started.ok() && log) log(fmt::format("{}: wake handler failed: {}", username, started.error().Text()));
}

void wakeRunner::work(const ctx::Ctx& c) {
  syncx::Lock l(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      job j = std::move(jobs_.front());
      jobs_.pop_front();
      l.Unlock();
      Err err = j.fn(c, j.username);
      if (err && j.log) j.log(fmt::format("{}: wake handler failed: {}", j.username, err->Text()));
      j = job{};  // the function's captures go before the next wait
      l.Relock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    bool woke = cv_.WaitUntil(l, ctx::Steady::now() + kIdleWorker);
    --idle_;
    if (!woke && jobs_.empty()) return;
  }
}

}  // namespace brannox::leader
