#pragma once
// Inside send_media_message, for its tests and fuzz target.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/result.h"
#include "fsx/fsx.h"
#include "jsonx/jsonx.h"
#include "mediatool/mediatool.h"

namespace brannox::mediatool {

// The largest part of the file the form copies: one byte past the limit.
inline constexpr std::int64_t kCopyLimit = kMaxFile + 1;

struct sendArguments {
  std::int64_t conversation_id = 0;
  std::string file_path;
  std::string caption;
  std::string category;
  std::optional<std::int64_t> reply_to_id;
  std::vector<std::string> mentions;
  std::string client_message_id;
};

// The checked file, open: its size and bytes come from this one descriptor.
struct resolvedFile {
  std::string path;
  fsx::File file;
  std::int64_t size = 0;
};

struct form {
  std::string body;
  std::string content_type;
};

// {"type": type, "description": description}
jsonx::Object describe(std::string_view type, std::string_view description);
std::optional<std::int64_t> wholeNumber(const jsonx::Object& o, std::string_view key);
// The call's arguments, or the refusal sentence as the error's text.
Result<sendArguments> readArguments(const jsonx::Object& request);
Result<resolvedFile> resolve(const std::string& file_path, const std::vector<std::string>& roots);
// The multipart body; a failure's text goes inside "Could not read %s (%s).".
Result<form> encode(const sendArguments& args, resolvedFile& file);
// The filename parameter's value: CR, LF and '"' percent-escaped as browsers do, so the header
// stays one line.
std::string quotedName(std::string_view name);
jsonx::Object answerOf(int status, std::string_view answer);
std::string messageOf(const jsonx::Object& o, std::string_view fallback);
std::string firstValidationMessage(const jsonx::Object& o);
jsonx::Object failure(std::string text);
jsonx::Object textItem(std::string text);
// For tests: runs between the check of a file and its open, with the checked path.
std::function<void(const std::string&)>& afterCheck();

// "%.1f MB" of the size.
std::string megabytes(std::int64_t size);

}  // namespace brannox::mediatool
