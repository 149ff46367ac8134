// The message lines: which messages are new, their claims, and one write per line.

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "ctx/wait.h"
#include "jsrt/jsrt.h"
#include "listen/internal.h"

namespace brannox::listen {

namespace {

// Excerpts are cut to this many UTF-16 code units, without an ellipsis.
constexpr int kExcerptUnits = 200;

}  // namespace

WriteFunc DescriptorWriter(int fd, std::string name) {
  return [fd, name = std::move(name)](const ctx::Ctx& c, std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      // Writable means room for PIPE_BUF bytes: a piece no longer never blocks, so a reader that
      // stops reading holds a long line only until the context ends. The caller's lock, held across
      // the pieces, keeps other lines out of it.
      auto room = ctx::WaitWritable(c, fd);
      if (!room.ok()) return room.error();
      ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fault::PathErr("write", name, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
}

jsonx::Object messageLine(const jsonx::Object& message) {
  jsonx::Object line = jsonx::NewObject();
  line.Set("conversation_id", message.Get("conversation_id").first);
  line.Set("message_id", message.Get("id").first);
  jsonx::Value sender;
  if (jsonx::Object s = message.ObjectAt("sender")) sender = s.Get("username").first;
  line.Set("sender", sender);
  std::string excerpt;
  if (const jsonx::Value* body = message.Find("body"); body && !body->IsNone()) {
    excerpt = jsrt::UTF16Prefix(jsonx::ToString(*body), kExcerptUnits);
  }
  line.Set("excerpt", excerpt);
  return line;
}

std::string listener::dedupeKey(const jsonx::Value& id, bool present) {
  if (!present) return "undefined";
  switch (id.kind()) {
    case jsonx::Kind::None:
      return "null";
    case jsonx::Kind::Bool:
      return std::string("b:") + (*id.AsBool() ? "true" : "false");
    case jsonx::Kind::String:
      return "s:" + *id.AsString();
    case jsonx::Kind::NumberText:
    case jsonx::Kind::Float:
    case jsonx::Kind::Integer:
      // Number text: 7 and 7.0 are one message.
      return "n:" + jsonx::ToString(id);
    default:
      // An object or list id matches nothing, not even itself in a later answer.
      return "o:" + std::to_string(++unique);
  }
}

std::pair<int, Err> listener::emitFresh(const ctx::Ctx& c, const jsonx::List& messages,
                                        const jsonx::Object& extra) {
  syncx::Lock l(mu);
  int count = 0;
  for (const jsonx::Value& v : messages) {
    jsonx::Object m = v.AsObject();
    if (!m) continue;
    auto [id, has_id] = m.Get("id");
    std::string key = dedupeKey(id, has_id);
    if (emitted.count(key)) continue;
    const bool claiming = o.Claims && !o.Identity.empty();
    // Refused: another live session has it. Not remembered, so a later poll tries again.
    if (claiming && !o.Claims->ClaimMessage(o.Identity, id, m.Get("conversation_id").first)) continue;
    emitted.insert(key);
    order.push_back(key);

    jsonx::Object line = messageLine(m);
    for (const auto& [k, val] : extra) line.Set(k, val);
    auto text = jsonx::EncodeLine(line);
    ++count;
    if (!text.ok()) continue;
    Status w = o.Stdout ? o.Stdout(c, *text + "\n") : Status(errStdoutClosed());
    if (!w.ok()) {
      // Not printed, so neither remembered nor held from another session.
      emitted.erase(key);
      order.pop_back();
      if (claiming) o.Claims->ReleaseMessage(o.Identity, id);
      if (c->Done()) return {count - 1, c->Error()};
      return {count - 1, errStdoutClosed()};
    }
  }
  return {count, nullptr};
}

void listener::trimEmitted() {
  syncx::Lock l(mu);
  if (order.size() <= kRememberMax) return;
  while (order.size() > kRememberKeep) {
    emitted.erase(order.front());
    order.pop_front();
  }
}

std::size_t listener::tracked() {
  syncx::Lock l(mu);
  return emitted.size();
}

}  // namespace brannox::listen
