#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "authorize/authorize.h"
#include "authorize/internal.h"
#include "strx/strx.h"
#include "tty/tty.h"

namespace brannox::authorize {

namespace {

// The example origin of a platform on this machine, for the --host hint.
constexpr std::string_view kLocalOrigin = "http://localhost:8000";

// A member that is absent, null or the empty text.
bool missing(const jsonx::Object& o, std::string_view key) {
  const jsonx::Value* v = o.Find(key);
  if (!v || v->IsNone()) return true;
  const std::string* s = v->AsString();
  return s && s->empty();
}

// The cancel keys and signals of one wait for approval. Stop runs once: the keys' stop first, so
// the console's mode is back before anything else is printed.
class Watchers {
 public:
  Watchers(const Options& o) {
    // Signals first: one that came after the console went raw and before they were caught would
    // end the program with the console still raw.
    if (o.Signals) signals_ = o.Signals();
    if (o.Keyboard) {
      int fd = o.Keyboard->FD;
      if (auto mode = tty::MakeRaw(fd); mode.ok()) {
        keys_.emplace(tty::Watch(fd, isCancelKey));
        fd_ = fd;
        mode_ = *mode;
      }
    }
  }
  ~Watchers() { Stop(); }
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  ctx::Ctx Keys() const { return keys_ ? keys_->Hit() : nullptr; }
  signals::Queue* Signals() const { return signals_.Channel.get(); }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    if (keys_) {
      (void)keys_->Stop();
      (void)tty::Restore(fd_, mode_);
    }
    if (signals_.Stop) signals_.Stop();
  }

 private:
  std::optional<tty::Watcher> keys_;
  int fd_ = -1;
  tty::Mode mode_;
  Interrupts signals_;
  bool stopped_ = false;
};

}  // namespace

std::string_view missingFromCode(const jsonx::Object& data) {
  for (std::string_view key : {"user_code", "device_code", "verification_uri_complete"}) {
    if (missing(data, key)) return key;
  }
  return "";
}

bool isCancelKey(unsigned char b) {
  return b == 3 || b == 27 || b == 'q' || b == 'Q';
}

Duration pollInterval(const jsonx::Object& data) {
  auto [v, present] = data.Get("interval");
  double secs = jsonx::ToNumber(v, present);
  // Absent, not a number, zero or negative: the default, so polls never follow without a pause.
  if (std::isnan(secs) || secs <= 0) return kDefaultInterval;
  // A tiny positive interval would poll the platform in a tight loop.
  if (secs < 1) return kShortestInterval;
  if (secs >= 3600) return kLongestInterval;
  return Duration(static_cast<std::int64_t>(secs * 1e9));
}

Woke wait(const ctx::Ctx& c, clock::Clock& clock, Duration interval, const ctx::Ctx& keys,
          signals::Queue* signals) {
  auto [w, cancel] = ctx::WithCancel(c);
  std::function<bool()> stop_timer = clock.AfterFunc(interval, cancel);
  std::function<bool()> unhook;
  if (keys) unhook = keys->AfterCancel(cancel);
  std::optional<signals::Signal> sig;
  if (signals) {
    sig = signals->Receive(w);
  } else {
    w->Wait();
  }
  if (unhook) unhook();
  stop_timer();
  cancel();
  if (sig) return Woke::Cancelled;
  // The key, the timer or the context: a key or signal pending by now wins over the poll.
  if ((signals && signals->TryReceive()) || (keys && keys->Done())) return Woke::Cancelled;
  return c->Done() ? Woke::Ended : Woke::Poll;
}

void flow::write(std::string_view text) {
  if (stdoutErr || !opts.Stdout) return;
  if (Status st = opts.Stdout(text); !st.ok()) stdoutErr = st.error();
}

void flow::out(std::string_view text) {
  // The flow's lines carry the platform's answers, names and errors: one line each, whatever they hold.
  print("brannox: {}\n", text);
}

