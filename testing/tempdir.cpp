/*
 * Makes and removes the folder a file test works in, and writes, reads and lists files. An empty
 * path_ means no folder was made. The three helpers share no state with TempDir and take any path.
 */
#include "testing/tempdir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

namespace brannox::testkit {

namespace stdfs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (stdfs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  // mkdtemp replaces the six X in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Tests may leave folders without permissions; give them back so everything goes.
  stdfs::permissions(path_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
  for (auto it = stdfs::recursive_directory_iterator(path_, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    // The increment that follows opens the folder, so its permissions must be back before then.
    // Links are passed over, since the change would land on their target.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      stdfs::permissions(it->path(), stdfs::perms::owner_all, ec);
  }
  stdfs::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  std::error_code ec;
  stdfs::create_directories(stdfs::path(path).parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "open " << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
  ::close(fd);
}

std::string ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A marker instead of "", which is what an empty file gives.
  if (fd < 0) return "<absent>";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brannox::testkit
