/*
 * Sends the flow's requests to the platform's host and turns the outcome into plain values. post
 * and get each open a Deadline that covers the request and the reading of its body, and both use
 * reasonFor to put a failed request into a few words. Neither judges the HTTP status; that is left
 * to the caller.
 */
#include <string>

#include <fmt/format.h>

#include "authorize/internal.h"

namespace brannox::authorize {

namespace {

// Ends the request's context when the call returns.
struct Deadline {
  ctx::Ctx c;
  ctx::CancelFunc cancel;
  Deadline(const ctx::Ctx& parent, Duration d) {
    auto [cc, f] = ctx::WithTimeout(parent, d);
    c = cc;
    cancel = f;
  }
  // Being a destructor, this also runs on the early returns of post and get.
  ~Deadline() { cancel(); }
};

}  // namespace

std::string flow::reasonFor(const ctx::Ctx& request, const Err& err) const {
  fault::Error classified = opts.Net.Classify(err);
  // Both tests are needed: a timeout reported while the request's context is still running keeps
  // its classified token. The double 15.0 is printed as "15", which gives "timed out after 15s".
  if (classified.Kind == fault::KindTimeout && request->Done()) {
    return fmt::format("timed out after {}s", std::chrono::duration<double>(kRequestTimeout).count());
  }
  return classified.Token;
}

Result<flow::Answer> flow::post(const ctx::Ctx& c, std::string_view path, const jsonx::Object& obj) {
  auto body = jsonx::Encode(obj, "");
  if (!body.ok()) return fault::New(fault::KindInternal, "encode", std::string(path), body.error().Text());
  Deadline d(c, kRequestTimeout);
  auto req = netx::NewRequest("POST", opts.Host + std::string(path), *body);
  if (!req.ok()) return fault::Errorf("could not reach {} (invalid URL)", opts.Host);
  req->Header.Set("Content-Type", "application/json");
  req->Header.Set("Accept", "application/json");
  auto resp = opts.Net.HTTP.Do(d.c, *req);
  if (!resp.ok()) return fault::Errorf("could not reach {} ({})", opts.Host, reasonFor(d.c, resp.error()));

  Answer a;
  a.status = resp->Status;
  a.body = jsonx::NewObject();
  auto bytes = opts.Net.ReadBody(*resp, kAnswerLimit);
  if (!bytes.ok()) return a;
  std::string_view text = *bytes;
  // JSON text may not begin with a byte order mark, so it is cut off before decoding. text is only
  // a view, and bytes must outlive it.
  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (auto decoded = jsonx::DecodeObject(text); decoded.ok()) a.body = *decoded;
  return a;
}

std::tuple<int, std::string, Err> flow::get(const ctx::Ctx& c, std::string_view path, bool json,
                                            const std::string& token) {
  Deadline d(c, kRequestTimeout);
  auto req = netx::NewRequest("GET", opts.Host + std::string(path));
  // Status 0 means that no answer came. Once there is one, its status is returned even if the body
  // cannot be read.
  if (!req.ok()) return {0, "", fault::Plain("invalid URL")};
  if (json) req->Header.Set("Accept", "application/json");
  // With an empty token the header is left out altogether.
  if (!token.empty()) req->Header.Set("Authorization", "Bearer " + token);
  auto resp = opts.Net.HTTP.Do(d.c, *req);
  if (!resp.ok()) return {0, "", fault::Plain(reasonFor(d.c, resp.error()))};
  auto bytes = opts.Net.ReadBody(*resp, kAnswerLimit);
  if (!bytes.ok()) {
    // An answer over the limit keeps its own words.
    if (fault::KindOf(bytes.error()) == fault::KindProtocolError) return {resp->Status, "", bytes.error()};
    return {resp->Status, "", fault::Plain(reasonFor(d.c, bytes.error()))};
  }
  return {resp->Status, *bytes, nullptr};
}

}  // namespace brannox::authorize
