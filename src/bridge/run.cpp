// Run: the input task that reads and routes the tool's lines, and the request tasks of a bound
// session.

#include "run/run.h"
#include "bridge/internal.h"
#include "ctx/wait.h"
#include "jsonx/keep.h"
#include "jsrt/jsrt.h"

namespace brannox::bridge {

namespace {

// Run's wake-up: the request group ended, the input group ended, or the input task finished.
struct ending {
  syncx::Mutex mu;
  syncx::CondVar cv;
  bool ended GUARDED_BY(mu) = false;
  bool input_done GUARDED_BY(mu) = false;

  void set(bool input) {
    syncx::Lock lk(mu);
    ended = true;
    if (input) input_done = true;
    cv.NotifyAll();
  }
  bool wait() {
    syncx::Lock lk(mu);
    while (!ended) cv.Wait(lk);
    return input_done;
  }
};

// Bound requests in flight, and the input's wait while the cap is reached.
struct inflight {
  syncx::Mutex mu;
  syncx::CondVar cv;
  int n GUARDED_BY(mu) = 0;

  // False when the context ended while waiting for room.
  bool enter(const ctx::Ctx& c) {
    syncx::Lock lk(mu);
    if (!ctx::WaitUntil(c, lk, cv, [&]() REQUIRES(mu) { return n < kMaxInFlight; })) return false;
    ++n;
    return true;
  }
  void leave() {
    syncx::Lock lk(mu);
    --n;
    cv.NotifyOne();
  }
};

// What the unbound session reads of an initialize.
constexpr jsonx::Keep kProtocol[] = {{"protocolVersion"}};
constexpr jsonx::Keep kInitialize[] = {{"jsonrpc"}, {"id"}, {"method"}, {"params", kProtocol}};

// The params of an initialize line as their text: an object, or {} for anything else.
std::string paramsOf(std::string_view line) {
  const std::optional<std::string_view> params = jsonx::MemberText(line, "params");
  return params && params->starts_with('{') ? std::string(*params) : std::string("{}");
}

bool is_null(const jsonx::Value& v) {
  return v.IsNone() || (v.kind() == jsonx::Kind::Object && !v.AsObject());
}

// A bound request in flight, which the tool may cancel.
struct call {
  jsonx::Value id;
  ctx::Ctx context;      // ends when the tool cancels it: nothing more is written for it
  ctx::CancelFunc stop;  // ends its transfer and its wait to be written
  // Set when the tool cancels it: its lines left to be written are dropped.
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
  // Under calls::mu:
  bool cancelled = false;
  bool left = false;  // its place among the kMaxInFlight was given back
};

// The bound requests in flight. A cancelled one gives its place back at once and has nothing
// written for it, whatever its task still finds.
struct calls {
  syncx::Mutex mu;  // before inflight's
  std::vector<std::shared_ptr<call>> open GUARDED_BY(mu);

