// One socket session: dial, the frames read and sent, the activity timers, the routing of
// message.sent to the channel's owners, and the clean-up when the connection ends.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "hub/hub.h"
#include "hub/internal.h"
#include "jsrt/jsrt.h"

namespace brannox::hub {

namespace {

using namespace std::chrono_literals;

constexpr auto kDialLimit = 30s;
// write names this limit as "15s" in a fixed message, so the two must change together.
constexpr auto kWriteLimit = 15s;
// Added to the activity time: with the default of 30 seconds, a silent socket is pinged after 30
// and closed after 60.
constexpr auto kSilenceAfterPing = 30s;
constexpr double kDefaultActivity = 30;

// Empty data is sent as {} rather than left out, as for the pings and pongs.
jsonx::Object frame(std::string_view event, jsonx::Object data) {
  jsonx::Object f = jsonx::NewObject();
  f.Set("event", event);
  f.Set("data", data ? data : jsonx::NewObject());
  return f;
}

}  // namespace

// One connection's reading, handed from task to task (one task at a time holds it); the session
// waits for its end.
struct Hub::Reading {
  // The reading holds its own connection, context and generation, so a task that outlives the
  // session's turn never picks up a newer connection's.
  Reading(ConnPtr c, ctx::Ctx read_ctx, std::uint64_t generation)
      : conn(std::move(c)), rc(std::move(read_ctx)), g(generation) {}
  const ConnPtr conn;
  const ctx::Ctx rc;
  const std::uint64_t g;
  double activity = kDefaultActivity;  // only the holder of the reading touches it

  // Called by the task that holds the reading when it stops for good. A task that has handed the
  // reading on must not call it, or the session would finish while the next one still reads.
  void end(Err why) {
    {
      syncx::Lock l(mu);
      ended = true;
      err = std::move(why);
    }
    cv.NotifyAll();
  }
  // The read error that ended it; none when the session ended it on purpose.
  Err wait() {
    // The loop guards against spurious wake-ups, and the flag covers an end that came before the
    // wait began.
    syncx::Lock l(mu);
    while (!ended) cv.Wait(l);
    return err;
  }

