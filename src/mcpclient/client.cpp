// The Client: tool calls over the netx client, with the single repeat of a request whose
// connection was reset before any answer came.

#include <atomic>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "mcpclient/internal.h"
#include "strx/strx.h"

namespace brannox::mcpclient {

Client::Client(netx::Client net, session::Session session, Seams seams)
    : net_(std::move(net)),
      session_(std::move(session)),
      timeout_for_(seams.TimeoutFor ? std::move(seams.TimeoutFor) : forwardTimeout),
      retry_clock_(&clock::Or(seams.RetryClock)) {}

std::shared_ptr<Client> New(netx::Client net, session::Session session, Seams seams) {
  return std::make_shared<Client>(std::move(net), std::move(session), std::move(seams));
}

std::string Client::SessionID() const {
  syncx::Lock lock(mu_);
  return mcp_sess_id_;
}

jsonx::Object Client::stamp(const jsonx::Object& frame, const Identity& id) const {
  return stampFrame(frame, id.HostID, session_);
}

Result<netx::Response> Client::doToolRequest(const ctx::Ctx& c, netx::Request& req, bool may_repeat,
                                             const std::function<bool()>& safe) const {
  if (!may_repeat) return net_.HTTP.Do(c, req);
  // Set by the transport's thread when the first byte of an answer arrives. Do never changes
  // the request, so the one request is sent again if need be, without the flag.
  std::atomic<bool> first_byte{false};
  req.FirstByte = &first_byte;
  auto resp = net_.HTTP.Do(c, req);
  req.FirstByte = nullptr;
  if (resp.ok()) return resp;
  if (!shouldRetry(false, first_byte.load(), safe(), net_.Classify(resp.error()))) return resp;
  // A wait cut short by the context gives the context's error.
  if (Status slept = retry_clock_->Sleep(c, kRetryPause); !slept.ok()) return slept.error();
  if (c->Done()) return c->Error();
  // The body is in memory, so it goes again as it was; never a third send.
  return net_.HTTP.Do(c, req);
}

Result<jsonx::Object> Client::CallTool(const ctx::Ctx& c, const Identity& id, std::string_view tool,
                                       const jsonx::Object& args, Duration timeout) const {
  // The frame itself is built only when a failed send asks whether it may go again.
  auto body = toolRequestBody(tool, args);
  if (!body.ok())
    return fault::Make({.Kind = fault::KindInternal,
                        .Op = fmt::format("encode {}", tool),
                        .Target = id.MCPURL,
                        .Err = body.error()});
  return callTool(
      c, id, tool, std::move(*body), [&] { return safeToRepeat(toolRequest(tool, args)); }, timeout);
}

Result<jsonx::Object> Client::CallToolText(const ctx::Ctx& c, const Identity& id, std::string_view tool,
                                           std::string_view args, Duration timeout) const {
  auto safe = [&] {
    auto decoded = jsonx::DecodeObject(args);
    return decoded.ok() && safeToRepeat(toolRequest(tool, *decoded));
  };
  return callTool(c, id, tool, toolRequestText(tool, args), safe, timeout);
}

Result<jsonx::Object> Client::callTool(const ctx::Ctx& c, const Identity& id, std::string_view tool,
                                       std::string body, const std::function<bool()>& safe,
                                       Duration timeout) const {
  auto [cc, cancel] = ctx::WithTimeout(c, timeout.count() > 0 ? timeout : kDefaultTimeout);
  Release release{cancel};

  auto req = netx::NewRequest("POST", id.MCPURL, std::move(body));
  if (!req.ok()) {
    return fault::New(fault::KindInvalid, "POST", id.MCPURL,
                      fmt::format("mcp_url {} is not a usable URL", strx::Quote(id.MCPURL)), req.error());
  }
  // A new request has no fields yet.
  req->Header.Reserve(3);
  req->Header.Add("Authorization", "Bearer " + id.Token);
  req->Header.Add("Content-Type", "application/json");
  req->Header.Add("Accept", "application/json");

  auto resp = doToolRequest(cc, *req, mayRepeat(tool), safe);
  if (!resp.ok()) {
    fault::Error e = net_.Classify(resp.error());
    e.Op = fmt::format("POST {}", tool);
    e.Target = id.MCPURL;
    return e;
  }
  auto bytes = net_.ReadBody(*resp, kAnswerLimit);
  resp->Close();
  if (!bytes.ok()) return bytes.error();
  return toolAnswer(tool, id.MCPURL, resp->Status, resp->Header.Get("Retry-After"),
                    bodyText(std::move(*bytes)), retry_clock_->Now());
}

}  // namespace brannox::mcpclient
