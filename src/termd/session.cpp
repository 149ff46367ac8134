// Sessions: a program in a pseudo terminal, its output pump, its exit, attached clients.
#include <chrono>

#include "termd/internal.h"

namespace brannox::termd {

using namespace std::chrono_literals;

Result<SessionPtr> ServerState::spawn(const std::vector<std::string>& command, const std::string& cwd,
                                      std::uint16_t columns, std::uint16_t rows) {
  ASSIGN_OR_RETURN(pty::Terminal tty, pty::Open(columns, rows));
  // The command must not be empty: its first element is the program and the rest are its
  // arguments.
  procenv::Cmd c = options.Snapshot.Command(nullptr, {}, command[0],
                                            std::vector<std::string>(command.begin() + 1, command.end()));
  c.Dir = cwd;
  auto child = tty.Start(c);
  if (!child.ok()) {
    (void)tty.Close();
    return child.error();
  }
  (void)tty.CloseTerminalSide();
  auto s = std::make_shared<Session>(command, cwd, tty, *child, vt::New(columns, rows));
  {
    syncx::Lock l(s->mu);
    s->activity = unixNow();
  }
  auto now = options.Now;
  auto group = options.Group;
  // The task holds the session by shared pointer, so the session lives until its program has been
  // waited for, even if the caller lets go of it.
  Status exit_task = options.Group->Go("terminal exit", [s](const ctx::Ctx&) {
    s->waitExit();
    return Err();
  });
  if (!exit_task.ok()) {
    // Nobody would reap it: the program goes now.
    (void)s->child.Kill();
    (void)s->child.Wait();
    (void)tty.Close();
    return exit_task.error();
  }
  Status output_task = options.Group->Go("terminal output", [s, now, group](const ctx::Ctx&) {
    s->pump(now, group);
    return Err();
  });
  if (!output_task.ok()) {
    // The exit task already runs and does the waiting, so killing the program and closing the
    // terminal is enough here.
    s->end();
    return output_task.error();
  }
  return s;
}

bool Session::Turn::Take(ctx::TimePoint deadline) {
  syncx::Lock l(mu_);
  while (busy_) {
    // The second look at busy_ lets a waiter whose time ran out still take a turn that was given
    // back at that moment.
    if (!cv_.WaitUntil(l, deadline) && busy_) return false;
  }
  busy_ = true;
  return true;
}

void Session::Turn::Give() {
  syncx::Lock l(mu_);
  busy_ = false;
  cv_.NotifyOne();
}

void Session::queueAnswers(int count, const std::shared_ptr<run::Group>& group) {
  static constexpr std::string_view kAnswer = "\x1b[1;1R";
  {
    syncx::Lock l(answer_mu);
    // Each answer is 6 bytes and the size is checked before each append, so the queue holds at
    // most kMaxAnswers answers; queries beyond that get none.
    for (; count > 0 && answers.size() < kMaxAnswers * kAnswer.size(); --count) answers.append(kAnswer);
    // One writer task at a time: a running one picks up what was just appended, which keeps the
    // answers in order.
    if (answering || answers.empty()) return;
    answering = true;
  }
  auto self = shared_from_this();
  Status started = group->Go("terminal answers", [self](const ctx::Ctx&) {
    for (;;) {
      std::string next;
      {
        syncx::Lock l(self->answer_mu);
        next.swap(self->answers);
        // Finding the queue empty and clearing the flag happen under one lock. Otherwise an answer
        // queued between the two would see a running writer and stay unsent.
        if (next.empty()) {
          self->answering = false;
          return Err();
        }
      }
      // Blocks while the program does not read; ends when the terminal closes.
      if (!self->tty.Control.Write(next).ok()) {
        syncx::Lock l(self->answer_mu);
        self->answers.clear();
        self->answering = false;
        return Err();
      }
    }
  });
  if (!started.ok()) {
    syncx::Lock l(answer_mu);
    answers.clear();
    answering = false;
  }
}

void Session::pump(const std::function<clock::Time()>& now, const std::shared_ptr<run::Group>& group) {
  std::string tail;
  std::string chunk(kOutputRead, '\0');
  std::vector<ClientPtr> targets;
  for (;;) {
    auto n = tty.Control.Read(chunk.data(), chunk.size());
    if (!n.ok()) return;
    std::string_view got(chunk.data(), *n);
    // Never written from here: a program that does not read its input would stop this pump.
    if (int q = cursorQueries(tail, got); q > 0) queueAnswers(q, group);
    {
      // Screen, ring and client list change under one lock, which attach also holds around
      // sendBacklog. A chunk therefore reaches a new client either in the backlog or live, not
      // both.
      syncx::Lock l(mu);
      activity = now().Unix();
      screen.Write(got);
      ring.append(got);
      // The slack up to twice the ring keeps the trim to one copy per ring's worth of output.
      if (ring.size() > 2 * kRingSize) ring.erase(0, ring.size() - kRingSize);
      // Writing goes to a copy of the list, so a slow client does not hold the session lock.
      targets = clients;
    }
    // One limit for the whole round: clients that stall share it, so a good one waits for at
    // most one of them.
    const auto deadline = ctx::Steady::now() + kClientStall;
    for (const auto& client : targets) {
      if (!client->conn->Write(got, deadline).ok()) {
        // Takes the session lock itself, so it must be called without it.
        removeClient(client);
        client->conn->Shut();
      }
    }
    // Drops the references before the next read, which may block for long, so departed clients are
    // not kept alive by it.
    targets.clear();
  }
}

void Session::waitExit() {
  auto r = child.Wait();
  int code = r.ok() ? *r : -1;
  (void)child.Kill();
  // The exit is recorded before the clients are closed, so whoever sees its connection end can
  // already read the exit code.
  ended(code);
  dropClients();
  tty.ProgramExited();
}

void Session::end() {
  if (!isDead()) (void)child.Kill();
  (void)tty.Close();
}

void Session::ended(int code) {
  syncx::Lock l(mu);
  dead = true;
  exit = code;
  exited = true;
}

bool Session::isDead() {
  syncx::Lock l(mu);
  return dead;
}

std::vector<ClientPtr> Session::takeClients() {
  syncx::Lock l(mu);
  return std::exchange(clients, {});
}

void Session::adoptClients(const std::vector<ClientPtr>& list) {
  syncx::Lock l(mu);
  for (const auto& c : list) {
    {
      // Lock order here: the session first, then the client.
      syncx::Lock cl(c->mu);
      c->owner = weak_from_this();
    }
    clients.push_back(c);
  }
}

void Session::dropClients() {
  std::vector<ClientPtr> taken = takeClients();
  closeAll(taken);
}

void Session::removeClient(const ClientPtr& c) {
  syncx::Lock l(mu);
  for (auto it = clients.begin(); it != clients.end(); ++it) {
    if (*it == c) {
      clients.erase(it);
      return;
    }
  }
}

// The caller holds mu. The client joins the list only after the backlog is written, so live output
// follows it without a gap.
bool Session::sendBacklog(const ClientPtr& c) {
  std::string_view backlog = ring;
  // The ring may hold up to twice its nominal size between trims. With a limit of 262144 and
  // 300000 bytes stored, the first 37856 are skipped.
  if (backlog.size() > kRingSize) backlog.remove_prefix(backlog.size() - kRingSize);
  if (!c->conn->Write(backlog, ctx::Steady::now() + 2s).ok()) return false;
  clients.push_back(c);
  return true;
}

void ServerState::attach(const ConnPtr& conn, LineReader& reader, const std::string& name) {
  SessionPtr s = session(name);
  if (!s) {
    answer(conn, errorAnswer("no such session"));
    return;
  }
  auto ok = okAnswer();
  ok.Set("attached", name);
  // Sent before the client is listed, so the reply precedes any terminal output.
  answer(conn, ok);
  auto client = std::make_shared<Client>(conn);
  {
    syncx::Lock cl(client->mu);
    client->owner = s;
  }
  {
    syncx::Lock l(s->mu);
    if (!s->sendBacklog(client)) return;
  }
  for (;;) {
    auto line = reader.readLine();
    if (!line.ok()) break;
    auto req = jsonx::DecodeObject(*line);
    if (!req.ok()) continue;
    // A respawn may have moved the connection: each line goes to its session of this moment.
    SessionPtr cur = client->session();
    if (!cur) break;
    // Checked before the input: a line with both keys detaches and its input is dropped.
    if (req->Truthy("detach")) break;
    if (req->Has("in")) {
      auto bytes = decodeBase64(req->String("in"));
      if (!bytes) continue;
      {
        syncx::Lock l(cur->mu);
        cur->clientInput = unixNow();
      }
      // Written without the session lock, because it can block while the program does not read,
      // and the pump needs that lock.
      if (!cur->tty.Control.Write(*bytes).ok()) break;
    } else if (auto size = req->ObjectAt("resize")) {
      int columns = number(size, "cols", kDefaultColumns);
      int rows = number(size, "rows", kDefaultRows);
      (void)cur->tty.Resize({static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows)});
      syncx::Lock l(cur->mu);
      cur->screen.Resize(columns, rows);
    }
  }
  // Asks for the owner again, since a respawn may have moved the client to another session.
  if (SessionPtr cur = client->session()) cur->removeClient(client);
}

