#pragma once
// A temporary folder for one test, removed with everything in it when the test ends; and the
// file helpers nearly every file test needs.

#include <sys/types.h>

#include <string>
#include <vector>

namespace brannox::testkit {

class TempDir {
 public:
  // A new folder under the system's temporary folder, its name starting with prefix.
  explicit TempDir(const std::string& prefix = "brannox-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes bytes to path, creating missing parent folders; mode (less the umask) applies only when
// the file is new. Fails the test on error.
void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600);
// The file's bytes, or "<absent>" when it cannot be opened.
std::string ReadFile(const std::string& path);
// The names in the folder, sorted, so a listing shows any leftover. Throws when it cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace brannox::testkit
