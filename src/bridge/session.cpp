// The platform session the bridge opens by itself: a platform that keeps sessions refuses every
// frame of a session it never opened or has forgotten, and no tool starts one over mid-run.

#include <fmt/format.h>

#include "bridge/internal.h"
#include "ctx/wait.h"

namespace brannox::bridge {

void platformSession::remember(std::string params, bool forwarded) {
  auto kept = std::make_shared<const std::string>(std::move(params));
  room_.keep(kept->size());
  syncx::Lock lk(mu_);
  params_.swap(kept);
  if (forwarded) pending_ = false;
}

void platformSession::openFirst() {
  syncx::Lock lk(mu_);
  pending_ = true;
}

bool platformSession::idle(const ctx::Ctx& c, syncx::Lock& lk) {
  return ctx::WaitUntil(c, lk, cv_, [&]() REQUIRES(mu_) { return !opening_; });
}

bool platformSession::open(const ctx::Ctx& c, const Options& o, const mcpclient::Identity& id,
                           const std::string& params, int n) {
  jsonx::Object init = jsonx::NewObject();
  init.Set("jsonrpc", "2.0");
  init.Set("id", fmt::format("brannox-session-{}", n));
  init.Set("method", "initialize");
  // The params go as the text they came as: decoding them could hold many times their size.
  std::string body = jsonx::Encode(init, "").value_or("");
  if (body.empty()) return false;
  body.pop_back();
  body.reserve(body.size() + params.size() + 12);
  body.append(",\"params\":").append(params).push_back('}');
  // The answer is ours: the tool had its own from the bridge or from the platform.
  std::optional<jsonx::Object> answer = forward(c, o, id, init, {}, {.Body = std::move(body)});
  if (!answer || !answer->ObjectAt("result")) return false;
  jsonx::Object initialized = jsonx::NewObject();
  initialized.Set("jsonrpc", "2.0");
  initialized.Set("method", "notifications/initialized");
  (void)forward(c, o, id, initialized);
  return true;
}

bool platformSession::start(const ctx::Ctx& c, const Options& o, const mcpclient::Identity& id, bool first) {
  std::shared_ptr<const std::string> params;
  int n;
  {
    syncx::Lock lk(mu_);
    params = params_;
    n = ++opened_;
  }
  const bool ok = open(c, o, id, *params, n);
  syncx::Lock lk(mu_);
  opening_ = false;
  // A failed first opening is tried again by the next frame.
  if (ok && first) pending_ = false;
  cv_.NotifyAll();
  return ok;
}

void platformSession::ready(const ctx::Ctx& c, const Options& o, const mcpclient::Identity& id) {
  {
    syncx::Lock lk(mu_);
    if (!idle(c, lk) || !pending_ || !params_) return;
    opening_ = true;
  }
  (void)start(c, o, id, true);
}

bool platformSession::reopen(const ctx::Ctx& c, const Options& o, const mcpclient::Identity& id,
                             const std::string& sent) {
  {
    syncx::Lock lk(mu_);
    if (!idle(c, lk) || !o.Client || !params_) return false;
    // Another frame that met the same 404 opened the new session already.
    if (o.Client->SessionID() != sent) return true;
    opening_ = true;
  }
  if (!start(c, o, id, false)) return false;
  if (o.Logf)
    o.Logf(
        "mcp: the platform no longer knows this session (HTTP 404) — opened a new one and sent the frame "
        "again");
  return true;
}

}  // namespace brannox::bridge