 private:
  syncx::Mutex mu;
  syncx::CondVar cv;
  bool ended GUARDED_BY(mu) = false;
  Err err GUARDED_BY(mu);
};

// --- frame reading (pure) ---

std::optional<jsonx::Object> decodeFrame(std::string_view text) {
  auto o = jsonx::DecodeObject(text);
  if (!o.ok()) return std::nullopt;
  auto [event, present] = o->Get("event");
  if (!present || !event.AsString()) return std::nullopt;
  return *o;
}

// The Pusher protocol sends this event's data as a string holding JSON, so data given as a plain
// object is not accepted. Missing or null data counts as {} and fails at the socket id.
std::optional<EstablishedInfo> establishedInfo(const jsonx::Object& frame) {
  auto [data, present] = frame.Get("data");
  std::string text;
  if (!present || data.IsNone()) {
    text = "{}";
  } else if (data.AsString()) {
    text = *data.AsString();
  } else {
    return std::nullopt;
  }
  auto o = jsonx::DecodeObject(text);
  if (!o.ok()) return std::nullopt;
  auto [sid, has_sid] = o->Get("socket_id");
  if (!sid.AsString() || sid.AsString()->empty()) return std::nullopt;
  EstablishedInfo info;
  info.socket_id = *sid.AsString();
  if (auto [t, has_t] = o->Get("activity_timeout"); has_t && !t.IsNone()) {
    // A value that is not finite or not above zero leaves the default of 30. Others are held
    // within 1 and 3600: 0.2 becomes 1, 120 stays, 7200 becomes 3600.
    double v = jsonx::ToNumber(t, true);
    // Below a second it would ping the server without pause.
    if (std::isfinite(v) && v > 0) info.activity = std::clamp(v, 1.0, 3600.0);
  }
  return info;
}

// Accepts data as an object or as a string holding one. Every doubt gives none, so read merely
// logs such a frame and keeps the connection.
std::optional<Refusal> refusalOf(const jsonx::Object& frame) {
  auto [data, present] = frame.Get("data");
  if (!present || data.IsNone()) return std::nullopt;
  jsonx::Object o;
  if (data.AsString()) {
    auto d = jsonx::DecodeObject(*data.AsString());
    if (!d.ok()) return std::nullopt;
    o = *d;
  } else if (data.AsObject()) {
    o = data.AsObject();
  } else {
    return std::nullopt;
  }
  auto [code, has_code] = o.Get("code");
  if (!code.AsNumberText()) return std::nullopt;
  double v = jsonx::ToNumber(code, true);
  // The floor test turns away fractions such as 4000.5, and NaN as well, since NaN differs from
  // itself. With the range checked too, the cast to int below loses nothing.
  if (v != std::floor(v) || v < 4000 || v > 4099) return std::nullopt;
  return Refusal{static_cast<int>(v), o.String("message")};
}

namespace {

// The frame's data as an object: an object, or a string holding one; absent otherwise.
jsonx::Object dataObject(const jsonx::Value& data) {
  if (data.AsString()) {
    auto d = jsonx::DecodeObject(*data.AsString());
    return d.ok() ? *d : jsonx::Object();
  }
  return data.AsObject();
}

// "<first> (<what> <second>)", or whichever of them is there.
std::string joined(const std::string& first, std::string_view what, const std::string& second) {
  // For "over quota" and 4004 with the word code, the result is "over quota (code 4004)"; without
  // the first part it is "code 4004". With both missing it is empty, which callers test for.
  if (second.empty()) return first;
  if (first.empty()) return fmt::format("{} {}", what, second);
  return fmt::format("{} ({} {})", first, what, second);
}

// ToString of a member that is present and not null, else empty.
std::string memberText(const jsonx::Object& o, std::string_view key) {
  auto [v, present] = o.Get(key);
  return present && !v.IsNone() ? jsonx::ToString(v) : "";
}

}  // namespace

std::string errorFrameText(const jsonx::Object& frame) {
  auto [data, present] = frame.Get("data");
  if (!present || data.IsNone()) return "";
  jsonx::Object o = data.AsObject();
  // Data that is no object, a string included, is logged as it stands; a string holding JSON is
  // not taken apart here.
  if (!o) return jsonx::ToString(data);
  std::string text = joined(memberText(o, "message"), "code", memberText(o, "code"));
  if (!text.empty()) return text;
  // An object with neither message nor code is logged whole as compact JSON, so that nothing the
  // server said is lost.
  auto compact = jsonx::Encode(data, "");
  return compact.ok() ? *compact : "";
}

SubscriptionError subscriptionErrorOf(const jsonx::Object& frame) {
  SubscriptionError e;
  auto [ch, has_channel] = frame.Get("channel");
  if (ch.AsString()) e.channel = *ch.AsString();
  auto [data, present] = frame.Get("data");
  jsonx::Object o = present ? dataObject(data) : jsonx::Object();
  std::string said = joined(memberText(o, "error"), "status", memberText(o, "status"));
  // Data that is no object has no members to quote, so its own text is used. An error "denied"
  // with status 403 ends the message in ": denied (status 403)".
  if (said.empty() && present && !data.IsNone() && !o) said = jsonx::ToString(data);
  e.text = "the socket server refused the subscription" + (said.empty() ? std::string() : ": " + said);
  return e;
}

// --- the session ---

std::string Hub::reason(const Err& err) const {
  // Prefers the short classified token and falls back to the error's full text when there is none.
  std::string token = o_.Net.Classify(err).Token;
  return token.empty() ? err.Text() : token;
}

Result<Hub::ConnPtr> Hub::dial(const ctx::Ctx& c, const std::string& url) {
  // A Dial given in the options replaces the whole step, including the Origin header and the
  // translation of handshake errors.
  if (o_.Dial) return o_.Dial(c, url);
  ws::DialOptions d;
  if (auto origin = Origin(o_.Transport.APIBase); origin.ok()) d.Header.Add("Origin", *origin);
  auto conn = ws::Dial(c, o_.Net, url, d);
  if (!conn.ok()) {
    // A server that answered the upgrade with an ordinary HTTP status is reported by that status
    // alone.
    if (auto he = fault::As<ws::HandshakeError>(conn.error())) return fault::Errorf("HTTP {}", he->Status);
    return conn.error();
  }
  return *conn;
}

Status Hub::write(const ConnPtr& conn, const jsonx::Object& f) {
  ASSIGN_OR_RETURN(std::string text, jsonx::Encode(f, ""));
  // Uses the background context, so a frame is bounded by its own 15 seconds and not by the
  // context of the session. A pong can therefore hold up the reading that long.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), kWriteLimit);
  Status st = conn->WriteText(c, text);
  cancel();
  if (!st.ok() && fault::Is(st.error(), ctx::DeadlineExceeded())) {
    return fault::Plain("the socket did not take a frame within 15s");
  }
  return st;
}

// Callers hold mu_. Stopping the old timers first leaves one pair at a time, and since read calls
// this for each message, both fire only after real silence.
void Hub::arm_timers(std::uint64_t g, double activity) {
  stop_timers();
  auto d = std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(activity));
  timers_.push_back(clock_.AfterFunc(d, [this, g, alive = alive_] {
    syncx::Lock on(alive->mu);
    // The callback holds a raw pointer to the hub, so this flag is checked, and its lock held,
    // before any member is touched. The order is alive->mu first, then mu_.
    if (!alive->on) return;
    ConnPtr conn;
    {
      syncx::Lock l(mu_);
      // Stopping a timer may come too late for a callback that has already begun. The generation
      // tells it that its connection has been replaced, and it does nothing.
      if (generation_ != g || !conn_) return;
      // Copied so that the write, which can take up to 15 seconds, happens with mu_ released.
      conn = conn_;
    }
    (void)write(conn, frame("pusher:ping", {}));
  }));
  timers_.push_back(clock_.AfterFunc(d + kSilenceAfterPing, [this, g, alive = alive_] {
    syncx::Lock on(alive->mu);
    if (!alive->on) return;
    ConnPtr conn;
    ctx::CancelFunc cancel;
    {
      syncx::Lock l(mu_);
      if (generation_ != g || !conn_) return;
      conn = conn_;
      cancel = cancel_conn_;
    }
    log("silence watchdog fired \u2014 reconnecting");
    // Closing the socket makes the blocked read return; the session then wakes from its wait and
    // goes through finish as for any other ending.
    close_socket(conn, cancel);
  }));
}

