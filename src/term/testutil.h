#pragma once
// Shared by the term tests: temporary folders, file helpers, polling and a clock without pauses.

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "clock/clock.h"

namespace brannox::term::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "term_test.XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::filesystem::canonical(made).string() : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Checks cond every 20 ms until it holds or limit passes; its last answer.
inline bool PollUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The system clock, except that a sleep returns at once.
class InstantClock : public clock::Clock {
 public:
  clock::Time Now() override { return clock::System().Now(); }
  std::function<bool()> AfterFunc(clock::Duration d, std::function<void()> f) override {
    return clock::System().AfterFunc(d, std::move(f));
  }
  Status Sleep(const ctx::Ctx& c, clock::Duration) override {
    if (c && c->Done()) return c->Error();
    return {};
  }
};

}  // namespace brannox::term::testutil