jsonx::Object ServerState::respawn(const jsonx::Object& req) {
  std::string name = req.String("name");
  SessionPtr old = session(name);
  if (!old) return errorAnswer("no such session");
  std::vector<std::string> command = stringsOf(req, "command");
  if (command.empty()) command = old->command;
  std::string folder = req.String("cwd");
  if (folder.empty()) folder = old->cwd;
  // Taken before the old session ends, or its exit task would close these clients.
  std::vector<ClientPtr> taken = old->takeClients();
  old->end();
  auto fresh = spawn(command, folder, kDefaultColumns, kDefaultRows);
  if (!fresh.ok()) {
    closeAll(taken);
    return errorAnswer(fresh.error().Text());
  }
  SessionPtr now_there;
  {
    syncx::Lock l(mu);
    auto it = sessions.find(name);
    // The server lock was not held during the spawn, so the name may since have been removed or
    // given to another session. Only the session this call ended is replaced.
    if (it != sessions.end() && it->second == old) {
      it->second = *fresh;
      // Released before adoptClients takes the session and client locks, so the server lock is not
      // held across them.
      l.Unlock();
      (*fresh)->adoptClients(taken);
      return okAnswer();
    }
    if (it != sessions.end()) now_there = it->second;
  }
  (*fresh)->end();
  closeAll(taken);
  return errorAnswer(now_there ? "the session was restarted by somebody else"
                               : "the session was closed while it was being restarted");
}

}  // namespace brannox::termd
