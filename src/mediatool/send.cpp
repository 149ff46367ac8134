// One send: the file checked against the allowed folders and opened once, the form built from
// that open file, the upload, and the platform's answer.

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agentcfg/agentcfg.h"
#include "fsx/root.h"
#include "mediatool/internal.h"
#include "mediatool/mediatool.h"
#include "pathx/pathx.h"

namespace brannox::mediatool {

namespace {

// Sixteen random bytes become 32 hex digits, which need no quoting in the content type and will
// practically never occur in the file by chance. A failed random source ends the send.
Result<std::string> boundary() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) return fault::Plain("the system's random source failed");
  std::string out;
  // Padded to two digits (10 becomes 0a), so the length is the same each time.
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

// Each part opens with its delimiter line and ends with a line break, so parts can be appended one
// after another. Name and value are written unescaped.
void text_field(std::string& body, const std::string& b, std::string_view name, std::string_view value) {
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"";
  body += name;
  body += "\"\r\n\r\n";
  body += value;
  body += "\r\n";
}

// Whether a file with these facts is one of the regular files below dir, found without going
// through a link, at most depth folders down; the top folder's downloads are left out.
bool holds(const fsx::Root& dir, const struct stat& st, bool top, int depth) {
  auto names = dir.Names();
  if (!names.ok()) return false;
  for (const std::string& n : *names) {
    // Only directly below .brannox; a folder named downloads further down is searched like the
    // others.
    if (top && n == "downloads") continue;
    auto facts = dir.Stat(n);
    if (!facts.ok()) continue;
    if (S_ISREG(facts->st_mode) && fsx::SameFile(*facts, st)) return true;
    // Started at depth 4, the walk compares files down to four folders below .brannox and opens
    // none beneath those.
    if (S_ISDIR(facts->st_mode) && depth > 0) {
      auto sub = dir.OpenDir(n);
      if (sub.ok() && holds(*sub, st, false, depth - 1)) return true;
    }
  }
  return false;
}

// Whether the file is another name of a file in root's .brannox folder outside its downloads:
// a hard link elsewhere in the project to an agent config reads the token all the same.
bool linked_into_agents_data(const std::string& root, const struct stat& st) {
  // A file with a single link has no other name, and resolve has already judged that one, so the
  // walk is spared.
  if (st.st_nlink < 2) return false;
  auto dot = fsx::Root::Open(pathx::Join(root, ".brannox"));
  return dot.ok() && holds(*dot, st, true, 4);
}

}  // namespace

// realpath allocates the text with malloc, hence the free as deleter. On failure out is left as it
// was.
bool RealPath(const std::string& path, std::string& out) {
  std::unique_ptr<char, decltype(&::free)> p(::realpath(path.c_str(), nullptr), &::free);
  if (!p) return false;
  out = p.get();
  return true;
}

