// The menu's seams over the pool: its rows and operations, and the person's lines.
#include "app/courierrun.h"
#include "app/internal.h"
#include "courier/state.h"
#include "lockfile/lockfile.h"
#include "pool/terminal.h"
#include "term/tmux.h"
#include "tty/tty.h"

namespace brannox::app {

namespace {

int fd_of(const std::shared_ptr<Writer>& w) {
  return w ? w->Fd() : -1;
}

}  // namespace

menu::Row poolRunner::rowOf(const std::shared_ptr<pool::Agent>& a, const std::vector<registry::Entry>& live) {
  const courier::Settings s = a->Settings();
  const pool::Delivery last = a->Last();
  menu::Row r;
  r.Key = a->Entry.Username;
  r.Name = a->Name();
  r.Running = a->Running();
  r.Provider = a->Provider();
  r.Session = a->Session();
  r.Permissions = s.Permissions;
  r.Backend = s.Backend;
  r.StoppedReason = a->StoppedReason();
  r.Last = menu::Delivery{.At = last.DeliveredAt,
                          .From = last.From,
                          .ReceiptAt = last.ReceiptAt,
                          .Seconds = last.ReceiptSeconds.value_or(jsonx::Value())};
  r.ByHand = describeHand(handStartedIn(live, a->Entry.Path));
  r.Held = a->Held(ctx_.env.Now ? ctx_.env.Now() : clock::System().Now());
  if (!r.Running) {
    auto [pid, alive] = lockHolder(ctx_, courier::LockPath(a->Entry.Path));
    if (alive && pid != ctx_.env.PID) r.Elsewhere = pid;
  }
  return r;
}

std::vector<menu::Row> poolRunner::Rows() {
  std::vector<menu::Row> rows;
  if (!pool_) return rows;
  // One read of the registry for every row.
  registry::SystemProcesses procs;
  const std::vector<registry::Entry> live = registry::Live(ctx_.env.Locator, procs);
  for (const auto& a : pool_->Agents()) rows.push_back(rowOf(a, live));
  return rows;
}

bool poolRunner::Start(const ctx::Ctx& c, const std::string& key, const std::string& permissions) {
  auto a = pool_ ? pool_->AgentNamed(key) : nullptr;
  return a && pool_->Start(c, a, permissions);
}

bool poolRunner::Stop(const ctx::Ctx& c, const std::string& key, const menu::SayFunc& say) {
  auto a = pool_ ? pool_->AgentNamed(key) : nullptr;
  return a && pool_->StopAndClose(c, a, say);
}

void poolRunner::CloseTerminals(const ctx::Ctx& c, const menu::SayFunc& say) {
  if (!pool_) return;
  // A courier still running would relaunch the terminal closed under it.
  pool_->StopAll();
  pool_->CloseTerminals(c, say);
}

std::pair<int, Err> poolRunner::Attach(const ctx::Ctx& c, const std::string& key) {
  auto a = pool_ ? pool_->AgentNamed(key) : nullptr;
  if (!a) return {0, fault::Errorf("no such agent")};
  const courier::Settings s = a->Settings();
  const int in = ctx_.env.Stdin ? ctx_.env.Stdin->Fd() : -1;
  const int out = fd_of(ctx_.env.Stdout);
  if (s.Backend == "native") {
    auto [g, gc] = run::Group::New(c);
    pool::AttachOptions o{.Project = project_,
                          .GOOS = ctx_.env.GOOS,
                          .Snapshot = ctx_.env.Snapshot,
                          .Clock = nullptr,
                          .Group = g,
                          .Executable = ctx_.env.Executable};
    Status st = pool::AttachNative(gc, s.Terminal(), in, out, o);
    g->Stop();
    Err waited = g->Wait();
    return {0, st.ok() ? waited : st.error()};
  }
  auto tmux = term::NewTmux(s.Tmux, ctx_.env.Snapshot);
  if (!tmux.ok()) return {0, tmux.error()};
  tmux->EnsureDetachKey(c);
  return pool::Attach(c, *tmux, s.Session, ctx_.env.Snapshot, in, out, fd_of(ctx_.env.Stderr));
}

std::pair<menu::Row, bool> poolRunner::AddAgent(const ctx::Ctx& c) {
  auto [origin, code] = hostFor(ctx_);
  if (code != 0) return {{}, false};
  // A stop request that ends the run ends the wait for approval too.
  auto [saved, err] = authorize(ctx_, project_, origin, c);
  if (err) {
    ctx_.logf("{}", err.Text());
    return {{}, false};
  }
  if (saved.empty() || !pool_) return {{}, false};
  registry::SystemProcesses procs;
  const std::vector<registry::Entry> live = registry::Live(ctx_.env.Locator, procs);
  std::optional<menu::Row> first;
  for (const auto& e : agentcfg::Pool(agentsDir(project_))) {
    if (std::find(saved.begin(), saved.end(), e.Username) == saved.end()) continue;
    auto a = pool_->Adopt(e.Username, e.Path);
    if (e.Username == saved.front()) first = rowOf(a, live);
  }
  if (!first) return {{}, false};
  return {*first, true};
}

Result<std::string> terminalPrompt::ReadLine(const ctx::Ctx& c) {
  const int fd = env_.Stdin ? env_.Stdin->Fd() : -1;
  if (fd < 0) return fault::Errorf("end of input");
  return tty::ReadLine(c, fd);
}

}  // namespace brannox::app