  void add(std::shared_ptr<call> c) {
    syncx::Lock lk(mu);
    open.push_back(std::move(c));
  }
  // Cancels every request in flight with this id.
  void cancel(const jsonx::Value& id, inflight& flight) {
    std::vector<ctx::CancelFunc> stops;
    {
      syncx::Lock lk(mu);
      for (const auto& c : open) {
        if (c->cancelled || !mcpclient::SameID(c->id, id)) continue;
        c->cancelled = true;
        *c->dropped = true;
        stops.push_back(c->stop);
        give_back(*c, flight);
      }
    }
    for (const auto& stop : stops) stop();
  }
  // Writes f unless it belongs to a request that was cancelled before its turn (c is null for a
  // notification). Not under mu: a cancel must not wait for a write to a slow tool.
  void write(const call* c, const jsonx::Object& f, frameWriter& out) {
    out.write(f, c ? c->context : nullptr, c ? c->dropped : nullptr);
  }
  void writeLine(const call* c, std::string line, frameWriter& out) {
    out.writeLine(std::move(line), c ? c->context : nullptr, c ? c->dropped : nullptr);
  }
  // c's task ends.
  void end(const std::shared_ptr<call>& c, inflight& flight) {
    syncx::Lock lk(mu);
    std::erase(open, c);
    give_back(*c, flight);
  }
  void give_back(call& c, inflight& flight) REQUIRES(mu) {
    if (c.left) return;
    c.left = true;
    flight.leave();
  }
};

// What one run shares between its tasks.
struct state {
  Options o;
  std::string err;
  std::optional<agentcfg::Config> binding;  // the input task's alone
  bool logged = false;                      // the input task's alone
  std::shared_ptr<run::Group> requests;
  frameWriter* out = nullptr;
  unbound* offer = nullptr;
  inflight flight;
  calls flying;
  // Made by Run, once its options are known; the session keeps its text in the room.
  std::unique_ptr<budget> room;
  std::unique_ptr<platformSession> session;
};

// A bound line's task is over: its place among the kMaxInFlight is free again.
void done(state& s, const std::shared_ptr<call>& c) {
  if (!c) {
    s.flight.leave();
    return;
  }
  s.flying.end(c, s.flight);
  c->stop();
}

// Starts the task of a bound line that has its place; a request can be cancelled by the tool.
// held is its part of the memory budget; body, when not empty, the line as it came (sent in place
// of the request's encoding).
void start(state& s, const mcpclient::Identity& identity, const jsonx::Object& request,
           const jsonx::Value& id, bool notification, std::shared_ptr<hold> held, std::string body) {
  std::shared_ptr<call> tracked;
  ctx::Ctx rc = s.requests->Context();
  if (!notification) {
    auto [cc, stop] = ctx::WithCancel(rc);
    rc = cc;
    tracked = std::make_shared<call>(call{id, cc, stop});
    s.flying.add(tracked);
  }
  auto sent = std::make_shared<std::string>(std::move(body));
  Status started = s.requests->Go(
      "mcp request",
      [&s, identity, request, id, notification, tracked, rc, held, sent](const ctx::Ctx&) -> Err {
        struct done_on_exit {
          state& s;
          const std::shared_ptr<call>& c;
          ~done_on_exit() { done(s, c); }
        } guard{s, tracked};
        upstream up{s.session.get(), held.get(), nullptr, nullptr};
        if (tracked) {
          up.pass = [&s, &tracked](const jsonx::Object& m) { s.flying.write(tracked.get(), m, *s.out); };
          up.line = [&s, &tracked](std::string l) {
            s.flying.writeLine(tracked.get(), std::move(l), *s.out);
          };
        }
        // An answer only relayed is held as the text it came as.
        std::string text;
        mcpclient::ForwardOptions fo{.Body = std::move(*sent), .Room = held.get(), .Text = &text};
        if (auto f = answerBound(rc, identity, request, id, notification, s.o, up, std::move(fo))) {
          s.flying.write(tracked.get(), *f, *s.out);
        } else if (!text.empty()) {
          s.flying.writeLine(tracked.get(), std::move(text), *s.out);
        }
        return nullptr;
      });
  if (!started.ok()) {
    // No thread for it: the request is answered as failed, and its place is free again.
    done(s, tracked);
    if (!notification) s.out->write(mcpclient::ErrorFrame(id, -32603, started.error().Text()));
  }
}

// Routes one line that was read; the input task's only.
void route(state& s, std::string line) {
  std::string_view text = jsrt::Trim(line);
  if (text.empty()) return;
  // Decoding can hold many times a line's size (40 bytes for each 0 of [0,0,...]): a line is
  // first read as its shell, and a large one decoded whole only when more of it is needed.
  std::size_t whole = 0;
  auto scanned = scanLine(text, whole);
  if (!scanned.ok()) {
    s.out->write(mcpclient::ErrorFrame(nullptr, -32700, "parse error"));
    return;
  }
  jsonx::Object request = scanned->AsObject();
  if (!request) {
    s.out->write(mcpclient::ErrorFrame(nullptr, -32600, "invalid request"));
    return;
  }
  bool shell = true;
  auto decode_whole = [&] {
    if (!shell) return;
    request = jsonx::Decode(text)->AsObject();
    shell = false;
  };
  if (whole <= kDecodeWholeUpTo) decode_whole();
  // Plain variables, not a structured binding: the request task's lambda captures the id.
  const auto got = request.Get("id");
  const jsonx::Value id = got.first;
  const bool has_id = got.second;
  const bool notification = !has_id || is_null(id);

  if (!s.err.empty()) {
    if (!notification) s.out->write(mcpclient::ErrorFrame(id, -32603, "brannox mcp: " + s.err));
    return;
  }
  // The platform session the bridge may have to open itself takes the params of the tool's last
  // initialize, as their text.
  const bool initialize = methodIs(request, "initialize");
  if (s.binding) {
    if (auto refusal = contradicted(usernameOf(*s.binding), request, id, notification, s.logged, s.o)) {
      s.out->write(*refusal);
      return;
    }
    // A line decoded here takes its room first: its decoding can hold many times its text.
    const bool decode = shell && needsWhole(request, s.o);
    // Before this line waits for a place: the cancelled request gives its own back.
    if (methodIs(request, "notifications/cancelled")) {
      if (jsonx::Object params = request.ObjectAt("params"); params && params.Has("requestId"))
        s.flying.cancel(params.Get("requestId").first, s.flight);
    }
    // What it holds while in flight: the line, then its decoding or the copy sent as it came, and
    // the text Forward encodes of a decoded one.
    const std::size_t cost = costs::request(text, !shell || decode ? whole : 0);
    if (!s.flight.enter(s.requests->Context())) return;
    if (!s.room->admit(s.requests->Context(), cost)) {
      s.flight.leave();
      return;
    }
    if (decode) decode_whole();
    if (initialize) s.session->remember(paramsOf(text), true);
    // A line sent as it came is handed on, not copied, when nothing was trimmed off it.
    std::string body;
    if (shell) body = text.size() == line.size() ? std::move(line) : std::string(text);
    start(s, identityOf(*s.binding), request, id, notification, std::make_shared<hold>(*s.room, cost),
          std::move(body));
    return;
  }
  if (initialize) {
    s.session->remember(paramsOf(text), false);
    // The unbound session answers it itself, from its version alone.
    if (shell) {
      if (auto read = jsonx::DecodeKeeping(text, kInitialize); read.ok()) request = read->AsObject();
    }
  } else {
    decode_whole();
  }
  if (auto cfg = s.offer->handle(request, id, has_id, notification, *s.out)) {
    s.binding = std::move(*cfg);
    s.session->openFirst();
  }
}

}  // namespace

Err Run(const ctx::Ctx& c, std::optional<agentcfg::Config> bound, std::vector<agentcfg::Entry> available,
        std::string err, Options o) {
  auto [requests, request_ctx] = run::Group::New(c);
  auto [input, input_ctx] = run::Group::New(c);
  auto wake = std::make_shared<ending>();
  auto unhook_requests = request_ctx->AfterCancel([wake] { wake->set(false); });
  auto unhook_input = input_ctx->AfterCancel([wake] { wake->set(false); });

  state s;
  s.o = std::move(o);
  s.err = std::move(err);
  s.binding = std::move(bound);
  s.requests = requests;
  s.room = std::make_unique<budget>(s.o.Bounds, s.o.SpillDir);
  s.session = std::make_unique<platformSession>(*s.room);
  // Copies of short lines waiting to be written count with the answers.
  frameWriter out(
      s.o.Stdout, requests->StopFunc(),
      {[&s](std::size_t n) { return s.room->tryGrow(n); }, [&s](std::size_t n) { s.room->shrink(n); }});
  unbound offer(s.o, std::move(available));
  s.out = &out;
  s.offer = &offer;

  if (!s.err.empty() && s.o.Logf) s.o.Logf("mcp: " + s.err);

  Status reading = input->Go("mcp stdin", [&s, wake, request_ctx = request_ctx](const ctx::Ctx& ic) -> Err {
    struct done_on_exit {
      ending& e;
      ~done_on_exit() { e.set(true); }
    } guard{*wake};
    lineReader lines(*s.o.Stdin);
    for (;;) {
      auto line = lines.next(ic);
      if (request_ctx->Done()) return nullptr;
      if (!line.ok()) {
        if (fault::Is(line.error(), errLineTooLong())) {
          s.out->write(mcpclient::ErrorFrame(nullptr, -32700, "parse error"));
          continue;
        }
        return nullptr;
      }
      route(s, std::move(*line));
    }
  });
  // Without its input task the run has nothing to wait for.
  if (!reading.ok()) wake->set(true);
  if (reading.ok() && s.o.Reading) s.o.Reading();

  const bool input_done = wake->wait();
  Err result;
  if (!reading.ok()) {
    result = reading.error();
  } else if (out.failed()) {
    result = ErrStdoutClosed();
  } else {
    if (input_done) result = input->Wait();
    if (!result) {
      result = requests->Wait();
      if (out.failed()) result = ErrStdoutClosed();
    }
  }
  // Whatever ended the run, the input task stops at its read and every task is joined before the
  // state they share goes away.
  input->Stop();
  requests->Stop();
  input->Wait();
  requests->Wait();
  unhook_requests();
  unhook_input();
  return result;
}

}  // namespace brannox::bridge