// One whole connection: ask for the current address, dial, read until the end, clean up. It
// returns in every case without retrying itself.
void Hub::session() {
  {
    syncx::Lock l(mu_);
    // The marks of the previous attempt are cleared here, so a refusal counts only until the next
    // session starts.
    refused_ = false;
    lease_only_ = false;
  }
  refresh_transport();
  std::string url;
  {
    syncx::Lock l(mu_);
    url = socketURL(reverb_);
  }
  auto [dc, dcancel] = ctx::WithTimeout(stop_ctx_, kDialLimit);
  auto dialed = dial(dc, url);
  dcancel();
  if (!dialed.ok()) {
    // A dial cut short by stopping is expected and logs nothing.
    if (!stop_ctx_->Done()) log("socket error: " + reason(dialed.error()));
    return;
  }
  ConnPtr conn = *dialed;
  conn->SetReadLimit(kReadLimit);
  auto [rc, rcancel] = ctx::WithCancel(stop_ctx_);
  std::uint64_t g;
  {
    syncx::Lock l(mu_);
    // The hub may have been stopped or put to sleep during the dial. The check shares a lock with
    // the publishing of conn_, so no change can slip in between the two.
    if (stopped_ || asleep_) {
      l.Unlock();
      close_socket(conn, rcancel);
      rcancel();
      return;
    }
    // From here on, timers, subscriptions and clean-up carrying an older number are recognised as
    // stale.
    g = ++generation_;
    conn_ = conn;
    cancel_conn_ = rcancel;
    // The server's own activity time arrives only with connection_established, so the default
    // watches over the wait for that frame too.
    arm_timers(g, kDefaultActivity);
  }

  auto r = std::make_shared<Reading>(conn, rc, g);
  // A wake that may block takes over the thread that read its frame, so that it starts at once,
  // and the reading moves on to another task. This thread only waits for the reading to end, so
  // a long wake never holds up the reconnect.
  if (!read_on_task(r)) {
    // No task: this thread reads, and each wake asks for a task of its own.
    (void)read(r, false);
  }
  Err read_err = r->wait();
  // When rc is done, this side ended the connection and the read error is only its echo. A reading
  // ended on purpose carries no error, and its reason is already logged.
  if (read_err && !rc->Done()) {
    if (auto ce = fault::As<ws::CloseError>(read_err)) {
      log("socket closed by the server: " +
          std::string(jsrt::Trim(fmt::format("{} {}", ce->Code, ce->Reason))));
    } else {
      log("socket error: " + reason(read_err));
    }
  }
  finish(g);
  rcancel();
}

// Returns whether the task started. On true the reading already belongs to that task, so the
// caller must keep its hands off it; on false the caller still holds it.
bool Hub::read_on_task(const ReadingPtr& r) {
  return group_->Go("socket read", [this, r](const ctx::Ctx&) { return read(r, true); }).ok();
}

