#pragma once
// Inside send_media_message, for its tests and fuzz target.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/result.h"
#include "fsx/fsx.h"
#include "jsonx/jsonx.h"
#include "mediatool/mediatool.h"
#include "netx/client.h"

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

// The checked file, open: its size and bytes come from this one descriptor. A file small enough
// to be judged for a token is read once, and what was judged is what is sent.
struct resolvedFile {
  std::string path;
  fsx::File file;
  std::int64_t size = 0;
  std::optional<std::string> checked;
};

// The multipart body as it is sent: the text fields and the file part's head, then the file's
// bytes, then the closing boundary. The bytes are the checked ones when the file was read whole to
// be judged, else read from its open descriptor by offset, and then nothing of the file is held in
// memory.
class formBody : public netx::BodySource {
 public:
  formBody(std::string head, fsx::File file, std::int64_t file_size, std::string tail,
           std::optional<std::string> checked = std::nullopt)
      : head_(std::move(head)),
        tail_(std::move(tail)),
        file_(std::move(file)),
        file_size_(file_size),
        checked_(std::move(checked)) {}
  std::int64_t Size() const override;
  Result<std::size_t> ReadAt(std::int64_t offset, char* buf, std::size_t n) const override;
  // The first failure to read the file, for the message; none while the reads went well. Read
  // on the thread that sent the body, after the send.
  const Err& ReadError() const { return read_error_; }

 private:
  std::string head_, tail_;
  fsx::File file_;
  std::int64_t file_size_;
  std::optional<std::string> checked_;
  mutable Err read_error_;
};

struct form {
  std::shared_ptr<const formBody> body;
  std::string content_type;
};

// {"type": type, "description": description}
jsonx::Object describe(std::string_view type, std::string_view description);
std::optional<std::int64_t> wholeNumber(const jsonx::Object& o, std::string_view key);
// The call's arguments, or the refusal sentence as the error's text.
Result<sendArguments> readArguments(const jsonx::Object& request);
Result<resolvedFile> resolve(const std::string& file_path, const std::vector<std::string>& roots);
// The multipart body over the open file, which it takes; a failure's text goes inside "Could not
// read %s (%s).".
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
