// The file's record from the platform and the verified download into a temporary file.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "jsrt/jsrt.h"
#include "lockfile/owner.h"
#include "mediatool/mediatool.h"
#include "savetool/internal.h"
#include "strx/strx.h"

namespace brannox::savetool {

namespace {

// Accepts lower-case digits only, so the checksum must be folded to lower case before it gets
// here.
bool sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// Two digits a byte with the leading zero kept, so 10 becomes "0a" and a 32-byte digest gives 64
// characters that can be compared with Checksum as text.
std::string hex(const unsigned char* p, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// Removes the temporary file on every way out but the one that keeps it.
struct Leftover {
  // A reference, so the destination must outlive this object.
  const fsx::Root& root;
  std::string name;
  bool keep = false;
  ~Leftover() {
    if (!keep) (void)root.Remove(name);
  }
};

Err refusal(std::string text) {
  return fault::Plain(std::move(text));
}

}  // namespace

// Reads all the fields first, then judges them in order: whether a file is named, whether it is
// active, whether it can be verified, whether it is small enough. The first test that fails words
// the refusal, so moving one changes what the agent is told.
Result<attachmentRecord> attachmentRecordOf(const jsonx::Object& structured) {
  const std::string no_file = "The platform's answer named no file. Nothing was saved.";
  jsonx::Object rec = structured ? structured.ObjectAt("attachment") : jsonx::Object();
  if (!rec) return refusal(no_file);
  attachmentRecord r;
  r.ID = wholeNumber(rec, "id");
  r.PublicID = rec.String("public_id");
  r.OriginalName = rec.String("original_name");
  r.MimeType = rec.String("mime_type");
  r.Size = wholeNumber(rec, "size");
  // Trimmed and folded because download compares it as text with lower-case hex of its own.
  r.Checksum = strx::ToLowerASCII(jsrt::Trim(rec.String("checksum")));
  r.Status = rec.String("status");

  if (!r.ID || *r.ID <= 0 || !validPublicID(r.PublicID)) return refusal(no_file);
  if (r.Status != "active") {
    return refusal(fmt::format(
        "That file cannot be saved now: it is {} (still processing, or removed). Nothing was saved.",
        r.Status));
  }
  // A record that passes has a Size, which is why download may dereference it without asking.
  if (!r.Size || *r.Size < 0 || !sha256_hex(r.Checksum)) {
    return refusal(
        "The platform did not provide a valid file size and SHA-256 checksum, so the download cannot be "
        "verified; "
        "nothing was saved.");
  }
  if (*r.Size > kMaxFile) {
    return refusal(
        fmt::format("That file is {}; the largest file the platform stores is 50 MB. Nothing was saved.",
                    megabytes(*r.Size)));
  }
  return r;
}

// Asks the platform for the file's record by whichever of the two ids was given, and separates a
// refusal by the platform from a failure to ask it.
Result<attachmentRecord> lookUp(const ctx::Ctx& c, const Platform& platform, const mcpclient::Identity& id,
                                const saveArguments& args) {
  jsonx::Object a = jsonx::NewObject();
  // Zero means that no attachment_id was given, so the public id is the one to send.
  if (args.attachment_id == 0) {
    a.Set("public_id", args.public_id);
  } else {
    a.Set("attachment_id", args.attachment_id);
  }
  auto structured = platform.CallTool(c, id, "get_attachment", a, kLookUpTimeout);
  if (!structured.ok()) {
    const std::string message = structured.error().Text();
    if (fault::Is(structured.error(), fault::KindRefused)) {
      // A server without the tool is known only by its message, which must hold both the tool's
      // name and "not found" in any case. A refusal that says "not found" without naming the tool
      // is passed on in its own words below.
      if (message.find("get_attachment") != std::string::npos &&
          jsrt::LowerCase(message).find("not found") != std::string::npos) {
        return refusal(
            "This Brannox server cannot hand out files to agents yet (it has no get_attachment). Nothing was "
            "saved.");
      }
      return refusal("Not saved: " + message);
    }
    return refusal(fmt::format("Could not ask the platform for the file: {}. Nothing was saved.", message));
  }
  return attachmentRecordOf(*structured);
}

// Turns the platform's HTTP status into a sentence for the agent; empty means 200. The body's own
// message is used for 401, 403 and statuses without a sentence here, while 404, 410 and 429 have
// fixed words.
std::string statusSentence(const mcpclient::Download& d) {
  if (d.Status == 200) return "";
  std::string message;
  if (auto body = jsonx::DecodeObject(d.Body); body.ok()) {
    if (const jsonx::Value* m = body->Find("message"); m && m->AsString())
      message = jsrt::Trim(*m->AsString());
  }
  switch (d.Status) {
    case 401:
    case 403:
      return "Refused: " + (message.empty() ? std::string("this agent may not download files") : message) +
             ". Nothing was saved.";
    case 404:
      return "The platform has no such file for this agent: it does not exist, or it was not sent in a "
             "conversation this agent is in. Nothing was saved.";
    case 410:
      return "That file was removed by its plan's storage limit. Nothing was saved.";
    case 429:
      return "Too many requests; wait a moment and try again. Nothing was saved.";
    default:
      // Without a message field, or with a body that is not JSON, the trimmed body itself is
      // shown.
      return fmt::format("The platform answered HTTP {}: {}. Nothing was saved.", d.Status,
                         message.empty() ? std::string(jsrt::Trim(d.Body)) : message);
  }
}

// Words the answer of the storage behind the download link, which is a separate status from the
// platform's; download looks at it only after the platform answered 200.
std::string storageSentence(int status) {
  switch (status) {
    case 200:
      return "";
    case 400:
    case 403:
      return fmt::format(
          "Storage refused the download link (HTTP {}); it may have expired before the download began. "
          "Nothing was "
          "saved; try again.",
          status);
    case 404:
      return "Storage has no bytes for that file. Nothing was saved.";
    default:
      return fmt::format("Storage answered HTTP {}. Nothing was saved; try again.", status);
  }
}

// Writes the bytes to a new temporary file and hashes them on the way, then collects the local
// results, closes the file, and only then judges. The result still has its temporary name; place
// gives it the final one.
Result<verifiedFile> download(const ctx::Ctx& c, const Platform& platform, const mcpclient::Identity& id,
                              const destination& dest, const attachmentRecord& record) {
  if (!dest.unchanged())
    return refusal("The destination folder changed while asking for the file; nothing was saved.");
  const auto cannot_write = [&](const std::string& why) {
    return refusal(fmt::format("Could not write in {} ({}). Nothing was saved.", dest.path, why));
  };
  // A part file of a save that was killed goes before this one starts its own.
  (void)lockfile::RemoveLeftovers(dest.root, temporaryOwner);
  auto name = temporaryName();
  if (!name.ok()) return cannot_write(name.error().Text());
  // Read and write: what was written is read back from this descriptor for the config test.
  auto file = dest.root.OpenFile(*name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!file.ok()) return cannot_write(fault::PathCauseText(file.error()));
  // Set up as soon as the file exists, so each return from here on removes it unless keep has been
  // set.
  Leftover leftover{dest.root, *name};

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    return cannot_write("no SHA-256 digest");
  // A failed write is reported as one: the client would only call it a failed transfer.
  Err write_err;
  const mcpclient::Writer writer = [&](std::string_view bytes) -> Status {
    // Written first and hashed after, so a piece whose write failed never counts towards the
    // digest.
    if (Status w = fsx::WriteAll(file->Fd(), bytes, file->Path()); !w.ok()) {
      write_err = w.error();
      return w;
    }
    EVP_DigestUpdate(sha.get(), bytes.data(), bytes.size());
    return {};
  };
  auto [d, err] = platform.GetAttachment(c, id, record.PublicID, writer, kMaxFile);

  verifiedFile v;
  v.name = *name;
  std::string local_err;
  // Taken from the open descriptor, so the facts belong to the file just written, whatever its
  // name leads to by now; v.unchanged compares against them later.
  if (::fstat(file->Fd(), &v.facts) != 0) local_err = fault::ErrnoText(errno);
  Result<bool> config = false;
  // The test needs the size from fstat, so it is skipped if that failed; config then stays false,
  // and local_err refuses the file further down.
  if (local_err.empty()) {
    config = mediatool::ReadsAsAgentConfig(*file, v.facts.st_size);
    if (!config.ok()) local_err = fault::PathCauseText(config.error());
  }
  if (Status closed = file->Close(); !closed.ok()) {
    // Added to an earlier error with "; " between them, so neither hides the other.
    local_err += (local_err.empty() ? "" : "; ") + fault::PathCauseText(closed.error());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digest_len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &digest_len);
  v.sha256 = hex(digest, digest_len);

  // The order runs from cause to effect: a failed write or transfer also leaves a wrong length and
  // digest, and would be reported as those if they were tested first.
  if (write_err) return cannot_write(fault::PathCauseText(write_err));
  if (err) return refusal(fmt::format("Could not download the file: {}. Nothing was saved.", err.Text()));
  if (d.Status != 200) return refusal(statusSentence(d));
  if (d.StorageStatus != 200) return refusal(storageSentence(d.StorageStatus));
  if (!local_err.empty()) return cannot_write(local_err);
  if (d.TooLarge)
    return refusal("The download ran past 50 MB, the largest file the platform stores. Nothing was saved.");
  // Tested before the digest, because a cut-off transfer is explained better by its two lengths
  // than by a wrong checksum.
  if (d.Written != *record.Size) {
    return refusal(fmt::format(
        "The download's length ({} bytes) is not the file's size ({} bytes). Nothing was saved; try again.",
        d.Written, *record.Size));
  }
  // Compares two statements of the platform, the download's answer and the earlier record; the
  // bytes that really arrived are tested next.
  if (d.SHA256 != record.Checksum || d.Size != *record.Size) {
    return refusal(
        "The platform's download answer names a different file than its lookup did. Nothing was saved; try "
        "again.");
  }
  if (v.sha256 != record.Checksum) {
    return refusal(
        "The downloaded bytes do not match the platform's checksum for that file. Nothing was saved; try "
        "again.");
  }
  // Saved under a name the folder test cannot see through (a bind mount of an agents folder, a
  // case-folding file system), such a file would be an agent the pool runs.
  if (config.value_or(false)) {
    return refusal(
        "The file reads as a brannox agent config, which holds an agent's token; such a file is never saved, "
        "whatever its name or folder. Nothing was saved.");
  }
  // The transfer may have taken long, so both are looked at again before the file is handed over;
  // place repeats the test just before its rename.
  if (!dest.unchanged() || !v.unchanged(dest.root)) {
    return refusal(
        "The destination folder or temporary file changed during the download; nothing was saved.");
  }
  // From here on the temporary file outlives this call, and renaming or removing it is up to the
  // caller.
  leftover.keep = true;
  return v;
}

}  // namespace brannox::savetool