Result<bool> ReadsAsAgentConfig(const fsx::File& file, std::int64_t size, std::optional<std::string>* read) {
  // Returns before read is filled, which tells the caller that no bytes were kept.
  if (size > static_cast<std::int64_t>(fsx::kConfig.Max)) return false;
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  // pread may return less than asked, so it is repeated until the buffer is full or the file ends.
  // It leaves the descriptor's own position alone.
  while (have < text.size()) {
    const ssize_t got = ::pread(file.Fd(), text.data() + have, text.size() - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fault::FromErrno(errno);
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  // A file that has shrunk gives fewer bytes than size; the unread zeros must not be judged or
  // sent.
  text.resize(have);
  const bool holds = agentcfg::HoldsToken(text);
  if (read) *read = std::move(text);
  return holds;
}

// Empty unless set; resolve calls it with the resolved path between checking the file and opening
// it, the moment in which a swap would matter.
std::function<void(const std::string&)>& afterCheck() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// A quote would end the filename early and a line break would end the header line, so these three
// are percent-encoded: a"b becomes a%22b. Other bytes, the percent sign included, stay as they
// are.
std::string quotedName(std::string_view name) {
  std::string out;
  for (char ch : name) {
    switch (ch) {
      case '\n':
        out += "%0A";
        break;
      case '\r':
        out += "%0D";
        break;
      case '"':
        out += "%22";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// Checks the path by name first, then opens the file and checks the open descriptor again; what is
// returned is that descriptor, so the path is not opened a second time. Refusals quote the path as
// asked for.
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
    // A root that does not exist stays as an empty text, which the loops below skip.
    resolved_roots.push_back(RealPath(root, r) ? r : std::string());
  }
  const auto in_agents_data = [&] {
    return fault::Plain(
        fmt::format("{} is inside the project's .brannox folder, where agent tokens and configs live; of "
                    "that folder only "
                    ".brannox/downloads can be sent from. Nothing was sent.",
                    path));
  };
  // Comes before the root check, since .brannox lies inside the project folder and would pass it.
  if (InAgentsData(real)) return in_agents_data();
  for (const std::string& r : resolved_roots) {
    if (r.empty() || !Within(r, real)) continue;
    // Opened beneath the allowed folder and compared with what was checked, so a file or folder
    // swapped for a link meanwhile cannot send anything from elsewhere.
    std::string rel;
    // The relative path is "." when the root itself is the file, which leaves no name to open
    // beneath it.
    if (!pathx::Rel(r, real, rel) || rel == ".") return fault::Plain(fmt::format("{} is not a file.", path));
    if (afterCheck()) afterCheck()(real);
    auto root = fsx::Root::Open(r);
    if (!root.ok())
      return fault::Plain(fmt::format("Could not read {} ({}).", real, fault::PathCauseText(root.error())));
    // Without O_NONBLOCK a pipe swapped in after the check could block the open; O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    auto file = root->OpenFile(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file.ok())
      return fault::Plain(fmt::format("Could not read {} ({}).", real, fault::PathCauseText(file.error())));
    struct stat opened;
    if (::fstat(file->Fd(), &opened) != 0 || !S_ISREG(opened.st_mode) || !fsx::SameFile(opened, checked)) {
      return fault::Plain(fmt::format("{} changed while it was being checked. Nothing was sent.", path));
    }
    // Looks in the .brannox of each root, not just the one that matched, because a hard link can
    // join two folders.
    for (const std::string& other : resolved_roots) {
      if (!other.empty() && linked_into_agents_data(other, opened)) return in_agents_data();
    }
    // What holds the token is the bytes, under whatever name they are reached (a hard link, a
    // bind mount, a folder in another letter case): judged on exactly what the form will send, so
    // a file rewritten after the check sends what was judged.
    std::optional<std::string> checked;
    auto config = ReadsAsAgentConfig(*file, opened.st_size, &checked);
    if (!config.ok())
      return fault::Plain(fmt::format("Could not read {} ({}).", real, fault::PathCauseText(config.error())));
    if (*config) {
      return fault::Plain(fmt::format(
          "{} reads as a brannox agent config, which holds an agent's token; such a file is never "
          "sent, whatever its name or folder. Nothing was sent.",
          path));
    }
    // The kept bytes decide the size when there are any, as the file may have shrunk since fstat.
    // It has to be computed before checked is moved out below.
    const auto size = checked ? static_cast<std::int64_t>(checked->size()) : opened.st_size;
    return resolvedFile{real, std::move(*file), size, std::move(checked)};
  }
  return fault::Plain(
      fmt::format("{} is outside the folders files can be sent from: {}.", path, fmt::join(roots, ", ")));
}

// Has to equal what ReadAt delivers in all. The tail is 4 + 32 + 4 = 40 bytes, so a 300-byte head
// and a 1-byte file make 341.
std::int64_t formBody::Size() const {
  return static_cast<std::int64_t>(head_.size()) + file_size_ + static_cast<std::int64_t>(tail_.size());
}

// Serves one region per call, so it may return less than n, and the caller goes on from the new
// offset. With a 300-byte head and a 1000-byte file, offset 1290 yields at most the file's last 10
// bytes and offset 1300 starts the tail.
Result<std::size_t> formBody::ReadAt(std::int64_t offset, char* buf, std::size_t n) const {
  const auto head = static_cast<std::int64_t>(head_.size());
  if (offset < head) {
    const std::size_t k = std::min(n, static_cast<std::size_t>(head - offset));
    std::memcpy(buf, head_.data() + offset, k);
    return k;
  }
  offset -= head;
  if (offset >= file_size_) {
    const auto at = static_cast<std::size_t>(offset - file_size_);
    // Zero marks the end of the whole body.
    if (at >= tail_.size()) return std::size_t{0};
    const std::size_t k = std::min(n, tail_.size() - at);
    std::memcpy(buf, tail_.data() + at, k);
    return k;
  }
  // Bytes kept from the token check are sent from memory, so a later change to the file has no
  // effect on them.
  if (checked_) {
    const std::size_t k = std::min(n, static_cast<std::size_t>(file_size_ - offset));
    std::memcpy(buf, checked_->data() + offset, k);
    return k;
  }
  // By offset from the one descriptor that was checked; never more than the size it had then.
  const std::size_t want = std::min(n, static_cast<std::size_t>(file_size_ - offset));
  ssize_t got;
  do {
    got = ::pread(file_.Fd(), buf, want, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (!read_error_) read_error_ = fault::FromErrno(errno);
  } else if (got == 0) {
    // An early end is an error rather than a 0, which would read as the end of the body. The first
    // error is kept for Answer; the offset it names counts from the start of the file.
    if (!read_error_)
      read_error_ = fault::Plain(fmt::format("the file ended at {} bytes while it was sent", offset));
  } else {
    return static_cast<std::size_t>(got);
  }
  return read_error_;
}

// Moves the descriptor and the kept bytes out of file; its path remains, and Answer still uses it
// in messages.
Result<form> encode(const sendArguments& args, resolvedFile& file) {
  ASSIGN_OR_RETURN(const std::string b, boundary());
  std::string head;
  text_field(head, b, "conversation_id", std::to_string(args.conversation_id));
  if (!args.caption.empty()) text_field(head, b, "caption", args.caption);
  if (!args.category.empty()) text_field(head, b, "category", args.category);
  if (args.reply_to_id) text_field(head, b, "reply_to_id", std::to_string(*args.reply_to_id));
  if (!args.client_message_id.empty()) text_field(head, b, "client_message_id", args.client_message_id);
  // The field is repeated once for each name, which is how a form carries a list.
  for (const std::string& m : args.mentions) text_field(head, b, "mentions[]", m);

  head += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  // Only the last path component is sent, so the local folders stay out of the request.
  head += quotedName(pathx::Base(file.path));
  head += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::int64_t size = std::min(file.size, kCopyLimit);
  form f;
  // The tail begins with the line break that ends the file's part; the two dashes after the
  // boundary close the form.
  f.body = std::make_shared<formBody>(std::move(head), std::move(file.file), size, "\r\n--" + b + "--\r\n",
                                      std::move(file.checked));
  f.content_type = "multipart/form-data; boundary=" + b;
  return f;
}

jsonx::Object Answer(const ctx::Ctx& c, const Uploader& uploader, const mcpclient::Identity& id,
                     const jsonx::Object& request, const std::vector<std::string>& roots) {
  auto args = readArguments(request);
  if (!args.ok()) return failure(args.error().Text());
  auto file = resolve(args->file_path, roots);
  if (!file.ok()) return failure(file.error().Text());
  // Exactly 52428800 bytes pass; one more is refused before any form is built.
  if (file->size > kMaxFile) {
    return failure(fmt::format("{} is {}; the largest file the platform takes is 50 MB.", file->path,
                               megabytes(file->size)));
  }
  auto f = encode(*args, *file);
  if (!f.ok())
    return failure(fmt::format("Could not read {} ({}).", file->path, fault::PathCauseText(f.error())));
  auto [status, answer, err] = uploader.PostMedia(c, id, f->body, f->content_type);
  // Looked at before the upload's own error and status, because a failed read also breaks the
  // upload and the file is then the real cause.
  if (const Err& read = f->body->ReadError()) {
    return failure(fmt::format("Could not read {} ({}).", file->path, fault::PathCauseText(read)));
  }
  if (err) return failure(fmt::format("Could not send the file: {}.", err.Text()));
  return answerOf(status, answer);
}

}  // namespace brannox::mediatool
