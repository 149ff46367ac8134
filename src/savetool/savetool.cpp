// The tool's definition, its arguments, one call from arguments to the saved file, and results.

#include "savetool/savetool.h"

#include <fmt/format.h>

#include "jsrt/jsrt.h"
#include "mediatool/mediatool.h"
#include "pathx/pathx.h"
#include "savetool/internal.h"

namespace brannox::savetool {

namespace {

// A key whose value is None counts as absent, so attachment_id 7 beside a None public_id still
// names exactly one file. A true result also means Find returned a non-null pointer, which
// readArguments relies on when it dereferences the folder value unchecked.
bool present(const jsonx::Object& args, std::string_view key) {
  const jsonx::Value* v = args.Find(key);
  return v && !v->IsNone();
}

}  // namespace

// The schema has no required list, since either id alone is enough. The rule that exactly one is
// given stands only in the descriptions here and is enforced by readArguments.
jsonx::Object Tool() {
  jsonx::Object props = jsonx::NewObject();
  props.Set("attachment_id",
            mediatool::Describe(
                "integer", "The file's id — the attachment_id the message carries. Give this or public_id."));
  props.Set("public_id",
            mediatool::Describe("string",
                                "The file's public_id (attachment.public_id). Give this or attachment_id."));
  props.Set("folder", mediatool::Describe(
                          "string",
                          "Optional folder to save into, inside this project's folder or the machine's temp "
                          "folder; a relative folder is read from the project folder. Defaults to the "
                          "project's .brannox/downloads."));
  jsonx::Object schema = jsonx::NewObject();
  schema.Set("type", "object");
  schema.Set("properties", props);

  jsonx::Object tool = jsonx::NewObject();
  tool.Set("name", kName);
  tool.Set("description",
           "Save a file someone sent in one of your conversations onto this machine. The CLI checks your "
           "access with "
           "the platform, downloads the file with your own agent key, checks it against the platform's "
           "checksum and "
           "answers with the saved file's path. An existing file is never overwritten.");
  tool.Set("inputSchema", schema);
  return tool;
}

void AddTo(const jsonx::Object& answer) {
  mediatool::AppendTool(answer, Tool());
}

bool IsCall(const jsonx::Object& request) {
  return mediatool::IsToolCall(request, kName);
}

std::optional<std::int64_t> wholeNumber(const jsonx::Object& o, std::string_view key) {
  return mediatool::WholeNumber(o, key);
}

// Compares against ASCII ranges directly, so the result does not depend on the locale, and
// slashes, dots, spaces and non-ASCII bytes are all refused.
bool validPublicID(std::string_view id) {
  if (id.empty()) return false;
  for (char ch : id) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return false;
  }
  return true;
}

jsonx::Object textItem(std::string text) {
  return mediatool::TextItem(std::move(text));
}

jsonx::Object failure(std::string text) {
  return mediatool::Failure(std::move(text));
}

// Units step at 1024 and 1048576: 1023 gives "1023 bytes", 1536 gives "1.5 KB" and 1048576 gives
// "1.0 MB".
std::string megabytes(std::int64_t size) {
  if (size < 1024) return fmt::format("{} bytes", size);
  if (size > 1048575) return fmt::format("{:.1f} MB", static_cast<double>(size) / 1048576.0);
  return fmt::format("{:.1f} KB", static_cast<double>(size) / 1024.0);
}

