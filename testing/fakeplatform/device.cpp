// The fake platform's device-code routes: one scripted code answer, a queue of token answers.

#include "testing/fakeplatform.h"

namespace brannox::testkit {

namespace {

// A body that can't be encoded becomes "{}", so the caller still gets the status it asked for and
// a JSON content type.
HttpReply json_answer(int status, const jsonx::Object& body) {
  HttpReply r = HttpReply::Text(status, jsonx::Encode(body, "").value_or("{}"));
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

}  // namespace

void FakePlatform::SetDeviceCode(HttpReply reply) {
  syncx::Lock lk(mu_);
  device_code_ = std::move(reply);
}

void FakePlatform::QueueDeviceToken(HttpReply reply) {
  syncx::Lock lk(mu_);
  device_tokens_.push_back(std::move(reply));
}

HttpReply FakePlatform::DeviceCodeAnswer(jsonx::Object data) {
  jsonx::Object body = jsonx::NewObject();
  // An unset data turns into an empty object, so the "data" member is there either way.
  body.Set("data", data ? data : jsonx::NewObject());
  return json_answer(200, body);
}

HttpReply FakePlatform::DeviceTokenError(int status, const std::string& error) {
  jsonx::Object body = jsonx::NewObject();
  body.Set("error", error);
  return json_answer(status, body);
}

jsonx::Object FakePlatform::GrantOf(const FakeAgent& agent) const {
  jsonx::Object g = jsonx::NewObject();
  g.Set("username", agent.Username);
  // An agent without a token gets one made from its name: "ann" is given "tok-ann".
  g.Set("token", agent.Token.empty() ? "tok-" + agent.Username : agent.Token);
  g.Set("mcp_url", MCPURL());
  return g;
}

HttpReply FakePlatform::DeviceGrants(const std::vector<FakeAgent>& agents) {
  jsonx::List grants;
  // The grant is built from what AddAgent returns, not from the caller's entry.
  for (const FakeAgent& a : agents) grants.push_back(GrantOf(AddAgent(a)));
  jsonx::Object data = jsonx::NewObject();
  data.Set("grants", grants);
  jsonx::Object body = jsonx::NewObject();
  body.Set("data", data);
  return json_answer(200, body);
}

HttpReply FakePlatform::device_code(const HttpRequest& req) {
  if (req.method != "POST") return HttpReply::Text(405, "");
  {
    syncx::Lock lk(mu_);
    // The scripted answer is copied, not taken out, so it serves repeated requests.
    if (device_code_) return *device_code_;
  }
  jsonx::Object data = jsonx::NewObject();
  data.Set("user_code", "WDJB-MJHT");
  data.Set("device_code", "dev-1");
  data.Set("verification_uri_complete", server_.url("/device?code=WDJB-MJHT"));
  // The device flow counts this interval in seconds, so a polling client waits about 10 ms between
  // tries.
  data.Set("interval", 0.01);
  return DeviceCodeAnswer(data);
}

HttpReply FakePlatform::device_token(const HttpRequest& req) {
  if (req.method != "POST") return HttpReply::Text(405, "");
  {
    syncx::Lock lk(mu_);
    // Each queued answer serves one poll, in the order queued. Once the queue is empty, polls get
    // authorization_pending, which tells a client to keep asking.
    if (!device_tokens_.empty()) {
      HttpReply r = std::move(device_tokens_.front());
      device_tokens_.pop_front();
      return r;
    }
  }
  return DeviceTokenError(400, "authorization_pending");
}

}  // namespace brannox::testkit
