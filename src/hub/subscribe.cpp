// Putting each identity's user channel on the current connection: the channel lookup, the
// authorization, the subscribe frame, bounded retries, and the platform's refusals.

#include <algorithm>

#include <fmt/format.h>

#include "hub/hub.h"
#include "hub/internal.h"

namespace brannox::hub {

using namespace std::chrono_literals;

// Gets an identity's channel subscribed on one connection, and decides what follows when that
// fails. Work is tied to a connection by its generation g. The lock mu_ covers short reads and
// updates of shared state and is released around the lookup, the authorization and the write, so g
// and the identity are checked again before the frame goes out. Ordinary failures go to retry,
// which sleeps in a group task and calls subscribe again; a RefusedError goes to refuse, which may
// end the whole socket. Error frames enter through subscription_failed, which finds the identities
// in owners_ and hands them to retry.
void Hub::subscribe(std::uint64_t g, const std::string& username) {
  IdentityPtr id;
  std::string token, channel, sid;
  {
    syncx::Lock l(mu_);
    id = find(username);
    // A second start for the same identity and connection, or one for an ended connection, is void.
    if (!id || id->subscribed == g || g != generation_ || socket_id_.empty()) return;
    id->subscribed = g;
    // The count starts over once per connection; retries on the same g find attempts_on equal and
    // keep adding to it.
    if (id->attempts_on != g) {
      id->attempts = 0;
      id->attempts_on = g;
    }
    token = id->token;
    channel = id->channel;
    sid = socket_id_;
  }
  if (channel.empty()) {
    auto ch = user_channel(token);
    if (!ch.ok()) {
      retry(g, username, id, ch.error());
      return;
    }
    channel = *ch;
    syncx::Lock l(mu_);
    // The identity may have been replaced during the lookup, so the channel is stored only in the
    // record it was looked up for.
    if (find(username) == id) id->channel = channel;
  }
  auto auth = authorize(token, sid, channel);
  if (!auth.ok()) {
    if (auto r = fault::As<RefusedError>(auth.error())) {
      refuse(g, id, *r);
    } else {
      retry(g, username, id, auth.error());
    }
    return;
  }
  ConnPtr conn;
  {
    syncx::Lock l(mu_);
    // The authorization was made for sid, so it is useless once the connection has changed; the
    // next generation starts its own.
    if (g != generation_ || !conn_ || find(username) != id) return;
    auto& names = owners_[channel];
    // Registered before the write, so that an error frame for this channel already finds its
    // owner. Several identities can share a channel, each listed once.
    if (std::find(names.begin(), names.end(), username) == names.end()) names.push_back(username);
    conn = conn_;
  }
  jsonx::Object data = jsonx::NewObject();
  data.Set("channel", channel);
  data.Set("auth", *auth);
  jsonx::Object f = jsonx::NewObject();
  f.Set("event", "pusher:subscribe");
  f.Set("data", data);
  if (Status st = write(conn, f); !st.ok()) {
    {
      syncx::Lock l(mu_);
      if (auto o = owners_.find(channel); o != owners_.end()) {
        auto& names = o->second;
        names.erase(std::remove(names.begin(), names.end(), username), names.end());
        if (names.empty()) owners_.erase(o);
      }
    }
    retry(g, username, id, st.error());
  }
}

void Hub::retry(std::uint64_t g, const std::string& username, const IdentityPtr& id, const Err& err) {
  bool same = false, current = false;
  int attempts = 0;
  {
    syncx::Lock l(mu_);
    if (find(username) == id) {
      // Without this reset the next subscribe for the same g would take itself for a second start
      // and return.
      id->subscribed = 0;
      attempts = ++id->attempts;
      same = true;
    }
    current = g == generation_ && !socket_id_.empty();
  }
  // The slow tries are for the socket that is up; an ended one leaves it to the next connection.
  if (!same || (attempts > kMaxSubscribeRetries && !current)) {
    log(fmt::format(
        "{}: channel authorization failed: {} \u2014 no more attempts on this socket; it wakes on the "
        "next reconnect",
        username, err.Text()));
    return;
  }
  clock::Duration delay;
  if (attempts <= kMaxSubscribeRetries) {
    // Doubles from one second: attempts 1, 2, 3 and 4 give 1, 2, 4 and 8 s, and a fifth would give
    // 16, cut to 15. Jitter comes on top of the cap.
    clock::Duration base = std::min<clock::Duration>(std::chrono::seconds(1) * (1 << (attempts - 1)), 15s);
    delay = jitter_() + base;
    log(fmt::format("{}: channel authorization failed: {} \u2014 attempt {} of {}, retrying in {}", username,
                    err.Text(), attempts, kMaxSubscribeRetries, durationText(delay)));
  } else {
    // One whose socket ends meanwhile finds a newer generation and does nothing, as a quick one does.
    delay = jitter_() + kSlowResubscribe;
    log(fmt::format(
        "{}: channel authorization failed: {} \u2014 no more quick attempts on this socket; trying again "
        "in {}",
        username, err.Text(), durationText(delay)));
  }
  // Captures the name rather than the identity, so subscribe looks it up afresh after the sleep. A
  // sleep that ends in an error subscribes nothing.
  Status started = group_->Go("resubscribe " + username, [this, g, username, delay](const ctx::Ctx& c) {
    if (clock_.Sleep(c, delay).ok()) subscribe(g, username);
    return Err();
  });
  if (!started.ok()) log(started.error().Text());
}

void Hub::subscription_failed(std::uint64_t g, const jsonx::Object& frame) {
  SubscriptionError e = subscriptionErrorOf(frame);
  std::vector<std::pair<std::string, IdentityPtr>> tries;
  bool known = false, was_live = false, connected = false;
  {
    syncx::Lock l(mu_);
    if (g != generation_) return;
    if (auto o = owners_.find(e.channel); o != owners_.end()) {
      for (const auto& name : o->second) {
        // Names whose identity has since gone are passed over.
        if (IdentityPtr id = find(name)) tries.emplace_back(name, id);
      }
      // The entry goes as a whole; each retry that gets as far as sending puts its name back.
      owners_.erase(o);
    }
    was_live = live_.erase(e.channel) > 0;
    connected = connected_;
    // A channel nobody owns still counts as known if an identity holds it; then nothing is
    // retried, but a lost live channel is still reported.
    known = !tries.empty() || std::any_of(identities_.begin(), identities_.end(), [&](const IdentityPtr& id) {
      return !e.channel.empty() && id->channel == e.channel;
    });
  }
  if (!known) {
    log(fmt::format("{} on an unrecognised channel ({}) — ignored", e.text,
                    e.channel.empty() ? "none" : e.channel));
    return;
  }
  // A channel that was live is gone from what the socket serves: followers must hear of it.
  if (was_live) o_.OnStateChange(connected);
  Err err = fault::Plain(e.text);
  // Runs after the block above because retry takes mu_ itself.
  for (const auto& [name, id] : tries) retry(g, name, id, err);
}

void Hub::refuse(std::uint64_t g, const IdentityPtr& id, const RefusedError& r) {
  {
    syncx::Lock l(mu_);
    if (g != generation_ || find(id->username) != id) return;
    // Stamped with the generation, so the refusal lapses on the next connection. Since subscribed
    // stays at g, further starts on this one are void.
    id->refused_on = g;
    id->refused_as = r.Code;
  }
  std::string why = r.Message.empty() ? r.Code : r.Code + ": " + r.Message;
  log(fmt::format(
      "{}: the platform refused push wake ({}) \u2014 it polls, and the socket is tried again at the next "
      "reconnect",
      id->username, why));
  close_if_every_identity_refused(g);
}

void Hub::close_if_every_identity_refused(std::uint64_t g) {
  ConnPtr conn;
  ctx::CancelFunc cancel;
  std::size_t n;
  {
    syncx::Lock l(mu_);
    // The emptiness test matters: all_of is true for an empty list, which would close a socket
    // that nobody was refused on.
    bool all = g == generation_ && conn_ && !identities_.empty() &&
               std::all_of(identities_.begin(), identities_.end(),
                           [g](const IdentityPtr& id) { return id->refused_on == g; });
    if (!all) return;
    refused_ = true;
    // One identity refused with a different code is enough to make this false.
    lease_only_ = std::all_of(identities_.begin(), identities_.end(),
                              [](const IdentityPtr& id) { return id->refused_as == "socket_limit"; });
    // Copied under the lock, so that close_socket works on this connection even if the members
    // change meanwhile.
    conn = conn_;
    cancel = cancel_conn_;
    n = identities_.size();
  }
  log(fmt::format(
      "the platform refused push wake to every identity on this socket ({} {}) \u2014 closing it; messages "
      "arrive by polling",
      n, n == 1 ? "identity" : "identities"));
  close_socket(conn, cancel);
}

}  // namespace brannox::hub
