// The leader Hub: the process's identities, the reported push-wake state and the election loop.
#include <random>

#include "fsx/fsx.h"
#include "leader/internal.h"

namespace brannox::leader {
namespace {

// Leader roles this process holds, by leader file path, so a second Hub of the process finds the
// first one's role without reading the file.
struct roleTable {
  // Guards the map only; the Hub's own mu_ is not held while this one is taken.
  syncx::Mutex mu;
  std::map<std::string, std::shared_ptr<leaderRole>> roles GUARDED_BY(mu);
};
// The table is allocated once and not deleted, so a role ending late in process exit still finds
// it.
roleTable& leaderRoles() {
  static roleTable* t = new roleTable();
  return *t;
}

// A whole number of milliseconds from 0 to 499. Each thread has its own generator, so no lock is
// needed.
clock::Duration defaultJitter() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 499)(rng));
}

}  // namespace

// The parameter is moved into o_, so the body reads every option from there. Missing callbacks get
// defaults here, which lets later code call them without a null check.
Hub::Hub(Options o)
    : o_(std::move(o)), clock_(clock::Or(o_.Clock)), jitter_(o_.Jitter ? o_.Jitter : defaultJitter) {
  path_ = o_.Locator.Dir() + "/" + FileName(o_.Origin);
  if (!o_.Log) o_.Log = [](const std::string&) {};
  if (!o_.OnStateChange) o_.OnStateChange = [](bool) {};
  if (!o_.LoadToken)
    o_.LoadToken = [](const std::string& path) -> Result<std::string> {
      ASSIGN_OR_RETURN(agentcfg::Config cfg, agentcfg::Load(path, ""));
      return cfg.Token();
    };
  // The collapser keeps its own copy of the log function and so holds no pointer to the Hub.
  auto log = o_.Log;
  failure_ = std::make_unique<logx::Collapser>([log](const std::string& l) { log("brannox-leader: " + l); },
                                               logx::NowOf(clock_));
  auto [g, ok] = run::Group::New(ctx::Background());
  group_ = g;
  groupOK_ = ok;
  // Stopping has its own context, apart from the group's, so Start can tell a requested stop
  // (nullptr) from a failed task (the group's error).
  auto [sc, stop] = ctx::WithCancel(ctx::Background());
  stopCtx_ = sc;
  stop_ = stop;
  // The factory captures the options by value, after the defaults were filled in, so it does not
  // depend on the Hub's lifetime.
  Options copy = o_;
  makeHub_ = [copy](std::function<void(bool)> on_state) {
    hub::Options ho;
    ho.Transport = copy.Transport;
    ho.Net = copy.Net;
    ho.Session = copy.Session;
    ho.Supersedes = copy.Supersedes;
    ho.Log = copy.Log;
    ho.OnStateChange = std::move(on_state);
    ho.Clock = copy.Clock;
    return realPushHub(std::move(ho));
  };
}

// The group is stopped and waited for because role tasks use callbacks that capture this. A Start
// on another thread must have returned before destruction, since nothing here waits for it.
Hub::~Hub() {
  Stop();
  group_->Stop();
  (void)group_->Wait();
}

void Hub::log(const std::string& line) {
  o_.Log("brannox-leader: " + line);
}

// Most of these callbacks capture this, and the clock pointer refers to a member, so a role must
// not use them once the Hub is gone.
roleHost Hub::host() {
  roleHost h;
  h.pid = o_.PID;
  h.origin = o_.Origin;
  h.path = path_;
  h.clock = &clock_;
  h.loadToken = o_.LoadToken;
  h.rawLog = o_.Log;
  h.log = [this](const std::string& l) { log(l); };
  h.setState = [this](bool c, bool a, std::optional<std::vector<std::string>> s) {
    setState(c, a, std::move(s));
  };
  h.group = group_;
  // The pid passed in replaces the one in the record. A record that does not parse is judged by
  // that pid alone.
  h.alive = [this](int pid, std::string_view record) {
    auto f = parseLeaderFile(record);
    leaderRecord r = f ? f->record : leaderRecord{};
    r.pid = pid;
    return aliveForElection(r);
  };
  h.makeHub = makeHub_;
  std::string path = path_;
  // The pointer comparison keeps a role that ends late from erasing the entry of a newer role on
  // the same path.
  h.onEnd = [path](const role* r) {
    auto& t = leaderRoles();
    syncx::Lock l(t.mu);
    auto it = t.roles.find(path);
    if (it != t.roles.end() && it->second.get() == r) t.roles.erase(it);
  };
  h.snapshot = [this] { return snapshot(); };
  // A username that is no longer registered also falls back to the options' OnWake. The function
  // is returned as a copy and so runs without mu_.
  h.wakeFor = [this](const std::string& u) -> hub::WakeFunc {
    syncx::Lock l(mu_);
    auto it = identities_.find(u);
    if (it != identities_.end() && it->second->onWake) return it->second->onWake;
    return o_.OnWake;
  };
  // Counts failed dials in a row for one pid. If pid 10 fails twice the count is 2; a failure of
  // pid 11 then starts again at 1, and a success clears it. The out value is written only on
  // failure.
  h.countDial = [this](int pid, bool failed, int* count) {
    syncx::Lock l(mu_);
    if (!failed) {
      unreachable_ = 0;
      unreachablePID_ = 0;
      return;
    }
    if (unreachablePID_ != pid) {
      unreachable_ = 0;
      unreachablePID_ = pid;
    }
    unreachable_++;
    if (count) *count = unreachable_;
  };
  h.stopCtx = stopCtx_;
  return h;
}

