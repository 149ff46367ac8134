// The pool's agents and their getters, stopping couriers, closing hubs, the receiver and the
// agents' terminals.

#include "pool/pool.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "courier/texts.h"
#include "hub/hub.h"
#include "pool/terminal.h"
#include "registry/registry.h"
#include "term/native.h"

namespace brannox::pool {

namespace {

// The longest quitWait lets a tool take to exit after its quit command, looked at once a second.
// The message for a tool that outlasts it prints this number, so the two stay in step.
constexpr auto kQuitWait = std::chrono::seconds(15);
// Close takes no context, so this is the limit sayGoodbye sets on its one network call.
constexpr auto kGoodbyeTimeout = std::chrono::seconds(2);

// Puts two objects behind one Hub: the election loop runs in leader::Hub, while the per-agent
// calls go to a waker made over that same hub.
class leaderHub final : public Hub {
 public:
  explicit leaderHub(leader::Options o) : hub_(std::move(o)), waker_(courier::LeaderWaker(hub_)) {}
  Err Start() override { return hub_.Start(); }
  void Stop() override { hub_.Stop(); }
  void Add(const std::string& username, const std::string& token, const std::string& config_path,
           hub::WakeFunc on_wake) override {
    waker_->Add(username, token, config_path, std::move(on_wake));
  }
  void Remove(const std::string& username) override { waker_->Remove(username); }
  void SetIdleVote(const std::string& username, bool may_idle) override {
    waker_->SetIdleVote(username, may_idle);
  }
  bool IsAsleep() override { return waker_->IsAsleep(); }
  bool IsConnectedFor(const std::string& username) override { return waker_->IsConnectedFor(username); }
  void Wake() override { waker_->Wake(); }

 private:
  // Declared before waker_, which is made from it: members are built in this order and destroyed
  // in reverse, so the hub is there for the waker's whole life.
  leader::Hub hub_;
  std::unique_ptr<courier::Waker> waker_;
};

class wakeReceiver final : public Receiver {
 public:
  explicit wakeReceiver(std::shared_ptr<wake::Receiver> r)
      : receiver_(std::move(r)), router_(courier::ReceiverRouter(*receiver_)) {}
  Result<int> Start() override { return receiver_->Start(); }
  Status Stop() override { return receiver_->Stop(); }
  void Route(const std::string& username, std::string secret, wake::WakeFunc on_wake) override {
    router_->Route(username, std::move(secret), std::move(on_wake));
  }
  void Unroute(const std::string& username) override { router_->Unroute(username); }
  std::optional<clock::Time> LastWakeAt() override { return router_->LastWakeAt(); }