std::vector<std::string> flow::run(const ctx::Ctx& c) {
  auto cleanup = ensureWritable(opts.AgentsDir);
  if (!cleanup.ok()) {
    out(fmt::format("cannot write {} ({}) — nothing was requested", opts.AgentsDir, reason(cleanup.error())));
    return {};
  }
  bool saved = false;
  // The folders made only for the probe go again unless an agent was saved in them.
  struct AtEnd {
    std::function<void()> f;
    bool& keep;
    ~AtEnd() {
      if (!keep) f();
    }
  } at_end{*cleanup, saved};

  print("Contacting {} ...\n", opts.Host);
  if (stdoutErr) return {};

  jsonx::Object ask = jsonx::NewObject();
  ask.Set("label", opts.Label);
  auto code = post(c, kCodePath, ask);
  if (!code.ok()) {
    out(code.error().Text());
    out(fmt::format("If your Brannox runs elsewhere, pass --host <origin> (for a local platform: --host {}).",
                    kLocalOrigin));
    return {};
  }
  if (code->status != 200 && code->status != 201) {
    out(fmt::format("could not start the authorization (HTTP {})", code->status));
    return {};
  }
  jsonx::Object data = code->body.ObjectAt("data");
  if (!data) data = jsonx::NewObject();
  if (std::string_view key = missingFromCode(data); !key.empty()) {
    out(fmt::format("the platform's answer to {} is missing {}", kCodePath, key));
    return {};
  }
  const jsonx::Value device_code = data.Get("device_code").first;
  const std::string user_code = jsonx::ToString(data.Get("user_code").first);
  const std::string link = jsonx::ToString(data.Get("verification_uri_complete").first);
  const Duration interval = pollInterval(data);

  print("\n  Approve this code:  {}\n\n", user_code);
  print("  On your phone: open Brannox → Profile → \"Approve a device\", enter the code.\n");
  print("  Or in a browser: {}\n\n", link);
  print("  Sign in as the agent's OWNER, check the code matches, choose which agent this\n");
  print("  machine acts as, and approve.\n\nWaiting for approval (Esc cancels)");
  if (stdoutErr) return {};
  // Only a link the opener cannot take as an option or another kind of resource is opened.
  bool plain_http = strx::EqualFoldASCII(std::string_view(opts.Host).substr(0, 5), "http:");
  if (opts.Open && openable(link, plain_http)) opts.Open(link);

  Watchers watch(opts);
  int failures = 0;
  for (;;) {
    switch (wait(c, clock::Or(opts.Clock), interval, watch.Keys(), watch.Signals())) {
      // The caller's end (a stop request to the menu's run) ends the wait as a cancel key does.
      case Woke::Cancelled:
      case Woke::Ended:
        watch.Stop();
        print(" cancelled.\n");
        out("authorization cancelled — that code will simply expire unused");
        return {};
      case Woke::Poll:
        break;
    }
    print(".");
    if (stdoutErr) return {};
    jsonx::Object poll = jsonx::NewObject();
    poll.Set("device_code", device_code);
    auto answer = post(c, kTokenPath, poll);
    if (!answer.ok()) {
      if (++failures < kFailuresThatEndPolling) continue;
      watch.Stop();
      print("\n");
      out(answer.error().Text());
      return {};
    }
    failures = 0;
    if (answer->status == 200) {
      print(" approved.\n");
      watch.Stop();
      jsonx::Object granted = answer->body.ObjectAt("data");
      std::vector<std::string> names = saveGrants(granted ? granted : jsonx::NewObject());
      if (names.empty()) return {};
      saved = true;
      afterGrants(c, names);
      return names;
    }
    auto [error, has_error] = answer->body.Get("error");
    const std::string* text = error.AsString();
    if (text && *text == "authorization_pending") continue;
    watch.Stop();
    print("\n");
    std::string why = !has_error || error.IsNone() ? std::string("unknown") : jsonx::ToString(error);
    if (why == "access_denied") {
      out("the owner denied this request. Run it again to ask afresh.");
    } else if (why == "expired_token") {
      out("the code expired before it was approved. Run it again for a new one.");
    } else if (why == "invalid_grant") {
      out("this code is not valid any more — each one can be exchanged once.");
    } else {
      out(fmt::format("authorization failed (HTTP {}, {})", answer->status, why));
    }
    return {};
  }
}

Result<std::vector<std::string>> RunAll(const ctx::Ctx& c, const Options& o) {
  flow f(o);
  std::vector<std::string> names = f.run(c);
  if (f.stdoutErr) return fault::Errorf("could not write to stdout ({})", reason(f.stdoutErr));
  return names;
}

}  // namespace brannox::authorize