// Reads until the connection fails, a frame calls for an end, or the reading is handed on. The
// on_task flag says whether this thread may be spent on a wake; the session's own thread may not.
Err Hub::read(const ReadingPtr& r, bool on_task) {
  const ConnPtr& conn = r->conn;
  for (;;) {
    auto m = conn->Read(r->rc);
    if (!m.ok()) {
      r->end(m.error());
      return Err();
    }
    {
      syncx::Lock l(mu_);
      // Any message, even a binary or malformed one, proves that the server is alive, so the
      // timers restart before its content is looked at.
      arm_timers(r->g, r->activity);
    }
    if (m->Type != ws::MessageType::Text) continue;
    auto f = decodeFrame(m->Data);
    if (!f) continue;
    std::string event = f->String("event");
    if (event == "pusher:ping") {
      // If the pong can't be written the socket is of no more use, and leaving the loop ends the
      // session.
      if (!write(conn, frame("pusher:pong", {})).ok()) break;
    } else if (event == "message.sent") {
      std::vector<PendingWake> wakes = route(*f);
      if (wakes.empty()) continue;
      // Order matters: the hand-over is tried only on a task, and trying it starts the next
      // reader. If it fails, this thread keeps reading and every wake gets its own task.
      if (!on_task || !read_on_task(r)) {
        for (auto& w : wakes) start_wake(std::move(w));
        continue;
      }
      // The reading is another task's now: this thread is the first wake's task.
      for (std::size_t i = 1; i < wakes.size(); ++i) start_wake(std::move(wakes[i]));
      const PendingWake& w = wakes.front();
      try {
        if (Err e = w.fn(group_->Context(), w.owner))
          log(fmt::format("{}: wake handler failed: {}", w.owner, e.Text()));
      } catch (...) {
        // The exception is returned as an error of this task. The socket is unaffected, because
        // another task is already reading.
        return Err(std::make_shared<run::PanicError>("wake " + w.owner, run::CurrentExceptionText(),
                                                     run::StackTrace()));
      }
      return Err();
    } else if (event == "pusher:error") {
      std::string text = errorFrameText(*f);
      if (auto refusal = refusalOf(*f)) {
        log(fmt::format(
            "the socket server refused this client: {} {} \u2014 push wake is off until it accepts; "
            "messages still arrive by polling",
            refusal->code, refusal->message));
        syncx::Lock l(mu_);
        // Set before the reading ends, so whoever looks after the session returns finds the mark
        // in place.
        refused_ = true;
        break;
      }
      log("server error frame: " + text);
    } else if (event == "pusher:connection_established") {
      double a;
      if (!established(r->g, *f, &a)) {
        log("a connection_established frame without a socket id \u2014 reconnecting");
        break;
      }
      r->activity = a;
      syncx::Lock l(mu_);
      // The message itself restarted the timers with the old interval; this second call puts the
      // server's interval into effect at once.
      arm_timers(r->g, r->activity);
    } else if (event == "pusher_internal:subscription_succeeded") {
      subscribed_frame(*f);
    } else if (event == "pusher:subscription_error") {
      subscription_failed(r->g, *f);
    }
  }
  // No error is passed on, since each break above follows a deliberate decision and not a failed
  // read.
  r->end(Err());
  return Err();
}

bool Hub::established(std::uint64_t g, const jsonx::Object& f, double* activity) {
  auto info = establishedInfo(f);
  if (!info) return false;
  *activity = info->activity;
  std::vector<std::string> names;
  {
    syncx::Lock l(mu_);
    // The frame of a replaced connection still counts as handled, but its socket id must not
    // overwrite the current one.
    if (g != generation_) return true;
    socket_id_ = info->socket_id;
    for (auto& id : identities_) names.push_back(id->username);
  }
  // Subscribing runs on a task of its own so that the reader stays free to receive the server's
  // answers. The names are copied, so the identities may change meanwhile.
  Status started = group_->Go("subscribe identities", [this, g, names](const ctx::Ctx&) {
    for (const auto& n : names) subscribe(g, n);
    return Err();
  });
  if (!started.ok()) log(started.error().Text());
  return true;
}

