// Run: the input task that reads and routes the tool's lines, and the request tasks of a bound
// session.

#include <atomic>

#include "bridge/internal.h"
#include "jsrt/jsrt.h"
#include "run/run.h"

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
    while (n >= kMaxInFlight) {
      if (c->Done()) return false;
      // A request that ends wakes this at once; the group's end is seen within the timeout.
      cv.WaitUntil(lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    }
    ++n;
    return true;
  }
  void leave() {
    syncx::Lock lk(mu);
    --n;
    cv.NotifyOne();
  }
};

bool is_null(const jsonx::Value& v) { return v.IsNone() || (v.kind() == jsonx::Kind::Object && !v.AsObject()); }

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
  budget room;
};

// Routes one line that was read; the input task's only.
void route(state& s, const std::string& line) {
  std::string_view text = jsrt::Trim(line);
  if (text.empty()) return;
  // Decoding can hold many times a line's size (40 bytes for each 0 of [0,0,...]): a large line
  // is first read as its shell, and decoded whole only when more of it is needed.
  const std::size_t whole = jsonx::DecodedSize(text);
  const bool large = whole > kDecodeWholeUpTo;
  jsonx::Object request;
  if (large) {
    if (!jsonx::Check(text).ok()) {
      s.out->write(mcpclient::ErrorFrame(nullptr, -32700, "parse error"));
      return;
    }
    if (text.front() == '{') request = shellOf(text);
  } else {
    auto doc = jsonx::Decode(text);
    if (!doc.ok()) {
      s.out->write(mcpclient::ErrorFrame(nullptr, -32700, "parse error"));
      return;
    }
    request = doc->AsObject();
  }
  if (!request) {
    s.out->write(mcpclient::ErrorFrame(nullptr, -32600, "invalid request"));
    return;
  }
  bool shell = large;
  auto decode_whole = [&] {
    if (!shell) return;
    request = jsonx::Decode(text)->AsObject();
    shell = false;
  };
  // Plain variables, not a structured binding: the request task's lambda captures the id.
  const auto got = request.Get("id");
  const jsonx::Value id = got.first;
  const bool has_id = got.second;
  const bool notification = !has_id || is_null(id);

  if (!s.err.empty()) {
    if (!notification) s.out->write(mcpclient::ErrorFrame(id, -32603, "brannox mcp: " + s.err));
    return;
  }
  if (s.binding) {
    if (auto refusal = contradicted(usernameOf(*s.binding), request, id, notification, s.logged, s.o)) {
      s.out->write(*refusal);
      return;
    }
    if (shell && needsWhole(request, s.o)) decode_whole();
    // What it holds while in flight: the line, then its decoding or the copy sent as it came, and
    // the text Forward encodes of a decoded one.
    const std::size_t cost = shell ? 2 * text.size() : 2 * text.size() + whole;
    mcpclient::Identity identity = identityOf(*s.binding);
    if (!s.flight.enter(s.requests->Context())) return;
    if (!s.room.admit(s.requests->Context(), cost)) {
      s.flight.leave();
      return;
    }
    auto held = std::make_shared<hold>(s.room, cost);
    auto body = std::make_shared<std::string>(shell ? std::string(text) : std::string());
    Status started =
        s.requests->Go("mcp request", [&s, identity, request, id, notification, held, body](const ctx::Ctx& c) -> Err {
          struct leave_on_exit {
            inflight& f;
            ~leave_on_exit() { f.leave(); }
          } guard{s.flight};
          mcpclient::ForwardOptions fo{std::move(*body), [held](std::size_t n) { return held->grow(n); }};
          if (auto f = answerBound(c, identity, request, id, notification, s.o, std::move(fo))) s.out->write(*f);
          return nullptr;
        });
    if (!started.ok()) {
      // No thread for it: the request is answered as failed, and its place is free again.
      s.flight.leave();
      if (!notification) s.out->write(mcpclient::ErrorFrame(id, -32603, started.error().Text()));
    }
    return;
  }
  decode_whole();
  if (auto cfg = s.offer->handle(request, id, has_id, notification, *s.out)) s.binding = std::move(*cfg);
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
  frameWriter out(s.o.Stdout, requests->StopFunc());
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
      route(s, *line);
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
