#pragma once
// Whole-file private writes, folder creation, confined renames and shared reads.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "fault/result.h"

namespace brannox::fsx {

// A failed rename: "rename <old> <new>: <cause>".
class RenameError : public fault::ErrorBase {
 public:
  RenameError(std::string old_path, std::string new_path, Err cause)
      : Old(std::move(old_path)), New(std::move(new_path)), cause_(std::move(cause)) {}
  std::string Old;
  std::string New;
  std::string Text() const override { return "rename " + Old + " " + New + ": " + cause_.Text(); }
  Err Unwrap() const override { return cause_; }

 private:
  Err cause_;
};

// How much of a file a reader takes. Files in the machine and project folders may be anything
// (a FIFO, a link to /dev/zero, a sparse file of terabytes), so every read has a cap that suits
// the file; What names the kind of file in the error beyond it.
struct Limit {
  std::size_t Max = 0;
  std::string_view What;
};
// A lock, claim, registry or session record: a few hundred bytes.
inline constexpr Limit kRecord{.Max = 64 * 1024, .What = "a record"};
// A settings file or agent config: a few keys.
inline constexpr Limit kConfig{.Max = 1024 * 1024, .What = "a config"};
// A courier's state: an hour of deliveries, a few hundred bytes each.
inline constexpr Limit kState{.Max = 4 * 1024 * 1024, .What = "a state file"};
// A coding tool's config or instruction file in a project (.mcp.json, .codex/config.toml,
// CLAUDE.md, ...): written by hand or by the tools, a few KiB.
inline constexpr Limit kToolFile{.Max = 1024 * 1024, .What = "a tool's settings or instructions"};
// A coding tool's own settings in the user's home (~/.codex/config.toml), which the tool itself
// lets grow (one table per trusted project); read line by line.
inline constexpr Limit kUserToolFile{.Max = 16 * 1024 * 1024, .What = "a tool's user settings"};

// An open file; the descriptor is close-on-exec and closed when the File goes.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  // Up to n bytes; 0 at the end of the file.
  [[nodiscard]] Result<std::size_t> Read(char* buf, std::size_t n);
  // Everything from the current offset to the end, at most limit.Max bytes: a longer file is
  // "read <path>: over <n> KiB, too large for <what>". Memory grows with what is read, never
  // with the size the file reports.
  [[nodiscard]] Result<std::string> ReadAll(const Limit& limit);
  [[nodiscard]] Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Replaces the file at path with exactly bytes, mode 0600: a hidden temporary sibling
// ".<base>.<random>.tmp" renamed over it, falling back to WriteInPlace when the rename fails.
// Creates missing folders with mode 0700. Never leaves its temporary behind.
[[nodiscard]] Status WritePrivate(const std::string& path, std::string_view bytes);

// WritePrivate without the in-place fallback: the file at path is only ever replaced, and when the
// rename fails (a sticky folder keeps another account's file there) that RenameError is returned
// and the file is left as it is, never written through.
[[nodiscard]] Status ReplacePrivate(const std::string& path, std::string_view bytes);

// Writes path directly (create or truncate, mode 0600), refusing a symbolic link at path with
// "write <path>: is a symbolic link".
[[nodiscard]] Status WriteInPlace(const std::string& path, std::string_view bytes);

// Writes all of bytes to fd, going on after short writes and EINTR; a failure is
// "write <path>: <cause>".
[[nodiscard]] Status WriteAll(int fd, std::string_view bytes, const std::string& path);

// Creates path and its missing ancestors with mode. When a plain file stands where a folder is
// needed: "mkdir <path>: not a directory" (the cause matches Errno(ENOTDIR)).
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode);

// Moves old over new. Within one folder the rename happens inside that opened folder, so it
// cannot be steered elsewhere by links; failures are RenameErrors.
[[nodiscard]] Status Replace(const std::string& old_path, const std::string& new_path);

// The file that path names: path itself when it is not a symbolic link (or does not exist), else
// the end of its chain of links, a relative link taken against its own folder. Replacing that file
// (not the link) keeps the link and the other names that lead to the file. More than 40 links:
// "open <path>: too many levels of symbolic links".
[[nodiscard]] Result<std::string> FollowLinks(const std::string& path);

// An existing regular file opened for reading. The open never blocks (a FIFO at path has no
// writer to wait for). A folder gives "read <path>: is a directory", anything else that is not a
// regular file "read <path>: not a regular file"; other failures "open <path>: <cause>".
[[nodiscard]] Result<File> OpenRead(const std::string& path);

// The whole file, read through OpenRead and ReadAll: the one way to read a file from outside.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, const Limit& limit);

// ReadFile for the program's own state files, which are never read through a symbolic link: a
// link at path is "read <path>: is a symbolic link".
[[nodiscard]] Result<std::string> ReadOwnFile(const std::string& path, const Limit& limit);

}  // namespace brannox::fsx
