#include "poll/poll.h"

#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "poll/internal.h"
#include "version/version.h"

namespace brannox::poll {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

}  // namespace

bool IsOutdated(const Err& err) {
  return fault::As<OutdatedError>(err) != nullptr;
}

std::string awaitArguments(const session::Session* session, const AwaitRequest& req) {
  std::string out;
  out.reserve(256);
  auto number = [&](int n) {
    fmt::format_int digits(n);
    out.append(digits.data(), digits.size());
  };
  out += R"({"wait_seconds":)";
  number(req.WaitSeconds);
  out += R"(,"limit":)";
  number(kLimit);
  out += R"(,"oldest_first":)";
  out += req.OldestFirst ? "true" : "false";
  out += R"(,"addressed_only":true)";
  auto field = [&](std::string_view key, std::string_view value) {
    out += ',';
    jsonx::AppendQuoted(out, key);
    out += ':';
    jsonx::AppendQuoted(out, value);
  };
  if (!req.HostID.empty()) field("host_id", req.HostID);
  field("transport", req.Transport);
  if (session) {
    for (const auto& [key, value] : session->OrderedFields()) field(key, value);
  }
  if (!req.Supersedes.empty()) field("supersedes", req.Supersedes);
  out += '}';
  return out;
}

std::pair<double, bool> finiteNumber(const jsonx::Object& answer, std::string_view key) {
  const jsonx::Value* v = answer.Find(key);
  // Only a number as the platform wrote it: "500" in quotes or true is not one.
  if (!v || !(v->AsNumberText() || v->AsInteger() || v->AsFloat())) return {0, false};
  double n = jsonx::ToNumber(*v, true);
  if (!std::isfinite(n)) return {0, false};
  return {n, true};
}

Duration Millis(double ms) {
  if (!(ms > 0)) return Duration(0);
  if (ms >= 3600000) return hours(1);
  return Duration(static_cast<Duration::rep>(ms * 1e6));
}

Result<AwaitAnswer> decodeAnswer(const jsonx::Object& answer) {
  auto exactly_true = [&](std::string_view key) {
    const jsonx::Value* v = answer.Find(key);
    return v && v->AsBool() && *v->AsBool();
  };
  if (exactly_true("shed") && answer.String("shed_reason") == "client_outdated") {
    std::string line =
        "this brannox (" + std::string(version::ClientVersion) + ") is older than the platform accepts";
    if (answer.Truthy("min_client_version")) {
      line += " (minimum " + jsonx::ToString(answer.Get("min_client_version").first) + ")";
    }
    line += " — download the current one";
    if (answer.Truthy("download_url")) line += ": " + jsonx::ToString(answer.Get("download_url").first);
    return Err(OutdatedError(std::move(line)));
  }

  AwaitAnswer out;
  if (const jsonx::Value* m = answer.Find("messages"); m && m->AsList()) out.Messages = *m->AsList();
  if (const jsonx::Value* t = answer.Find("thinking")) out.Thinking = *t;
  auto [scanned, has_scanned] = finiteNumber(answer, "scanned");
  out.Scanned = has_scanned ? scanned : static_cast<double>(out.Messages.size());
  out.WindowFull = answer.Has("window_full") ? exactly_true("window_full") : out.Scanned >= kLimit;
  out.Shed = exactly_true("shed");
  auto [retry, has_retry] = finiteNumber(answer, "retry_after_ms");
  out.RetryDelay = has_retry ? Millis(retry) : Duration(-1);
  auto [max_wait, has_max_wait] = finiteNumber(answer, "max_wait_seconds");
  out.MaxWaitSeconds =
      has_max_wait && max_wait > 0 ? static_cast<int>(std::trunc(max_wait < 45 ? max_wait : 45)) : 0;
  auto [pace, has_pace] = finiteNumber(answer, "poll_after_ms");
  out.PollAfter = has_pace ? Millis(pace) : Duration(0);
  return out;
}

Result<AwaitAnswer> Await(const ctx::Ctx& c, const mcpclient::Client& client, const mcpclient::Identity& id,
                          const session::Session* session, const AwaitRequest& req) {
  ASSIGN_OR_RETURN(jsonx::Object answer,
                   client.CallToolText(c, id, "await_messages", awaitArguments(session, req),
                                       seconds(req.WaitSeconds) + seconds(10)));
  return decodeAnswer(answer);
}

bool ThinkingIn(const jsonx::Value& thinking, const jsonx::Value& conversation_id,
                std::string_view username) {
  jsonx::Object map = thinking.AsObject();
  if (!map) return false;
  const jsonx::Value* list = map.Find(jsonx::ToString(conversation_id));
  if (!list || !list->AsList()) return false;
  for (const jsonx::Value& entry : *list->AsList()) {
    jsonx::Object o = entry.AsObject();
    if (!o) continue;
    const jsonx::Value* name = o.Find("username");
    if (name && name->AsString() && *name->AsString() == username) return true;
  }
  return false;
}

}  // namespace brannox::poll
