// Event-stream answers to forwarded frames: the stream's events as JSON-RPC messages, read as
// the bytes arrive, and the one among them that answers the request.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "jsrt/jsrt.h"
#include "mcpclient/internal.h"

namespace brannox::mcpclient {

namespace {

bool is_number(const jsonx::Value& v) {
  switch (v.kind()) {
    case jsonx::Kind::NumberText:
    case jsonx::Kind::Float:
    case jsonx::Kind::Integer:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool SameID(const jsonx::Value& a, const jsonx::Value& b) {
  if (a.AsString() || b.AsString()) return a.AsString() && b.AsString() && *a.AsString() == *b.AsString();
  return is_number(a) && is_number(b) && jsonx::ToNumber(a, true) == jsonx::ToNumber(b, true);
}

bool eventStream::feed(std::string_view bytes, const DataFunc& f) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      return true;
    }
    bool more;
    if (partial_.empty()) {
      more = line(bytes.substr(0, nl), f);
    } else {
      partial_.append(bytes.substr(0, nl));
      more = line(partial_, f);
      partial_.clear();
    }
    if (!more) return false;
    bytes.remove_prefix(nl + 1);
  }
  return true;
}

bool eventStream::finish(const DataFunc& f) {
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    if (!line(last, f)) return false;
  }
  // A last event without its blank line still counts.
  return dispatch(f);
}

bool eventStream::line(std::string_view l, const DataFunc& f) {
  if (first_) {
    first_ = false;
    if (l.substr(0, 3) == "\xEF\xBB\xBF") l.remove_prefix(3);
  }
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty()) return dispatch(f);
  // Event names, ids, retry hints and comments say nothing about the message.
  if (l.size() >= 5 && l.substr(0, 5) == "data:") data_ += jsrt::Trim(l.substr(5));
  return true;
}

bool eventStream::dispatch(const DataFunc& f) {
  if (data_.empty()) return true;
  std::string data = std::move(data_);
  data_.clear();
  return f(std::move(data));
}

streamAnswer::streamAnswer(jsonx::Value id, std::function<void(const jsonx::Object&)> pass,
                           std::function<void(const std::string&)> log, AnswerRoom* room, ctx::Ctx c)
    : id_(std::move(id)), pass_(std::move(pass)), log_(std::move(log)), room_(room), c_(std::move(c)) {}

bool streamAnswer::feed(std::string_view bytes) {
  if (done_) return false;
  done_ = !events_.feed(bytes, [this](std::string data) { return message(std::move(data)); });
  return !done_;
}

bool streamAnswer::message(std::string data) {
  std::string text = bodyText(std::move(data));
  if (line_) return relayed(std::move(text));
  // A message's decoding may hold many times its text: it needs room first.
  if (room_ && !room_->Decode(c_, text)) {
    failure_ = failure::no_room;
    return false;
  }
  auto doc = jsonx::Decode(text);
  jsonx::Object msg = doc.ok() ? doc->AsObject() : jsonx::Object();
  const jsonx::Value* version = msg ? msg.Find("jsonrpc") : nullptr;
  const bool jsonrpc = version && version->AsString() && *version->AsString() == "2.0";
  const jsonx::Value* id = jsonrpc ? msg.Find("id") : nullptr;
  if (jsonrpc && !msg.Has("method") && id && SameID(*id, id_)) {
    answer_ = msg;
    return false;
  }
  if (!doc.ok()) failure_ = failure::unreadable;
  if (doc.ok() && !jsonrpc) failure_ = failure::not_jsonrpc;
  if (jsonrpc && msg.Has("method")) {
    // A notification or a request of the platform's own comes before the answer; the tool gets it.
    if (pass_) pass_(msg);
  } else if (jsonrpc) {
    // An answer to some other id answers nothing the tool asked here.
    strays_.push_back(id ? *id : jsonx::Value());
  }
  if (room_) room_->DecodedFreed(text);
  return failure_ == failure::none;
}

bool streamAnswer::relayed(std::string text) {
  auto shell = jsonx::DecodeKeeping(text, kMessageShell);
  jsonx::Object msg = shell.ok() ? shell->AsObject() : jsonx::Object();
  const jsonx::Value* version = msg ? msg.Find("jsonrpc") : nullptr;
  if (!shell.ok() || !version || !version->AsString() || *version->AsString() != "2.0") {
    failure_ = shell.ok() ? failure::not_jsonrpc : failure::unreadable;
    return false;
  }
  if (msg.Has("method")) {
    line_(asLine(std::move(text)));
    return true;
  }
  if (const jsonx::Value* id = msg.Find("id"); id && SameID(*id, id_)) {
    text_ = asLine(std::move(text));
    answered_ = true;
    return false;
  }
  const jsonx::Value* id = msg.Find("id");
  strays_.push_back(id ? *id : jsonx::Value());
  return true;
}

Reply streamAnswer::finish(int status, const Identity& id) {
  if (!done_) events_.finish([this](std::string data) { return message(std::move(data)); });
  done_ = true;
  if (log_) {
    for (const jsonx::Value& came : strays_) log_(strayLine(id, came, id_));
  }
  if (answered_) return {std::nullopt, "", std::move(text_)};
  if (answer_) return {answer_, "", {}};
  if (failure_ == failure::unreadable)
    return {std::nullopt, fmt::format("unreadable reply from {} (HTTP {})", id.MCPURL, status), {}};
  if (failure_ == failure::none && !strays_.empty())
    return {std::nullopt, strayFailure(id, strays_[0], status), {}};
  return {std::nullopt, notJSONRPC(id, status), {}};
}

}  // namespace brannox::mcpclient
