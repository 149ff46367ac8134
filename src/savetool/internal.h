#pragma once
// Inside save_attachment, for its tests and fuzz targets.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/result.h"
#include "fsx/root.h"
#include "jsonx/jsonx.h"
#include "savetool/savetool.h"

namespace brannox::savetool {

// The largest file the platform stores: the record's bound and the download's limit.
inline constexpr std::int64_t kMaxFile = 52428800;
inline constexpr auto kLookUpTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kNameLimit = 120;
inline constexpr int kMaxAttempts = 1000;
inline constexpr std::string_view kTemporaryPrefix = ".save-";
inline constexpr std::string_view kTemporarySuffix = ".part";
inline constexpr std::size_t kTemporaryRandom = 26;

struct saveArguments {
  std::string folder;              // trimmed; empty when not given
  std::int64_t attachment_id = 0;  // 0 when the call named the public id
  std::string public_id;
};

struct attachmentRecord {
  std::optional<std::int64_t> ID;
  std::string PublicID;
  std::string OriginalName;
  std::string MimeType;
  std::optional<std::int64_t> Size;
  std::string Checksum;  // trimmed, lower-case
  std::string Status;
};

// The folder a save goes into, held open.
struct destination {
  std::string path;  // the resolved folder
  fsx::Root root;

  // The folder at path (following links) is still the one the handle holds.
  bool unchanged() const;
  // Makes sure the downloads folder holds its .gitignore; an existing one is never changed.
  [[nodiscard]] Status ignore() const;
};

// The downloaded and verified temporary file inside the destination.
struct verifiedFile {
  std::string name;
  std::string sha256;  // lower-case hex
  struct stat facts {};

  bool unchanged(const fsx::Root& root) const;
};

std::optional<std::int64_t> wholeNumber(const jsonx::Object& o, std::string_view key);
bool validPublicID(std::string_view id);
// The call's arguments, or the refusal sentence as the error's text.
Result<saveArguments> readArguments(const jsonx::Object& request);
// The record in get_attachment's structuredContent, checked in order; the refusal as the error.
Result<attachmentRecord> attachmentRecordOf(const jsonx::Object& structured);
Result<attachmentRecord> lookUp(const ctx::Ctx& c, const Platform& platform, const mcpclient::Identity& id,
                                const saveArguments& args);
Result<verifiedFile> download(const ctx::Ctx& c, const Platform& platform, const mcpclient::Identity& id,
                              const destination& dest, const attachmentRecord& record);
// The sentence for the platform's answer to the link request; empty for 200.
std::string statusSentence(const mcpclient::Download& d);
std::string storageSentence(int status);
jsonx::Object saved(const attachmentRecord& record, const verifiedFile& file, const std::string& path);
jsonx::Object failure(std::string text);
jsonx::Object textItem(std::string text);
// The size in words: bytes, KB or MB.
std::string megabytes(std::int64_t size);

// The folder to save into, opened; the refusal sentence as the error's text.
Result<destination> targetFolder(std::string_view folder, const std::string& project,
                                 const std::vector<std::string>& roots);
std::string resolvedPath(const std::string& path);
std::string safeName(std::string_view sent, std::string_view public_id);
std::string fitName(std::string_view name, std::string_view suffix);
bool reserved(std::string_view name);
// A first candidate name that the tools take instructions from or run, directly in the project.
bool toolFileName(std::string_view name);
// The final path of the verified file, moved onto a name that was free.
Result<std::string> place(const verifiedFile& file, const destination& dest, std::string_view name);
// ".save-" + the owner tag of this process + "-" + 26 base32 characters + ".part": the name
// says whose it is, so that a later save can tell a leftover from a download in progress.
Result<std::string> temporaryName();
// The owner tag of a temporary name; none for any other name.
std::optional<std::string_view> temporaryOwner(std::string_view name);

}  // namespace brannox::savetool
