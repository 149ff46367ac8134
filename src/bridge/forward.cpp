// A bound session's requests: the local tools, forwarding, and gathering a list's pages.

#include <set>
#include <string_view>

#include "bridge/internal.h"

namespace brannox::bridge {

namespace {

// The list methods whose pages are gathered, and the key of their items.
struct list_method {
  std::string_view method;
  std::string_view key;
};
constexpr list_method kListMethods[] = {
    {"tools/list", "tools"},
    {"prompts/list", "prompts"},
    {"resources/list", "resources"},
    {"resources/templates/list", "resourceTemplates"},
};

std::string_view list_key(const jsonx::Object& request) {
  const jsonx::Value* m = request.Find("method");
  if (!m || !m->AsString()) return {};
  for (const auto& row : kListMethods) {
    if (*m->AsString() == row.method) return row.key;
  }
  return {};
}

// The tool asked for a page itself: params.cursor is a non-empty string.
bool pages_itself(const jsonx::Object& request) {
  jsonx::Object params = request.ObjectAt("params");
  if (!params) return false;
  const jsonx::Value* cursor = params.Find("cursor");
  return cursor && cursor->AsString() && !cursor->AsString()->empty();
}

std::optional<jsonx::Object> send(const ctx::Ctx& c, const Options& o, const mcpclient::Identity& id,
                                  const jsonx::Object& frame, const upstream& up,
                                  mcpclient::ForwardOptions fo) {
  if (up.session) up.session->ready(c, o, id);
  if (o.Forward) return o.Forward(c, id, frame);
  mcpclient::Relay relay;
  relay.Message = up.pass;
  relay.Line = up.line;
  if (o.Logf) relay.Log = [&o](const std::string& text) { o.Logf("mcp: " + text); };
  if (up.session) {
    relay.Forgotten = [&](const ctx::Ctx& fc, const std::string& sent) {
      return up.session->reopen(fc, o, id, sent);
    };
  }
  return o.Client->Forward(c, id, frame, relay, std::move(fo));
}

// A list's further pages: each takes room only where the budget has it at once. Short of it the
// merge gives up, and page 1 goes to the tool as the platform sent it: the pages of a merge are
// held together, and no page is the oldest answer that may go past the budget.
class pageRoom : public mcpclient::AnswerRoom {
 public:
  explicit pageRoom(hold& h) : h_(h) {}
  bool Text(const ctx::Ctx&, std::size_t n) override { return h_.tryTake(n); }
  bool TextNow(std::size_t n) override { return h_.tryTake(n); }
  void TextFreed(std::size_t n) override { h_.TextFreed(n); }
  bool Decode(const ctx::Ctx&, std::string_view text) override { return h_.tryTake(costs::decoding(text)); }
  void DecodedFreed(std::string_view text) override { h_.DecodedFreed(text); }

 private:
  hold& h_;
};

// A deep copy of the request asking for the page after cursor; the id stays the tool's.
jsonx::Object page_request(const jsonx::Object& request, const std::string& cursor) {
  jsonx::Object copy = request.Clone();
  jsonx::Object params = copy.ObjectAt("params");
  if (!params) {
    params = jsonx::NewObject();
    copy.Set("params", params);
  }
  params.Set("cursor", cursor);
  return copy;
}

}  // namespace

Page listPage(const jsonx::Object& answer, const std::string& key) {
  Page p;
  jsonx::Object result = answer.ObjectAt("result");
  if (!result) return p;
  const jsonx::Value* items = result.Find(key);
  if (!items || !items->AsList()) return p;
  p.items = *items->AsList();
  p.usable = true;
  if (const jsonx::Value* next = result.Find("nextCursor"); next && next->AsString())
    p.next = *next->AsString();
  return p;
}

bool needsWhole(const jsonx::Object& shell, const Options& o) {
  if (!list_key(shell).empty()) return true;
  if (methodIs(shell, "tools/call") && shell.ObjectAt("params").String("name") == "await_messages")
    return true;
  for (const LocalTool& tool : o.LocalTools) {
    if (tool.IsCall && tool.IsCall(shell)) return true;
  }
  return false;
}

std::optional<jsonx::Object> forward(const ctx::Ctx& c, const Options& o, const mcpclient::Identity& id,
                                     const jsonx::Object& request, const upstream& up,
                                     mcpclient::ForwardOptions fo) {
  const auto room = fo.Room;
  const std::string key(list_key(request));
  // A list's pages are read and gathered, and tools/list gets the local tools: it is decoded.
  if (!key.empty()) fo.Text = nullptr;
  std::optional<jsonx::Object> answer = send(c, o, id, request, up, std::move(fo));
  if (key.empty() || !answer || pages_itself(request)) return answer;
  Page first = listPage(*answer, key);
  if (!first.usable || first.next.empty()) return answer;

  // Items are gathered in a list of our own; page 1 itself stays as the platform sent it, for
  // when the merge gives up.
  jsonx::List items = first.items.Clone();
  std::set<std::string> seen;
  std::string cursor = first.next;
  std::optional<pageRoom> further;
  if (up.room) further.emplace(*up.room);
  mcpclient::AnswerRoom* page_room = further ? &*further : room;
  for (int pages = 1; !cursor.empty();) {
    if (pages >= kMaxPages || seen.count(cursor)) return answer;
    seen.insert(cursor);
    std::optional<jsonx::Object> more =
        send(c, o, id, page_request(request, cursor), up, {.Body = "", .Room = page_room, .Text = nullptr});
    if (!more) return answer;
    Page page = listPage(*more, key);
    if (!page.usable) return answer;
    for (const jsonx::Value& item : page.items) items.push_back(item);
    ++pages;
    cursor = page.next;
  }
  jsonx::Object merged = answer->Clone();
  jsonx::Object result = merged.ObjectAt("result");
  result.Set(key, items);
  result.Delete("nextCursor");
  return merged;
}

std::optional<jsonx::Object> answerBound(const ctx::Ctx& c, const mcpclient::Identity& id,
                                         const jsonx::Object& request, const jsonx::Value& id_value,
                                         bool notification, const Options& o, const upstream& up,
                                         mcpclient::ForwardOptions fo) {
  for (const LocalTool& tool : o.LocalTools) {
    if (!tool.IsCall || !tool.IsCall(request)) continue;
    // A call sent as a notification wants no answer, so the tool does not run at all.
    if (notification) return std::nullopt;
    LocalCall call{o.Client, id, request, projectFolder(o), o.Locator};
    return frame(id_value, "result", tool.Answer(c, call));
  }
  std::optional<jsonx::Object> answer = forward(c, o, id, request, up, std::move(fo));
  // A notification is never answered, whatever the platform sends back.
  if (notification) return std::nullopt;
  if (answer && methodIs(request, "tools/list")) {
    for (const LocalTool& tool : o.LocalTools) {
      if (tool.AddTo) tool.AddTo(*answer);
    }
  }
  return answer;
}

}  // namespace brannox::bridge
