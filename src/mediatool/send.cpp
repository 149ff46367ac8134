// One send: the file checked against the allowed folders and opened once, the form built from
// that open file, the upload, and the platform's answer.

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fsx/root.h"
#include "mediatool/internal.h"
#include "mediatool/mediatool.h"
#include "pathx/pathx.h"

namespace brannox::mediatool {

namespace {

Result<std::string> boundary() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) return fault::Plain("the system's random source failed");
  std::string out;
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

void text_field(std::string& body, const std::string& b, std::string_view name, std::string_view value) {
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"";
  body += name;
  body += "\"\r\n\r\n";
  body += value;
  body += "\r\n";
}

}  // namespace

bool RealPath(const std::string& path, std::string& out) {
  std::unique_ptr<char, decltype(&::free)> p(::realpath(path.c_str(), nullptr), &::free);
  if (!p) return false;
  out = p.get();
  return true;
}

std::function<void(const std::string&)>& afterCheck() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

std::string quotedName(std::string_view name) {
  std::string out;
  for (char ch : name) {
    switch (ch) {
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      case '"': out += "%22"; break;
      default: out += ch;
    }
  }
  return out;
}

Result<resolvedFile> resolve(const std::string& file_path, const std::vector<std::string>& roots) {
  std::string path = file_path;
  if (!path.starts_with('/')) {
    if (roots.empty()) return fault::Plain("file_path must be an absolute path here.");
    path = pathx::Join(roots.front(), path);
  }
  std::string real;
  struct stat checked;
  if (!RealPath(path, real) || ::stat(real.c_str(), &checked) != 0) {
    return fault::Plain(fmt::format("There is no file at {}.", path));
  }
  if (!S_ISREG(checked.st_mode)) return fault::Plain(fmt::format("{} is not a file.", path));

  std::vector<std::string> resolved_roots;
  for (const std::string& root : roots) {
    std::string r;
    resolved_roots.push_back(RealPath(root, r) ? r : std::string());
  }
  for (const std::string& r : resolved_roots) {
    if (!r.empty() && InAgentsData(r, real)) {
      return fault::Plain(fmt::format(
          "{} is inside the project's .brannox folder, where agent tokens and configs live; of that folder only "
          ".brannox/downloads can be sent from. Nothing was sent.",
          path));
    }
  }
  for (const std::string& r : resolved_roots) {
    if (r.empty() || !Within(r, real)) continue;
    // Opened beneath the allowed folder and compared with what was checked, so a file or folder
    // swapped for a link meanwhile cannot send anything from elsewhere.
    std::string rel;
    if (!pathx::Rel(r, real, rel) || rel == ".") return fault::Plain(fmt::format("{} is not a file.", path));
    if (afterCheck()) afterCheck()(real);
    auto root = fsx::Root::Open(r);
    if (!root.ok()) return fault::Plain(fmt::format("Could not read {} ({}).", real, fault::PathCauseText(root.error())));
    auto file = root->OpenFile(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file.ok()) return fault::Plain(fmt::format("Could not read {} ({}).", real, fault::PathCauseText(file.error())));
    struct stat opened;
    if (::fstat(file->Fd(), &opened) != 0 || !S_ISREG(opened.st_mode) || !fsx::SameFile(opened, checked)) {
      return fault::Plain(fmt::format("{} changed while it was being checked. Nothing was sent.", path));
    }
    return resolvedFile{real, std::move(*file), static_cast<std::int64_t>(opened.st_size)};
  }
  return fault::Plain(fmt::format("{} is outside the folders files can be sent from: {}.", path, fmt::join(roots, ", ")));
}

Result<form> encode(const sendArguments& args, resolvedFile& file) {
  ASSIGN_OR_RETURN(const std::string b, boundary());
  form f;
  f.body.reserve(static_cast<std::size_t>(std::min(file.size, kCopyLimit)) + 2048);
  text_field(f.body, b, "conversation_id", std::to_string(args.conversation_id));
  if (!args.caption.empty()) text_field(f.body, b, "caption", args.caption);
  if (!args.category.empty()) text_field(f.body, b, "category", args.category);
  if (args.reply_to_id) text_field(f.body, b, "reply_to_id", std::to_string(*args.reply_to_id));
  if (!args.client_message_id.empty()) text_field(f.body, b, "client_message_id", args.client_message_id);
  for (const std::string& m : args.mentions) text_field(f.body, b, "mentions[]", m);

  f.body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  f.body += quotedName(pathx::Base(file.path));
  f.body += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  char buf[65536];
  std::int64_t copied = 0;
  while (copied < kCopyLimit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, kCopyLimit - copied));
    ASSIGN_OR_RETURN(std::size_t n, file.file.Read(buf, want));
    if (n == 0) break;
    f.body.append(buf, n);
    copied += static_cast<std::int64_t>(n);
  }
  RETURN_IF_ERROR(file.file.Close());
  f.body += "\r\n--" + b + "--\r\n";
  f.content_type = "multipart/form-data; boundary=" + b;
  return f;
}

jsonx::Object Answer(const ctx::Ctx& c, const Uploader& uploader, const mcpclient::Identity& id,
                     const jsonx::Object& request, const std::vector<std::string>& roots) {
  auto args = readArguments(request);
  if (!args.ok()) return failure(args.error().Text());
  auto file = resolve(args->file_path, roots);
  if (!file.ok()) return failure(file.error().Text());
  if (file->size > kMaxFile) {
    return failure(fmt::format("{} is {}; the largest file the platform takes is 50 MB.", file->path,
                               megabytes(file->size)));
  }
  auto f = encode(*args, *file);
  if (!f.ok()) return failure(fmt::format("Could not read {} ({}).", file->path, fault::PathCauseText(f.error())));
  auto [status, answer, err] = uploader.PostMedia(c, id, std::move(f->body), f->content_type);
  if (err) return failure(fmt::format("Could not send the file: {}.", err.Text()));
  return answerOf(status, answer);
}

}  // namespace brannox::mediatool
