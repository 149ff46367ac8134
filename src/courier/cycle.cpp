// The delivery cycle: one long-poll of the agent's unread messages and the reconciliation of its
// answer with what this courier typed before (receipts, the outstanding message, new groups).

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "courier/courier.h"
#include "courier/internal.h"

namespace brannox::courier {
namespace {

// The platform's longest hold until it names its own.
constexpr int kDefaultServerWait = 25;
// The pause after a shed poll that named none.
constexpr clock::Duration kShedPause = std::chrono::milliseconds(2500);

// The number a key stands for, when its plain shortest decimal is the key itself.
std::optional<double> keyNumber(const std::string& key) {
  double d = 0;
  const char* end = key.data() + key.size();
  auto parsed = std::from_chars(key.data(), end, d, std::chars_format::general);
  if (key.empty() || parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(d)) return std::nullopt;
  // The longest fixed form of a double (its smallest subnormal) is under 400 characters.
  std::array<char, 512> buf;
  auto written = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  if (written.ec != std::errc()) return std::nullopt;
  if (std::string_view(buf.data(), written.ptr - buf.data()) != key) return std::nullopt;
  return d;
}

bool keyLess(const std::string& a, const std::string& b) {
  auto na = keyNumber(a), nb = keyNumber(b);
  if (na && nb) return *na < *nb;
  return a < b;
}

// ECMAScript Math.round of whole seconds in a span of milliseconds.
std::int64_t roundedSeconds(std::int64_t ms) {
  return static_cast<std::int64_t>(std::floor(static_cast<double>(ms) / 1000.0 + 0.5));
}

}  // namespace

std::string messageKey(const jsonx::Value& id) {
  return jsonx::ToString(id);
}

jsonx::Value messageIDOf(const std::string& key) {
  if (auto n = keyNumber(key)) return jsonx::Value(*n);
  return jsonx::Value(key);
}

void sortMessageKeys(std::vector<std::string>& keys) {
  // Mixed keys do not order strictly ("2" < "10" < "1a" < "2"), which std::sort must not be
  // given; an insertion sort is defined for any comparison and the lists are short.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    for (std::size_t j = i; j > 0 && keyLess(keys[j], keys[j - 1]); --j) std::swap(keys[j], keys[j - 1]);
  }
}

std::vector<conversationGroup> groupByConversation(const std::vector<jsonx::Object>& messages) {
  std::vector<conversationGroup> groups;
  std::map<std::string, std::size_t> index;
  for (const jsonx::Object& m : messages) {
    const jsonx::Value conversation = m.Get("conversation_id").first;
    auto [it, added] = index.try_emplace(jsonx::ToString(conversation), groups.size());
    if (added) groups.push_back({conversation, {}});
    groups[it->second].messages.push_back(m);
  }
  return groups;
}

Result<clock::Duration> Courier::Cycle(const ctx::Ctx& c, int wait) {
  syncx::Lock l(mu_);
  const int max = serverWait_ > 0 ? serverWait_ : kDefaultServerWait;
  if (wait > max) {
    wait = max;
    if (!waitCapLogged_) {
      waitCapLogged_ = true;
      log(fmt::format("courier.wait_seconds is more than the platform's {} — polling with {}", max, max));
    }
  }
  if (!opts_.MCP) {
    return fault::Make({.Kind = fault::KindInvalid, .Op = "await_messages", .Message = "no platform client"});
  }
  poll::AwaitRequest req;
  req.WaitSeconds = wait;
  req.OldestFirst = true;
  req.HostID = opts_.Config.HostID;
  req.Transport = currentTransport();
  if (!supersedesSaid_.load()) req.Supersedes = opts_.Supersedes;
  ASSIGN_OR_RETURN(poll::AwaitAnswer answer, poll::Await(c, *opts_.MCP, identity(), &opts_.Session, req));
  supersedesSaid_.store(true);
  if (answer.Shed) return answer.RetryDelay >= clock::Duration(0) ? answer.RetryDelay : kShedPause;
  pollAfter_ = answer.PollAfter;
  if (answer.MaxWaitSeconds > 0) serverWait_ = answer.MaxWaitSeconds;
  polled_ = true;
  RETURN_IF_ERROR(handlePoll(c, answer));
  return clock::Duration(0);
}