// A username already registered is left as it is, token and wake function included. The role is
// called after mu_ is released, because its callbacks into the Hub take mu_ themselves.
void Hub::Add(const std::string& username, const std::string& token, const std::string& config_path,
              hub::WakeFunc on_wake) {
  std::shared_ptr<role> r;
  identity copy;
  {
    syncx::Lock l(mu_);
    if (identities_.count(username)) return;
    auto id = std::make_shared<identity>(identity{.username = username,
                                                  .token = token,
                                                  .configPath = config_path,
                                                  .onWake = on_wake ? std::move(on_wake) : o_.OnWake});
    identities_[username] = id;
    order_.push_back(username);
    r = current_;
    copy = *id;
  }
  if (r) r->add(copy);
}

void Hub::Remove(const std::string& username) {
  std::shared_ptr<role> r;
  {
    syncx::Lock l(mu_);
    if (!identities_.erase(username)) return;
    // Both containers must change under the same lock, since snapshot looks up each name of order_
    // with at(), which throws for a missing one.
    std::erase(order_, username);
    r = current_;
  }
  if (r) r->remove(username);
}

void Hub::SetIdleVote(const std::string& username, bool may_idle) {
  std::shared_ptr<role> r;
  {
    syncx::Lock l(mu_);
    auto it = identities_.find(username);
    if (it == identities_.end()) return;
    // Kept even when there is no role yet; runLeader replays it to the role it creates.
    it->second->vote = may_idle;
    r = current_;
  }
  if (r) r->vote(username, may_idle);
}

void Hub::Wake() {
  std::shared_ptr<role> r;
  {
    syncx::Lock l(mu_);
    r = current_;
  }
  if (r) r->wake();
}

bool Hub::IsConnectedFor(const std::string& username) {
  syncx::Lock l(mu_);
  // Without a list the connection alone decides for everyone, while an empty list means nobody is
  // subscribed.
  if (!subscribed_) return connected_;
  return connected_ && subscribed_->count(username) > 0;
}

bool Hub::IsAsleep() {
  syncx::Lock l(mu_);
  return asleep_;
}

int Hub::Size() {
  syncx::Lock l(mu_);
  return static_cast<int>(identities_.size());
}

std::vector<identity> Hub::snapshot() {
  syncx::Lock l(mu_);
  std::vector<identity> out;
  for (const auto& u : order_) out.push_back(*identities_.at(u));
  return out;
}

// Lists are compared as sets, so order and duplicates do not count as a change. The callback runs
// outside mu_ and may query the Hub; it also fires when only asleep or the list changed, with
// connected the same as before.
void Hub::setState(bool connected, bool asleep, std::optional<std::vector<std::string>> subscribed) {
  std::optional<std::set<std::string>> next;
  if (subscribed) next.emplace(subscribed->begin(), subscribed->end());
  bool changed = false;
  {
    syncx::Lock l(mu_);
    // Reading *subscribed_ is sound here: if only next had a value, the has_value comparison
    // before it would already have decided.
    changed = connected_ != connected || asleep_ != asleep || subscribed_.has_value() != next.has_value() ||
              (next && *next != *subscribed_);
    connected_ = connected;
    asleep_ = asleep;
    subscribed_ = std::move(next);
  }
  if (changed) o_.OnStateChange(connected);
}

// A process that is running but has left kMaxUnreachable (5) dials unanswered counts as dead, so
// its leader file can be taken over.
bool Hub::aliveForElection(const leaderRecord& r) {
  const int pid = r.pid;
  int count = 0, who = 0;
  {
    syncx::Lock l(mu_);
    count = unreachable_;
    who = unreachablePID_;
  }
  if (count >= kMaxUnreachable && pid == who) return false;
  return leaderLives(r);
}

