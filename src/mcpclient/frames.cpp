// The tool bridge's frames: error frames, the long-poll's stamp, deadlines, and what an answer of
// the platform becomes for the tool.

#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "jsrt/jsrt.h"
#include "mcpclient/internal.h"

namespace brannox::mcpclient {

namespace {

// A new object with the same entries; nested values stay shared, which is safe because only
// top-level keys of the copy are ever set.
jsonx::Object shallow_copy(const jsonx::Object& o) {
  jsonx::Object out = jsonx::NewObject();
  for (const auto& [k, v] : o) out.Set(k, v);
  return out;
}

bool is_string(const jsonx::Value* v, std::string_view want) {
  return v && v->AsString() && *v->AsString() == want;
}

bool is_null(const jsonx::Value& v) {
  return v.IsNone() || (v.kind() == jsonx::Kind::Object && !v.AsObject());
}

// The params of a tools/call of await_messages, else an absent object.
jsonx::Object await_params(const jsonx::Object& frame) {
  if (!is_string(frame.Find("method"), "tools/call")) return {};
  jsonx::Object params = frame.ObjectAt("params");
  if (!params || !is_string(params.Find("name"), "await_messages")) return {};
  return params;
}

}  // namespace

jsonx::Object ErrorFrame(const jsonx::Value& id, int code, std::string message) {
  jsonx::Object error = jsonx::NewObject();
  error.Set("code", code);
  error.Set("message", std::move(message));
  jsonx::Object frame = jsonx::NewObject();
  frame.Set("jsonrpc", "2.0");
  frame.Set("id", id);
  frame.Set("error", error);
  return frame;
}

bool isRequest(const jsonx::Object& frame) {
  const jsonx::Value* id = frame.Find("id");
  return id && !is_null(*id);
}

Duration forwardTimeout(const jsonx::Object& frame) {
  using std::chrono::seconds;
  jsonx::Object params = await_params(frame);
  if (!params) return seconds(30);
  jsonx::Object args = params.ObjectAt("arguments");
  if (!args) return seconds(40);
  auto [wait, present] = args.Get("wait_seconds");
  double n = jsonx::ToNumber(wait, present);
  if (!std::isfinite(n) || n < 0) return seconds(40);
  double capped = n < 25 ? n : 25;
  return Duration(static_cast<Duration::rep>(capped * 1e9)) + seconds(15);
}

jsonx::Object stampFrame(const jsonx::Object& frame, const std::string& host_id, const session::Session& s) {
  jsonx::Object params = await_params(frame);
  if (!params) return frame;
  jsonx::Object args;
  if (const jsonx::Value* given = params.Find("arguments"); given && !is_null(*given)) {
    jsonx::Object as_object = given->AsObject();
    if (!as_object) return frame;
    args = shallow_copy(as_object);
  } else {
    args = jsonx::NewObject();
  }
  // A key the tool sent, even as null, is the tool's to keep.
  if (!host_id.empty() && !args.Has("host_id")) args.Set("host_id", host_id);
  for (auto& [key, value] : s.OrderedFields()) {
    if (!args.Has(key)) args.Set(key, value);
  }
  jsonx::Object new_params = shallow_copy(params);
  new_params.Set("arguments", args);
  jsonx::Object out = shallow_copy(frame);
  out.Set("params", new_params);
  return out;
}

std::string errorDetail(std::string_view text) {
  auto doc = jsonx::Decode(text);
  if (!doc.ok()) return jsrt::UTF16Prefix(jsrt::Trim(text), 200);
  jsonx::Object o = doc->AsObject();
  if (!o) return "";
  if (const jsonx::Value* m = o.Find("message"); m && !is_null(*m)) {
    return std::string(jsrt::Trim(jsonx::ToString(*m)));
  }
  if (jsonx::Object err = o.ObjectAt("error")) {
    if (const jsonx::Value* m = err.Find("message"); m && !is_null(*m)) {
      return std::string(jsrt::Trim(jsonx::ToString(*m)));
    }
  }
  return "";
}

std::string configName(const Identity& id) {
  return id.ConfigPath.empty() ? std::string("the agent config") : id.ConfigPath;
}

std::string unreachableText(const Identity& id, std::string_view reason) {
  return fmt::format("could not reach {} ({}) — is the platform running, and is the host in {} right?",
                     id.MCPURL, reason, configName(id));
}

namespace {

std::string id_text(const jsonx::Value& v) {
  return v.IsNone() ? std::string("null") : jsonx::Encode(v, "").value_or("null");
}

// A JSON-RPC message of the platform's own (a notification or a request), not a reply.
bool platform_message(const jsonx::Object& o) {
  return o && is_string(o.Find("jsonrpc"), "2.0") && o.Has("method");
}

// Why a plain answer is no reply for the tool, or "" when it is the reply to the request. The
// platform's own message answers nothing the tool asked, as in a stream of messages alone: the
// caller hands it on and the request gets the failure. So does a reply to another id, which is
// logged and dropped (the tool would wait for good).
std::string judged(const jsonx::Object& reply, int status, const Identity& id, const jsonx::Value& request_id,
                   const std::function<void(const std::string&)>& log) {
  if (!reply || !is_string(reply.Find("jsonrpc"), "2.0") || reply.Has("method"))
    return notJSONRPC(id, status);
  const jsonx::Value* came = reply.Find("id");
  if (came && SameID(*came, request_id)) return "";
  const jsonx::Value got = came ? *came : jsonx::Value();
  if (log) log(strayLine(id, got, request_id));
  return strayFailure(id, got, status);
}

}  // namespace

std::string notJSONRPC(const Identity& id, int status) {
  return fmt::format("reply from {} is not JSON-RPC (HTTP {})", id.MCPURL, status);
}

std::string strayFailure(const Identity& id, const jsonx::Value& came, int status) {
  return fmt::format("reply from {} carries id {}, not this request's (HTTP {})", id.MCPURL, id_text(came),
                     status);
}

std::string strayLine(const Identity& id, const jsonx::Value& came, const jsonx::Value& want) {
  return fmt::format("dropped a reply from {} that carries id {} in answer to request {}", id.MCPURL,
                     id_text(came), id_text(want));
}

Reply forwardAnswer(int status, std::string_view content_type, std::string_view text, const Identity& id,
                    const jsonx::Value& request_id, const std::function<void(const jsonx::Object&)>& pass,
                    const std::function<void(const std::string&)>& log) {
  if (status < 200 || status > 299) {
    std::string failure = fmt::format("HTTP {} from {}", status, id.MCPURL);
    if (std::string detail = errorDetail(text); !detail.empty()) failure += " — " + detail;
    if (status == 401 || status == 403) {
      failure += fmt::format(" — the token in {} was refused; re-authorize this agent with: brannox add",
                             configName(id));
    }
    return {std::nullopt, failure, {}};
  }
  if (jsrt::Trim(text).empty())
    return {std::nullopt, fmt::format("empty reply from {} (HTTP {})", id.MCPURL, status), {}};
  if (content_type.find("text/event-stream") != std::string_view::npos) {
    streamAnswer answer(request_id, pass, log);
    answer.feed(text);
    return answer.finish(status, id);
  }
  auto parsed = jsonx::Decode(text);
  if (!parsed.ok())
    return {std::nullopt, fmt::format("unreadable reply from {} (HTTP {})", id.MCPURL, status), {}};
  jsonx::Object reply = parsed->AsObject();
  if (std::string failure = judged(reply, status, id, request_id, log); !failure.empty()) {
    if (pass && platform_message(reply)) pass(reply);
    return {std::nullopt, failure, {}};
  }
  return {reply, "", {}};
}

Reply relayedAnswer(int status, std::string_view content_type, std::string text, const Identity& id,
                    const jsonx::Value& request_id, const std::function<void(std::string)>& line,
                    const std::function<void(const std::string&)>& log) {
  // Failures are small and read as ever; only a reply is kept as text.
  if (status < 200 || status > 299 || jsrt::Trim(text).empty())
    return forwardAnswer(status, content_type, text, id, request_id);
  if (content_type.find("text/event-stream") != std::string_view::npos) {
    streamAnswer answer(request_id, nullptr, log);
    answer.asText(line);
    answer.feed(text);
    return answer.finish(status, id);
  }
  auto shell = jsonx::DecodeKeeping(text, kMessageShell);
  if (!shell.ok())
    return {std::nullopt, fmt::format("unreadable reply from {} (HTTP {})", id.MCPURL, status), {}};
  const jsonx::Object reply = shell->AsObject();
  if (std::string failure = judged(reply, status, id, request_id, log); !failure.empty()) {
    if (line && platform_message(reply)) line(asLine(std::move(text)));
    return {std::nullopt, failure, {}};
  }
  return {std::nullopt, "", asLine(std::move(text))};
}

std::string asLine(std::string text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t lead = 0;
  while (lead < text.size() && space(text[lead])) ++lead;
  text.erase(0, lead);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace brannox::mcpclient
