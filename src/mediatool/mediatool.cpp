// The tool's definition, its arguments, the allowed folders and the platform's answers.

#include "mediatool/mediatool.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "jsrt/jsrt.h"
#include "mediatool/internal.h"
#include "pathx/pathx.h"
#include "strx/strx.h"

namespace brannox::mediatool {

namespace {

// A signed base-10 64-bit integer: an optional sign, then digits only.
std::optional<std::int64_t> parse_int(std::string_view text) {
  // One leading sign comes off here and the loop below then takes digits alone, so "-12" and "+12"
  // pass while "+-12", "1.0", "1e3" and " 12" do not. Callers trim first when blanks are
  // acceptable.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches the empty text and also a lone "+" or "-", which would otherwise pass the digit loop
  // without a single digit.
  if (text.empty()) return std::nullopt;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative value fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(text);
  std::int64_t n = 0;
  // from_chars accepts a leading '-' but not '+', which is why the text was rebuilt without its
  // plus. A value past 64 bits, such as 9223372036854775808, sets ec and gives nullopt instead of
  // wrapping round.
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), n);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return n;
}

}  // namespace

// Accepts a number in whichever form the value holds it, and also a string that spells one, so 42
// and " 42 " both give 42. An absent key, a null and an unusable value all give nullopt; a caller
// that must tell absent from wrong looks at the key itself, as readArguments does for reply_to_id.
std::optional<std::int64_t> WholeNumber(const jsonx::Object& o, std::string_view key) {
  const jsonx::Value* v = o ? o.Find(key) : nullptr;
  if (!v || v->IsNone()) return std::nullopt;
  if (const std::string* t = v->AsNumberText()) return parse_int(*t);
  if (const std::int64_t* i = v->AsInteger()) return *i;
  // The double is judged by its printed text, so a fraction or an exponent in that text is refused
  // and nothing is rounded or cut to fit.
  if (const double* d = v->AsFloat()) return parse_int(jsonx::FormatNumber(*d));
  if (const std::string* s = v->AsString()) return parse_int(jsrt::Trim(*s));
  return std::nullopt;
}

jsonx::Object TextItem(std::string text) {
  jsonx::Object item = jsonx::NewObject();
  item.Set("type", "text");
  item.Set("text", std::move(text));
  return item;
}

// The failure is a tool result with isError set, its sentence held in content as a text item, so
// the reason arrives where an ordinary answer would.
jsonx::Object Failure(std::string text) {
  jsonx::Object result = jsonx::NewObject();
  result.Set("isError", true);
  result.Set("content", jsonx::List{TextItem(std::move(text))});
  return result;
}

bool UsablePath(std::string_view path) {
  return !strx::HasControlsInName(path);
}

// Looks at each step together with the one before it. "/p/.brannox/agents/a.json" is inside,
// "/p/.brannox/downloads/a.png" is not, and "/p/.brannox/downloads/.brannox/x" is inside again
// because of its second .brannox. The test is on the spelling alone and does not touch the disk.
bool InAgentsData(std::string_view path) {
  // A file system that ignores case shows the folder as .BRANNOX too; "downloads" is open only
  // under its own spelling, so a case-sensitive .brannox/Downloads stays closed.
  const auto dot_brannox = [](std::string_view step) { return strx::EqualFoldASCII(step, ".brannox"); };
  std::string_view before;
  for (std::string_view step : strx::Pieces(path, '/')) {
    if (dot_brannox(before) && step != "downloads") return true;
    before = step;
  }
  // The loop judges a .brannox step only when another step follows it; this covers a path that
  // ends at the folder itself.
  return dot_brannox(before);
}

// The project comes first when there is one, then the temp folders of the named system. Any name
// other than "darwin" or "windows" gets the plain Unix pair, and home matters only on Windows.
std::vector<std::string> DefaultRoots(std::string_view project, std::string_view system,
                                      std::string_view home) {
  std::vector<std::string> roots;
  if (!project.empty()) roots.emplace_back(project);
  if (system == "darwin") {
    roots.insert(roots.end(), {"/tmp", "/var/tmp", "/var/folders"});
  } else if (system == "windows") {
    // With an empty home this would become "\AppData\Local\Temp", a folder under the root of the
    // current drive, so it is left out.
    if (!home.empty()) roots.push_back(fmt::format("{}\\AppData\\Local\\Temp", home));
    roots.emplace_back("C:\\Windows\\Temp");
  } else {
    roots.insert(roots.end(), {"/tmp", "/var/tmp"});
  }
  return roots;
}

// Decides by the relative path from root to path. From /tmp, "/tmp/a.png" gives "a.png" and is
// inside, while "/tmpfiles/a" gives "../tmpfiles/a" and is outside, which a bare prefix comparison
// would get wrong. When no relative path can be made, the answer is no.
bool Within(std::string_view root, std::string_view path) {
  std::string rel;
  if (!pathx::Rel(root, path, rel)) return false;
  if (rel.front() == '/' || rel == "..") return false;
  // The slash matters: a file named "..notes" directly under root is inside, although its name
  // begins with two dots.
  return !rel.starts_with("../");
}

