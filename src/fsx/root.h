#pragma once
// A folder held open, through which files are made, opened, renamed and removed by names relative
// to it. No name reaches outside it: absolute names and ".." steps are refused, and links are
// never followed out (openat2 with RESOLVE_BENEATH, or one O_NOFOLLOW step at a time on kernels
// without it). A folder swapped for a link after it was opened cannot redirect what is done here.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "fault/result.h"
#include "fsx/fsx.h"

namespace brannox::fsx {

class Root {
 public:
  Root() = default;
  ~Root();
  Root(Root&& o) noexcept;
  Root& operator=(Root&& o) noexcept;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // The folder at path (links in path itself are followed; this is where trust begins).
  [[nodiscard]] static Result<Root> Open(const std::string& path);

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The path the folder was opened by, for messages.
  const std::string& Path() const { return path_; }

  // Makes the missing folders along rel with mode, one step at a time, never through a link.
  [[nodiscard]] Status MkdirAll(std::string_view rel, mode_t mode) const;
  // The folder rel below this one as a handle of its own ("." is this folder again).
  [[nodiscard]] Result<Root> OpenDir(std::string_view rel) const;
  // rel below this folder, opened with flags (O_NOFOLLOW and O_CLOEXEC always added) and mode.
  [[nodiscard]] Result<File> OpenFile(std::string_view rel, int flags, mode_t mode = 0) const;
  // The facts of one name in this folder, or of "." (the folder itself), never following a link.
  [[nodiscard]] Result<struct stat> Stat(std::string_view name) const;
  // Renames one name of this folder to another, replacing it when it exists.
  [[nodiscard]] Status Rename(std::string_view from, std::string_view to) const;
  // Removes one name of this folder (a file or an empty folder).
  [[nodiscard]] Status Remove(std::string_view name) const;
  // The names in this folder, "." and ".." left out, in no particular order.
  [[nodiscard]] Result<std::vector<std::string>> Names() const;
  // Where the folder held open is now, as the kernel has it: what was opened, whatever became of
  // the path it was opened by.
  [[nodiscard]] Result<std::string> OpenedPath() const;
  void Close();

 private:
  Root(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Whether two facts are of one file: the same device and inode.
bool SameFile(const struct stat& a, const struct stat& b);

namespace detail {
// For tests: true takes the step-by-step road, as on a kernel without openat2.
void ForceStepwiseOpens(bool on);
}  // namespace detail

}  // namespace brannox::fsx