void Hub::subscribed_frame(const jsonx::Object& f) {
  auto [ch, present] = f.Get("channel");
  std::string channel = present ? jsonx::ToString(ch) : "undefined";
  if (!present) channel = "null";
  std::string names;
  std::size_t count;
  bool report = false;
  {
    syncx::Lock l(mu_);
    bool newly = false;
    auto o = owners_.find(channel);
    if (o != owners_.end() && !o->second.empty()) {
      for (std::size_t i = 0; i < o->second.size(); ++i) names += (i ? ", " : "") + o->second[i];
      // Only the first confirmation of a channel on this socket counts as new; finish empties
      // live_ for the next connection.
      if (!live_.count(channel)) {
        live_[channel] = true;
        newly = true;
      }
    } else {
      names = channel;
    }
    count = owners_.size();
    // A confirmed subscription shows that the server accepts this client, so the waiting times
    // return to their starting values.
    backoff_ = std::chrono::seconds(1);
    refusal_ = std::chrono::seconds(300);
    lease_pause_ = std::chrono::seconds(20);
    // The first confirmation on a connection always reports the change. After that only a newly
    // live channel does, and a repeated confirmation is merely logged.
    if (!connected_) {
      connected_ = true;
      report = true;
    } else {
      report = newly;
    }
  }
  log(fmt::format("{}: push wake active ({} {} on one socket)", names, count,
                  count == 1 ? "identity" : "identities"));
  // Called with mu_ released, so the handler may call back into the hub without a deadlock.
  if (report) o_.OnStateChange(true);
}

// Picks each owner's handler under mu_, then runs what belongs on the reading thread after
// releasing it. The wakes that may block are returned for read to place on tasks.
std::vector<Hub::PendingWake> Hub::route(const jsonx::Object& f) {
  auto [ch, present] = f.Get("channel");
  std::string channel = present && !ch.IsNone() ? jsonx::ToString(ch) : "";
  struct found {
    PendingWake w;
    WakeRun run;
    SplitWakeFunc split;
  };
  std::vector<found> wakes;
  {
    syncx::Lock l(mu_);
    if (auto o = owners_.find(channel); o != owners_.end()) {
      for (const auto& owner : o->second) {
        IdentityPtr id = find(owner);
        // The order of choice is an identity's split, then its own handler, then the hub's general
        // one. An owner whose identity can't be found also gets the general handler.
        if (id && id->split) {
          wakes.push_back({{owner, nullptr}, WakeRun::Inline, id->split});
        } else if (id && id->on_wake) {
          wakes.push_back({{owner, id->on_wake}, id->run, nullptr});
        } else {
          wakes.push_back({{owner, o_.OnWake}, WakeRun::Task, nullptr});
        }
      }
    }
  }
  if (wakes.empty()) {
    log(fmt::format("wake on an unrecognised channel ({}) \u2014 ignored",
                    channel.empty() ? "none" : channel));
  }
  std::vector<PendingWake> later;
  for (auto& [w, run, split] : wakes) {
    if (split) {
      // The split handler does its quick part right here and returns the rest as a function, or an
      // empty one when nothing is left to do.
      if (WakeFunc rest = split(w.owner)) later.push_back({w.owner, std::move(rest)});
      continue;
    }
    if (!w.fn) continue;
    if (run == WakeRun::Task) {
      // Inline handlers run in the branch below instead and delay the next frame until they
      // return. A failure there is logged and the remaining owners still get their wake.
      later.push_back(std::move(w));
    } else if (Err e = w.fn(group_->Context(), w.owner)) {
      log(fmt::format("{}: wake handler failed: {}", w.owner, e.Text()));
    }
  }
  return later;
}

void Hub::start_wake(PendingWake w) {
  Status started =
      group_->Go("wake " + w.owner, [this, owner = w.owner, fn = std::move(w.fn)](const ctx::Ctx& c) {
        if (Err e = fn(c, owner)) log(fmt::format("{}: wake handler failed: {}", owner, e.Text()));
        // A handler's failure ends with the log line; the task itself reports success to the
        // group.
        return Err();
      });
  if (!started.ok()) log(fmt::format("{}: wake handler failed: {}", w.owner, started.error().Text()));
}

void Hub::finish(std::uint64_t g) {
  ConnPtr conn;
  bool report = false;
  {
    syncx::Lock l(mu_);
    // Only the connection that is still current may be cleaned up, or a late finish would wipe the
    // state of its successor.
    if (g != generation_) return;
    stop_timers();
    conn = conn_;
    conn_.reset();
    cancel_conn_ = nullptr;
    // Subscriptions end with their socket, so owners, live channels and the socket id are dropped
    // together and rebuilt by the next session.
    owners_.clear();
    live_.clear();
    socket_id_.clear();
    // Connections that never had a subscription confirmed end without a report, so the handler
    // hears false only after a true.
    if (connected_) {
      connected_ = false;
      report = true;
    }
  }
  if (report) o_.OnStateChange(false);
  // The connection was taken out of conn_ under the lock, so it is closed here without holding
  // mu_.
  if (conn) conn->CloseNow();
}

}  // namespace brannox::hub