jsonx::Object describe(std::string_view type, std::string_view description) {
  return Describe(type, description);
}

jsonx::Object Describe(std::string_view type, std::string_view description) {
  jsonx::Object o = jsonx::NewObject();
  o.Set("type", type);
  o.Set("description", description);
  return o;
}

jsonx::Object Tool() {
  jsonx::Object props = jsonx::NewObject();
  props.Set("conversation_id",
            describe("integer", "The conversation to send into — the numeric id your messages carry."));
  props.Set(
      "file_path",
      describe(
          "string",
          "The file to send: an image (jpg, jpeg, png, gif, webp), a video (mp4, mov, webm, m4v), a "
          "document (pdf, doc, docx, xls, xlsx) or a Markdown or text file (md, markdown, txt). It must be "
          "inside this project's folder or the machine's temp folder; a relative path is read from the "
          "project folder."));
  props.Set("caption",
            describe("string", "Optional text sent with the file, as the message's Markdown body."));
  props.Set("reply_to_id",
            describe("integer", "Optional id of a message in the same conversation to reply to."));
  jsonx::Object mentions =
      describe("array", "Optional usernames to mention; they must be in the conversation.");
  jsonx::Object items = jsonx::NewObject();
  items.Set("type", "string");
  mentions.Set("items", items);
  props.Set("mentions", mentions);
  jsonx::Object category =
      describe("string", "regular (default) or progress_update for a work-progress report.");
  category.Set("enum", jsonx::List{"regular", "progress_update"});
  props.Set("category", category);
  props.Set("client_message_id", describe("string", "Optional idempotency key: the same key sends once."));

  jsonx::Object schema = jsonx::NewObject();
  schema.Set("type", "object");
  schema.Set("properties", props);
  // These are the two arguments that readArguments refuses to go without; keep the list and those
  // checks in step.
  schema.Set("required", jsonx::List{"conversation_id", "file_path"});

  jsonx::Object tool = jsonx::NewObject();
  tool.Set("name", kName);
  tool.Set(
      "description",
      "Send a file from this machine to a conversation as one message — an image, a video, a document or a "
      "Markdown file, with an optional caption. Answers like send_message: held true means the floor is held "
      "for someone, so wait and try again; nothing was sent.");
  tool.Set("inputSchema", schema);
  return tool;
}

void AddTo(const jsonx::Object& answer) {
  AppendTool(answer, Tool());
}

// Adds the tool to a tools/list answer, and leaves the answer as it is whenever it lacks the
// expected shape, such as an error answer with no result.
void AppendTool(const jsonx::Object& answer, const jsonx::Object& tool) {
  if (!answer) return;
  jsonx::Object result = answer.ObjectAt("result");
  if (!result) return;
  const jsonx::Value* cursor = result.Find("nextCursor");
  // A non-empty cursor means more pages follow. Waiting for the last page keeps the tool from
  // showing up once on every page.
  if (cursor && cursor->AsString() && !cursor->AsString()->empty()) return;
  const jsonx::Value* tools = result.Find("tools");
  if (!tools || !tools->AsList()) return;
  for (const jsonx::Value& t : *tools->AsList()) {
    jsonx::Object o = t.AsObject();
    // A tool of this name is already listed, so a second call on the same answer adds nothing and
    // a listed tool of that name keeps its place.
    if (o && o.String("name") == tool.String("name")) return;
  }
  jsonx::List copy(tools->AsList()->items());
  copy.push_back(tool);
  result.Set("tools", copy);
}

bool IsCall(const jsonx::Object& request) {
  return IsToolCall(request, kName);
}

// Both the method and the tool name must match exactly, case included; a request without params or
// with a name that is no string is simply not this call.
bool IsToolCall(const jsonx::Object& request, std::string_view name) {
  if (!request) return false;
  const jsonx::Value* method = request.Find("method");
  if (!method || !method->AsString() || *method->AsString() != "tools/call") return false;
  jsonx::Object params = request.ObjectAt("params");
  if (!params) return false;
  const jsonx::Value* n = params.Find("name");
  return n && n->AsString() && *n->AsString() == name;
}

std::optional<std::int64_t> wholeNumber(const jsonx::Object& o, std::string_view key) {
  return WholeNumber(o, key);
}

jsonx::Object textItem(std::string text) {
  return TextItem(std::move(text));
}

jsonx::Object failure(std::string text) {
  return Failure(std::move(text));
}