 private:
  // Declared before router_ for the same reason as in leaderHub: the router is made over
  // *receiver_.
  std::shared_ptr<wake::Receiver> receiver_;
  std::unique_ptr<courier::Router> router_;
};

}  // namespace

std::shared_ptr<Hub> NewLeaderHub(leader::Options o) {
  return std::make_shared<leaderHub>(std::move(o));
}

std::shared_ptr<Receiver> NewWakeReceiver(int port, const std::string& bind, wake::LogFunc log,
                                          clock::Clock* clock, std::shared_ptr<run::Group> group) {
  return std::make_shared<wakeReceiver>(
      wake::Receiver::New(port, bind, std::move(log), clock, std::move(group)));
}

// --- Agent ---

Agent::Agent(agentcfg::Entry entry) : Entry(std::move(entry)) {
  // Starts as the config's username, but a start can replace it with the platform's name. Entry is
  // const, so lookups go by Entry.Username and still find a renamed agent.
  name_ = Entry.Username;
}

std::string Agent::Name() const {
  syncx::Lock l(mu_);
  return name_;
}

bool Agent::Running() const {
  syncx::Lock l(mu_);
  return running_;
}

std::string Agent::Provider() const {
  syncx::Lock l(mu_);
  return provider_;
}

std::string Agent::Session() const {
  syncx::Lock l(mu_);
  return session_;
}

courier::Settings Agent::Settings() const {
  syncx::Lock l(mu_);
  return settings_;
}

Delivery Agent::Last() const {
  syncx::Lock l(mu_);
  return last_;
}

int Agent::Outcome() const {
  syncx::Lock l(mu_);
  return outcome_;
}

std::string Agent::StoppedReason() const {
  syncx::Lock l(mu_);
  return stoppedReason_.empty() ? "stopped" : stoppedReason_;
}

// Takes its own reference to the courier under the lock and questions it afterwards, so a Stop
// that empties engine_ meanwhile cannot destroy it during the call. Without a courier or a held
// pointer the answer is empty.
std::string Agent::Held(clock::Time now) const {
  std::shared_ptr<courier::Courier> engine;
  std::string name;
  {
    syncx::Lock l(mu_);
    engine = engine_;
    name = name_;
  }
  if (!engine) return "";
  std::shared_ptr<const courier::HeldPointer> held = engine->HeldView();
  if (!held) return "";
  return "a message held for " + courier::HeldFor(held->Since, now) + ": " +
         courier::HeldNotice(held->Question, held->Person, name);
}

// --- Pool ---

Pool::Pool(Options o) : opts_(std::move(o)), clock_(clock::Or(opts_.Clock)) {
  // Writes the resolved clock back, so the backends, which get opts_.Clock, and quitWait, which
  // uses clock_, run on the same time.
  if (!opts_.Clock) opts_.Clock = &clock_;
  if (opts_.LockKind.empty()) opts_.LockKind = "pool";
  // Separate from Clock on purpose: a fake Clock moves waits but leaves event times on the system
  // time unless Now is set too.
  if (!opts_.Now) opts_.Now = [] { return clock::System().Now(); };
  if (!opts_.CursorApprove) opts_.CursorApprove = courier::CursorApproverFor(opts_.Snapshot.Entries());
  if (!opts_.NewBackend) {
    AttachOptions a{.Project = opts_.Project,
                    .GOOS = opts_.GOOS,
                    .Snapshot = opts_.Snapshot,
                    .Clock = opts_.Clock,
                    .Group = opts_.Group,
                    .Executable = opts_.Executable,
                    // The couriers' terminal checks share one look per tmux server.
                    .Census = std::make_shared<term::Census>(term::kCensusMaxAge, opts_.Clock)};
    // The lambda keeps its own copy of a, whose Census is a shared pointer, so the terminals made
    // through it share one census.
    opts_.NewBackend = [a](const courier::Terminal& t) { return Backend(t, a); };
  }
  if (!opts_.NewHub) opts_.NewHub = NewLeaderHub;
  if (!opts_.NewReceiver) opts_.NewReceiver = NewWakeReceiver;
  if (opts_.Processes) registry::Sweep(opts_.Locator, *opts_.Processes);
  syncx::Lock l(mu_);
  for (agentcfg::Entry& e : agentcfg::Pool(opts_.AgentsDir))
    agents_.push_back(std::make_shared<Agent>(std::move(e)));
}

Pool::~Pool() = default;

std::unique_ptr<Pool> New(Options o) {
  return std::make_unique<Pool>(std::move(o));
}

void Pool::log(const std::string& text) const {
  if (opts_.Log) opts_.Log("brannox: " + text);
}

void Pool::say(const std::string& text) const {
  if (opts_.Say) opts_.Say(text);
}

clock::Time Pool::now() const {
  return opts_.Now();
}

std::vector<std::shared_ptr<Agent>> Pool::Agents() const {
  syncx::Lock l(mu_);
  return agents_;
}

std::shared_ptr<Agent> Pool::AgentNamed(const std::string& username) const {
  syncx::Lock l(mu_);
  for (const auto& a : agents_) {
    if (a->Entry.Username == username) return a;
  }
  return nullptr;
}

// Searches and appends under one hold of mu_, so two callers with the same new name end up with
// one agent. For a known name config_path is ignored.
std::shared_ptr<Agent> Pool::Adopt(const std::string& username, const std::string& config_path) {
  syncx::Lock l(mu_);
  for (const auto& a : agents_) {
    if (a->Entry.Username == username) return a;
  }
  agents_.push_back(std::make_shared<Agent>(agentcfg::Entry{username, config_path}));
  return agents_.back();
}

// Receipts and deliveries fill separate halves of last_; other events pass straight through. Emit
// runs after the agent's lock is released, so its callback may call the agent's getters.
void Pool::note(const std::shared_ptr<Agent>& a, const jsonx::Object& event) const {
  std::string kind = event.String("event");
  if (kind == "receipt") {
    auto [seconds, present] = event.Get("seconds");
    syncx::Lock l(a->mu_);
    a->last_.ReceiptAt = now();
    // A receipt without seconds clears the earlier value, so an old number is not paired with the
    // new time.
    a->last_.ReceiptSeconds = present ? std::optional<jsonx::Value>(seconds) : std::nullopt;
  } else if (kind == "delivered") {
    const jsonx::Value* sender = event.Find("sender");
    // A sender that is not a string becomes text, so 42 is kept as "42"; an absent or none sender
    // gives "".
    std::string from = sender && !sender->IsNone() ? jsonx::ToString(*sender) : "";
    syncx::Lock l(a->mu_);
    a->last_.DeliveredAt = now();
    a->last_.From = std::move(from);
  }
  if (opts_.Emit) opts_.Emit(event);
}

// Takes what it needs under the lock, then stops and waits without it: note takes the same mutex,
// so a task still reporting an event could otherwise not finish.
void Pool::Stop(const std::shared_ptr<Agent>& a) {
  ctx::CancelFunc stop;
  ctx::Ctx done;
  std::shared_ptr<courier::Courier> engine;
  {
    syncx::Lock l(a->mu_);
    stop = a->stop_;
    done = a->done_;
    // With engine_ emptied, Held answers "" at once and a second Stop has no courier to stop or
    // claims to release.
    engine = std::move(a->engine_);
    a->engine_ = nullptr;
    // An agent that is not running keeps the reason it already has.
    if (a->running_) a->stoppedReason_ = "stopping";
  }
  if (engine) engine->Stop();
  if (stop) {
    stop();
    if (done) done->Wait();
  }
  // Claims go with the courier, as they do when its task ends by itself; another session may
  // take its conversations now.
  if (engine) engine->ReleaseClaims();
}

// Works on a copy of the list and stops one agent after another, since each Stop waits for its
// task.
void Pool::StopAll() {
  for (const auto& a : Agents()) {
    if (a->Running()) Stop(a);
  }
}

void Pool::Wait() {
  for (const auto& a : Agents()) {
    ctx::Ctx done;
    {
      syncx::Lock l(a->mu_);
      done = a->done_;
    }
    if (done) done->Wait();
  }
}

// Moves the hubs and the receiver out under mu_ and stops them after releasing it, so a slow stop
// does not block calls such as Agents().
void Pool::Close() {
  std::map<std::string, std::shared_ptr<Hub>> hubs;
  std::shared_ptr<Receiver> receiver;
  {
    syncx::Lock l(mu_);
    hubs.swap(hubs_);
    receiver = std::move(receiver_);
    receiver_ = nullptr;
  }
  for (auto& [origin, h] : hubs) h->Stop();
  // Only without a hub: a hub's own stop takes care of the leaving.
  if (hubs.empty()) sayGoodbye();
  if (receiver) {
    if (Status st = receiver->Stop(); !st.ok()) {
      log(fmt::format(
          "the wake receiver did not stop cleanly ({}) — the platform's next call to it will be refused",
          st.error().Text()));
    }
  }
}

// Reads the configs afresh and makes one call with the first that loads and has a non-empty string
// token. It returns after that try even if the call failed. With aaron lacking a token and bob and
// carol having one, bob's is used.
void Pool::sayGoodbye() const {
  if (!opts_.Session || !opts_.Net || opts_.HostID.empty()) return;
  for (const agentcfg::Entry& e : agentcfg::Pool(opts_.AgentsDir)) {
    auto cfg = agentcfg::Load(e.Path, opts_.HostID);
    if (!cfg.ok()) continue;
    const jsonx::Value* token = cfg->File.Find("token");
    if (!token || !token->AsString() || token->AsString()->empty()) continue;
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), kGoodbyeTimeout);
    (void)hub::Leave(c, *opts_.Net, cfg->Host(), *token->AsString(), opts_.HostID, opts_.Session->ID());
    cancel();
    return;
  }
}