void Courier::receipt(const jsonx::Value& id, const jsonx::Value& conversation, std::int64_t delivered_ms) {
  ++receiptCount_;
  emit({{"event", "receipt"},
        {"message_id", id},
        {"conversation_id", conversation},
        {"seconds", roundedSeconds(nowMillis() - delivered_ms)},
        {"session", opts_.Settings.Session}});
}

Status Courier::handlePoll(const ctx::Ctx& c, const poll::AwaitAnswer& answer) {
  const std::string& user = opts_.Identity.Username;
  // Before the answer is read, so the records it makes count in it.
  RETURN_IF_ERROR(finishTyping(c));
  std::vector<jsonx::Object> messages;
  std::set<std::string> unread;
  for (const jsonx::Value& v : answer.Messages) {
    jsonx::Object m = v.AsObject();
    if (!m) continue;
    unread.insert(messageKey(m.Get("id").first));
    messages.push_back(std::move(m));
  }

  if (held_ && !unread.contains(messageKey(held_->ID))) clearHeld("read without its pointer");

  if (outstanding_ && !unread.contains(outstanding_->key)) {
    const message read = *outstanding_;
    receipt(read.id, read.conversationID, read.deliveredAt);
    state_->Deliveries.erase(read.key);
    saveState();
    if (opts_.Claims) opts_.Claims->ReleaseMessage(user, read.id);
    outstanding_.reset();
  }

  std::vector<std::string> gone;
  for (const auto& [key, record] : state_->Deliveries) {
    if (!unread.contains(key)) gone.push_back(key);
  }
  sortMessageKeys(gone);
  for (const std::string& key : gone) {
    const delivery record = state_->Deliveries[key];
    receipt(messageIDOf(key), record.ConversationID, record.DeliveredAt);
    state_->Deliveries.erase(key);
    if (opts_.Claims) opts_.Claims->ReleaseMessage(user, jsonx::Value(key));
  }
  if (!gone.empty()) saveState();

  if (!outstanding_) {
    for (const jsonx::Object& m : messages) {
      const jsonx::Value id = m.Get("id").first;
      auto it = state_->Deliveries.find(messageKey(id));
      if (it == state_->Deliveries.end()) continue;
      outstanding_ = message{.id = id,
                             .key = it->first,
                             .conversationID = m.Get("conversation_id").first,
                             .deliveredAt = it->second.DeliveredAt,
                             .remindedAt = it->second.RemindedAt,
                             .pagedAt = it->second.PagedAt};
      break;
    }
  }

  if (outstanding_) RETURN_IF_ERROR(stepLadder(c, *outstanding_, answer));

  std::vector<jsonx::Object> fresh;
  for (const jsonx::Object& m : messages) {
    if (!state_->Deliveries.contains(messageKey(m.Get("id").first))) fresh.push_back(m);
  }
  for (const conversationGroup& group : groupByConversation(fresh)) {
    ASSIGN_OR_RETURN(delivered result, deliver(c, group.messages));
    // The later groups wait: a held screen takes nothing else either.
    if (result == delivered::held) break;
  }
  return {};
}

bool Courier::MayIdle() const {
  syncx::Lock l(mu_);
  return !outstanding_ && pollAfter_ >= std::chrono::nanoseconds(1) && opts_.Settings.Idle;
}

bool Courier::hasOutstanding() const {
  syncx::Lock l(mu_);
  return outstanding_.has_value();
}

bool Courier::isHeld() const {
  syncx::Lock l(mu_);
  return held_.has_value();
}

int Courier::holdSeconds() const {
  syncx::Lock l(mu_);
  if (!opts_.Settings.WaitSet && serverWait_ > 0) return serverWait_;
  const double wait = opts_.Settings.Wait;
  if (!(wait > 0)) return 0;
  // Whole seconds, cut toward zero; Cycle caps the wait at the platform's maximum anyway.
  return wait < 86400 ? static_cast<int>(wait) : 86400;
}

std::pair<clock::Duration, bool> Courier::pace() const {
  syncx::Lock l(mu_);
  return {pollAfter_, polled_};
}

}  // namespace brannox::courier