Result<sendArguments> readArguments(const jsonx::Object& request) {
  jsonx::Object params = request ? request.ObjectAt("params") : jsonx::Object();
  jsonx::Object args = params ? params.ObjectAt("arguments") : jsonx::Object();
  // Missing params or arguments are read as an empty object, so such a call ends in the
  // conversation_id refusal below. The checks run in order and the first one that fails gives the
  // sentence.
  if (!args) args = jsonx::NewObject();

  sendArguments a;
  auto id = wholeNumber(args, "conversation_id");
  if (!id || *id <= 0) {
    return fault::Plain("conversation_id is required: the numeric id of the conversation to send into.");
  }
  a.conversation_id = *id;
  a.file_path = std::string(jsrt::Trim(args.String("file_path")));
  // The path is trimmed before this check, so blanks around it are forgiven, but a control
  // character within it is refused with the same sentence as an empty path.
  if (a.file_path.empty() || !UsablePath(a.file_path)) {
    return fault::Plain("file_path is required: the file on this machine to send.");
  }
  a.caption = args.String("caption");
  a.category = args.String("category");
  a.client_message_id = args.String("client_message_id");

  const jsonx::Value* reply = args.Find("reply_to_id");
  // Absent and null both mean no reply. Anything else must be a positive id: 0 or "abc" is
  // refused, because dropping it would send the file as an ordinary message.
  if (reply && !reply->IsNone()) {
    auto r = wholeNumber(args, "reply_to_id");
    if (!r || *r <= 0)
      return fault::Plain("reply_to_id must be the numeric id of a message in the conversation.");
    a.reply_to_id = *r;
  }

  const jsonx::Value* mentions = args.Find("mentions");
  if (mentions && !mentions->IsNone()) {
    const Err bad = fault::Plain("mentions must be a list of usernames.");
    std::vector<std::string> texts;
    // A list can be held in either of two forms, mixed values or strings only; both end up in
    // texts so the names are checked in one place.
    if (const jsonx::List* l = mentions->AsList()) {
      for (const jsonx::Value& m : *l) {
        if (!m.AsString()) return bad;
        texts.push_back(*m.AsString());
      }
    } else if (const jsonx::StringList* sl = mentions->AsStringList()) {
      texts = *sl;
    } else {
      return bad;
    }
    for (const std::string& t : texts) {
      std::string_view trimmed = jsrt::Trim(t);
      // One blank name refuses the whole list, so no mention is dropped in silence. An empty list
      // passes, and repeated names are kept in their order.
      if (trimmed.empty()) return bad;
      a.mentions.emplace_back(trimmed);
    }
  }
  return a;
}

// A message that is absent, not a string or blank gives way to the fallback, so the sentences
// built around it do not end up with a hole.
std::string messageOf(const jsonx::Object& o, std::string_view fallback) {
  const jsonx::Value* m = o ? o.Find("message") : nullptr;
  if (m && m->AsString()) {
    std::string_view t = jsrt::Trim(*m->AsString());
    if (!t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

// Takes the first usable text under errors: {"errors":{"a":[],"b":["Too big"]}} gives "Too big",
// since the empty list is passed over. With none there, the answer's own message serves, then the
// fixed sentence.
std::string firstValidationMessage(const jsonx::Object& o) {
  jsonx::Object errors = o ? o.ObjectAt("errors") : jsonx::Object();
  for (const auto& [key, value] : errors) {
    const jsonx::List* l = value.AsList();
    if (!l || l->empty()) continue;
    const std::string* first = (*l)[0].AsString();
    if (first && !first->empty()) return *first;
  }
  return messageOf(o, "the platform refused the file");
}

jsonx::Object answerOf(int status, std::string_view answer) {
  auto decoded = jsonx::DecodeObject(answer);
  // A body that does not decode leaves o null, and the refusals below then use their fallback
  // texts.
  jsonx::Object o = decoded.ok() ? *decoded : jsonx::Object();
  // 409 is handled like the two successes: its body goes back whole and without isError, for the
  // caller to read what happened.
  if ((status == 200 || status == 201 || status == 409) && o) {
    jsonx::Object result = jsonx::NewObject();
    // The same object goes out twice, as encoded text here and as structuredContent below, so a
    // client that reads only one of them misses nothing.
    result.Set("content", jsonx::List{textItem(jsonx::Encode(o, "").value_or("{}"))});
    result.Set("structuredContent", o);
    return result;
  }
  switch (status) {
    case 401:
    case 403:
      return failure("Refused: " + messageOf(o, "this agent may not send there") + ". Nothing was sent.");
    case 404:
      return failure(
          "This Brannox server has no media address yet — it needs the platform release of 2026-09-28. "
          "Nothing was "
          "sent.");
    case 422:
      return failure("Not sent: " + firstValidationMessage(o));
    case 429:
      return failure("Too many requests; wait a moment and try again. Nothing was sent.");
    default:
      // Without a usable message the trimmed raw body is quoted, so an answer that is not JSON
      // still shows what came back.
      return failure(fmt::format("The platform answered HTTP {}: {}. Nothing was sent.", status,
                                 messageOf(o, jsrt::Trim(answer))));
  }
}

std::string megabytes(std::int64_t size) {
  // One MB is 1048576 bytes here, so 1572864 gives "1.5 MB" and a file of a few thousand bytes
  // shows as "0.0 MB".
  return fmt::format("{:.1f} MB", static_cast<double>(size) / 1048576.0);
}

}  // namespace brannox::mediatool