void Pool::CloseTerminals(const ctx::Ctx& c, const SayFunc& say) {
  for (const auto& a : Agents()) closeTerminal(c, a, say);
  auto native = opts_.NewBackend(
      courier::Terminal{.Cwd = opts_.Project, .Session = "", .Backend = "native", .Tmux = ""});
  if (!native.ok()) return;
  // A factory may return another kind of backend; the cast then gives null and no daemon is shut
  // down.
  if (auto* n = dynamic_cast<term::Native*>(native->get())) (void)n->Shutdown(c);
}

// The courier must end first: one that still runs relaunches a tool it finds dead.
bool Pool::StopAndClose(const ctx::Ctx& c, const std::shared_ptr<Agent>& a, const SayFunc& say) {
  Stop(a);
  return closeTerminal(c, a, say);
}

// True also covers having no terminal to close: no session name, no backend, or a session that
// does not exist. Only a failed CloseSession gives false.
bool Pool::closeTerminal(const ctx::Ctx& c, const std::shared_ptr<Agent>& a, const SayFunc& say) {
  courier::Settings s = a->Settings();
  std::string name = a->Name();
  if (s.Session.empty()) return true;
  auto backend = opts_.NewBackend(s.Terminal());
  if (!backend.ok()) return true;
  term::Backend& b = **backend;
  if (!b.Exists(c, s.Session)) return true;
  std::optional<courier::ProviderProfile> profile = courier::ProviderNamed(s.Provider);
  if (profile && !profile->QuitCommand.empty()) {
    // Ends without a line break because the text from quitWait completes the line.
    say("  " + name + ": typing " + profile->QuitCommand + " …");
    // A failed quit is not reported: the kill below closes the session anyway.
    (void)b.Type(c, s.Session, profile->QuitCommand, profile->EnterPause);
    say(quitWait(c, b, s.Session));
  } else {
    say("  " + name + ": no verified quit command for " + s.Provider + " — closing the session directly\n");
  }
  if (Status st = CloseSession(c, b, s.Session); !st.ok()) {
    say("  " + name + ": could not close terminal " + s.Session + ": " + st.error().Text() + "\n");
    return false;
  }
  say("  " + name + ": terminal closed\n");
  return true;
}

std::string Pool::quitWait(const ctx::Ctx& c, term::Backend& b, const std::string& session) {
  clock::Time deadline = clock_.Now().Add(kQuitWait);
  // Sleeps before each look, so the tool gets a second to react first. A Sleep that fails, as on a
  // cancelled context, ends the wait early and the caller goes on to close the session.
  while (clock_.Now().Before(deadline) && clock_.Sleep(c, std::chrono::seconds(1)).ok()) {
    auto state = b.State(c, session);
    // A state that cannot be read counts as an exit, as the session may have gone with its tool.
    if (!state.ok() || state->Dead) return " exited on its own\n";
  }
  return fmt::format(" still running after {}s — closing anyway\n", kQuitWait.count());
}

}  // namespace brannox::pool