// The process table comes first because a file naming this pid is rejected below: with no entry in
// the table, such a record belongs to no role here.
std::optional<Hub::found> Hub::liveLeader() {
  {
    auto& t = leaderRoles();
    syncx::Lock l(t.mu);
    auto it = t.roles.find(path_);
    if (it != t.roles.end()) return found{o_.PID, it->second->port(), it->second->cookie()};
  }
  auto data = fsx::ReadOwnFile(path_, fsx::kRecord);
  if (!data.ok()) return std::nullopt;
  auto f = parseLeaderFile(*data);
  if (!f) return std::nullopt;
  const leaderRecord& r = f->record;
  if (r.pid == 0 || r.port == 0 || r.pid == o_.PID || !leaderLives(r)) return std::nullopt;
  int count = 0;
  {
    syncx::Lock l(mu_);
    // Failures counted against an earlier leader must not weigh on the one named now.
    if (unreachable_ > 0 && unreachablePID_ != r.pid) {
      unreachable_ = 0;
      unreachablePID_ = 0;
    }
    count = unreachable_;
  }
  // With 4 failures the leader is still returned for another dial; with 5 none is, and Start goes
  // on to runLeader.
  if (count < kMaxUnreachable) return found{r.pid, r.port, r.cookie};
  o_.Log(fmt::format(
      "brannox-ws: the leader file names pid {} on port {}, which has not answered in {} attempts "
      "\u2014 taking the socket",
      r.pid, r.port, count));
  return std::nullopt;
}

// Checking stopped_ and storing the role under one lock leaves no gap: either Stop finds the role
// and ends it, or this returns false and the caller must end it.
bool Hub::setRole(std::shared_ptr<role> r) {
  syncx::Lock l(mu_);
  if (stopped_) return false;
  current_ = std::move(r);
  return true;
}

// Does nothing when Stop has already taken the role out.
void Hub::clearRole(const role* r) {
  syncx::Lock l(mu_);
  if (current_.get() == r) current_.reset();
}

Err Hub::endRoleAndWait() {
  std::shared_ptr<role> r;
  {
    syncx::Lock l(mu_);
    r = std::move(current_);
    current_.reset();
  }
  if (r) r->end();
  return group_->Wait();
}

// True means this process now leads; false sends Start to its pause and another look.
bool Hub::runLeader() {
  auto made = leaderRole::make(host());
  if (!made.ok()) {
    failure_->Failure("could not become the socket leader: " + made.error()->Text());
    return false;
  }
  std::shared_ptr<leaderRole> r = *made;
  if (!setRole(r)) {
    r->end();
    return false;
  }
  failure_->Success();
  {
    auto& t = leaderRoles();
    syncx::Lock l(t.mu);
    t.roles[path_] = r;
  }
  log(fmt::format("this process holds the machine's socket for {} (control port {})", o_.Origin, r->port()));
  // The role is already current, so an identity added meanwhile is in this snapshot, or reaches
  // the role through Add, or both; none is lost.
  for (const auto& id : snapshot()) {
    r->add(id);
    r->setVote(id.username, "local", id.vote);
  }
  if (Status started = r->startHub(); !started.ok()) {
    failure_->Failure("could not become the socket leader: " + started.error()->Text());
    clearRole(r.get());
    r->end();
    return false;
  }
  return true;
}

void Hub::runFollower(const found& f) {
  auto r = std::make_shared<followerRole>(host(), leaderRecord{f.pid, f.port, f.cookie, {}});
  if (!setRole(r)) {
    r->end();
    return;
  }
  r->run();
  clearRole(r.get());
}

// Returns nullptr after Stop and the group's error when a task failed. A follower whose connection
// ended goes round again and may become the leader.
Err Hub::Start() {
  while (!stopCtx_->Done()) {
    if (auto f = liveLeader()) {
      runFollower(*f);
      if (groupOK_->Done()) return endRoleAndWait();
    } else if (runLeader()) {
      // Leading until the group fails or Stop is called.
      auto [either, cancel] = ctx::WithCancel(groupOK_);
      // Makes the one wait below end on Stop as well as on a group failure.
      auto unhook = stopCtx_->AfterCancel(cancel);
      either->Wait();
      unhook();
      cancel();
      // When both have happened, Stop wins and nullptr is returned.
      if (groupOK_->Done() && !stopCtx_->Done()) return endRoleAndWait();
      return nullptr;
    }
    // The pause lasts 1500 to 1999 ms with the default jitter, so that several processes do not
    // all retry at once.
    if (stopCtx_->Done()) return nullptr;
    (void)clock_.Sleep(stopCtx_, jitter_() + std::chrono::milliseconds(1500));
  }
  return nullptr;
}

// Only the first call acts. It does not wait for the group; the destructor does. The last report
// carries an empty list, not a missing one, so IsConnectedFor is false for everyone.
void Hub::Stop() {
  std::shared_ptr<role> r;
  {
    syncx::Lock l(mu_);
    if (stopped_) return;
    stopped_ = true;
    r = std::move(current_);
    current_.reset();
  }
  stop_();
  if (r) r->end();
  setState(false, false, std::vector<std::string>{});
}

}  // namespace brannox::leader