// Missing params or arguments become an empty object, so such a call ends in the ordinary "exactly
// one" refusal. On success just one of the two ids has been filled in.
Result<saveArguments> readArguments(const jsonx::Object& request) {
  jsonx::Object params = request ? request.ObjectAt("params") : jsonx::Object();
  jsonx::Object args = params ? params.ObjectAt("arguments") : jsonx::Object();
  if (!args) args = jsonx::NewObject();

  saveArguments a;
  if (present(args, "folder")) {
    // AsString gives null for a value that is not a string, so f is tested before use and again
    // ahead of UsablePath. The check runs on the trimmed text, the same text targetFolder later
    // receives.
    const std::string* f = args.Find("folder")->AsString();
    if (f) a.folder = jsrt::Trim(*f);
    if (!f || !mediatool::UsablePath(a.folder))
      return fault::Plain("folder must be a folder path written as a string.");
  }
  const bool by_id = present(args, "attachment_id");
  // Equal flags mean both ids were given (true, true) or neither was (false, false), so one
  // comparison refuses both cases.
  if (by_id == present(args, "public_id")) {
    return fault::Plain("Give exactly one of attachment_id (the number the message carries) or public_id.");
  }
  if (by_id) {
    auto n = wholeNumber(args, "attachment_id");
    if (!n || *n <= 0)
      return fault::Plain("attachment_id must be the file's numeric id, as the message carries it.");
    a.attachment_id = *n;
  } else {
    a.public_id = jsrt::Trim(args.String("public_id"));
    if (!validPublicID(a.public_id)) {
      return fault::Plain(
          "public_id is the file's short code of letters and digits, as attachment.public_id shows it.");
    }
  }
  return a;
}

// The name comes from the final path rather than the record, so the answer shows the name the file
// really got on disk. The size comes from the record and reads as 0 if the record has none.
jsonx::Object saved(const attachmentRecord& record, const verifiedFile& file, const std::string& path) {
  const std::string name = pathx::Base(path);
  const std::int64_t size = record.Size.value_or(0);
  jsonx::Object s = jsonx::NewObject();
  s.Set("path", path);
  s.Set("file_name", name);
  s.Set("bytes", size);
  s.Set("sha256", file.sha256);
  s.Set("mime_type", record.MimeType);
  // The id is left out of the answer when the record has none or it is not positive.
  if (record.ID.value_or(0) > 0) s.Set("attachment_id", *record.ID);
  s.Set("public_id", record.PublicID);

  jsonx::Object result = jsonx::NewObject();
  result.Set("content",
             jsonx::List{textItem(fmt::format("Saved {} ({}) to {}.", name, megabytes(size), path))});
  result.Set("structuredContent", s);
  return result;
}

// Steps run from cheapest to dearest: arguments and folder are settled before the platform is
// asked, and the name is checked before any bytes are fetched. Each error is turned into a failure
// result on the spot.
jsonx::Object Answer(const ctx::Ctx& c, const Platform& platform, const mcpclient::Identity& id,
                     const jsonx::Object& request, const std::string& project,
                     const std::vector<std::string>& roots) {
  auto args = readArguments(request);
  if (!args.ok()) return failure(args.error().Text());
  auto dest = targetFolder(args->folder, project, roots);
  if (!dest.ok()) return failure(dest.error().Text());
  auto record = lookUp(c, platform, id, *args);
  if (!record.ok()) return failure(record.error().Text());

  const std::string name = safeName(record->OriginalName, record->PublicID);
  // The comparison is on path text, so project is cleaned and resolved first; another spelling of
  // the same folder would otherwise not match. An empty project skips the test.
  if (!project.empty() && toolFileName(name) && dest->path == resolvedPath(pathx::Clean(project))) {
    return failure(
        fmt::format("{} in the project folder is a file the AI tools take settings or instructions from; "
                    "name another folder. "
                    "Nothing was saved.",
                    name));
  }
  auto file = download(c, platform, id, *dest, *record);
  if (!file.ok()) return failure(file.error().Text());
  auto path = place(*file, *dest, name);
  // At this point the download still sits in the destination under its temporary name, so it is
  // removed before replying. The removal's own result is dropped, and the reply carries the error
  // from place.
  if (!path.ok()) {
    (void)dest->root.Remove(file->name);
    return failure(fmt::format("Downloaded, but could not save it in {} ({}). Nothing was kept.", dest->path,
                               fault::PathCauseText(path.error())));
  }
  return saved(*record, *file, *path);
}

}  // namespace brannox::savetool
